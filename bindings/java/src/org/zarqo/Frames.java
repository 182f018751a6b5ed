package org.zarqo;

// The terminal's frame: STX, two length bytes, the payload, two check
// bytes, ETX.
final class Frames {
  static final byte ACK = 0x06;
  static final byte NAK = 0x15;
  private static final byte STX = 0x02;
  private static final byte ETX = 0x03;

  private Frames() {}

  static byte[] payload(byte[] message) {
    int length = message.length;
    if (length < 6 || message[0] != STX || message[length - 1] != ETX) return new byte[0];
    byte[] payload = new byte[length - 6];
    System.arraycopy(message, 3, payload, 0, payload.length);
    return payload;
  }

  static int statusWord(byte[] payload) {
    if (payload.length < 3 || payload[0] != NAK) return 0;
    return (payload[1] & 0xFF) << 8 | (payload[2] & 0xFF);
  }
}
