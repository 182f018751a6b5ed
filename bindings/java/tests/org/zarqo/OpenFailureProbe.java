package org.zarqo;

// Opens COM port args[0] and prints the failure's code and its cause, a line
// each: what an application run by an ordinary user is told.
final class OpenFailureProbe {
  private OpenFailureProbe() {}

  public static void main(String[] args) {
    try (Terminal terminal = Terminal.openSerial(Integer.parseInt(args[0]))) {
      System.out.println("opened " + terminal.linkName());
    } catch (ZarqoException error) {
      System.out.println(error.code());
      System.out.println(error.openFailureCause());
    }
  }
}
