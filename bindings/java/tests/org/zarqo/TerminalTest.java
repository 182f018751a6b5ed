package org.zarqo;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertInstanceOf;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.time.Duration;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.BlockingQueue;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.LinkedBlockingQueue;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.function.BiFunction;
import java.util.function.Consumer;
import java.util.stream.Stream;
import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

// The Java binding against the simulator, through the real shared library.
class TerminalTest {
  // Generous: the machine running the suite may be loaded.
  private static final long DEADLINE_SECONDS = 20;
  private static final Duration LONG_WAIT = Duration.ofSeconds(60);
  private static final String TRACK2 = "z01=4761739001010119=2512";

  @TempDir static Path folder;
  private static SigningKey key;
  private static Path publicKey;

  private Simulator simulator;
  private Terminal terminal;

  @BeforeAll
  static void loadKey() throws IOException {
    key = SigningKey.load(Path.of(Simulator.setting("ZARQO_TEST_KEY")));
    publicKey = Simulator.writePublicKey(folder);
  }

  @AfterAll
  static void closeKey() {
    if (key != null) key.close();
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

  private static <T> T within(CompletableFuture<T> future) throws Exception {
    try {
      return future.get(DEADLINE_SECONDS, TimeUnit.SECONDS);
    } catch (ExecutionException error) {
      throw(Exception) error.getCause();
    }
  }

  private static Throwable failureOf(CompletableFuture<?> future) throws Exception {
    try {
      future.get(DEADLINE_SECONDS, TimeUnit.SECONDS);
    } catch (ExecutionException error) {
      return error.getCause();
    } catch (CancellationException cancelled) {
      return cancelled;
    }
    throw new AssertionError("the future succeeded");
  }

  // What a checkout application does from start to end.
  @Test
  void endToEnd() throws Exception {
    assertEquals("ZQ-T100 FW 1.04.2", terminal.firmwareVersion());
    terminal.display("Swipe a card");
    assertTrue(simulator.control("status").contains("display: Swipe a card"));

    CompletableFuture<CardSwipe> read = terminal.readCard(LONG_WAIT);
    simulator.control("swipe " + TRACK2);
    CardSwipe swipe = within(read);
    assertEquals(MsrEventKind.TRACK2, swipe.kind());
    assertArrayEquals(TRACK2.getBytes(StandardCharsets.ISO_8859_1), swipe.data());

    CompletableFuture<PinEntryResult> quantity =
        terminal.getNumeric(0, 6, 1, "Quantity?", key, LONG_WAIT);
    // The simulator takes the entry only after checking the prompt's
    // signature with the public key.
    assertTrue(simulator.control("status").contains("entry: numeric"));
    simulator.control("pin complete 42");
    assertEquals("42", within(quantity).text());

    CompletableFuture<PinEntryResult> cancelled =
        terminal.getNumeric(0, 6, 1, "Quantity?", key, LONG_WAIT);
    assertTrue(simulator.control("status").contains("entry: numeric"));
    assertTrue(cancelled.cancel(false));
    assertTrue(simulator.control("status").contains("entry: none"));

    terminal.close();
    assertThrows(IllegalStateException.class, terminal::firmwareVersion);
  }

  @Test
  void deviceInformation() throws Exception {
    assertEquals("ZQ00012345", terminal.serialNumber());
    assertEquals("ZQ-T100", terminal.modelNumber());
    terminal.setDateTime("270101120000");
    assertEquals("270101120000", terminal.dateTime());
    terminal.setSerialNumber("AB12345678");
    assertEquals("AB12345678", terminal.serialNumber());
    terminal.setMsrDataFormat('1');
    assertEquals('1', terminal.msrDataFormat());
    terminal.beep(new BeepTone(1000, 50), new BeepTone(3000, 100));
    terminal.setBluetoothAddress(new byte[] {0x11, 0x22, 0x33, 0x44, 0x55, 0x66});
    assertTrue(simulator.control("status").contains("Bluetooth address: 112233445566"));
    PinLength limits = terminal.pinLength();
    assertTrue(limits.minimum() >= 4 && limits.maximum() <= 12, limits.toString());
    assertEquals("COM" + simulator.port, terminal.linkName());
  }

  @Test
  void smartCard() throws Exception {
    int empty = terminal.iccReaderStatus();
    simulator.control("card insert");
    assertNotEquals(empty, terminal.iccReaderStatus());
    assertEquals(0x3B, terminal.powerOnCard()[0]);
    byte[] response = terminal.exchangeApdu(
        java.util.HexFormat.of().parseHex("00A404000E315041592E5359532E4444463031"));
    assertTrue(response.length >= 2);
    terminal.powerOffCard();
  }

  // Listeners run on the Terminal's event thread: neither the caller's nor
  // the library's listener thread, which must not be held up.
  @Test
  void swipesReachListenersOnTheEventThread() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    BlockingQueue<String> threads = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipe -> {
      threads.add(Thread.currentThread().getName());
      swipes.add(swipe);
    });
    terminal.enableSwipes();
    // One at a time: the serial link delivers what arrives together as one message.
    simulator.control("swipe " + TRACK2);
    CardSwipe first = swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS);
    simulator.control("swipe z01<B4761739001010119^TEST/CARD^2512");
    CardSwipe second = swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS);
    assertNotNull(first);
    assertNotNull(second);
    assertEquals(MsrEventKind.TRACK2, first.kind());
    assertEquals(MsrEventKind.TRACK1, second.kind());
    assertEquals("zarqo-events COM" + simulator.port, threads.take());
    assertFalse(first.toString().contains("4761"), first.toString());
    first.data()[0] = 0; // a copy each time
    assertArrayEquals(TRACK2.getBytes(StandardCharsets.ISO_8859_1), first.data());

    ZarqoException busy = assertThrows(ZarqoException.class, terminal::firmwareVersion);
    assertEquals(Optional.of(ResultCode.BUSY_MSR), busy.result());
    terminal.disableSwipes();
    terminal.firmwareVersion();
  }

  @Test
  void readCardSwitchesListeningOffBeforeItCompletes() throws Exception {
    CompletableFuture<CardSwipe> read = terminal.readCard(LONG_WAIT);
    assertTrue(simulator.control("status").contains("swipe listening: on"));
    CompletableFuture<String> seen = read.thenApply(swipe -> Thread.currentThread().getName());
    simulator.control("swipe " + TRACK2);
    assertEquals("zarqo-events COM" + simulator.port, within(seen));
    assertTrue(simulator.control("status").contains("swipe listening: off"));
    assertEquals("ZQ-T100", terminal.modelNumber());
  }

  @Test
  void readCardFailsWithTheStatusOfAFramedNak() throws Exception {
    CompletableFuture<CardSwipe> read = terminal.readCard(LONG_WAIT);
    simulator.control("swipe --frame 15E600");
    ZarqoException error = assertInstanceOf(ZarqoException.class, failureOf(read));
    assertEquals(0xE600, error.code());
    assertEquals("Get MSR Card data is error.", error.statusText());
  }

  // However a wait ends early, the terminal is put right before the future
  // completes, so the next command can follow at once.
  @Test
  void readCardTimeoutAndCancelStopListening() throws Exception {
    CompletableFuture<CardSwipe> read = terminal.readCard(Duration.ofMillis(300));
    assertInstanceOf(TimeoutException.class, failureOf(read));
    assertTrue(simulator.control("status").contains("swipe listening: off"));
    terminal.firmwareVersion();

    read = terminal.readCard(LONG_WAIT);
    assertTrue(read.cancel(true));
    assertTrue(simulator.control("status").contains("swipe listening: off"));
    terminal.firmwareVersion();
    assertThrows(IllegalStateException.class, () -> {
      terminal.readCard(LONG_WAIT);
      terminal.readCard(LONG_WAIT);
    });
  }

  @Test
  void entryTimeoutCancelsTheEntryOnTheTerminal() throws Exception {
    CompletableFuture<PinEntryResult> entry =
        terminal.getAmount(8, 1, "Amount?", key, Duration.ofMillis(500));
    assertTrue(simulator.control("status").contains("entry: amount"));
    assertInstanceOf(TimeoutException.class, failureOf(entry));
    assertTrue(simulator.control("status").contains("entry: none"));
    terminal.pinPadStatus(); // the session is no longer PIN-busy
  }

  static Stream<Arguments> entries() {
    return Stream.of(Arguments.of(PinEntry.ENCRYPTED_PIN, "encrypted PIN", null,
                         entry((t, k) -> t.getEncryptedPin(16, null, "PIN?", LONG_WAIT))),
        Arguments.of(PinEntry.NUMERIC, "numeric", "7",
            entry((t, k) -> t.getNumeric(1, 16, 1, "Number?", k, LONG_WAIT))),
        Arguments.of(PinEntry.AMOUNT, "amount", "1250",
            entry((t, k) -> t.getAmount(15, 0, "Amount?", k, LONG_WAIT))),
        Arguments.of(PinEntry.ACCOUNT, "account", "476173900101011",
            entry((t, k) -> t.getAccount(20, 12, "Account?", LONG_WAIT))),
        Arguments.of(PinEntry.ENCRYPTED_DATA, "encrypted data", null,
            entry((t, k) -> t.getEncryptedData(0, 16, 1, "Data?", k, LONG_WAIT))));
  }

  private static BiFunction<Terminal, SigningKey, CompletableFuture<PinEntryResult>> entry(
      BiFunction<Terminal, SigningKey, CompletableFuture<PinEntryResult>> start) {
    return start;
  }

  // Each entry's result comes through its own callback slot to its own future.
  @ParameterizedTest(name = "{1}")
  @MethodSource("entries")
  void eachEntryCompletesItsFuture(PinEntry entry, String simulatorName, String typed,
      BiFunction<Terminal, SigningKey, CompletableFuture<PinEntryResult>> start) throws Exception {
    BlockingQueue<PinEntryResult> heard = new LinkedBlockingQueue<>();
    terminal.addPinPadListener(heard::add);
    CompletableFuture<PinEntryResult> future = start.apply(terminal, key);
    assertTrue(simulator.control("status").contains("entry: " + simulatorName));
    simulator.control("pin complete " + (typed != null ? typed : "1234"));
    PinEntryResult result = within(future);
    assertEquals(entry, result.entry());
    assertTrue(result.isAccepted());
    if (typed != null) {
      assertEquals(typed, result.text());
    } else {
      assertTrue(result.value().length > 0); // encrypted: not the digits themselves
    }
    assertFalse(result.toString().contains("1234"));
    PinEntryResult told = heard.poll(DEADLINE_SECONDS, TimeUnit.SECONDS);
    assertNotNull(told);
    assertArrayEquals(result.frame(), told.frame());
  }

  @Test
  void cancelKeyFailsTheEntryWithItsStatusText() throws Exception {
    CompletableFuture<PinEntryResult> entry = terminal.getAccount(19, 12, "Account?", LONG_WAIT);
    simulator.control("pin cancel-key");
    ZarqoException error = assertInstanceOf(ZarqoException.class, failureOf(entry));
    assertEquals(StatusWords.CANCEL_KEY, error.code());
    assertEquals(
        "Press \"Cancel\" key after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get Amount\"",
        error.statusText());
    assertEquals("get account", error.operation());
  }

  static Stream<Arguments> refusals() {
    return Stream.of(
        Arguments.of("NAK status word",
            (Consumer<Terminal>) t
            -> t.directIo(new byte[] {0x78, 0x46, (byte) 0x99}),
            0x6A00, "Unsupported Command - Protocol and task ID are right, but command is invalid",
            "direct I/O failed: 0x6A00 (Unsupported Command"),
        Arguments.of("PIN length range",
            (Consumer<Terminal>) t
            -> t.setPinLength(3, 12),
            4, "RET_ERR_INVALID_PARAMETER", "set PIN length failed: 4 (RET_ERR_INVALID_PARAMETER)"),
        Arguments.of("MSR format",
            (Consumer<Terminal>) t
            -> t.setMsrDataFormat('2'),
            4, "RET_ERR_INVALID_PARAMETER", "set MSR data format failed: 4"));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("refusals")
  void refusalThrowsTheCodeWithItsText(
      String name, Consumer<Terminal> call, int code, String text, String message) {
    ZarqoException error = assertThrows(ZarqoException.class, () -> call.accept(terminal));
    assertEquals(code, error.code());
    assertEquals(text, error.statusText());
    assertEquals(text, ZarqoException.statusText(code));
    assertTrue(error.getMessage().startsWith(message), error.getMessage());
  }

  @Test
  void statusTexts() {
    assertEquals("RET_DO_SUCCESS", ZarqoException.statusText(0));
    assertEquals("Unknown", ZarqoException.statusText(8));
    assertEquals(95, ZarqoException.statusText(0x6B00).length());
  }

  static Stream<Arguments> badArguments() {
    return Stream.of(Arguments.of("short Bluetooth address",
                         (BiFunction<Terminal, SigningKey, Runnable>) (t,
                             k) -> () -> t.setBluetoothAddress(new byte[5])),
        Arguments.of("null Bluetooth address",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.setBluetoothAddress(null)),
        Arguments.of("short APDU",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.exchangeApdu(new byte[3])),
        Arguments.of("long APDU",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.exchangeApdu(new byte[510])),
        Arguments.of("long direct I/O",
            (BiFunction<Terminal, SigningKey, Runnable>) (t, k) -> () -> t.directIo(new byte[513])),
        Arguments.of("short serial number",
            (BiFunction<Terminal, SigningKey, Runnable>) (t, k) -> () -> t.setSerialNumber("ABC")),
        Arguments.of("null key",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.startNumeric(0, 6, 1, "Qty", null)),
        Arguments.of("prompt too long to sign",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.startNumeric(0, 6, 1, "x".repeat(245), k)),
        Arguments.of("short PAN",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.startEncryptedPin(0, "476173900101011", "PIN?")),
        Arguments.of("not an 8-bit character",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.display("Total \u20AC 12")),
        Arguments.of("NUL in a text",
            (BiFunction<Terminal, SigningKey, Runnable>) (t, k) -> () -> t.display("Total\0 12")),
        Arguments.of(
            "no tones", (BiFunction<Terminal, SigningKey, Runnable>) (t, k) -> () -> t.beep()),
        Arguments.of("power-on blocks too long",
            (BiFunction<Terminal, SigningKey, Runnable>) (t,
                k) -> () -> t.powerOnCard(new byte[300], new byte[210])));
  }

  @ParameterizedTest(name = "{0}")
  @MethodSource("badArguments")
  void badArgumentsAreRefusedBeforeAnythingIsSent(
      String name, BiFunction<Terminal, SigningKey, Runnable> call) throws Exception {
    int frames = simulator.framesReceived();
    RuntimeException error =
        assertThrows(RuntimeException.class, () -> call.apply(terminal, key).run());
    assertTrue(error instanceof IllegalArgumentException || error instanceof NullPointerException,
        error.toString());
    assertEquals(frames, simulator.framesReceived());
  }

  @Test
  void promptWithADamagedKeyIsRefusedBeforeItIsSent() throws Exception {
    byte[] record = Files.readAllBytes(Path.of(Simulator.setting("ZARQO_TEST_KEY")));
    // A wrong d mod (p - 1): the signature would not verify (and would give
    // the key away), so the library refuses the entry itself.
    int exponent1 = 2 + 256 + 512 + 128 + 128;
    record[exponent1 + 127] ^= 0x01;
    try (SigningKey wrong = SigningKey.of(record)) {
      ZarqoException error =
          assertThrows(ZarqoException.class, () -> terminal.startNumeric(0, 6, 1, "Qty", wrong));
      assertEquals(ResultCode.INVALID_PARAMETER.code(), error.code());
    }
    assertTrue(simulator.control("status").contains("entry: none"));
  }

  @Test
  void signingKeyRefusesWrongRecordsAndAClosedKey() throws Exception {
    assertThrows(IllegalArgumentException.class, () -> SigningKey.of(new byte[100]));
    assertThrows(IllegalArgumentException.class,
        () -> SigningKey.of(new byte[SigningKey.RECORD_SIZE])); // not 2048 bits
    Path shortFile = folder.resolve("short.rec");
    Files.write(shortFile, new byte[SigningKey.RECORD_SIZE - 1]);
    IOException error = assertThrows(IOException.class, () -> SigningKey.load(shortFile));
    assertTrue(error.getMessage().contains("1409 bytes"), error.getMessage());

    SigningKey closed = SigningKey.load(Path.of(Simulator.setting("ZARQO_TEST_KEY")));
    closed.close();
    assertTrue(closed.isClosed());
    assertThrows(IllegalStateException.class, () -> terminal.startNumeric(0, 6, 1, "Qty", closed));
    assertTrue(simulator.control("status").contains("entry: none"));
  }

  @Test
  void directIoReturnsTheReplyAndEndsAWait() throws Exception {
    CompletableFuture<CardSwipe> read = terminal.readCard(LONG_WAIT);
    byte[] reply = terminal.directIo(new byte[] {0x78, 0x46, 0x01});
    assertInstanceOf(CancellationException.class, failureOf(read));
    assertEquals(0x06, reply[0]);
    assertEquals(terminal.firmwareVersion(),
        new String(reply, 1, reply.length - 1, StandardCharsets.ISO_8859_1));

    simulator.control("fault silent");
    Terminal.setCommandTimeout(1);
    ZarqoException silent;
    try {
      silent = assertThrows(
          ZarqoException.class, () -> terminal.directIo(new byte[] {0x78, 0x46, 0x01}));
    } finally {
      simulator.control("fault off");
      Terminal.setCommandTimeout(3);
    }
    assertEquals(ResultCode.TIME_OUT.code(), silent.code());
    assertTrue(silent.reply().isEmpty()); // not the bytes that were sent
  }

  @Test
  void closeWhileWaitingEndsTheWaitsAndFreesTheSession() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipes::add);
    CompletableFuture<CardSwipe> read = terminal.readCard(LONG_WAIT);
    terminal.close();
    assertInstanceOf(IllegalStateException.class, failureOf(read));
    assertTrue(simulator.control("status").contains("swipe listening: off"));
    terminal.close(); // a second time does nothing

    // The process-wide session is free again, and not busy.
    terminal = Terminal.openSerial(simulator.port);
    assertEquals("ZQ-T100", terminal.modelNumber());
    assertTrue(swipes.isEmpty());
  }

  @Test
  void oneSessionPerProcessAndFailedOpens() throws Exception {
    IllegalStateException twice =
        assertThrows(IllegalStateException.class, () -> Terminal.openSerial(simulator.port));
    assertTrue(twice.getMessage().contains("COM" + simulator.port), twice.getMessage());
    assertThrows(IllegalArgumentException.class, () -> Terminal.openSerial(0));
    terminal.firmwareVersion();

    terminal.close();
    int missing = simulator.port == 100 ? 99 : 100; // no link: no such port
    ZarqoException error =
        assertThrows(ZarqoException.class, () -> terminal = Terminal.openSerial(missing));
    assertEquals(Optional.of(ResultCode.NOT_OPEN), error.result());
    assertTrue(
        error.getMessage().startsWith("open COM" + missing + " failed: "), error.getMessage());
    assertEquals("open COM" + missing, error.operation());
    terminal = null;
  }

  // The library keeps calling the callback it was given; one the garbage
  // collector took would crash the listener thread.
  @Test
  void callbacksSurviveCollections() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipes::add);
    terminal.enableSwipes();
    for (int i = 0; i < 3; ++i) {
      System.gc();
      Thread.sleep(50);
    }
    simulator.control("swipe " + TRACK2);
    assertNotNull(swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS));
    terminal.disableSwipes();
  }

  @Test
  void aFailingListenerDoesNotStopTheOthers() throws Exception {
    BlockingQueue<CardSwipe> swipes = new LinkedBlockingQueue<>();
    BlockingQueue<Throwable> reported = new LinkedBlockingQueue<>();
    terminal.addSwipeListener(swipe -> {
      Thread.currentThread().setUncaughtExceptionHandler((thread, error) -> reported.add(error));
      throw new IllegalStateException("listener failed");
    });
    terminal.addSwipeListener(swipes::add);
    terminal.enableSwipes();
    simulator.control("swipe " + TRACK2);
    assertNotNull(swipes.poll(DEADLINE_SECONDS, TimeUnit.SECONDS));
    assertEquals("listener failed", reported.take().getMessage());
    terminal.disableSwipes();
  }
}
