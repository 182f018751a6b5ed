package org.zarqo;

import java.util.Objects;
import java.util.Optional;

/**
 * One change of the connection: the terminal went away or is back, and why.
 *
 * @param state gone or back
 * @param cause why
 * @param where gone: where the terminal was; back: where it is now ({@code /dev/ttyUSB0}, {@code
 *     /dev/hidraw3})
 * @param listeningEnded gone: card-swipe listening was on and ended with the link ({@link
 *     Terminal#reopen} switches it on again)
 * @param entryEnded gone: the PIN-pad entry that was running and ended without a result; it is
 *     not restarted
 */
public record ConnectionEvent(
    State state, Cause cause, String where, boolean listeningEnded, Optional<PinEntry> entryEnded) {
  /** Whether the terminal went away or is back. */
  public enum State {
    /** The terminal went away: calls fail with code 3 until {@link Terminal#reopen}. */
    GONE,
    /** The terminal is there again. */
    BACK,
  }

  /** Why the state changed. */
  public enum Cause {
    /** Gone: the operating system no longer lists the device. */
    REMOVED,
    /**
       Gone: the library closed the link while the device stayed listed (a hang-up, an I/O error).
     */
    LINK_CLOSED,
    /** Back: the operating system lists the device again. */
    PRESENT,
    /** Back: {@link Terminal#reopen} opened it again after {@link #LINK_CLOSED}. */
    REOPENED,
  }

  /**
   * Checks the fields.
   *
   * @param state gone or back
   * @param cause why
   * @param where where the terminal was or is
   * @param listeningEnded whether swipe listening ended
   * @param entryEnded the entry that ended, or empty
   */
  public ConnectionEvent {
    Objects.requireNonNull(state, "state");
    Objects.requireNonNull(cause, "cause");
    Objects.requireNonNull(where, "where");
    Objects.requireNonNull(entryEnded, "entryEnded");
  }
}
