package org.zarqo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.InputStreamReader;
import java.nio.charset.StandardCharsets;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.stream.Stream;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

// A failed open says why, for each cause the shared fixture can arrange
// (open_failure_fixture --list: name, whether an ordinary user must open, the
// words the cause must hold).
class OpenFailureTest {
  private static final String ORDINARY_USER = "65534"; // nobody

  private static String fixture() { return System.getenv("ZARQO_OPEN_FAILURE_FIXTURE"); }

  static Stream<Arguments> causes() throws IOException, InterruptedException {
    List<Arguments> rows = new ArrayList<>();
    if (fixture() == null) return rows.stream();
    Process listing = new ProcessBuilder(fixture(), "--list").start();
    for (String line : lines(listing)) {
      String[] row = line.split("\t", -1);
      rows.add(Arguments.of(row[0], row[1].equals("1"), row[2]));
    }
    listing.waitFor(60, TimeUnit.SECONDS);
    return rows.stream();
  }

  @Test
  void theFixtureIsThere() {
    assertNotNull(fixture(), "ZARQO_OPEN_FAILURE_FIXTURE is not set (run through ctest)");
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("causes")
  void aFailedOpenSaysWhy(String name, boolean asOrdinaryUser, String said) throws Exception {
    Process held = new ProcessBuilder(fixture(), name)
                       .redirectError(ProcessBuilder.Redirect.INHERIT)
                       .start();
    try {
      BufferedReader out = new BufferedReader(
          new InputStreamReader(held.getInputStream(), StandardCharsets.UTF_8));
      String[] arranged = out.readLine().split("\t", -1);
      int port = Integer.parseInt(arranged[0]);
      String group = arranged[1].trim().equals("-") ? null : arranged[1].trim();
      assertTrue(port > 0, "the fixture could not arrange " + name);
      String told;
      if (asOrdinaryUser && isRoot()) {
        told = causeAsOrdinaryUser(port);
        assumeTrue(told != null, "uid " + ORDINARY_USER + " cannot reach the build");
      } else {
        ZarqoException error = assertThrows(ZarqoException.class, () -> Terminal.openSerial(port));
        assertEquals(ResultCode.NOT_OPEN.code(), error.code());
        assertEquals("open COM" + port, error.operation());
        assertNotNull(error.openFailureCause(), error.getMessage());
        assertTrue(error.getMessage().endsWith(": " + error.openFailureCause()), error.getMessage());
        told = error.openFailureCause();
      }
      assertTrue(told.contains(said), told + " does not say \"" + said + "\"");
      if (group != null) assertTrue(told.contains("join the group " + group), told);
    } finally {
      held.getOutputStream().close();
      held.waitFor(30, TimeUnit.SECONDS);
    }
  }

  // What an ordinary user's open gives, from a JVM of that user's; null when
  // the build is out of that user's reach.
  private static String causeAsOrdinaryUser(int port) throws Exception {
    String classes = Path.of(OpenFailureTest.class.getProtectionDomain().getCodeSource()
                                 .getLocation().toURI()).toString();
    String classPath = String.join(File.pathSeparator, classes, System.getenv("ZARQO_JAVA_JAR"),
        System.getenv("ZARQO_JNA_JAR"));
    String java = Path.of(System.getProperty("java.home"), "bin", "java").toString();
    Process probe = new ProcessBuilder("setpriv", "--reuid=" + ORDINARY_USER,
        "--regid=" + ORDINARY_USER, "--clear-groups", java, "-cp", classPath,
        "org.zarqo.OpenFailureProbe", Integer.toString(port))
                        .directory(new File("/"))
                        .redirectErrorStream(true)
                        .start();
    List<String> lines = lines(probe);
    assertTrue(probe.waitFor(120, TimeUnit.SECONDS));
    String output = String.join("\n", lines);
    if (probe.exitValue() != 0 && (output.contains("Permission denied")
            || output.contains("Could not find or load main class")
            || output.contains("cannot load"))) {
      return null;
    }
    assertEquals(0, probe.exitValue(), output);
    assertEquals("3", lines.get(0), output);
    return lines.get(1);
  }

  private static boolean isRoot() {
    return "root".equals(System.getProperty("user.name"));
  }

  private static List<String> lines(Process process) throws IOException {
    List<String> lines = new ArrayList<>();
    try (BufferedReader reader = new BufferedReader(
             new InputStreamReader(process.getInputStream(), StandardCharsets.UTF_8))) {
      for (String line = reader.readLine(); line != null; line = reader.readLine()) lines.add(line);
    }
    return lines;
  }
}
