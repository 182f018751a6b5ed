package org.zarqo;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;

// The terminal's texts are 8-bit characters: a string goes in as Latin-1
// bytes with a NUL, and comes back the same way.
final class Text {
  private Text() {}

  // Refuses what the terminal could not receive as typed: characters above
  // U+00FF and NUL (which would end the text early).
  static byte[] toNative(String text, String name, int maximumLength) {
    if (text == null) throw new NullPointerException(name);
    if (text.length() > maximumLength) {
      throw new IllegalArgumentException(
          name + ": at most " + maximumLength + " characters, not " + text.length());
    }
    byte[] bytes = new byte[text.length() + 1];
    for (int i = 0; i < text.length(); ++i) {
      char c = text.charAt(i);
      if (c == '\0' || c > '\u00FF') {
        throw new IllegalArgumentException(String.format(
            "%s: character %d (U+%04X) is not an 8-bit text character", name, i, (int) c));
      }
      bytes[i] = (byte) c;
    }
    return bytes;
  }

  static byte[] toNativeExactly(String text, String name, int length) {
    if (text != null && text.length() != length) {
      throw new IllegalArgumentException(
          name + ": exactly " + length + " characters, not " + text.length());
    }
    return toNative(text, name, length);
  }

  // A copy in native memory, for arguments the library only reads.
  static Memory inNative(byte[] bytes) {
    Memory memory = new Memory(bytes.length);
    memory.write(0, bytes, 0, bytes.length);
    return memory;
  }

  // The text before the first NUL within capacity bytes.
  static String fromNative(Pointer buffer, int capacity) {
    byte[] bytes = buffer.getByteArray(0, capacity);
    int length = 0;
    while (length < capacity && bytes[length] != 0) ++length;
    return fromBytes(bytes, 0, length);
  }

  static String fromBytes(byte[] bytes, int offset, int count) {
    char[] chars = new char[count];
    for (int i = 0; i < count; ++i) chars[i] = (char) (bytes[offset + i] & 0xFF);
    return new String(chars);
  }
}
