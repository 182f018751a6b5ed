package org.zarqo;

import com.sun.jna.Memory;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import java.time.Duration;
import java.util.Arrays;
import java.util.List;
import java.util.Locale;
import java.util.Objects;
import java.util.concurrent.CancellationException;
import java.util.concurrent.CompletableFuture;
import java.util.concurrent.CopyOnWriteArrayList;
import java.util.concurrent.RejectedExecutionException;
import java.util.concurrent.ScheduledFuture;
import java.util.concurrent.ScheduledThreadPoolExecutor;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicInteger;
import java.util.function.IntSupplier;
import java.util.function.Supplier;
import java.util.function.ToIntFunction;

/**
 * The terminal session, opened on a COM port or USB HID and closed by {@link #close()}. The
 * library holds one session per process: one Terminal is open at a time.
 *
 * <p>Every call that the terminal or the library refuses throws {@link ZarqoException}; null or
 * wrong-sized arguments throw {@link NullPointerException} or {@link IllegalArgumentException}
 * before anything is sent, and a call on a closed Terminal throws {@link IllegalStateException}.
 * The methods may be called from any thread: they are serialized, each blocking its caller for one
 * command (at most about 1.05 times the command timeout).
 *
 * <p>Card swipes and PIN-pad results reach the listeners ({@link #addSwipeListener}, {@link
 * #addPinPadListener}) and the futures ({@link #readCard}, {@link #getNumeric} and the other
 * entries) on the Terminal's own event thread, never on the library's listener thread: the
 * library's callback only copies the message and hands it over.
 */
public final class Terminal implements AutoCloseable {
  // Serializes every call into the library: its session is process-wide and
  // expects one call at a time.
  static final Object GATE = new Object();

  private static final int SERIAL = 1;
  private static final int HID = 0;

  // The library's callback slots can never be emptied, so the callbacks it
  // calls are registered once and kept here for the life of the process: the
  // garbage collector can never take one from under the listener thread.
  // Each hands its message to the open Terminal.
  private static final NativeMethods.MessageCallback MSR = callback(Terminal::onMsrMessage);
  private static final NativeMethods.MessageCallback[] PIN_PAD = {
      callback((kind, data, length) -> onPinPadMessage(PinEntry.ENCRYPTED_PIN, kind, data, length)),
      callback((kind, data, length) -> onPinPadMessage(PinEntry.NUMERIC, kind, data, length)),
      callback((kind, data, length) -> onPinPadMessage(PinEntry.AMOUNT, kind, data, length)),
      callback((kind, data, length) -> onPinPadMessage(PinEntry.ACCOUNT, kind, data, length)),
      callback(
          (kind, data, length) -> onPinPadMessage(PinEntry.ENCRYPTED_DATA, kind, data, length)),
  };

  private static boolean callbacksRegistered; // under GATE
  private static boolean exitHookAdded; // under GATE
  // Callbacks of the library's listener thread in this binding's code now.
  private static final AtomicInteger CALLBACKS_RUNNING = new AtomicInteger();
  private static Terminal current; // under GATE
  private static volatile Terminal receiving; // what the callbacks hand messages to

  private final NativeMethods library;
  private final int linkKind;
  private final int comPort;
  private final String linkName;
  private final Connection connection = new Connection();
  private final ScheduledThreadPoolExecutor events;
  private final List<SwipeListener> swipeListeners = new CopyOnWriteArrayList<>();
  private final List<PinPadListener> pinPadListeners = new CopyOnWriteArrayList<>();

  // What the library writes and what card data it reads, in memory of this
  // Terminal's own, used under GATE and cleared after each call (answers to
  // reset, APDUs and PANs are card data). Arguments go in at 0 and, for a
  // second one, at SECOND_ARGUMENT.
  private static final int SECOND_ARGUMENT = 1024;
  private final Memory output = new Memory(NativeMethods.REPLY_CAPACITY);
  private final Memory input = new Memory(2 * SECOND_ARGUMENT);

  private volatile boolean closed; // set under GATE
  private boolean swipesEnabled; // card-swipe listening as this Terminal switched it (under GATE)
  private byte[] swipeText; // what enableSwipes sent while its listening is on (under GATE)
  private Duration watchInterval = WatchOptions.defaults().interval(); // under GATE

  // The waits in progress; guarded by waits, which is never held across a
  // call into the library.
  private final Object waits = new Object();
  private Wait<CardSwipe> swipeWait;
  private Wait<PinEntryResult> pinWait;
  private PinEntry pinWaitEntry;

  private Terminal(NativeMethods library, int linkKind, int comPort, String linkName) {
    this.library = library;
    this.linkKind = linkKind;
    this.comPort = comPort;
    this.linkName = linkName;
    events = new ScheduledThreadPoolExecutor(1, runnable -> {
      Thread thread = new Thread(runnable, "zarqo-events " + linkName);
      thread.setDaemon(true);
      return thread;
    });
    events.setRemoveOnCancelPolicy(true);
    output.clear();
    input.clear();
  }

  /**
   * Opens the terminal on a COM port, 57600 8N1.
   *
   * @param comPort 1 to 100
   * @return the open terminal
   * @throws ZarqoException when the port cannot be opened or the terminal does not answer; its
   *     message says why
   * @throws IllegalStateException when a Terminal is already open in this process
   */
  public static Terminal openSerial(int comPort) {
    if (comPort < 1 || comPort > 100) {
      throw new IllegalArgumentException("COM ports are numbered 1 to 100, not " + comPort);
    }
    return open(SERIAL, comPort, "COM" + comPort);
  }

