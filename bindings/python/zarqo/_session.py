"""The Pythonic layer: a session object, exceptions with status texts, callbacks."""

from __future__ import annotations

import ctypes
import enum
import os
import threading
import time
from typing import Any, Callable, Dict, Iterable, Optional, Tuple, Type, Union

from . import _native, _watch
from ._native import LibraryArgument
from ._watch import ConnectionEvent, ConnectionWatch

# handler(kind, data): kind an MsrEventKind or PinPadEventKind (or the plain
# number of a kind the binding does not name), data a copy of the message.
Handler = Optional[Callable[[Union[enum.IntEnum, int], bytes], None]]
KeyArgument = Union["SigningKey", bytes, bytearray]
BytesLike = Union[bytes, bytearray, memoryview]

_BUFFER = 1024  # a reply payload is at most 1018 bytes
_ENCODING = "latin-1"  # the terminal's texts are 8-bit characters
KEY_RECORD_SIZE = _native.KEY_RECORD_SIZE


class Result(enum.IntEnum):
    """The library's own result codes; any other code is a terminal status word."""

    SUCCESS = 0
    CMD_FAIL = 1
    TIME_OUT = 2
    NOT_OPEN = 3
    INVALID_PARAMETER = 4
    BUSY_MSR = 5
    BUSY_PINPAD = 6
    OTHER = 7


class MsrEventKind(enum.IntEnum):
    """What a card-swipe message is: a whole frame, one track, or other bytes."""
    FRAMED = 0
    TRACK1 = 1
    TRACK2 = 2
    TRACK3 = 3
    OTHER = 4


class PinPadEventKind(enum.IntEnum):
    """What a PIN-pad message is: the entry's result, Cancel pressed, or status 0x8100."""
    RESULT = 0
    CANCEL_KEY = 1
    STATUS_8100 = 2


class PinEntry(enum.Enum):
    """The PIN-pad entries, each with its own callback slot."""

    ENCRYPTED_PIN = "Zarqo_pinAddCallBack_EncryptedPin"
    NUMERIC = "Zarqo_pinAddCallBack_Numeric"
    AMOUNT = "Zarqo_pinAddCallBack_Amount"
    ACCOUNT = "Zarqo_pinAddCallBack_Account"
    ENCRYPTED_DATA = "Zarqo_pinAddCallBack_EncryptedData"


def status_text(code: int, library: LibraryArgument = None) -> str:
    """The status text of a result code or terminal status word ("Unknown" for others)."""
    text = ctypes.create_string_buffer(128)
    _native.load(library).Zarqo_comErrorCodeScript(int(code), text)
    return text.value.decode(_ENCODING)


class ZarqoError(Exception):
    """A call failed: code is the result code, text its status text.

    A failed open also has cause, a sentence saying why (no such port, no
    permission and the group to join, held by another process, no answer...),
    or None when nothing stands out; the message ends with it.
    """

    def __init__(self, operation: str, code: int, text: Optional[str] = None,
                 cause: Optional[str] = None) -> None:
        self.operation = operation
        self.code = int(code)
        self.text = status_text(code) if text is None else text
        self.cause = cause
        # direct_io() only: the terminal's unexpected reply, or None.
        self.reply: Optional[bytes] = None
        message = "%s failed: %d (%s)" % (operation, self.code, self.text)
        super().__init__(message + (": " + cause if cause else ""))


def frame_payload(message: BytesLike) -> bytes:
    """The payload of a terminal frame (STX, length, payload, check bytes, ETX), or b""."""
    if len(message) < 6 or message[0] != 0x02 or message[-1] != 0x03:
        return b""
    return bytes(message[3:-3])


