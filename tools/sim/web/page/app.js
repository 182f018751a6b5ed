// The terminal's page: renders the state the simulator streams and sends
// each action as one control command (the keypad and the keyboard are in
// keypad.js). Text from the simulator only ever goes into textContent, never
// into markup.
"use strict";

// The token comes in the fragment of the address the simulator printed
// (which the browser never sends) and stays in this tab for its reloads;
// the page itself never holds it.
const token = (() => {
  const given = new URLSearchParams(location.hash.slice(1)).get("token");
  if (given) {
    sessionStorage.setItem("zarqo-token", given);
    history.replaceState(null, "", location.pathname + location.search);
  }
  return sessionStorage.getItem("zarqo-token") || "";
})();
const $ = (id) => document.getElementById(id);

const faultSwitches = [
  ["silent", "silent", "No replies"],
  ["delay", "delay 3000", "Replies 3 s late"],
  ["split", "split 3 40", "Replies in pieces"],
  ["garbage", "garbage", "Garbage before replies"],
  ["nak", "nak-once 7400", "Next reply: busy (NAK 7400)"],
  ["stale", "stale", "A stale reply first"],
  ["hangup", "hangup", "Hang up mid-reply"],
  ["drop", "drop", "Drop the next reply"],
];

let typed = "";        // digits typed on the keypad; only their count is shown
let last = null;       // the previous state, to see what changed
let asleepSince = -1;  // frames received when the terminal went to sleep
const traceLimit = 500;

// Each message shows beside the controls whose action caused it.
function showMessage(where, text) {
  $(where).textContent = text || "";
}

async function send(command, args, where) {
  try {
    const response = await fetch("/api/command", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-Zarqo-Token": token },
      body: JSON.stringify({ command: command, arguments: args || "" }),
    });
    const answer = await response.json().catch(() => ({}));
    showMessage(where, response.ok ? "" : answer.error || response.statusText);
    return response.ok;
  } catch (error) {
    showMessage(where, "the simulator does not answer");
    return false;
  }
}

function flash(element, className) {
  element.classList.remove(className);
  void element.offsetWidth;  // restarts the animation
  element.classList.add(className);
}

function toneText(tones) {
  return tones.map((t) => t.hz + " Hz " + t.ms + " ms").join(", ");
}

// A signed prompt the simulator could not check: shown when it could still
// read it (the test key), and marked either way.
function signatureMark(pin) {
  if (!pin.signature.startsWith("not checked")) return "";
  return pin.prompt
    ? "signature not checked: read with the published test key (--public-key checks it)"
    : "signed prompt: not readable without --public-key";
}

function renderPinPad(pin) {
  const running = pin.entry !== "";
  if (!running) typed = "";
  $("entry-prompt").textContent = running ? pin.prompt || "(" + pin.entry + ")" : "";
  $("entry-mark").textContent = running ? signatureMark(pin) : "";
  $("entry-digits").textContent = running ? "\u2022".repeat(typed.length) || "_" : "";
  let text = running
    ? pin.entry + " entry running, " + pin.minimum + " to " + pin.maximum + " digits"
    : "idle";
  if (running && pin.prompt) text += ', prompt "' + pin.prompt + '"';
  if (pin.signature) text += "; signed prompt " + pin.signature;
  text += " (PIN length " + pin.pinMinimum + ".." + pin.pinMaximum + ")";
  $("pin-state").textContent = text;
}

function renderPower(state) {
  const screen = document.querySelector(".screen");
  if (last && state.sleeps > last.sleeps) asleepSince = state.counters.framesReceived;
  if (asleepSince >= 0 && state.counters.framesReceived > asleepSince) asleepSince = -1;
  const asleep = asleepSince >= 0;
  screen.classList.toggle("asleep", asleep);
  $("sleep-state").textContent = asleep ? "asleep" : "awake";
  $("sleep-state").className = asleep ? "badge off" : "badge";
  if (last && state.reboots > last.reboots) {
    screen.classList.add("rebooting");
    setTimeout(() => screen.classList.remove("rebooting"), 1500);
  }
  $("power-state").textContent =
    "Sleep commands: " + state.sleeps + ", reboots: " + state.reboots + (asleep ? " (asleep)" : "");
}

// "COM5 (/dev/zarqo/COM5)": the port's name in full, its path on one line
// that gives up its start first when the header is narrow (the whole of it
// in the tooltip).
function renderServedLink(link) {
  const parts = /^(.*?) \((.*)\)$/.exec(link || "");
  $("served-name").textContent = link ? "serving " + (parts ? parts[1] + " (" : link) : "";
  // The marks keep the path's slashes in place in a right-to-left box.
  $("served-path").textContent = parts ? "\u200e" + parts[2] + "\u200e" : "";
  $("served-end").textContent = parts ? ")" : "";
  $("served-link").title = link || "";
}

