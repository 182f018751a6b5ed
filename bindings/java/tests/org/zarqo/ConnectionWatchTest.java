package org.zarqo;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeTrue;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.Optional;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

// The connection watch against the simulator's unplug, replug and hang-up,
// through the real shared library, and the presence rule on a made-up sysfs.
class ConnectionWatchTest {
  private static final long DEADLINE_SECONDS = 10; // generous: a loaded machine
  private static final long PROMPT_NANOS = TimeUnit.SECONDS.toNanos(1);

  @TempDir static Path folder;
  private static Path publicKey;

  private Simulator simulator;
  private Terminal terminal;
  private final BlockingQueue<ConnectionEvent> events = new LinkedBlockingQueue<>();

  @BeforeAll
  static void writeKey() throws IOException {
    publicKey = Simulator.writePublicKey(folder);
  }

  @BeforeEach
  void open() throws IOException {
    simulator = Simulator.start(publicKey);
    terminal = Terminal.openSerial(simulator.port);
  }

  @AfterEach
  void close() throws IOException {
    if (terminal != null) terminal.close();
    if (simulator != null) simulator.close();
  }

  private void watch() {
    terminal.watch(
        events::add, WatchOptions.defaults().withComDeviceFormat(Simulator.comDeviceFormat()));
  }

  // The next event, which must come within a second of since.
  private ConnectionEvent promptly(long since) throws InterruptedException {
    ConnectionEvent event = events.poll(DEADLINE_SECONDS, TimeUnit.SECONDS);
    assertNotNull(event, "no connection event");
    long took = System.nanoTime() - since;
    assertTrue(took < PROMPT_NANOS, "the event took " + took / 1e6 + " ms");
    return event;
  }

  private static String real(String path) throws IOException {
    return Path.of(path).toRealPath().toString();
  }