class SigningKey:
    """A PromptSigningKey record: 1410 bytes (zarqo-keytool converts PEM or DER).

    The record lives in one ctypes buffer that clear() wipes; load() reads the
    file straight into it, so no other copy is left in Python's memory. Use it
    as a context manager to clear it when the block ends:

        with zarqo.SigningKey.load("prompt_key.bin") as key:
            terminal.get_numeric(0, 6, 1, "Quantity?", key)
    """

    def __init__(self, record: Union[bytes, bytearray, None] = None) -> None:
        """record: the 1410 bytes, bytes or bytearray.

        Copied: the caller's object is the caller's to wipe.
        """
        self._key_record = (ctypes.c_ubyte * KEY_RECORD_SIZE)()
        self.cleared = False
        if record is None:
            return
        if not isinstance(record, (bytes, bytearray)):
            raise TypeError("a PromptSigningKey record is bytes or bytearray, not "
                            + type(record).__name__)
        if len(record) != KEY_RECORD_SIZE:
            raise ValueError("a PromptSigningKey record has %d bytes, not %d"
                             % (KEY_RECORD_SIZE, len(record)))
        source: Union[bytes, "ctypes.Array[ctypes.c_ubyte]"] = record if isinstance(record, bytes) else (
            ctypes.c_ubyte * KEY_RECORD_SIZE).from_buffer(record)
        ctypes.memmove(self._key_record, source, KEY_RECORD_SIZE)

    @classmethod
    def load(cls, path: Union[str, "os.PathLike[str]"]) -> SigningKey:
        """Reads a record file of exactly 1410 bytes into a new key."""
        key = cls()
        with open(path, "rb", buffering=0) as file:
            size = os.fstat(file.fileno()).st_size
            if size != KEY_RECORD_SIZE:
                raise ValueError("%s: %d bytes, not a %d-byte PromptSigningKey record"
                                 % (path, size, KEY_RECORD_SIZE))
            if file.readinto(key._key_record) != KEY_RECORD_SIZE or file.read(1):
                key.clear()
                raise ValueError("%s changed while it was read" % path)
        return key

    def clear(self) -> None:
        """Overwrites the record with zeros; the key cannot sign afterwards."""
        ctypes.memset(self._key_record, 0, KEY_RECORD_SIZE)
        self.cleared = True

    def __enter__(self) -> SigningKey:
        """The key itself; the with block clears it."""
        return self

    def __exit__(self, *exc: object) -> None:
        """Clears the key."""
        self.clear()

    def __del__(self) -> None:
        try:
            self.clear()
        except Exception:  # interpreter shutdown: ctypes may already be gone
            pass

    def __repr__(self) -> str:
        return "<zarqo.SigningKey%s>" % (" (cleared)" if self.cleared else "")


def _signing_key(key: KeyArgument) -> SigningKey:
    """key as the library may read it: a SigningKey, or a SigningKey made of 1410 bytes."""
    if isinstance(key, SigningKey):
        if key.cleared:
            raise ValueError("the SigningKey was cleared")
        return key
    if isinstance(key, (bytes, bytearray)):
        return SigningKey(key)
    raise TypeError("key must be a zarqo.SigningKey, not " + type(key).__name__)


# The library's callback slots are process-wide; each holds one ctypes
# function object, kept here while it is registered so that it is never
# collected under the listener thread.
_registered: Dict[str, Tuple[Handler, Any]] = {}
_registered_lock = threading.Lock()


def _register(slot: str, kind_type: Type[enum.IntEnum], handler: Handler, library: ctypes.CDLL) -> None:
    """Puts handler (a callable(kind, data) or None) into a callback slot."""
    def deliver(kind: int, data: "ctypes._Pointer[ctypes.c_ubyte]", length: int) -> None:
        if kind_type is PinPadEventKind:
            _watch.connection.entry_awaited = None  # the entry has its result
        current = _registered.get(slot)
        if current is None or current[0] is None:
            return
        named: Union[enum.IntEnum, int] = kind
        try:
            named = kind_type(kind)
        except ValueError:  # a kind the binding does not name
            pass
        current[0](named, ctypes.string_at(data, length))

    with _registered_lock:
        previous = _registered.get(slot)
        if previous is not None:
            # The trampoline stays registered with the library; only the handler changes.
            _registered[slot] = (handler, previous[1])
            return
        trampoline = _native.CALLBACK(deliver)
        _registered[slot] = (handler, trampoline)
        if getattr(library, slot)(trampoline) != 1:
            raise ZarqoError(slot, Result.INVALID_PARAMETER)


def set_command_timeout(seconds: int, library: LibraryArgument = None) -> None:
    """Timeout for the next commands, seconds >= 1 (opening a serial session resets it to 3)."""
    if _native.load(library).Zarqo_SetCmdTimeOutDuration(int(seconds)) != 1:
        raise ZarqoError("set command timeout", Result.INVALID_PARAMETER)


def open_serial(com_port: int, library: LibraryArgument = None) -> Session:
    """Opens COM port com_port (1 to 100, 57600 baud 8N1); a Session, also a context manager.

    A port that cannot be opened raises ZarqoError with code 3 and its cause.
    """
    return Session(1, com_port, library)


