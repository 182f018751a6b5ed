package org.zarqo;

import java.util.Arrays;

/**
 * The terminal's message that ends a PIN-pad entry, copied out of the library's buffer. {@link
 * #toString()} never shows what was typed.
 */
public final class PinEntryResult {
  private final PinEntry entry;
  private final PinPadEventKind kind;
  private final byte[] frame;
  private final byte[] payload;

  PinEntryResult(PinEntry entry, PinPadEventKind kind, byte[] frame) {
    this.entry = entry;
    this.kind = kind;
    this.frame = frame;
    this.payload = Frames.payload(frame);
  }

  /**
   * The entry whose callback slot the message came through.
   *
   * @return the entry
   */
  public PinEntry entry() { return entry; }

  /**
   * What kind of message it is.
   *
   * @return the kind
   */
  public PinPadEventKind kind() { return kind; }

  /**
   * The whole message: STX, two length bytes, payload, two check bytes, ETX.
   *
   * @return a copy of the frame
   */
  public byte[] frame() { return frame.clone(); }

  /**
   * The frame's payload.
   *
   * @return a copy, empty when the message is not a frame
   */
  public byte[] payload() { return payload.clone(); }

  /**
   * Whether the payload begins with ACK: the entry succeeded.
   *
   * @return true for an accepted entry
   */
  public boolean isAccepted() { return payload.length > 0 && payload[0] == Frames.ACK; }

  /**
   * The status word of a NAK payload.
   *
   * @return the status word, 0 for any other message
   */
  public int statusWord() { return Frames.statusWord(payload); }

  /**
   * What the entry gave: the payload after its ACK.
   *
   * @return a copy, empty unless accepted
   */
  public byte[] value() {
    return isAccepted() ? Arrays.copyOfRange(payload, 1, payload.length) : new byte[0];
  }

  /**
   * {@link #value()} as text: the digits of a number, an amount or an account number.
   *
   * @return the text, empty unless accepted
   */
  public String text() {
    return isAccepted() ? Text.fromBytes(payload, 1, payload.length - 1) : "";
  }

  @Override
  public String toString() {
    return entry + " entry: " + kind + ", " + frame.length + " bytes";
  }
}
