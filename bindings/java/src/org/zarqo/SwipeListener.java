package org.zarqo;

/**
 * Receives card swipes while listening is on. Called on the terminal's event thread, one call at
 * a time and never on the library's own thread; the swipe is a copy, valid after the call.
 */
@FunctionalInterface
public interface SwipeListener {
  /**
   * One card-swipe message.
   *
   * @param swipe the message
   */
  void onSwipe(CardSwipe swipe);
}
