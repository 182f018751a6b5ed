package org.zarqo;

/** Kinds of card-swipe message. */
public enum MsrEventKind {
  /** STX ... ETX: a message of the terminal's own, framed. */
  FRAMED,
  /** 'z', two bytes, '&lt;', ...: track 1. */
  TRACK1,
  /** 'z', two bytes, '=', ...: track 2. */
  TRACK2,
  /** 'z', two bytes, '&gt;', ...: track 3. */
  TRACK3,
  /** Anything else. */
  OTHER;

  static MsrEventKind of(int kind) {
    return kind >= 0 && kind < values().length ? values()[kind] : OTHER;
  }
}