  /**
   * Opens the USB HID terminal.
   *
   * @return the open terminal
   * @throws ZarqoException when there is none or it does not answer
   * @throws IllegalStateException when a Terminal is already open in this process
   */
  public static Terminal openHid() { return open(HID, 0, "USB HID"); }

  /**
   * Sets how long each command waits for the terminal's reply, from the next command on, also
   * before a Terminal is open. Opening a serial session sets it back to 3 seconds.
   *
   * @param seconds 1 or more
   */
  public static void setCommandTimeout(int seconds) {
    if (seconds < 1) throw new IllegalArgumentException("at least 1 second, not " + seconds);
    NativeMethods library = NativeMethods.Loader.LIBRARY;
    synchronized (GATE) {
      library.Zarqo_SetCmdTimeOutDuration(seconds);
    }
  }

  private static Terminal open(int linkKind, int comPort, String linkName) {
    NativeMethods library = NativeMethods.Loader.LIBRARY;
    synchronized (GATE) {
      if (current != null) {
        throw new IllegalStateException("a terminal session is already open in this process ("
            + current.linkName + "); close it first");
      }
      registerCallbacks(library);
      addExitHook();
      long started = System.nanoTime();
      if (library.Zarqo_Open(linkKind, comPort) != 1) {
        double seconds = (System.nanoTime() - started) / 1e9;
        library.Zarqo_Close(); // a terminal that did not answer leaves the link open
        int code = ResultCode.NOT_OPEN.code();
        String cause = OpenFailure.describe(linkKind, comPort, seconds);
        throw new ZarqoException(code, "open " + linkName, cause);
      }
      current = new Terminal(library, linkKind, comPort, linkName);
      receiving = current;
      return current;
    }
  }

  /**
   * The link the terminal was opened on.
   *
   * @return {@code "COM3"} or {@code "USB HID"}
   */
  public String linkName() { return linkName; }

  /**
   * Ends the connection watch, stops card-swipe listening and any PIN-pad entry, closes the
   * session and fails every pending wait with {@link IllegalStateException}: the terminal is free
   * for whoever opens it next. No listener is called for a message that arrives after it. May be
   * called from a listener; later calls do nothing.
   */
  @Override
  public void close() {
    // Before GATE: a connection listener may be inside a call.
    if (!closed) connection.stop();
    synchronized (GATE) {
      if (closed) return;
      closed = true;
      // Each sends nothing unless its wait is running; afterwards the
      // listener thread ends and no callback reaches a closed session.
      library.Zarqo_msrDisableMSR();
      library.Zarqo_pinCancelPin();
      swipesEnabled = false;
      swipeText = null;
      connection.listening(false);
      connection.entryOver();
      library.Zarqo_Close();
      receiving = null;
      current = null;
      output.clear();
      input.clear();
    }
    endWaits(new IllegalStateException("the terminal was closed"));
    events.shutdown();
  }

  // --- Connection watch ----------------------------------------------------

  /**
   * Watches the terminal's presence with the {@linkplain WatchOptions#defaults() default
   * options}; see {@link #watch(ConnectionListener, WatchOptions)}.
   *
   * @param listener told of each change, on the watch's thread
   */
  public void watch(ConnectionListener listener) { watch(listener, WatchOptions.defaults()); }

  /**
   * Watches the terminal's presence as the operating system lists it: a serial terminal while
   * its COM port's device path resolves to a character device, a HID terminal while a hidraw
   * device has its USB ids. Each change reaches the listener once: {@link
   * ConnectionEvent.State#GONE} (the device is no longer listed, or a call gave code 3 because
   * the library closed the link), then {@link ConnectionEvent.State#BACK}. When it goes, a pending
   * {@link #readCard} or entry future fails with a {@link ZarqoException} of code 3 before the
   * listener is called. One watch at a time: a new one replaces the last; {@link #close()} ends
   * it.
   *
   * @param listener told of each change, on the watch's own thread; it may call {@link #reopen}
   * @param options the library build's COM device path format ({@code /dev/zarqo/COM%d} unless
   *     it was configured otherwise), the USB ids, the interval
   */
  public void watch(ConnectionListener listener, WatchOptions options) {
    Objects.requireNonNull(listener, "listener");
    Objects.requireNonNull(options, "options");
    Supplier<String> where;
    if (linkKind == SERIAL) {
      String path = String.format(Locale.ROOT, options.comDeviceFormat(), comPort);
      where = () -> Presence.serialDevice(path);
    } else {
      where =
          () -> Presence.hidDevice(options.vendorId(), options.productId(), options.sysfsRoot());
    }
    synchronized (GATE) {
      ensureOpen();
      watchInterval = options.interval();
    }
    connection.watch(where, this::linkFoundClosed, options.interval(),
        gone
        -> endWaits(new ZarqoException(ResultCode.NOT_OPEN.code(), "wait for the terminal")),
        listener);
    if (closed) connection.stop(); // closed meanwhile: close() found no watch to end
  }

  // Whether the library closed the link (a hang-up, an I/O failure) while
  // the application calls nothing, as while it only listens for swipes: a
  // call refused by its argument check, which the library makes after its
  // guards and before anything is sent. It gives 3 only when the link is
  // closed (else 4, or 5 or 6 while listening or in an entry); it reads the
  // session's flags alone, so it runs beside the other calls, outside GATE.
  private boolean linkFoundClosed() {
    return library.Zarqo_comGetModelNumber(null) == ResultCode.NOT_OPEN.code();
  }

  /** Ends the connection watch, if one runs; the listener is not called after it returns. */
  public void stopWatching() { connection.stop(); }

