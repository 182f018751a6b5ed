package org.zarqo;

import java.util.Optional;

/** The library's own result codes; any other code is a status word of the terminal. */
public enum ResultCode {
  /** 0: done. */
  SUCCESS(0),
  /** 1: a reply too short or of an unexpected kind, or a NAK without a status word. */
  COMMAND_FAILED(1),
  /** 2: the terminal did not answer in time. */
  TIME_OUT(2),
  /** 3: no open session. */
  NOT_OPEN(3),
  /** 4: an argument the library refused; nothing was sent. */
  INVALID_PARAMETER(4),
  /** 5: card-swipe listening is on. */
  BUSY_MSR(5),
  /** 6: a PIN-pad entry is running. */
  BUSY_PIN_PAD(6),
  /** 7: anything else, such as a listener thread that could not start. */
  OTHER(7);

  private final int code;

  ResultCode(int code) { this.code = code; }

  /**
   * The number the library returns.
   *
   * @return 0 to 7
   */
  public int code() { return code; }

  /**
   * The result code of a number.
   *
   * @param code a number a call returned
   * @return its result code, or empty for a terminal status word
   */
  public static Optional<ResultCode> of(int code) {
    return code >= 0 && code <= OTHER.code ? Optional.of(values()[code]) : Optional.empty();
  }
}
