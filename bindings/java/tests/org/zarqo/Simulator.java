package org.zarqo;

import java.io.BufferedReader;
import java.io.IOException;
import java.io.InputStreamReader;
import java.io.OutputStreamWriter;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HexFormat;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import org.junit.jupiter.api.Assumptions;

// zarqo-sim on a pseudo-terminal, linked as a free COMn by its own claim
// (--link-com N --com-dir DIR), and driven by its control commands on stdin.
//
// Environment (set by the ctest registration): ZARQO_SIM, ZARQO_COM_DIR,
// ZARQO_TEST_KEY (the test-only key record).
final class Simulator implements AutoCloseable {
  private final Process process;
  private final BufferedReader output;
  private final Writer input;
  final int port;
  private String slave; // the pty the COM link leads to now

  private Simulator(Process process, BufferedReader output, int port, String slave) {
    this.process = process;
    this.output = output;
    this.input = new OutputStreamWriter(process.getOutputStream(), StandardCharsets.ISO_8859_1);
    this.port = port;
    this.slave = slave;
  }

  synchronized String slave() { return slave; }

  // The device path format of the COM links the simulators make here.
  static String comDeviceFormat() { return setting("ZARQO_COM_DIR") + "/COM%d"; }

  // The cable pulled: the simulator's COM link goes and its pty hangs up.
  void unplug() throws IOException { control("unplug"); }

  // The cable back: a new pty (newPath: under another name) and the COM link
  // leading to it.
  synchronized void replug(boolean newPath) throws IOException {
    String report = control(newPath ? "replug --new-path" : "replug");
    int at = report.indexOf("plugged in: ");
    if (at < 0) throw new IOException("replug failed: " + report);
    slave = report.substring(at + "plugged in: ".length(), report.indexOf('\n', at));
  }

  static String setting(String name) {
    String value = System.getenv(name);
    Assumptions.assumeTrue(
        value != null && !value.isEmpty(), name + " is not set (run through ctest)");
    return value;
  }

  // The public half of the test key, as zarqo-sim --public-key reads it: n
  // and e in hex, which the record keeps at offsets 2 and 258.
  static Path writePublicKey(Path folder) throws IOException {
    byte[] record = Files.readAllBytes(Path.of(setting("ZARQO_TEST_KEY")));
    HexFormat hex = HexFormat.of();
    Path path = folder.resolve("public_key.txt");
    Files.writeString(
        path, hex.formatHex(record, 2, 258) + "\n" + hex.formatHex(record, 258, 514) + "\n");
    return path;
  }

  static Simulator start(Path publicKey) throws IOException {
    return start(publicKey, List.of(), null);
  }

  // Tries COM1 upwards: a number another test process holds makes the
  // simulator end at once, and the next one is tried. traceLines, when
  // given, receives each line of the simulator's wire trace (--trace).
  static Simulator start(Path publicKey, List<String> extra, Consumer<String> traceLines)
      throws IOException {
    String comDirectory = setting("ZARQO_COM_DIR");
    for (int port = 1; port <= 100; ++port) {
      List<String> command = new ArrayList<>(List.of(setting("ZARQO_SIM"), "--serial", "--link-com",
          Integer.toString(port), "--com-dir", comDirectory, "--public-key", publicKey.toString()));
      command.addAll(extra);
      Process process = new ProcessBuilder(command).start();
      Thread errors = new Thread(() -> readErrors(process, traceLines), "zarqo-sim stderr");
      errors.setDaemon(true);
      errors.start();
      BufferedReader output = new BufferedReader(
          new InputStreamReader(process.getInputStream(), StandardCharsets.ISO_8859_1));
      String slave = output.readLine();
      String link = output.readLine();
      if (slave != null && link != null) return new Simulator(process, output, port, slave);
      try {
        process.waitFor(10, TimeUnit.SECONDS);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        throw new IOException("interrupted");
      }
    }
    throw new IOException("no free COM port link in " + comDirectory);
  }

  private static void readErrors(Process process, Consumer<String> traceLines) {
    try (BufferedReader errors = new BufferedReader(
             new InputStreamReader(process.getErrorStream(), StandardCharsets.ISO_8859_1))) {
      for (String line; (line = errors.readLine()) != null;) {
        if (traceLines != null) traceLines.accept(line);
      }
    } catch (IOException ended) {
      // The simulator ended.
    }
  }

  // Runs one control command; the status report that follows marks its end.
  synchronized String control(String line) throws IOException {
    input.write(line.equals("status") ? "status\n" : line + "\nstatus\n");
    input.flush();
    StringBuilder report = new StringBuilder();
    for (;;) {
      String reportLine = output.readLine();
      if (reportLine == null) throw new IOException("the simulator ended: " + report);
      report.append(reportLine).append('\n');
      if (reportLine.startsWith("frames received")) return report.toString();
    }
  }

  int framesReceived() throws IOException {
    String report = control("status");
    int at = report.indexOf("frames received: ") + "frames received: ".length();
    return Integer.parseInt(report.substring(at, report.indexOf(',', at)));
  }

  @Override
  public void close() throws IOException {
    try {
      input.write("quit\n");
      input.flush();
    } catch (IOException gone) {
      // Ended already.
    }
    try {
      if (!process.waitFor(10, TimeUnit.SECONDS)) process.destroyForcibly().waitFor();
    } catch (InterruptedException interrupted) {
      process.destroyForcibly();
      Thread.currentThread().interrupt();
    }
  }
}