  /**
   * Opens the terminal again on its link, waiting up to the timeout for it to be there. Card-swipe
   * listening that {@link #enableSwipes(String)} switched on is switched on again with the same
   * text; a PIN-pad entry is not restarted (the gone event said it ended). Other calls wait while
   * it opens.
   *
   * @param timeout how long to wait for the terminal
   * @throws ZarqoException with code 2 when the terminal did not come back or would not open in
   *     time
   */
  public void reopen(Duration timeout) {
    Objects.requireNonNull(timeout, "timeout");
    connection.beginReopen();
    try {
      reopenWithin(timeout);
    } finally {
      connection.endReopen();
    }
  }

  private void reopenWithin(Duration timeout) {
    long deadline = System.nanoTime() + timeout.toNanos();
    Supplier<String> where = connection.where();
    for (;;) {
      long interval;
      synchronized (GATE) {
        ensureOpen();
        interval = watchInterval.toNanos();
        if (where == null || !where.get().isEmpty()) {
          library.Zarqo_Close();
          if (library.Zarqo_Open(linkKind, comPort) == 1) {
            afterReopen();
            return;
          }
        }
        if (System.nanoTime() + interval > deadline) {
          library.Zarqo_Close(); // a failed start-up beep leaves the link open
          throw new ZarqoException(ResultCode.TIME_OUT.code(), "reopen " + linkName);
        }
      }
      try {
        TimeUnit.NANOSECONDS.sleep(interval);
      } catch (InterruptedException interrupted) {
        Thread.currentThread().interrupt();
        throw new ZarqoException(ResultCode.TIME_OUT.code(), "reopen " + linkName);
      }
    }
  }

  // Under GATE, the session open again: nothing runs on the terminal yet.
  private void afterReopen() {
    connection.noteReopened();
    swipesEnabled = false;
    connection.listening(false);
    if (swipeText == null) return;
    byte[] text = swipeText;
    swipeText = null;
    int code = library.Zarqo_msrEnableMSR(put(0, text));
    clearBuffers();
    check(code, "enable MSR");
    swipesEnabled = true;
    swipeText = text;
    connection.listening(true);
  }

  // --- Device information and settings ------------------------------------

  /**
   * Reads the firmware version.
   *
   * @return the terminal's text
   */
  public String firmwareVersion() {
    return readText(library::Zarqo_comGetFirmwareVersion, "get firmware version");
  }

  /**
   * Reads the serial number.
   *
   * @return the terminal's text
   */
  public String serialNumber() {
    return readText(library::Zarqo_comGetSerialNumber, "get serial number");
  }

  /**
   * Reads the model number.
   *
   * @return the terminal's text
   */
  public String modelNumber() {
    return readText(library::Zarqo_comGetModelNumber, "get model number");
  }

  /**
   * Reads the date and time.
   *
   * @return twelve hex digits: six bytes in the terminal's own encoding
   */
  public String dateTime() { return readText(library::Zarqo_comGetDateTime, "get date and time"); }

  /**
   * Stores a serial number in the terminal.
   *
   * @param serialNumber exactly ten characters from 0x20 to 0x7F
   */
  public void setSerialNumber(String serialNumber) {
    byte[] text = Text.toNativeExactly(serialNumber, "serialNumber", 10);
    withInput(text, "set serial number", library::Zarqo_comSetSerialNumber);
  }

  /**
   * Sets the date and time.
   *
   * @param dateTime twelve hex digits, as {@link #dateTime()} gives them
   */
  public void setDateTime(String dateTime) {
    byte[] text = Text.toNativeExactly(dateTime, "dateTime", 12);
    withInput(text, "set date and time", library::Zarqo_comSetDateTime);
  }

  /**
   * Sets the idle time after which the terminal sleeps.
   *
   * @param idleTime 0 to 65535, in the terminal's unit
   */
  public void setIdleTimeForSleep(int idleTime) {
    run("set idle time", () -> library.Zarqo_comSetIdleTimeForSleep(idleTime));
  }

  /**
   * Shows a message on the display.
   *
   * @param message up to 255 characters, each U+0001 to U+00FF
   */
  public void display(String message) {
    byte[] text = Text.toNative(message, "message", 255);
    withInput(text, "display message", library::Zarqo_comDisplayMessage);
  }

  /**
   * Sounds the beeper.
   *
   * @param tones 1 to 127 tones
   */
  public void beep(BeepTone... tones) {
    Objects.requireNonNull(tones, "tones");
    if (tones.length < 1 || tones.length > 127) {
      throw new IllegalArgumentException("1 to 127 tones, not " + tones.length);
    }
    byte[] entries = new byte[tones.length * 4];
    for (int i = 0; i < tones.length; ++i) {
      putLittleEndian(entries, i * 4, tones[i].first());
      putLittleEndian(entries, i * 4 + 2, tones[i].second());
    }
    withInput(entries, "beeper control", at -> library.Zarqo_comBeeperControl(at, tones.length));
  }

  /** Puts the terminal to sleep; the session stays open. */
  public void enterSleepMode() { run("enter sleep mode", library::Zarqo_comEnterSleepMode); }

  /** Reboots the terminal; the session is left as it is. */
  public void reboot() { run("reboot device", library::Zarqo_comRebootDevice); }

  /**
   * Sets the terminal's Bluetooth address.
   *
   * @param address six bytes, sent in the order given
   */
  public void setBluetoothAddress(byte[] address) {
    checkLength(address, "address", 6, 6);
    withInput(address, "set Bluetooth address", library::Zarqo_comSetBluetoothAddress);
  }

  // --- Smart-card reader ----------------------------------------------------

