"""Python binding of ZarqoSDK, the payment terminal library (ctypes only).

    import zarqo
    with zarqo.open_serial(3) as terminal:          # COM3
        print(terminal.firmware_version())
        terminal.on_swipe(lambda kind, data: print(kind, data))
        terminal.enable_swipes()

Every failed call raises ZarqoError, carrying the result code and its status
text. Callbacks are Python callables, called on the library's listener thread.
"""

from ._native import load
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

__all__ = [
    "MsrEventKind",
    "PinEntry",
    "PinPadEventKind",
    "Result",
    "Session",
    "SigningKey",
    "ZarqoError",
    "frame_payload",
    "load",
    "open_hid",
    "open_serial",
    "set_command_timeout",
    "status_text",
]
