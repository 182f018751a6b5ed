package org.zarqo;

// A program that ends while swipes are being delivered: System.exit from a
// listener, or an exception out of main. Run by ProcessEndTest.
public final class ExitWhileListening {
  private ExitWhileListening() {}

  public static void main(String[] args) throws Exception {
    Terminal terminal = Terminal.openSerial(Integer.parseInt(args[0]));
    java.util.concurrent.CountDownLatch first = new java.util.concurrent.CountDownLatch(1);
    terminal.addSwipeListener(swipe -> {
      // Long enough for the next swipe to reach the binding while it ends.
      try {
        Thread.sleep(300);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
      }
      first.countDown();
      if (args[1].equals("exit")) System.exit(3);
    });
    terminal.enableSwipes();
    System.out.println("listening");
    System.out.flush();
    first.await();
    if (args[1].equals("throw")) throw new IllegalStateException("boom");
    Thread.sleep(60_000);
  }
}