  /**
   * Reads the smart-card reader's status byte.
   *
   * @return the byte, 0 to 255 (the terminal's own values)
   */
  public int iccReaderStatus() {
    return readByte(library::Zarqo_smartGetICCReaderStatus, "get ICC reader status");
  }

  /**
   * Powers the card on.
   *
   * @param block1 the first parameter block, or null for none
   * @param block2 the second, or null; with at most 509 bytes in the two together
   * @return the card's answer to reset
   */
  public byte[] powerOnCard(byte[] block1, byte[] block2) {
    int length1 = block1 == null ? 0 : block1.length;
    int length2 = block2 == null ? 0 : block2.length;
    if (length1 + length2 > 509) {
      throw new IllegalArgumentException("the two blocks have at most 509 bytes together");
    }
    synchronized (GATE) {
      ensureOpen();
      try {
        // The library sends block2 only after a non-null block1.
        Pointer first = block1 != null || block2 != null ? put(0, block1) : null;
        Pointer second = block2 != null ? put(SECOND_ARGUMENT, block2) : null;
        IntByReference length = new IntByReference();
        int code = library.Zarqo_smartPowerOn(first, length1, second, length2, output, length);
        check(code, "power on card");
        return copy(output, length.getValue());
      } finally {
        clearBuffers();
      }
    }
  }

  /**
   * Powers the card on without parameter blocks.
   *
   * @return the card's answer to reset
   */
  public byte[] powerOnCard() { return powerOnCard(null, null); }

  /** Powers the card off. */
  public void powerOffCard() { run("power off card", library::Zarqo_smartPowerOff); }

  /**
   * Sends one command APDU to the card.
   *
   * @param command 4 to 509 bytes
   * @return the card's response
   */
  public byte[] exchangeApdu(byte[] command) {
    checkLength(command, "command", 4, 509);
    synchronized (GATE) {
      ensureOpen();
      try {
        output.write(0, command, 0, command.length);
        IntByReference length = new IntByReference(command.length);
        check(library.Zarqo_smartExchangeAPDU(output, length), "exchange APDU");
        return copy(output, length.getValue());
      } finally {
        clearBuffers();
      }
    }
  }

  // --- Magnetic-stripe reader ---------------------------------------------

  /**
   * Reads the magnetic-stripe reader's data format byte.
   *
   * @return the byte, 0 to 255
   */
  public int msrDataFormat() {
    return readByte(library::Zarqo_msrGetMSR_dataFormat, "get MSR data format");
  }

  /**
   * Sets the magnetic-stripe reader's data format.
   *
   * @param format '0' or '1'
   */
  public void setMsrDataFormat(char format) {
    byte[] text = Text.toNative(String.valueOf(format), "format", 1);
    withInput(text, "set MSR data format", library::Zarqo_msrSetMSR_dataFormat);
  }

  // --- PIN pad ------------------------------------------------------------

  /**
   * Reads the PIN pad's status byte.
   *
   * @return the byte, 0 to 255 (the terminal's own values)
   */
  public int pinPadStatus() {
    return readByte(library::Zarqo_pinGetPinPadStatus, "get PIN pad status");
  }

  /**
   * Reads the PIN length limits.
   *
   * @return the limits
   */
  public PinLength pinLength() {
    IntByReference minimum = new IntByReference();
    IntByReference maximum = new IntByReference();
    run("get PIN length", () -> library.Zarqo_pinGetPinLength(minimum, maximum));
    return new PinLength(minimum.getValue(), maximum.getValue());
  }

  /**
   * Sets the PIN length limits.
   *
   * @param minimum 4 to 12
   * @param maximum minimum to 12
   */
  public void setPinLength(int minimum, int maximum) {
    run("set PIN length", () -> library.Zarqo_pinSetPinLength(minimum, maximum));
  }

  // --- Direct I/O -----------------------------------------------------------

  /**
   * Sends a payload of the caller's making (protocol byte, task id, command, parameters) and
   * returns the terminal's whole reply payload, ACK included. It runs during card-swipe listening
   * or an entry too, and ends that wait in the library: a pending {@link #readCard} or entry
   * future is then cancelled.
   *
   * @param payload 1 to 512 bytes
   * @return the reply payload
   * @throws ZarqoException for a NAK (its status word) or any reply that is neither ACK nor NAK
   *     (code 1, with the reply in {@link ZarqoException#reply()})
   */
  public byte[] directIo(byte[] payload) {
    checkLength(payload, "payload", 1, 512);
    int code;
    byte[] reply;
    synchronized (GATE) {
      ensureOpen();
      try {
        output.write(0, payload, 0, payload.length);
        IntByReference length = new IntByReference(payload.length);
        code = library.Zarqo_comDirectIO(output, length);
        reply = copy(output, length.getValue());
      } finally {
        clearBuffers();
      }
      swipesEnabled = false;
      swipeText = null;
      connection.listening(false);
      connection.entryOver();
    }
    noteResult(code);
    endWaits(new CancellationException("direct I/O ended the wait"));
    if (code != 0) {
      // The library leaves the buffer and its length as they were when
      // nothing came back; only an unexpected reply replaces them.
      boolean answered = code == ResultCode.COMMAND_FAILED.code() && !Arrays.equals(reply, payload);
      throw new ZarqoException(code, "direct I/O", null, answered ? reply : null);
    }
    return reply;
  }

  // --- Card swipes ----------------------------------------------------------

  /**
   * Adds a listener for every card swipe while listening is on.
   *
   * @param listener called on the event thread
   */
  public void addSwipeListener(SwipeListener listener) {
    swipeListeners.add(Objects.requireNonNull(listener, "listener"));
  }

