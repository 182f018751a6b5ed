package org.zarqo;

/** Kinds of PIN-pad message. */
public enum PinPadEventKind {
  /** The entry's result, or any other message. */
  RESULT,
  /** Cancel was pressed on the PIN pad (NAK 0x1900). */
  CANCEL_KEY,
  /** NAK 0x8100. */
  STATUS_8100;

  static PinPadEventKind of(int kind) {
    return kind >= 0 && kind < values().length ? values()[kind] : RESULT;
  }
}
