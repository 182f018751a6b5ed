"""The connection watch: is the terminal there, as the operating system sees it.

The rule is the C++ layer's (zarqo::presence in zarqo.hpp) and every binding's
(docs/disconnects.md):

- serial: the COM port's device path (the library build's format with the
  port number, /dev/zarqo/COM3) resolves to a character device; where it is:
  the path it resolves to;
- HID: some <sysfs>/class/hidraw/hidrawN/device/uevent names the terminal's
  vendor and product id; where it is: /dev/hidrawN, the lowest N.

Nothing is opened, so looking never disturbs the library's link. A watch
thread looks every interval and reports each change once: gone (the device
is no longer listed, or a call or the watch's own look found the link
closed), then back.
"""

from __future__ import annotations

import dataclasses
import os
import queue
import re
import stat
import sys
import threading
from typing import Callable, Iterator, Optional

DEFAULT_COM_DEVICE_FORMAT = "/dev/zarqo/COM%d"
DEFAULT_VENDOR_ID = 0x1D5F
DEFAULT_PRODUCT_ID = 0x0100

_HID_ID = re.compile(r"^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)\s*$", re.M)


def serial_device(com_path: str) -> str:
    """Where the COM port's path leads when that is a character device; "" otherwise."""
    if sys.platform == "win32":
        return com_path  # not asked on Windows: the calls tell
    try:
        if not stat.S_ISCHR(os.stat(com_path).st_mode):
            return ""
        # Inside the try: a link removed after the stat makes realpath's
        # readlink fail, which would end the watch's thread.
        return os.path.realpath(com_path)
    except OSError:
        return ""


def hid_device(vendor_id: int = DEFAULT_VENDOR_ID, product_id: int = DEFAULT_PRODUCT_ID,
               sysfs_root: str = "/sys") -> str:
    """The node of the lowest-numbered hidraw device with these ids; "" when none is there."""
    if sys.platform == "win32":
        return "USB HID"
    class_dir = os.path.join(sysfs_root, "class", "hidraw")
    try:
        names = os.listdir(class_dir)
    except OSError:
        return ""
    numbered = sorted((int(name[6:]), name) for name in names
                      if name.startswith("hidraw") and name[6:].isdigit())
    for _, name in numbered:
        try:
            with open(os.path.join(class_dir, name, "device", "uevent")) as uevent:
                match = _HID_ID.search(uevent.read())
        except OSError:
            continue
        if match and int(match.group(2), 16) == vendor_id and int(match.group(3), 16) == product_id:
            return "/dev/" + name
    return ""


@dataclasses.dataclass(frozen=True)
class ConnectionEvent:
    """One change: state "gone" or "back", and why.

    cause: "removed" (gone: the operating system no longer lists the device),
    "link-closed" (gone: the library closed the link; calls raise
    Result.NOT_OPEN), "present" (back: listed again), "reopened" (back:
    reopen() opened it again after "link-closed"). where: gone, where it
    was; back, where it is now. listening_ended: swipe listening was on and
    ended with the link (reopen() turns it on again). entry_ended: the
    PIN-pad entry (a PinEntry) that was awaited and ended without a result;
    it is not restarted.
    """

    state: str
    cause: str
    where: str
    listening_ended: bool = False
    entry_ended: Optional[object] = None


class _Connection:
    """What the process's one session started, and its watch (process-wide, as the session is)."""

    def __init__(self) -> None:
        self.lock = threading.Condition()
        self.swipe_text: Optional[str] = None  # not None while this binding's listening is on
        self.entry_awaited: Optional[object] = None
        self.up = True
        self.opened = True
        self.link_closed = False
        self.reopening = False  # reopen() between its close and its open
        self.watch: Optional["ConnectionWatch"] = None

    def note_not_open(self) -> None:
        with self.lock:
            if self.up and self.opened and not self.link_closed:
                self.link_closed = True
                self.lock.notify_all()

    def begin_reopen(self) -> None:
        with self.lock:
            self.reopening = True

    def end_reopen(self) -> None:
        with self.lock:
            self.reopening = False

    def note_reopened(self) -> None:
        with self.lock:
            self.link_closed = False
            self.opened = True
            self.reopening = False
            self.lock.notify_all()


connection = _Connection()


class ConnectionWatch:
    """The thread that reports gone and back; iterate it for the events, or give a handler.

    Made by Session.watch(); stop() ends it (Session.close() does too).
    """

    def __init__(self, where: Callable[[], str], link_found_closed: Callable[[], bool],
                 handler: Optional[Callable[[ConnectionEvent], None]], interval: float) -> None:
        self._where = where
        self._link_found_closed = link_found_closed
        self._handler = handler
        self._interval = interval
        self._events: "queue.Queue[Optional[ConnectionEvent]]" = queue.Queue()
        self._stopping = False
        with connection.lock:
            connection.up = True
            connection.opened = True
            connection.link_closed = False
            self._last_where = where()
        self._thread = threading.Thread(target=self._run, name="zarqo-watch", daemon=True)
        self._thread.start()

    def stop(self) -> None:
        with connection.lock:
            self._stopping = True
            connection.lock.notify_all()
        if threading.current_thread() is not self._thread:
            self._thread.join()
        self._events.put(None)

    def next_event(self, timeout: Optional[float] = None) -> Optional[ConnectionEvent]:
        """The next event, waiting up to timeout seconds (None: until one comes); None when none came."""
        try:
            return self._events.get(timeout=timeout)
        except queue.Empty:
            return None

    def __iter__(self) -> Iterator[ConnectionEvent]:
        while True:
            event = self._events.get()
            if event is None:
                return
            yield event

    def _run(self) -> None:
        missing_since_gone = False
        with connection.lock:
            while not self._stopping:
                # The link first, then the listing: a device whose listing
                # went before the read that saw it go is reported removed.
                if (connection.up and connection.opened and not connection.link_closed
                        and not connection.reopening and self._link_found_closed()):
                    connection.link_closed = True
                where = self._where()
                event = None
                if connection.up and (not where or connection.link_closed):
                    entry, connection.entry_awaited = connection.entry_awaited, None
                    event = ConnectionEvent("gone", "removed" if not where else "link-closed",
                                            self._last_where, connection.swipe_text is not None,
                                            entry)
                    connection.up = False
                    connection.opened = False
                    missing_since_gone = not where
                elif not connection.up and not where:
                    missing_since_gone = True
                elif not connection.up and (missing_since_gone or not connection.link_closed):
                    event = ConnectionEvent("back", "present" if missing_since_gone else "reopened",
                                            where)
                    self._last_where = where
                    connection.up = True
                    connection.link_closed = False
                if event is None:
                    connection.lock.wait(self._interval)
                    continue
                connection.lock.release()
                try:
                    self._events.put(event)
                    if self._handler is not None:
                        self._handler(event)
                except Exception:  # a failing handler must not end the watch
                    sys.excepthook(*sys.exc_info())
                finally:
                    connection.lock.acquire()