  /**
   * Removes a listener that {@link #addSwipeListener} added.
   *
   * @param listener the listener
   */
  public void removeSwipeListener(SwipeListener listener) { swipeListeners.remove(listener); }

  /**
   * Switches card-swipe listening on: every swipe reaches the swipe listeners until {@link
   * #disableSwipes()}. Other commands then fail with code 5.
   *
   * @param text what the enable command carries to the terminal, up to 255 characters
   */
  public void enableSwipes(String text) {
    byte[] nativeText = Text.toNative(text, "text", 255);
    synchronized (GATE) {
      ensureOpen();
      int code = library.Zarqo_msrEnableMSR(put(0, nativeText));
      clearBuffers();
      check(code, "enable MSR");
      swipesEnabled = true;
      swipeText = nativeText;
      connection.listening(true);
    }
  }

  /** Switches card-swipe listening on, with an empty text. */
  public void enableSwipes() { enableSwipes(""); }

  /** Switches card-swipe listening off (nothing is sent when it is off). */
  public void disableSwipes() {
    run("disable MSR", () -> {
      swipesEnabled = false;
      swipeText = null;
      connection.listening(false);
      return library.Zarqo_msrDisableMSR();
    });
  }

  /**
   * Waits for the next card swipe. Listening is switched on when it is off, and off again before
   * the future completes: with the swipe, with {@link java.util.concurrent.TimeoutException} when
   * none came within the timeout, or cancelled by {@link CompletableFuture#cancel}. A framed NAK
   * from the terminal (a card it could not read) fails it with a {@link ZarqoException} that
   * carries its status word.
   *
   * @param timeout how long to wait
   * @return the swipe, completed on the event thread
   * @throws IllegalStateException when another readCard is waiting
   */
  public CompletableFuture<CardSwipe> readCard(Duration timeout) {
    Objects.requireNonNull(timeout, "timeout");
    Wait<CardSwipe> wait;
    synchronized (GATE) {
      ensureOpen();
      boolean startListening = !swipesEnabled;
      Runnable stop = startListening ? this::stopListeningQuietly : () -> {};
      Wait<CardSwipe> created = new Wait<>(() -> forgetSwipeWait(), stop, stop);
      wait = created;
      synchronized (waits) {
        if (swipeWait != null) throw new IllegalStateException("a readCard is already waiting");
        // In place before listening starts: a swipe can come right behind the ACK.
        swipeWait = wait;
      }
      if (startListening) {
        int code = library.Zarqo_msrEnableMSR(put(0, new byte[1]));
        clearBuffers();
        if (code != 0) {
          forgetSwipeWait();
          noteResult(code);
          throw new ZarqoException(code, "enable MSR");
        }
        swipesEnabled = true;
        connection.listening(true);
      }
    }
    expireAfter(wait, timeout, "no card swipe within " + timeout);
    return wait;
  }

  private void stopListeningQuietly() {
    synchronized (GATE) {
      if (closed || !swipesEnabled) return;
      swipesEnabled = false;
      connection.listening(false);
      library.Zarqo_msrDisableMSR(); // listening is off in the library whatever the terminal says
    }
  }

  private void forgetSwipeWait() {
    synchronized (waits) {
      swipeWait = null;
    }
  }

  // --- PIN-pad entries ------------------------------------------------------

  /**
   * Adds a listener for the result of every PIN-pad entry.
   *
   * @param listener called on the event thread
   */
  public void addPinPadListener(PinPadListener listener) {
    pinPadListeners.add(Objects.requireNonNull(listener, "listener"));
  }

  /**
   * Removes a listener that {@link #addPinPadListener} added.
   *
   * @param listener the listener
   */
  public void removePinPadListener(PinPadListener listener) { pinPadListeners.remove(listener); }

  /**
   * Starts an encrypted-PIN entry; its result reaches the PIN-pad listeners.
   *
   * @param pinMode 0, 1, 2 (the PAN is sent), 16 or 17
   * @param pan for PIN modes 0 to 2 exactly 16 characters; otherwise unused (may be null)
   * @param prompt up to 255 characters
   */
  public void startEncryptedPin(int pinMode, String pan, String prompt) {
    start(PinEntry.ENCRYPTED_PIN, encryptedPin(pinMode, pan, prompt));
  }

  /**
   * The encrypted-PIN entry as a future: its accepted result, or a {@link ZarqoException} with
   * the terminal's status word (0x1900 when Cancel was pressed). When the timeout passes, or the
   * future is cancelled, the entry is cancelled on the terminal before the future completes.
   *
   * @param pinMode 0, 1, 2 (the PAN is sent), 16 or 17
   * @param pan for PIN modes 0 to 2 exactly 16 characters; otherwise unused (may be null)
   * @param prompt up to 255 characters
   * @param timeout how long to wait for the result
   * @return the result, completed on the event thread
   */
  public CompletableFuture<PinEntryResult> getEncryptedPin(
      int pinMode, String pan, String prompt, Duration timeout) {
    return entry(PinEntry.ENCRYPTED_PIN, encryptedPin(pinMode, pan, prompt), timeout);
  }

  /**
   * Starts a numeric entry with a signed prompt; its result reaches the PIN-pad listeners.
   *
   * @param flag 0 or 1, passed to the terminal
   * @param maximum most digits, at most 16
   * @param minimum fewest digits, 1 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   */
  public void startNumeric(int flag, int maximum, int minimum, String prompt, SigningKey key) {
    start(PinEntry.NUMERIC, numeric(flag, maximum, minimum, prompt, key));
  }