def open_hid(library: LibraryArgument = None) -> Session:
    """Opens the terminal on USB HID."""
    return Session(0, 0, library)


class Session:
    """The terminal session (one per process). Closed by close() or the with block."""

    def __init__(self, link_kind: int, com_port: int, library: LibraryArgument = None) -> None:
        """Opens the link: link_kind 1 is COM port com_port, any other USB HID.

        Use open_serial() and open_hid(). A failed open raises ZarqoError with
        code 3 and its cause.
        """
        self._lib = _native.load(library)
        self._link_kind = 1 if int(link_kind) == 1 else 0
        self._com_port = int(com_port)
        self._watch: Optional[ConnectionWatch] = None
        self._where: Callable[[], str] = lambda: ""
        started = time.monotonic()
        if self._lib.Zarqo_Open(int(link_kind), int(com_port)) != 1:
            took = time.monotonic() - started
            self._lib.Zarqo_Close()  # a terminal that did not answer leaves the link open
            where = "COM%d" % com_port if link_kind == 1 else "USB HID"
            cause = _native.describe_open_failure(link_kind, com_port, took, self._lib)
            raise ZarqoError("open " + where, Result.NOT_OPEN, cause=cause)
        self._open = True
        _watch.connection.swipe_text = None
        _watch.connection.entry_awaited = None

    def __enter__(self) -> Session:
        """The session itself; the with block closes it."""
        return self

    def __exit__(self, *exc: object) -> None:
        """Closes the session."""
        self.close()

    def close(self) -> None:
        """Ends the watch, stops the swipe listening and cancels the entry this session started, closes.

        So the terminal is free for whoever opens it next; again is harmless.
        """
        if not self._open:
            return
        self.stop_watching()
        if _watch.connection.swipe_text is not None:
            _watch.connection.swipe_text = None
            self._lib.Zarqo_msrDisableMSR()
        if _watch.connection.entry_awaited is not None:
            _watch.connection.entry_awaited = None
            self._lib.Zarqo_pinCancelPin()
        self._lib.Zarqo_Close()
        self._open = False

    def _check(self, operation: str, code: int) -> None:
        if code != 0:
            if code == Result.NOT_OPEN and self._open:
                _watch.connection.note_not_open()
            raise ZarqoError(operation, code)

    # --- connection watch -------------------------------------------------------
    def watch(self, handler: Optional[Callable[[ConnectionEvent], None]] = None, *,
              com_device_format: str = _watch.DEFAULT_COM_DEVICE_FORMAT,
              vendor_id: int = _watch.DEFAULT_VENDOR_ID, product_id: int = _watch.DEFAULT_PRODUCT_ID,
              sysfs_root: str = "/sys", interval: float = 0.1) -> ConnectionWatch:
        """Watches the terminal's presence; each change comes once, as a ConnectionEvent.

        handler(event) is called on the watch's thread (it may call reopen());
        the returned ConnectionWatch is also an iterator of the events and has
        next_event(timeout). com_device_format is the library build's COM
        device path (one %d); the ids are the build's USB ids. One watch at a
        time: a new one replaces the last.
        """
        if not self._open:
            raise ZarqoError("watch the connection", Result.NOT_OPEN)
        self.stop_watching()
        path = com_device_format % self._com_port

        def serial_where() -> str:
            return _watch.serial_device(path)

        def hid_where() -> str:
            return _watch.hid_device(vendor_id, product_id, sysfs_root)

        self._where = serial_where if self._link_kind == 1 else hid_where
        self._interval = interval
        self._watch = ConnectionWatch(self._where, self._link_found_closed, handler, interval)
        return self._watch

    def _link_found_closed(self) -> bool:
        # A call refused by its argument check, which the library makes after
        # its guards and before anything is sent: 3 only when the link is
        # closed (else 4, or 5 or 6 while listening or in an entry). It reads
        # the session's flags alone, so it may run beside the other calls.
        return bool(self._lib.Zarqo_comGetModelNumber(None) == Result.NOT_OPEN)

    def stop_watching(self) -> None:
        if self._watch is not None:
            self._watch.stop()
            self._watch = None

    def where(self) -> str:
        """Where the watched terminal is now; "" when it is gone (or nothing is watched)."""
        return self._where()

    def reopen(self, timeout: float) -> None:
        """Opens the terminal again on its link, waiting up to timeout seconds for it to be there.

        Swipe listening this session turned on is turned on again (same
        text); a PIN-pad entry is not restarted (the gone event said it
        ended). Raises ZarqoError with Result.TIME_OUT when the terminal did
        not come back or would not open in time.
        """
        if not self._open:
            raise ZarqoError("reopen", Result.NOT_OPEN)
        interval = getattr(self, "_interval", 0.1)
        deadline = time.monotonic() + timeout
        _watch.connection.begin_reopen()
        try:
            while True:
                if self._where():
                    self._lib.Zarqo_Close()
                    if self._lib.Zarqo_Open(self._link_kind, self._com_port) == 1:
                        break
                if time.monotonic() + interval > deadline:
                    self._lib.Zarqo_Close()  # a failed start-up beep leaves the link open
                    raise ZarqoError("reopen", Result.TIME_OUT)
                time.sleep(interval)
        finally:
            _watch.connection.end_reopen()
        _watch.connection.entry_awaited = None
        _watch.connection.note_reopened()
        text = _watch.connection.swipe_text
        if text is not None:
            code = self._lib.Zarqo_msrEnableMSR(text.encode(_ENCODING))
            if code != 0:
                _watch.connection.swipe_text = None
                self._check("enable MSR", code)

    def _read_text(self, function: Callable[["ctypes.Array[ctypes.c_char]"], int], operation: str) -> str:
        text = ctypes.create_string_buffer(_BUFFER)
        self._check(operation, function(text))
        return text.value.decode(_ENCODING)

    # --- device information and settings ------------------------------
    def firmware_version(self) -> str:
        """The terminal's firmware version text."""
        return self._read_text(self._lib.Zarqo_comGetFirmwareVersion, "get firmware version")

    def serial_number(self) -> str:
        """The terminal's serial number."""
        return self._read_text(self._lib.Zarqo_comGetSerialNumber, "get serial number")

    def model_number(self) -> str:
        """The terminal's model number."""
        return self._read_text(self._lib.Zarqo_comGetModelNumber, "get model number")

    def date_time(self) -> str:
        """Twelve hex digits in the terminal's own encoding."""
        return self._read_text(self._lib.Zarqo_comGetDateTime, "get date and time")

    def set_serial_number(self, serial: str) -> None:
        """Stores a serial number: exactly 10 characters from 0x20 to 0x7F."""
        self._check("set serial number",
                    self._lib.Zarqo_comSetSerialNumber(serial.encode(_ENCODING)))

    def set_date_time(self, digits: str) -> None:
        """Sets the date and time: exactly 12 hex digits, as date_time() returns them."""
        self._check("set date and time", self._lib.Zarqo_comSetDateTime(digits.encode(_ENCODING)))

    def set_idle_time(self, idle_time: int) -> None:
        """Sets the idle time after which the terminal sleeps: 0 to 65535, in the terminal's unit."""
        self._check("set idle time", self._lib.Zarqo_comSetIdleTimeForSleep(int(idle_time)))

    def display(self, message: str) -> None:
        """Shows message (0 to 255 characters) on the terminal's display."""
        self._check("display message",
                    self._lib.Zarqo_comDisplayMessage(message.encode(_ENCODING)))

    def beep(self, tones: Iterable[Tuple[int, int]] = ((3000, 100),)) -> None:
        """tones: pairs of 16-bit numbers, sent little-endian."""
        pairs = list(tones)  # any iterable, a generator too
        entries = b"".join(a.to_bytes(2, "little") + b.to_bytes(2, "little") for a, b in pairs)
        self._check("beeper control", self._lib.Zarqo_comBeeperControl(entries, len(pairs)))

    def sleep(self) -> None:
        """Puts the terminal to sleep; the session stays open."""
        self._check("enter sleep mode", self._lib.Zarqo_comEnterSleepMode())

    def reboot(self) -> None:
        """Reboots the terminal; the session is left as it is."""
        self._check("reboot device", self._lib.Zarqo_comRebootDevice())

    def set_bluetooth_address(self, address: BytesLike) -> None:
        """Sets the terminal's Bluetooth address: six bytes, sent in the order given."""
        if len(address) != 6:
            raise ValueError("a Bluetooth address has 6 bytes")
        self._check("set Bluetooth address",
                    self._lib.Zarqo_comSetBluetoothAddress(bytes(address)))

    # --- smart-card reader -------------------------------------------------
    def icc_status(self) -> int:
        """The smart-card reader's status byte (the terminal's own values)."""
        status = ctypes.c_ubyte()
        self._check("get ICC reader status",
                    self._lib.Zarqo_smartGetICCReaderStatus(ctypes.byref(status)))
        return status.value

    def power_on(self, block1: Optional[BytesLike] = None, block2: Optional[BytesLike] = None) -> bytes:
        """Powers the card; returns its answer to reset."""
        atr = ctypes.create_string_buffer(_BUFFER)
        length = ctypes.c_int()
        first = bytes(block1 or b"") if block1 is not None or block2 is not None else None
        second = bytes(block2) if block2 is not None else None
        code = self._lib.Zarqo_smartPowerOn(first, len(first or b""), second,
                                            len(second or b""), atr, ctypes.byref(length))
        self._check("power on card", code)
        return atr.raw[:length.value]

    def exchange_apdu(self, command: BytesLike) -> bytes:
        """Sends one command APDU (at least 4 bytes); returns the card's response."""
        buffer = ctypes.create_string_buffer(bytes(command), max(_BUFFER, len(command)))
        length = ctypes.c_int(len(command))
        self._check("exchange APDU", self._lib.Zarqo_smartExchangeAPDU(buffer, ctypes.byref(length)))
        return buffer.raw[:length.value]

    def power_off(self) -> None:
        """Powers the card off."""
        self._check("power off card", self._lib.Zarqo_smartPowerOff())

    # --- magnetic-stripe reader -------------------------------------------
    def on_swipe(self, handler: Handler) -> None:
        """handler(kind, data) for every card swipe, on the listener thread; None drops them."""
        _register("Zarqo_msrAddCallBack_MSR", MsrEventKind, handler, self._lib)

    def enable_swipes(self, text: str = "") -> None:
        """Starts listening for card swipes; each one reaches the on_swipe handler.

        text (0 to 255 characters) goes with the command. While listening, other
        operations raise ZarqoError with code 5 (BUSY_MSR) until disable_swipes().
        """
        self._check("enable MSR", self._lib.Zarqo_msrEnableMSR(text.encode(_ENCODING)))
        _watch.connection.swipe_text = text

    def disable_swipes(self) -> None:
        """Stops listening for card swipes; also from inside the swipe handler, and harmless when off."""
        _watch.connection.swipe_text = None
        self._check("disable MSR", self._lib.Zarqo_msrDisableMSR())

    def msr_data_format(self) -> int:
        """The magnetic-stripe reader's data format byte."""
        value = ctypes.c_ubyte()
        self._check("get MSR data format",
                    self._lib.Zarqo_msrGetMSR_dataFormat(ctypes.byref(value)))
        return value.value

    def set_msr_data_format(self, format_character: str) -> None:
        """Sets the magnetic-stripe reader's data format: "0" or "1"."""
        self._check("set MSR data format",
                    self._lib.Zarqo_msrSetMSR_dataFormat(format_character.encode(_ENCODING)))

    # --- PIN pad --------------------------------------------------------------
    def on_pin_result(self, entry: PinEntry, handler: Handler) -> None:
        """handler(kind, frame) for the result of one PIN-pad entry; None drops it."""
        _register(entry.value, PinPadEventKind, handler, self._lib)

    def pin_pad_status(self) -> int:
        """The PIN pad's status byte (the terminal's own values)."""
        value = ctypes.c_ubyte()
        self._check("get PIN pad status", self._lib.Zarqo_pinGetPinPadStatus(ctypes.byref(value)))
        return value.value

    def pin_length(self) -> Tuple[int, int]:
        """(minimum, maximum)."""
        minimum, maximum = ctypes.c_int(), ctypes.c_int()
        self._check("get PIN length",
                    self._lib.Zarqo_pinGetPinLength(ctypes.byref(minimum), ctypes.byref(maximum)))
        return minimum.value, maximum.value

    def set_pin_length(self, minimum: int, maximum: int) -> None:
        """Sets the PIN length limits: minimum 4 to 12, maximum minimum to 12."""
        self._check("set PIN length", self._lib.Zarqo_pinSetPinLength(int(minimum), int(maximum)))

    def get_encrypted_pin(self, pin_mode: int, pan: Optional[str], prompt: str) -> None:
        """Starts an encrypted-PIN entry; its result reaches the ENCRYPTED_PIN handler.

        pin_mode 0, 1 or 2 sends pan (exactly 16 characters); 16 and 17 ignore it.
        prompt has 0 to 255 characters. Returns once the terminal accepted the
        entry; until its result, other operations raise ZarqoError with code 6.
        """
        self._start_entry(PinEntry.ENCRYPTED_PIN, "get encrypted PIN", lambda: self._lib.Zarqo_pinGetEncryptedPin(
            int(pin_mode), (pan or "").encode(_ENCODING), prompt.encode(_ENCODING)))

    def get_numeric(self, flag: int, maximum: int, minimum: int, prompt: str, key: KeyArgument) -> None:
        """Starts a numeric entry with a prompt signed by key.

        Its result reaches the NUMERIC handler. Limits: flag 0 or 1, maximum
        at most 16 digits, minimum 1 to maximum, prompt 0 to 244 characters;
        key is a SigningKey (or its 1410 bytes). The result frame's payload is
        the ACK byte and the digits (frame_payload()).
        """
        self._start_entry(PinEntry.NUMERIC, "get numeric", lambda: self._lib.Zarqo_pinGetNumeric(
            int(flag), int(maximum), int(minimum), prompt.encode(_ENCODING), _signing_key(key)))

    def get_amount(self, maximum: int, minimum: int, prompt: str, key: KeyArgument) -> None:
        """Starts an amount entry with a prompt signed by key.

        Its result reaches the AMOUNT handler. Limits: maximum at most 15
        digits, minimum 0 to maximum, prompt 0 to 244 characters.
        """
        self._start_entry(PinEntry.AMOUNT, "get amount", lambda: self._lib.Zarqo_pinGetAmount(
            int(maximum), int(minimum), prompt.encode(_ENCODING), _signing_key(key)))

    def get_account(self, maximum: int, minimum: int, prompt: str) -> None:
        """Starts an account-number entry; its result reaches the ACCOUNT handler.

        maximum at most 20 digits, minimum 12 to maximum, prompt 0 to 505 characters.
        """
        self._start_entry(PinEntry.ACCOUNT, "get account", lambda: self._lib.Zarqo_pinGetAccount(
            int(maximum), int(minimum), prompt.encode(_ENCODING)))

    def get_encrypted_data(self, flag: int, maximum: int, minimum: int, prompt: str,
                           key: KeyArgument) -> None:
        """Starts an encrypted-data entry with a prompt signed by key.

        Its result reaches the ENCRYPTED_DATA handler. Limits: flag 0 or 1,
        maximum at most 16, minimum 1 to maximum, prompt 0 to 244 characters.
        """
        self._start_entry(PinEntry.ENCRYPTED_DATA, "get encrypted data", lambda: self._lib.Zarqo_pinGetEncryptedData(
            int(flag), int(maximum), int(minimum), prompt.encode(_ENCODING), _signing_key(key)))

    def cancel_pin(self) -> None:
        """Ends a running PIN-pad entry (its handler gets the cancel); harmless when none runs."""
        _watch.connection.entry_awaited = None
        self._check("cancel PIN entry", self._lib.Zarqo_pinCancelPin())

    def _start_entry(self, entry: PinEntry, operation: str, start: Callable[[], Any]) -> None:
        # Awaited from before the command: the result may come (and clear
        # the mark) before the call returns. A refused start leaves it as it was.
        before, _watch.connection.entry_awaited = _watch.connection.entry_awaited, entry
        try:
            code = int(start())
        except BaseException:
            if _watch.connection.entry_awaited is entry:
                _watch.connection.entry_awaited = before
            raise
        if code != 0:
            if _watch.connection.entry_awaited is entry:
                _watch.connection.entry_awaited = before
            self._check(operation, code)

    # --- direct I/O ----------------------------------------------------------
    def direct_io(self, payload: BytesLike) -> bytes:
        """Sends the payload as it stands; returns the whole reply payload (ACK included).

        A failure raises ZarqoError; its .reply is the terminal's reply payload
        when the terminal answered with something unexpected (code 1), and None
        when it did not answer (a time-out, a write failure) or answered with a
        NAK (its status word is the code).
        """
        sent = bytes(payload)
        buffer = ctypes.create_string_buffer(sent, max(_BUFFER, len(sent)))
        length = ctypes.c_int(len(sent))
        code = self._lib.Zarqo_comDirectIO(buffer, ctypes.byref(length))
        if code != 0:
            error = ZarqoError("direct I/O", code)
            # The library leaves the buffer and the length as they were when
            # nothing came back; an unexpected reply replaces them.
            returned = buffer.raw[:length.value]
            answered = code == Result.CMD_FAIL and (length.value != len(sent) or returned != sent)
            error.reply = returned if answered else None
            raise error
        return buffer.raw[:length.value]