  @Test
  void goneAndBackComeOnceEachAndReopenListensAgain() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipes::add);
    watch();
    terminal.enableSwipes("Swipe");
    String before = real(simulator.slave());

    long unplugged = System.nanoTime();
    simulator.unplug();
    ConnectionEvent gone = promptly(unplugged);
    assertEquals(ConnectionEvent.State.GONE, gone.state());
    assertEquals(ConnectionEvent.Cause.REMOVED, gone.cause());
    assertEquals(before, gone.where());
    assertTrue(gone.listeningEnded());
    assertEquals(Optional.empty(), gone.entryEnded());

    long replugged = System.nanoTime();
    simulator.replug(true);
    ConnectionEvent back = promptly(replugged);
    assertEquals(ConnectionEvent.State.BACK, back.state());
    assertEquals(ConnectionEvent.Cause.PRESENT, back.cause());
    assertEquals(real(simulator.slave()), back.where());
    assertNotEquals(before, back.where());

    terminal.reopen(Duration.ofSeconds(5));
    assertTrue(simulator.control("status").contains("swipe listening: on"));
    simulator.control("swipe z01<%B4761739001010119^TEST/CARD^2512?");
    assertNotNull(swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS), "no swipe after reopen");
    terminal.disableSwipes();
    assertEquals("ZQ-T100", terminal.modelNumber());
    assertNull(events.poll(500, TimeUnit.MILLISECONDS), "nothing doubled, nothing more");
  }

  // The code of the first failure of a call that is not 5 (listening until
  // the link closes); 0 when it succeeds.
  private int firstFailureCode() throws InterruptedException {
    long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(DEADLINE_SECONDS);
    for (;;) {
      try {
        terminal.modelNumber();
        return 0;
      } catch (ZarqoException error) {
        if (error.code() != ResultCode.BUSY_MSR.code() || System.nanoTime() > deadline) {
          return error.code();
        }
      }
      Thread.sleep(50);
    }
  }

  @Test
  void aHungUpPortIsLinkClosedThenReopened() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipes::add);
    watch();
    terminal.enableSwipes("Swipe");
    String where = real(simulator.slave());

    // The line hangs up under the open port; the path stays.
    assumeTrue(simulator.control("hangup").contains("hang-ups: 1"),
        "the simulator could not hang up the port (TIOCVHANGUP needs CAP_SYS_ADMIN)");
    // Nothing is called: the watch's own look finds the link closed.
    ConnectionEvent gone = promptly(System.nanoTime());
    assertEquals(ConnectionEvent.State.GONE, gone.state());
    assertEquals(ConnectionEvent.Cause.LINK_CLOSED, gone.cause());
    assertEquals(where, gone.where());
    assertTrue(gone.listeningEnded());
    assertEquals(Optional.empty(), gone.entryEnded());
    assertEquals(ResultCode.NOT_OPEN.code(), firstFailureCode());
    assertNull(events.poll(300, TimeUnit.MILLISECONDS), "an event before the reopen");

    long reopened = System.nanoTime();
    terminal.reopen(Duration.ofSeconds(5));
    ConnectionEvent back = promptly(reopened);
    assertEquals(ConnectionEvent.State.BACK, back.state());
    assertEquals(ConnectionEvent.Cause.REOPENED, back.cause());
    assertEquals(where, back.where());
    assertTrue(simulator.control("status").contains("swipe listening: on"));
    simulator.control("swipe z01<%B4761739001010119^TEST/CARD^2512?");
    assertNotNull(swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS), "no swipe after reopen");
    terminal.disableSwipes();
    assertNull(events.poll(500, TimeUnit.MILLISECONDS), "nothing doubled, nothing more");
  }

  @Test
  void anEntryEndsWithTheLinkAndIsNotRestarted() throws Exception {
    watch();
    CompletableFuture<PinEntryResult> account =
        terminal.getAccount(20, 12, "Card number", Duration.ofSeconds(60));
    assertTrue(simulator.control("status").contains("entry: account"));

    long unplugged = System.nanoTime();
    simulator.unplug();
    ConnectionEvent gone = promptly(unplugged);
    assertEquals(Optional.of(PinEntry.ACCOUNT), gone.entryEnded());
    assertFalse(gone.listeningEnded());
    ExecutionException failed = assertThrows(
        ExecutionException.class, () -> account.get(DEADLINE_SECONDS, TimeUnit.SECONDS));
    ZarqoException error = assertInstanceOf(ZarqoException.class, failed.getCause());
    assertEquals(ResultCode.NOT_OPEN.code(), error.code());

    simulator.replug(false);
    assertEquals(ConnectionEvent.State.BACK, promptly(System.nanoTime()).state());
    terminal.reopen(Duration.ofSeconds(5));
    String status = simulator.control("status");
    assertTrue(status.contains("entry: none"), status);
    assertTrue(status.contains("swipe listening: off"), status);
    assertNull(events.poll(500, TimeUnit.MILLISECONDS));
  }

  @Test
  void reopenGivesUpAtItsTime() throws Exception {
    watch();
    simulator.unplug();
    long started = System.nanoTime();
    ZarqoException error =
        assertThrows(ZarqoException.class, () -> terminal.reopen(Duration.ofMillis(700)));
    double took = (System.nanoTime() - started) / 1e9;
    assertEquals(ResultCode.TIME_OUT.code(), error.code());
    assertTrue(took >= 0.55 && took < 3, "gave up after " + took + " s");
    simulator.replug(false);
    terminal.reopen(Duration.ofSeconds(5));
    assertEquals("ZQ-T100", terminal.modelNumber());
  }

  @Test
  void closingEndsTheWatchStopsListeningAndCancelsTheEntry() throws Exception {
    watch();
    terminal.enableSwipes();
    terminal.close();
    assertTrue(simulator.control("status").contains("swipe listening: off"));

    terminal = Terminal.openSerial(simulator.port);
    terminal.startAccount(20, 12, "Card number");
    assertTrue(simulator.control("status").contains("entry: account"));
    terminal.close();
    assertTrue(simulator.control("status").contains("entry: none"));

    simulator.unplug(); // the watch ended with the first close
    assertNull(events.poll(500, TimeUnit.MILLISECONDS));
  }

  @Test
  void presenceRule(@TempDir Path sysfs) throws IOException {
    Path link = sysfs.resolve("COM4");
    assertEquals("", Presence.serialDevice(link.toString()));
    Files.createSymbolicLink(link, Path.of("/dev/null"));
    assertEquals("/dev/null", Presence.serialDevice(link.toString()));
    Files.delete(link);
    Files.writeString(link, "not a device");
    assertEquals("", Presence.serialDevice(link.toString()));

    Path hidraw = Files.createDirectories(sysfs.resolve("class").resolve("hidraw"));
    assertEquals("", Presence.hidDevice(0x1D5F, 0x0100, sysfs));
    String[][] devices = {{"2", "0003:0000046D:0000C077"}, {"11", "0003:00001D5F:00000100"},
        {"7", "0003:00001D5F:00000100"}, {"9", "0003:00001D5F:00000101"}};
    for (String[] device : devices) {
      Path folderOf =
          Files.createDirectories(hidraw.resolve("hidraw" + device[0]).resolve("device"));
      Files.writeString(
          folderOf.resolve("uevent"), "DRIVER=hid-generic\nHID_ID=" + device[1] + "\n");
    }
    assertEquals("/dev/hidraw7", Presence.hidDevice(0x1D5F, 0x0100, sysfs));
    assertEquals("/dev/hidraw9", Presence.hidDevice(0x1D5F, 0x0101, sysfs));
    assertEquals("", Presence.hidDevice(0x1D5F, 0x0102, sysfs));
  }
}