  /**
   * The numeric entry as a future (see {@link #getEncryptedPin}); {@link PinEntryResult#text()}
   * holds the digits.
   *
   * @param flag 0 or 1, passed to the terminal
   * @param maximum most digits, at most 16
   * @param minimum fewest digits, 1 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   * @param timeout how long to wait for the result
   * @return the result, completed on the event thread
   */
  public CompletableFuture<PinEntryResult> getNumeric(
      int flag, int maximum, int minimum, String prompt, SigningKey key, Duration timeout) {
    return entry(PinEntry.NUMERIC, numeric(flag, maximum, minimum, prompt, key), timeout);
  }

  /**
   * Starts an amount entry with a signed prompt; its result reaches the PIN-pad listeners.
   *
   * @param maximum most digits, at most 15
   * @param minimum fewest digits, 0 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   */
  public void startAmount(int maximum, int minimum, String prompt, SigningKey key) {
    start(PinEntry.AMOUNT, amount(maximum, minimum, prompt, key));
  }

  /**
   * The amount entry as a future (see {@link #getEncryptedPin}).
   *
   * @param maximum most digits, at most 15
   * @param minimum fewest digits, 0 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   * @param timeout how long to wait for the result
   * @return the result, completed on the event thread
   */
  public CompletableFuture<PinEntryResult> getAmount(
      int maximum, int minimum, String prompt, SigningKey key, Duration timeout) {
    return entry(PinEntry.AMOUNT, amount(maximum, minimum, prompt, key), timeout);
  }

  /**
   * Starts an account-number entry (the prompt is sent unsigned).
   *
   * @param maximum most digits, at most 20
   * @param minimum fewest digits, 12 to maximum
   * @param prompt up to 505 characters
   */
  public void startAccount(int maximum, int minimum, String prompt) {
    start(PinEntry.ACCOUNT, account(maximum, minimum, prompt));
  }

  /**
   * The account-number entry as a future (see {@link #getEncryptedPin}).
   *
   * @param maximum most digits, at most 20
   * @param minimum fewest digits, 12 to maximum
   * @param prompt up to 505 characters
   * @param timeout how long to wait for the result
   * @return the result, completed on the event thread
   */
  public CompletableFuture<PinEntryResult> getAccount(
      int maximum, int minimum, String prompt, Duration timeout) {
    return entry(PinEntry.ACCOUNT, account(maximum, minimum, prompt), timeout);
  }

  /**
   * Starts an encrypted-data entry with a signed prompt.
   *
   * @param flag 0 or 1, passed to the terminal
   * @param maximum most digits, at most 16
   * @param minimum fewest digits, 1 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   */
  public void startEncryptedData(
      int flag, int maximum, int minimum, String prompt, SigningKey key) {
    start(PinEntry.ENCRYPTED_DATA, encryptedData(flag, maximum, minimum, prompt, key));
  }

  /**
   * The encrypted-data entry as a future (see {@link #getEncryptedPin}).
   *
   * @param flag 0 or 1, passed to the terminal
   * @param maximum most digits, at most 16
   * @param minimum fewest digits, 1 to maximum
   * @param prompt up to 244 characters
   * @param key signs the prompt
   * @param timeout how long to wait for the result
   * @return the result, completed on the event thread
   */
  public CompletableFuture<PinEntryResult> getEncryptedData(
      int flag, int maximum, int minimum, String prompt, SigningKey key, Duration timeout) {
    return entry(
        PinEntry.ENCRYPTED_DATA, encryptedData(flag, maximum, minimum, prompt, key), timeout);
  }

  /** Cancels a running PIN-pad entry (nothing is sent when none runs). */
  public void cancelPinEntry() {
    run("cancel PIN entry", () -> {
      connection.entryOver(); // over in the library whatever the terminal answers
      return library.Zarqo_pinCancelPin();
    });
  }

  // Each entry's start: the arguments checked at once, the call made later
  // under GATE with them in this Terminal's input memory.
  private IntSupplier encryptedPin(int pinMode, String pan, String prompt) {
    byte[] nativePrompt = Text.toNative(prompt, "prompt", 255);
    byte[] nativePan = (pinMode & 0xFF) <= 2 ? Text.toNativeExactly(pan, "pan", 16) : new byte[1];
    return () -> {
      try {
        return library.Zarqo_pinGetEncryptedPin(
            pinMode, put(0, nativePan), put(SECOND_ARGUMENT, nativePrompt));
      } finally {
        Arrays.fill(nativePan, (byte) 0);
      }
    };
  }

  private IntSupplier numeric(int flag, int maximum, int minimum, String prompt, SigningKey key) {
    byte[] nativePrompt = Text.toNative(prompt, "prompt", 244);
    Objects.requireNonNull(key, "key");
    return ()
               -> key.use(record
                   -> library.Zarqo_pinGetNumeric(
                       flag, maximum, minimum, put(0, nativePrompt), record));
  }

  private IntSupplier amount(int maximum, int minimum, String prompt, SigningKey key) {
    byte[] nativePrompt = Text.toNative(prompt, "prompt", 244);
    Objects.requireNonNull(key, "key");
    return ()
               -> key.use(record
                   -> library.Zarqo_pinGetAmount(maximum, minimum, put(0, nativePrompt), record));
  }

  private IntSupplier account(int maximum, int minimum, String prompt) {
    byte[] nativePrompt = Text.toNative(prompt, "prompt", 505);
    return () -> library.Zarqo_pinGetAccount(maximum, minimum, put(0, nativePrompt));
  }

