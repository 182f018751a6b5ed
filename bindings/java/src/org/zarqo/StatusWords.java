package org.zarqo;

/** Status words the terminal sends that callers commonly test for. */
public final class StatusWords {
  /** An entry ended by the cancel command. */
  public static final int CANCEL_COMMAND = 0x1800;

  /** The person pressed Cancel on the PIN pad. */
  public static final int CANCEL_KEY = 0x1900;

  /** A signed prompt whose signature the terminal refused. */
  public static final int VALIDATE_AUTHENTICATION_CODE_ERROR = 0x5504;

  /** The terminal is busy. */
  public static final int DEVICE_BUSY = 0x7400;

  private StatusWords() {}
}
