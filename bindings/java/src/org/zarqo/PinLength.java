package org.zarqo;

/**
 * The PIN pad's limits on the length of a PIN.
 *
 * @param minimum the shortest PIN length
 * @param maximum the longest
 */
public record PinLength(int minimum, int maximum) {}