function render(state) {
  renderServedLink(state.link);
  $("model").textContent = state.model + " \u00b7 " + state.firmware + " \u00b7 " + state.serialNumber;
  $("display").textContent = state.display;
  if (last && state.beepCount > last.beepCount) flash($("beep-led"), "flash");
  // The latest beep first, each as its list of tones.
  const recent = state.lastBeeps.slice().reverse().map(toneText);
  $("beeps").textContent =
    "Beeps: " + state.beepCount + (recent.length ? "; latest: " + recent.join(" | ") : "");
  const msr = state.msr;
  $("msr-state").textContent =
    (msr.listening ? "Listening for swipes" : "Not listening") +
    ", data format " + msr.format + (msr.listening && msr.text ? ', text "' + msr.text + '"' : "");
  // A swipe reaches the application only while it listens: until then the
  // test cards and the track field are off, and say why.
  const why = msr.listening ? "" : "the application is not listening for swipes";
  document.querySelectorAll(".swipe, #track-input").forEach((b) => {
    b.disabled = !msr.listening;
    b.title = why;
  });
  // A word about the last entry's keys is stale once another one starts.
  if (last && last.pinPad.entry !== state.pinPad.entry) showMessage("keypad-message", "");
  renderPinPad(state.pinPad);
  const card = state.card;
  $("icc-state").textContent = card.inserted ? (card.powered ? "card in, powered" : "card in") : "no card";
  document.querySelector(".slot").classList.toggle("inserted", card.inserted);
  $("card-insert").disabled = card.inserted;
  $("card-remove").disabled = !card.inserted;
  for (const [kind] of faultSwitches) {
    $("fault-" + kind).setAttribute("aria-pressed", state.fault.kind === kind ? "true" : "false");
  }
  const c = state.counters;
  $("counters").textContent =
    "Frames received " + c.framesReceived + ", replies " + c.repliesSent +
    ", terminal messages " + c.unsolicitedSent + ", bytes skipped " + c.bytesSkipped;
  renderPower(state);
  last = state;
}

function addTrace(line) {
  const item = document.createElement("li");
  item.textContent = line;
  if (line.startsWith("<-")) item.className = "in";
  else if (line.startsWith("=>")) item.className = "message";
  else if (line.includes("[NAK")) item.className = "nak";
  else item.className = "out";
  const list = $("trace");
  const atEnd = list.scrollTop + list.clientHeight >= list.scrollHeight - 4;
  list.appendChild(item);
  while (list.children.length > traceLimit) list.removeChild(list.firstChild);
  if (atEnd) list.scrollTop = list.scrollHeight;
}

function buildControls(testCards) {
  testCards.forEach((name, i) => {
    const button = document.createElement("button");
    button.id = "swipe-card-" + (i + 1);
    button.className = "swipe";
    button.disabled = true;  // until a state says the application listens
    button.textContent = "Swipe " + name;
    button.addEventListener("click", () => send("swipe", "--card " + (i + 1), "msr-message"));
    $("test-cards").appendChild(button);
  });
  for (const [kind, command, label] of faultSwitches) {
    const button = document.createElement("button");
    button.id = "fault-" + kind;
    button.textContent = label;
    button.setAttribute("aria-pressed", "false");
    button.addEventListener("click", () =>
      send("fault", button.getAttribute("aria-pressed") === "true" ? "off" : command,
           "fault-message"));
    $("faults").appendChild(button);
  }
  if (last) render(last);
}

function connect() {
  if (!token) {
    $("connection").textContent = "open the address zarqo-sim printed (it holds the token)";
    $("connection").className = "badge warn";
    return;
  }
  const events = new EventSource("/api/events?token=" + encodeURIComponent(token));
  events.addEventListener("open", () => {
    $("connection").textContent = "live";
    $("connection").className = "badge";
  });
  events.addEventListener("error", () => {
    $("connection").textContent = "reconnecting…";
    $("connection").className = "badge warn";
  });
  events.addEventListener("state", (event) => render(JSON.parse(event.data)));
  events.addEventListener("trace", (event) => addTrace(JSON.parse(event.data).line));
}

fetch("/api/commands")
  .then((response) => response.json())
  .then((table) => buildControls(table.testCards))
  .finally(connect);
