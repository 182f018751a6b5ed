package org.zarqo;

/**
 * One card-swipe message: the bytes of one read, as the terminal sent them, copied out of the
 * library's buffer. {@link #toString()} never shows the data: a swipe carries track data.
 */
public final class CardSwipe {
  private final MsrEventKind kind;
  private final byte[] data;

  CardSwipe(MsrEventKind kind, byte[] data) {
    this.kind = kind;
    this.data = data;
  }

  /**
   * What kind of message it is.
   *
   * @return the kind
   */
  public MsrEventKind kind() { return kind; }

  /**
   * The message; for {@link MsrEventKind#FRAMED} the whole frame.
   *
   * @return a copy of the bytes
   */
  public byte[] data() { return data.clone(); }

  /**
   * The payload of a framed message.
   *
   * @return the payload, empty when the message is not a frame
   */
  public byte[] payload() { return Frames.payload(data); }

  /**
   * The status word of a framed NAK: a card the terminal could not read.
   *
   * @return the status word, 0 for any other message
   */
  public int statusWord() { return kind == MsrEventKind.FRAMED ? Frames.statusWord(payload()) : 0; }

  @Override
  public String toString() {
    return kind + " swipe, " + data.length + " bytes";
  }
}
