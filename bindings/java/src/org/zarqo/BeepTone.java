package org.zarqo;

/**
 * One beeper tone: two 16-bit numbers the terminal receives little-endian ({@code 3000, 100} is
 * the start-up beep).
 *
 * @param first the first number, 0 to 65535
 * @param second the second number, 0 to 65535
 */
public record BeepTone(int first, int second) {
  /**
   * Checks the numbers.
   *
   * @param first the first number, 0 to 65535
   * @param second the second number, 0 to 65535
   */
  public BeepTone {
    if (first < 0 || first > 0xFFFF || second < 0 || second > 0xFFFF) {
      throw new IllegalArgumentException("a tone's numbers are 0 to 65535");
    }
  }
}
