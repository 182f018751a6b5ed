package org.zarqo;

import com.sun.jna.Memory;
import java.util.Optional;

/**
 * A call that the library or the terminal refused.
 *
 * <p>{@link #code()} is the library's result code (1 to 7, see {@link ResultCode}) or the
 * terminal's 16-bit status word, {@link #statusText()} its fixed English text, {@link
 * #operation()} what was being done. The message reads, for example, {@code direct I/O failed:
 * 0x6A00 (Unsupported Command - ...)}.
 */
public class ZarqoException extends RuntimeException {
  private static final long serialVersionUID = 1L;

  /** The code whose text {@link #statusText()} is. */
  private final int code;

  /** What was being done, such as {@code "get firmware version"}. */
  private final String operation;

  /** The fixed text of the code. */
  private final String statusText;

  /** The terminal's reply to {@link Terminal#directIo} when it was neither ACK nor NAK. */
  private final byte[] reply;

  /** For a failed open: why, in words; {@code null} otherwise. */
  private String openFailureCause;

  /**
   * A failure with the code's own text in its message.
   *
   * @param code the library's result code or the terminal's status word
   * @param operation what was being done
   */
  public ZarqoException(int code, String operation) {
    this(code, operation, statusText(code), null, null);
  }

  ZarqoException(int code, String operation, String detail, byte[] reply) {
    this(code, operation, statusText(code), detail, reply);
  }

  // A failed open, with its cause where one stands out.
  ZarqoException(int code, String operation, String openFailureCause) {
    this(code, operation, statusText(code),
        openFailureCause == null ? null : describe(code, statusText(code)) + ": " + openFailureCause,
        null);
    this.openFailureCause = openFailureCause;
  }

  private ZarqoException(
      int code, String operation, String statusText, String detail, byte[] reply) {
    super(operation + " failed: " + (detail != null ? detail : describe(code, statusText)));
    this.code = code;
    this.operation = operation;
    this.statusText = statusText;
    this.reply = reply == null ? null : reply.clone();
  }

  /**
   * The code: the library's result code or the terminal's status word.
   *
   * @return the code
   */
  public int code() { return code; }

  /**
   * The code as one of the library's own.
   *
   * @return the result code, or empty for a terminal status word
   */
  public Optional<ResultCode> result() { return ResultCode.of(code); }

  /**
   * What was being done.
   *
   * @return the operation, such as {@code "get firmware version"}
   */
  public String operation() { return operation; }

  /**
   * The code's fixed English text, as {@link #statusText(int)} gives it.
   *
   * @return the text
   */
  public String statusText() { return statusText; }

  /**
   * For a failed open: why, in words (no link, a dangling link, no permission and the group to
   * join, held by another process, not a serial port, no answer).
   *
   * @return the cause, or {@code null} when nothing stands out
   */
  public String openFailureCause() { return openFailureCause; }

  /**
   * For {@link Terminal#directIo}: the terminal's reply when it was neither ACK nor NAK.
   *
   * @return a copy of the reply, or empty when the terminal sent none of that kind
   */
  public Optional<byte[]> reply() { return Optional.ofNullable(reply).map(byte[] ::clone); }

  /**
   * The fixed English text of a result code or terminal status word. Needs no open terminal.
   *
   * @param code any code
   * @return its text, {@code "Unknown"} for a code the library does not know
   */
  public static String statusText(int code) {
    try (Memory text = new Memory(NativeMethods.STATUS_TEXT_CAPACITY)) {
      text.clear();
      synchronized (Terminal.GATE) {
        NativeMethods.Loader.LIBRARY.Zarqo_comErrorCodeScript(code, text);
      }
      return Text.fromNative(text, NativeMethods.STATUS_TEXT_CAPACITY);
    }
  }

  // Codes of the library in decimal, status words as the terminal's
  // manuals write them.
  static String describe(int code, String statusText) {
    String number =
        code > ResultCode.OTHER.code() ? String.format("0x%04X", code) : Integer.toString(code);
    return number + " (" + statusText + ")";
  }
}
