package org.zarqo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.StandardCopyOption;
import java.util.List;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.TimeUnit;
import java.util.regex.Matcher;
import java.util.regex.Pattern;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

// The jar as its users have it: in a folder of jars beside JNA's (as
// /usr/share/java holds them), the docs' example compiled against it with
// javac in an empty project and run with java against the simulator, a
// person at the terminal swiping and typing when the example asks.
class JarConsumerTest {
  private static final String TRACK2 = "z01=4761739001010119=2512";

  @TempDir Path project;

  @Test
  void theDocsExampleBuildsAndRunsAgainstTheJar() throws Exception {
    Path jars = Files.createDirectories(project.resolve("jars"));
    Path jar = jars.resolve("zarqo.jar");
    Files.copy(Path.of(Simulator.setting("ZARQO_JAVA_JAR")), jar);
    // The jar's manifest names jna.jar beside it.
    Files.copy(Path.of(Simulator.setting("ZARQO_JNA_JAR")), jars.resolve("jna.jar"),
        StandardCopyOption.COPY_ATTRIBUTES);

    Path publicKey = Simulator.writePublicKey(project);
    List<String> actions = new CopyOnWriteArrayList<>();
    PersonAtTheTerminal person = new PersonAtTheTerminal(actions);
    try (Simulator simulator = Simulator.start(publicKey, List.of("--trace"), person::see)) {
      person.simulator = simulator;
      Path source = project.resolve("Checkout.java");
      Files.writeString(source, docsExample(simulator.port));
      String javaHome = System.getProperty("java.home");
      run(project, javaHome + "/bin/javac", "-cp", jar.toString(), source.toString());
      String output = run(project, javaHome + "/bin/java", "-cp", jar + ":" + project, "Checkout");

      String[] lines = output.split("\n");
      assertTrue(lines[0].startsWith("ZQ-T100 FW"), output);
      assertEquals("TRACK2, 25 bytes", lines[1], output);
      assertEquals("2 digits", lines[2], output);
      assertEquals(List.of("swipe", "pin complete 42"), actions);
      assertTrue(simulator.control("status").contains("display: Swipe a card"));
    }
  }

  // The first Java block of docs/java.md, on the simulator's port and with the test key.
  private static String docsExample(int port) throws IOException {
    String docs = Files.readString(Path.of(Simulator.setting("ZARQO_JAVA_DOCS")));
    Matcher block = Pattern.compile("```java\n(.*?)```", Pattern.DOTALL).matcher(docs);
    assertTrue(block.find(), "docs/java.md has no java block");
    String example = block.group(1);
    assertTrue(
        example.contains("openSerial(3)") && example.contains("\"prompt_key.bin\""), example);
    String key = Path.of(Simulator.setting("ZARQO_TEST_KEY")).toAbsolutePath().toString();
    return example.replace("openSerial(3)", "openSerial(" + port + ")")
        .replace("\"prompt_key.bin\"", "\"" + key + "\"");
  }

  private static String run(Path folder, String... command) throws Exception {
    Process process =
        new ProcessBuilder(command).directory(folder.toFile()).redirectErrorStream(true).start();
    byte[] output = process.getInputStream().readAllBytes();
    assertTrue(process.waitFor(120, TimeUnit.SECONDS), String.join(" ", command) + " hung");
    String text = new String(output, StandardCharsets.UTF_8);
    assertEquals(0, process.exitValue(), String.join(" ", command) + ":\n" + text);
    return text;
  }

  // Swipes once listening is on and types 42 once the entry has started, as
  // a person would. The simulator's trace shows each command ("<- ...") and
  // its ACK ("-> 06"); the person acts as soon as the ACK has gone out: what
  // the terminal sends right behind an ACK is the listener's to deliver.
  private static final class PersonAtTheTerminal {
    private final List<String> actions;
    volatile Simulator simulator;
    private String command;

    PersonAtTheTerminal(List<String> actions) { this.actions = actions; }

    void see(String line) {
      if (line.startsWith("<- ")) {
        command = line;
      } else if (line.startsWith("-> 06") && command != null) {
        if (command.contains("[enable MSR]")) act("swipe " + TRACK2, "swipe");
        if (command.contains("[get numeric]")) act("pin complete 42", "pin complete 42");
        command = null;
      }
    }

    private void act(String control, String name) {
      try {
        simulator.control(control);
        actions.add(name);
      } catch (IOException error) {
        actions.add("failed: " + error);
      }
    }
  }
}