  private IntSupplier encryptedData(
      int flag, int maximum, int minimum, String prompt, SigningKey key) {
    byte[] nativePrompt = Text.toNative(prompt, "prompt", 244);
    Objects.requireNonNull(key, "key");
    return ()
               -> key.use(record
                   -> library.Zarqo_pinGetEncryptedData(
                       flag, maximum, minimum, put(0, nativePrompt), record));
  }

  private void start(PinEntry entry, IntSupplier start) {
    synchronized (GATE) {
      ensureOpen();
      try {
        check(start.getAsInt(), entry.operation());
        connection.entryStarted(entry);
      } finally {
        clearBuffers();
      }
    }
  }

  // Starts the entry on the caller's thread (its refusal throws at once) and
  // returns the wait for its result.
  private CompletableFuture<PinEntryResult> entry(
      PinEntry entry, IntSupplier start, Duration timeout) {
    Objects.requireNonNull(timeout, "timeout");
    Wait<PinEntryResult> wait = new Wait<>(this::forgetPinWait, () -> {}, this::cancelEntryQuietly);
    synchronized (GATE) {
      ensureOpen();
      synchronized (waits) {
        if (pinWait != null) throw new IllegalStateException("a PIN-pad entry is already awaited");
        // In place before the entry starts: the result can come as soon as
        // the terminal has accepted it.
        pinWait = wait;
        pinWaitEntry = entry;
      }
      int code;
      try {
        code = start.getAsInt();
      } catch (RuntimeException error) {
        forgetPinWait();
        throw error;
      } finally {
        clearBuffers();
      }
      if (code != 0) {
        forgetPinWait();
        noteResult(code);
        throw new ZarqoException(code, entry.operation());
      }
      connection.entryStarted(entry);
    }
    expireAfter(
        wait, timeout, "no " + entry.operation().substring(4) + " result within " + timeout);
    return wait;
  }

  private void cancelEntryQuietly() {
    synchronized (GATE) {
      // The library has ended the entry whatever the terminal answers.
      if (closed) return;
      connection.entryOver();
      library.Zarqo_pinCancelPin();
    }
  }

  private void forgetPinWait() {
    synchronized (waits) {
      pinWait = null;
      pinWaitEntry = null;
    }
  }

  private void expireAfter(Wait<?> wait, Duration timeout, String what) {
    try {
      ScheduledFuture<?> timer =
          events.schedule(() -> wait.expire(what), timeout.toNanos(), TimeUnit.NANOSECONDS);
      wait.whenComplete((value, error) -> timer.cancel(false));
    } catch (RejectedExecutionException closedMeanwhile) {
      wait.endedBy(new IllegalStateException("the terminal was closed"));
    }
  }

  // The library has ended the waits (close, direct I/O): nothing more comes.
  private void endWaits(RuntimeException error) {
    Wait<CardSwipe> swipe;
    Wait<PinEntryResult> pin;
    synchronized (waits) {
      swipe = swipeWait;
      pin = pinWait;
    }
    if (swipe != null) swipe.endedBy(error);
    if (pin != null) pin.endedBy(error);
  }

  // --- From the library's listener thread -----------------------------------

  private static NativeMethods.MessageCallback callback(NativeMethods.MessageCallback body) {
    if (!NativeMethods.isStdCall()) return body;
    return (NativeMethods.StdCallMessageCallback) body::invoke;
  }

  private static void registerCallbacks(NativeMethods library) {
    if (callbacksRegistered) return;
    library.Zarqo_msrAddCallBack_MSR(MSR);
    library.Zarqo_pinAddCallBack_EncryptedPin(PIN_PAD[PinEntry.ENCRYPTED_PIN.ordinal()]);
    library.Zarqo_pinAddCallBack_Numeric(PIN_PAD[PinEntry.NUMERIC.ordinal()]);
    library.Zarqo_pinAddCallBack_Amount(PIN_PAD[PinEntry.AMOUNT.ordinal()]);
    library.Zarqo_pinAddCallBack_Account(PIN_PAD[PinEntry.ACCOUNT.ordinal()]);
    library.Zarqo_pinAddCallBack_EncryptedData(PIN_PAD[PinEntry.ENCRYPTED_DATA.ordinal()]);
    callbacksRegistered = true;
  }

  // A JVM that ends with the terminal open (System.exit, the end of main)
  // halts its threads, the library's listener inside a callback among them,
  // while the library's clean-up at exit waits for that listener to return.
  // So the session is ended while the JVM still runs, and a callback already
  // under way is given the time to return.
  private static void addExitHook() {
    if (exitHookAdded) return;
    Runtime.getRuntime().addShutdownHook(new Thread(Terminal::endAtExit, "zarqo-exit"));
    exitHookAdded = true;
  }

  private static void endAtExit() {
    Terminal terminal;
    synchronized (GATE) {
      terminal = current;
    }
    if (terminal == null) return;
    terminal.close();
    // One that began just before listening ended may start a moment later.
    long quietSince = System.nanoTime();
    long deadline = quietSince + TimeUnit.SECONDS.toNanos(2);
    while (System.nanoTime() < deadline) {
      if (CALLBACKS_RUNNING.get() > 0) quietSince = System.nanoTime();
      if (System.nanoTime() - quietSince > TimeUnit.MILLISECONDS.toNanos(50)) return;
      Thread.onSpinWait();
    }
  }

