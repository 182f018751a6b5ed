"""Python binding of ZarqoSDK, the payment terminal library (ctypes only).

    import zarqo
    with zarqo.open_serial(3) as terminal:          # COM3
        print(terminal.firmware_version())
        terminal.on_swipe(lambda kind, data: print(kind, len(data), "bytes"))
        terminal.enable_swipes()

Every failed call raises ZarqoError, carrying the result code and its status
text; a failed open also says why (ZarqoError.cause). Callbacks are Python
callables, called on the library's listener thread. Session.watch() reports
the terminal going away and coming back; Session.reopen() opens it again and
turns swipe listening back on.
"""

from ._native import describe_open_failure, load
from ._watch import ConnectionEvent, ConnectionWatch, hid_device, serial_device
from ._session import (
    MsrEventKind,
    PinEntry,
    PinPadEventKind,
    Result,
    Session,
    SigningKey,
    ZarqoError,
    frame_payload,
    open_hid,
    open_serial,
    set_command_timeout,
    status_text,
)

# The version of the binding, that of the ZarqoSDK release it belongs to.
__version__ = "1.0.0"

__all__ = [
    "ConnectionEvent",
    "ConnectionWatch",
    "MsrEventKind",
    "PinEntry",
    "PinPadEventKind",
    "Result",
    "Session",
    "SigningKey",
    "ZarqoError",
    "__version__",
    "describe_open_failure",
    "frame_payload",
    "hid_device",
    "load",
    "open_hid",
    "open_serial",
    "serial_device",
    "set_command_timeout",
    "status_text",
]
