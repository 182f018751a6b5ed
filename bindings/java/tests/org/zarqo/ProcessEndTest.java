package org.zarqo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

// A JVM that ends while swipes are being delivered ends with its own exit
// code, and does not hang with the library's listener in a callback.
class ProcessEndTest {
  @TempDir Path folder;

  @ParameterizedTest(name = "{0}")
  @CsvSource({"exit, 3", "throw, 1"})
  void endsWithItsCode(String how, int expected) throws Exception {
    String classes = Path.of(ExitWhileListening.class.getProtectionDomain()
                                 .getCodeSource()
                                 .getLocation()
                                 .toURI())
                         .toString();
    String classPath = String.join(
        ":", classes, Simulator.setting("ZARQO_JAVA_JAR"), Simulator.setting("ZARQO_JNA_JAR"));
    try (Simulator simulator = Simulator.start(Simulator.writePublicKey(folder))) {
      Process program = new ProcessBuilder(System.getProperty("java.home") + "/bin/java", "-cp",
          classPath, ExitWhileListening.class.getName(), Integer.toString(simulator.port), how)
                            .redirectErrorStream(true)
                            .start();
      BufferedReader output = new BufferedReader(
          new InputStreamReader(program.getInputStream(), StandardCharsets.UTF_8));
      assertEquals("listening", output.readLine());
      // Swipes keep coming while it ends: one is on its way to a listener
      // then. A hundred at most: what nobody reads after the end stays in
      // the pseudo-terminal, whose buffer they must not fill.
      for (int i = 0; i < 100 && program.isAlive(); ++i) {
        simulator.control("swipe z01=4761739001010119=2512");
        Thread.sleep(5);
      }
      assertTrue(program.waitFor(60, TimeUnit.SECONDS), "the program did not end");
      assertEquals(expected, program.exitValue());
    }
  }
}
