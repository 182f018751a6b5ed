// The terminal's keypad, by mouse and by keyboard: while the page has focus
// (and no text field does), digits type, Enter completes the entry,
// Backspace is Clear and Escape is Cancel. Typed digits stay in the page
// until Enter; only their count is shown. Loaded after app.js, whose state
// and send() it uses.
"use strict";

const keyOfKeyboard = { Enter: "key-enter", Backspace: "key-clear", Escape: "key-cancel" };

function entryRunning() {
  if (last && last.pinPad.entry !== "") return true;
  showMessage("keypad-message", "no PIN-pad entry is running");
  return false;
}

function pressDigit(digit) {
  if (!entryRunning()) return;
  showMessage("keypad-message", "");
  if (typed.length < 32) typed += digit;
  renderPinPad(last.pinPad);
}

function pressClear() {
  if (!entryRunning()) return;
  typed = "";
  renderPinPad(last.pinPad);
}

function pressCancel() {
  typed = "";
  if (entryRunning()) send("pin", "cancel-key", "keypad-message");
}

function pressEnter() {
  const digits = typed;
  typed = "";
  if (!entryRunning()) return;
  renderPinPad(last.pinPad);
  send("pin", "complete " + digits, "keypad-message");
}

// Shows the key a keyboard press stands for as pressed, briefly.
function showPressed(id) {
  const button = $(id);
  button.classList.add("pressed");
  setTimeout(() => button.classList.remove("pressed"), 120);
}

function onKeyboard(event) {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.target.closest && event.target.closest("input, textarea, select")) return;
  const id = /^[0-9]$/.test(event.key) ? "key-" + event.key : keyOfKeyboard[event.key];
  if (!id) return;
  // Also keeps Enter from clicking whichever button has the focus.
  event.preventDefault();
  showPressed(id);
  $(id).click();
}

function wireKeypad() {
  document.querySelectorAll("[data-digit]").forEach((b) =>
    b.addEventListener("click", () => pressDigit(b.dataset.digit)));
  $("key-clear").addEventListener("click", pressClear);
  $("key-cancel").addEventListener("click", pressCancel);
  $("key-enter").addEventListener("click", pressEnter);
  document.addEventListener("keydown", onKeyboard);
  $("card-insert").addEventListener("click", () => send("card", "insert", "card-message"));
  $("card-remove").addEventListener("click", () => send("card", "remove", "card-message"));
  $("track-form").addEventListener("submit", (event) => {
    event.preventDefault();
    const track = $("track-input").value.trim();
    if (track) {
      send("swipe", track, "msr-message").then((ok) => ok && ($("track-input").value = ""));
    }
  });
}

wireKeypad();
