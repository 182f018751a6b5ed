// The terminal's keypad, by mouse and by keyboard: while the page has focus
// (and no text field does), digits type, Enter completes the entry,
// Backspace deletes the last digit, Delete is Clear and Escape is Cancel.
// As on the terminal, digits past the entry's maximum are not taken and
// Enter short of its minimum is refused with a word on the page, the entry
// running on (the application goes on waiting for the person, as it would
// at a real keypad). Typed digits stay in the page until Enter; only their
// count is shown. Loaded after app.js, whose state and send() it uses.
"use strict";

const keyOfKeyboard = {
  Enter: "key-enter",
  Backspace: "key-backspace",
  Delete: "key-clear",
  Escape: "key-cancel",
};

function entryRunning() {
  if (last && last.pinPad.entry !== "") return true;
  showMessage("keypad-message", "no PIN-pad entry is running");
  return false;
}

function digitsWord(count) {
  return count + (count === 1 ? " digit" : " digits");
}

function pressDigit(digit) {
  if (!entryRunning()) return;
  const pin = last.pinPad;
  if (typed.length >= pin.maximum) {
    showMessage("keypad-message", "this entry takes at most " + digitsWord(pin.maximum));
    return;
  }
  showMessage("keypad-message", "");
  typed += digit;
  renderPinPad(pin);
}

function pressBackspace() {
  if (!entryRunning()) return;
  showMessage("keypad-message", "");
  typed = typed.slice(0, -1);
  renderPinPad(last.pinPad);
}

function pressClear() {
  if (!entryRunning()) return;
  showMessage("keypad-message", "");
  typed = "";
  renderPinPad(last.pinPad);
}

function pressCancel() {
  typed = "";
  if (entryRunning()) send("pin", "cancel-key", "keypad-message");
}

function pressEnter() {
  if (!entryRunning()) return;
  const pin = last.pinPad;
  if (typed.length < pin.minimum) {
    showMessage("keypad-message",
                "Enter needs at least " + digitsWord(pin.minimum) + " (" + typed.length +
                " typed); the entry is still waiting");
    return;
  }
  const digits = typed;
  typed = "";
  renderPinPad(pin);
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
  $("key-backspace").addEventListener("click", pressBackspace);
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
