package org.zarqo;

/**
 * Receives the message that ends each PIN-pad entry, whichever way it was started. Called on the
 * terminal's event thread, one call at a time and never on the library's own thread; the result is
 * a copy, valid after the call.
 */
@FunctionalInterface
public interface PinPadListener {
  /**
   * One entry's result.
   *
   * @param result the terminal's message
   */
  void onPinPadResult(PinEntryResult result);
}
