package org.zarqo;

/**
 * Told when the watched terminal goes away and when it is back ({@link Terminal#watch}). Called
 * on the watch's own thread, one call at a time, never on the library's thread; it may call
 * {@link Terminal#reopen}. An exception it throws goes to that thread's uncaught-exception
 * handler and the watch carries on.
 */
@FunctionalInterface
public interface ConnectionListener {
  /**
   * One change of the connection.
   *
   * @param event what changed, a copy that stays valid after the call
   */
  void onConnectionChanged(ConnectionEvent event);
}