  // The data is valid only during the callback: copied before it returns,
  // then handed to the event thread. Nothing may be thrown back into the
  // library's thread.
  private static void onMsrMessage(int kind, Pointer data, int length) {
    CALLBACKS_RUNNING.incrementAndGet();
    try {
      CardSwipe swipe = new CardSwipe(MsrEventKind.of(kind), copyMessage(data, length));
      Terminal terminal = receiving;
      if (terminal != null) terminal.post(() -> terminal.deliver(swipe));
    } catch (Throwable ignored) {
      // An out-of-memory copy loses the message; the library's thread goes on.
    } finally {
      CALLBACKS_RUNNING.decrementAndGet();
    }
  }

  private static void onPinPadMessage(PinEntry entry, int kind, Pointer data, int length) {
    CALLBACKS_RUNNING.incrementAndGet();
    try {
      PinEntryResult result =
          new PinEntryResult(entry, PinPadEventKind.of(kind), copyMessage(data, length));
      Terminal terminal = receiving;
      if (terminal != null) {
        terminal.connection.entryOver(); // the entry has its result
        terminal.post(() -> terminal.deliver(result));
      }
    } catch (Throwable ignored) {
      // As above.
    } finally {
      CALLBACKS_RUNNING.decrementAndGet();
    }
  }

  private static byte[] copyMessage(Pointer data, int length) {
    if (data == null || length <= 0) return new byte[0];
    return data.getByteArray(0, Math.min(length, NativeMethods.REPLY_CAPACITY));
  }

  private void post(Runnable delivery) {
    try {
      events.execute(delivery);
    } catch (RejectedExecutionException closing) {
      // Closed: the message is for nobody.
    }
  }

  // On the event thread.
  private void deliver(CardSwipe swipe) {
    if (closed) return;
    Wait<CardSwipe> wait;
    synchronized (waits) {
      wait = swipeWait;
    }
    if (wait != null) {
      int status = swipe.statusWord();
      if (status != 0) {
        wait.fail(new ZarqoException(status, "read card"));
      } else {
        wait.succeed(swipe);
      }
    }
    for (SwipeListener listener : swipeListeners) {
      try {
        listener.onSwipe(swipe);
      } catch (RuntimeException error) {
        reportListenerFailure(error);
      }
    }
  }

  private void deliver(PinEntryResult result) {
    if (closed) return;
    Wait<PinEntryResult> wait;
    synchronized (waits) {
      wait = pinWaitEntry == result.entry() ? pinWait : null;
    }
    if (wait != null) {
      if (result.isAccepted()) {
        wait.succeed(result);
      } else {
        int status = result.statusWord();
        wait.fail(new ZarqoException(
            status != 0 ? status : ResultCode.COMMAND_FAILED.code(), result.entry().operation()));
      }
    }
    for (PinPadListener listener : pinPadListeners) {
      try {
        listener.onPinPadResult(result);
      } catch (RuntimeException error) {
        reportListenerFailure(error);
      }
    }
  }

  // A listener's exception goes to the event thread's uncaught-exception
  // handler, as from any other thread; the other listeners still run.
  private static void reportListenerFailure(RuntimeException error) {
    Thread thread = Thread.currentThread();
    thread.getUncaughtExceptionHandler().uncaughtException(thread, error);
  }

  // --- Calls ----------------------------------------------------------------

  private void run(String operation, IntSupplier call) {
    int code;
    synchronized (GATE) {
      ensureOpen();
      code = call.getAsInt();
    }
    check(code, operation);
  }

  private void withInput(byte[] bytes, String operation, ToIntFunction<Pointer> call) {
    int code;
    synchronized (GATE) {
      ensureOpen();
      try {
        code = call.applyAsInt(put(0, bytes));
      } finally {
        clearBuffers();
      }
    }
    check(code, operation);
  }

  private String readText(ToIntFunction<Pointer> read, String operation) {
    synchronized (GATE) {
      ensureOpen();
      try {
        check(read.applyAsInt(output), operation);
        return Text.fromNative(output, NativeMethods.REPLY_CAPACITY);
      } finally {
        clearBuffers();
      }
    }
  }

  private int readByte(ToIntFunction<Pointer> read, String operation) {
    synchronized (GATE) {
      ensureOpen();
      try {
        check(read.applyAsInt(output), operation);
        return output.getByte(0) & 0xFF;
      } finally {
        clearBuffers();
      }
    }
  }

  // Under GATE.
  private Pointer put(int offset, byte[] bytes) {
    if (bytes == null) return null;
    input.write(offset, bytes, 0, bytes.length);
    return input.share(offset);
  }

  private void clearBuffers() {
    output.clear();
    input.clear();
  }

  private void ensureOpen() {
    if (closed) throw new IllegalStateException("the terminal is closed");
  }

  private void check(int code, String operation) {
    noteResult(code);
    if (code != 0) throw new ZarqoException(code, operation);
  }

  // A 3 from a call while open: the library has closed the link under us.
  private void noteResult(int code) {
    if (code == ResultCode.NOT_OPEN.code() && !closed) connection.noteNotOpen();
  }

  private static byte[] copy(Pointer buffer, int length) {
    return buffer.getByteArray(0, Math.max(0, Math.min(length, NativeMethods.REPLY_CAPACITY)));
  }

  private static void checkLength(byte[] bytes, String name, int minimum, int maximum) {
    Objects.requireNonNull(bytes, name);
    if (bytes.length < minimum || bytes.length > maximum) {
      throw new IllegalArgumentException(minimum == maximum
              ? name + ": " + minimum + " bytes, not " + bytes.length
              : name + ": " + minimum + " to " + maximum + " bytes, not " + bytes.length);
    }
  }

  private static void putLittleEndian(byte[] bytes, int at, int value) {
    bytes[at] = (byte) value;
    bytes[at + 1] = (byte) (value >> 8);
  }
}
