"""Loading libZarqoSDK and the ctypes prototypes of its 40 functions, and its
companion ZarqoDiagnose, which tells why an open failed."""

from __future__ import annotations

import ctypes
import os
import pathlib
import sys
import threading
from typing import Iterator, Optional, Union

# What every function's library= takes: a path, what load() returned, or
# None for the library load() finds.
LibraryArgument = Union[str, "os.PathLike[str]", ctypes.CDLL, None]

# On Windows the functions and callbacks are __stdcall (ZARQO_CALL in zarqo.h):
# that is WinDLL and WINFUNCTYPE, which on 64-bit Windows are the same as
# CDLL and CFUNCTYPE. Elsewhere there is only the C convention.
if sys.platform == "win32":
    LIBRARY_NAME = "ZarqoSDK.dll"
    _INSTALLED_NAME = LIBRARY_NAME
    _Library = ctypes.WinDLL
    _FUNCTYPE = ctypes.WINFUNCTYPE
else:
    LIBRARY_NAME = "libZarqoSDK.so"
    _INSTALLED_NAME = LIBRARY_NAME + ".1"
    _Library = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

# ZarqoDiagnose (zarqo_diagnose.h) uses the C convention on every platform.
if sys.platform == "win32":
    DIAGNOSE_NAME = "ZarqoDiagnose.dll"
    _DIAGNOSE_INSTALLED_NAME = DIAGNOSE_NAME
else:
    DIAGNOSE_NAME = "libZarqoDiagnose.so"
    _DIAGNOSE_INSTALLED_NAME = DIAGNOSE_NAME + ".1"

# void (*)(int kind, const unsigned char* data, int length), for both callback types.
CALLBACK = _FUNCTYPE(None, ctypes.c_int, ctypes.POINTER(ctypes.c_ubyte), ctypes.c_int)

KEY_RECORD_SIZE = 1410


class KeyRecordArgument:
    """The argument type of a PromptSigningKey pointer.

    The library reads 1410 bytes from it, so only a buffer of exactly that
    size may be passed: a SigningKey, or a bytes-like object of 1410 bytes.
    """

    @classmethod
    def from_param(cls, value: object) -> object:
        record = getattr(value, "_key_record", None)
        if record is not None:
            if getattr(value, "cleared", False):
                raise ValueError("the SigningKey was cleared")
            return ctypes.cast(record, ctypes.c_void_p)
        if isinstance(value, (bytes, bytearray)):
            if len(value) != KEY_RECORD_SIZE:
                raise ValueError("a PromptSigningKey record has %d bytes, not %d"
                                 % (KEY_RECORD_SIZE, len(value)))
            return (ctypes.c_ubyte * KEY_RECORD_SIZE).from_buffer_copy(value)
        raise TypeError("a PromptSigningKey argument must be a zarqo.SigningKey, not "
                        + type(value).__name__)


_c_int = ctypes.c_int
_text = ctypes.c_char_p
_bytes = ctypes.c_void_p
_key = KeyRecordArgument
_int_out = ctypes.POINTER(ctypes.c_int)

# name: argument types; every function returns int.
PROTOTYPES = {
    "Zarqo_SetCmdTimeOutDuration": [_c_int],
    "Zarqo_Open": [_c_int, _c_int],
    "Zarqo_Close": [],
    "Zarqo_comErrorCodeScript": [_c_int, _bytes],
    "Zarqo_comGetFirmwareVersion": [_bytes],
    "Zarqo_comGetSerialNumber": [_bytes],
    "Zarqo_comSetSerialNumber": [_text],
    "Zarqo_comGetModelNumber": [_bytes],
    "Zarqo_comEnterSleepMode": [],
    "Zarqo_comSetIdleTimeForSleep": [_c_int],
    "Zarqo_comGetDateTime": [_bytes],
    "Zarqo_comSetDateTime": [_text],
    "Zarqo_comDisplayMessage": [_text],
    "Zarqo_comBeeperControl": [_bytes, _c_int],
    "Zarqo_comRebootDevice": [],
    "Zarqo_comSetBluetoothAddress": [_bytes],
    "Zarqo_smartGetICCReaderStatus": [_bytes],
    "Zarqo_smartPowerOn": [_bytes, _c_int, _bytes, _c_int, _bytes, _int_out],
    "Zarqo_smartPowerOff": [],
    "Zarqo_smartExchangeAPDU": [_bytes, _int_out],
    "Zarqo_msrAddCallBack_MSR": [CALLBACK],
    "Zarqo_msrEnableMSR": [_text],
    "Zarqo_msrDisableMSR": [],
    "Zarqo_msrGetMSR_dataFormat": [_bytes],
    "Zarqo_msrSetMSR_dataFormat": [_text],
    "Zarqo_pinGetPinPadStatus": [_bytes],
    "Zarqo_pinGetPinLength": [_int_out, _int_out],
    "Zarqo_pinSetPinLength": [_c_int, _c_int],
    "Zarqo_pinAddCallBack_EncryptedPin": [CALLBACK],
    "Zarqo_pinGetEncryptedPin": [_c_int, _text, _text],
    "Zarqo_pinAddCallBack_Numeric": [CALLBACK],
    "Zarqo_pinGetNumeric": [_c_int, _c_int, _c_int, _text, _key],
    "Zarqo_pinAddCallBack_Amount": [CALLBACK],
    "Zarqo_pinGetAmount": [_c_int, _c_int, _text, _key],
    "Zarqo_pinAddCallBack_Account": [CALLBACK],
    "Zarqo_pinGetAccount": [_c_int, _c_int, _text],
    "Zarqo_pinAddCallBack_EncryptedData": [CALLBACK],
    "Zarqo_pinGetEncryptedData": [_c_int, _c_int, _c_int, _text, _key],
    "Zarqo_pinCancelPin": [],
    "Zarqo_comDirectIO": [_bytes, _int_out],
}

_loaded: Optional[ctypes.CDLL] = None
_lock = threading.Lock()


def _source_tree(package: pathlib.Path) -> Optional[pathlib.Path]:
    """The ZarqoSDK source tree this package is part of, or None once installed.

    Only a package that sits at bindings/python/zarqo of a tree holding the
    library's own sources counts: an installed package must never load a
    library from whatever folder happens to lie above it.
    """
    root = package.parents[2]
    if package != root / "bindings" / "python" / "zarqo":
        return None
    if not ((root / "CMakeLists.txt").is_file() and (root / "include" / "zarqo" / "zarqo.h").is_file()):
        return None
    return root


def _candidates(path: Union[str, "os.PathLike[str]", None]) -> Iterator[pathlib.Path]:
    """Where to look for the library, in order."""
    if path is not None:
        yield pathlib.Path(path)
        return
    package = pathlib.Path(__file__).resolve().parent
    yield package / LIBRARY_NAME  # shipped inside the package
    yield package.parent / LIBRARY_NAME  # beside the package
    source_root = _source_tree(package)
    if source_root is not None:
        for build in sorted(source_root.glob("build/*/" + LIBRARY_NAME)):
            yield build
    yield pathlib.Path(_INSTALLED_NAME)  # installed: the system's search path


def load(path: LibraryArgument = None) -> ctypes.CDLL:
    """The library, loaded once per process (its session is process-wide).

    path: the file to load (or a library load() returned); by default libZarqoSDK.so inside or beside this
    package, then, for a package in the ZarqoSDK source tree only, in that tree's build folders, then
    the system's.
    """
    global _loaded
    if isinstance(path, ctypes.CDLL):
        return path
    with _lock:
        if _loaded is not None:
            if path is not None and os.path.realpath(path) != os.path.realpath(_loaded._name):
                raise RuntimeError("libZarqoSDK is already loaded from " + _loaded._name)
            return _loaded
        errors = []
        for candidate in _candidates(path):
            if candidate.parent != pathlib.Path(".") and not candidate.exists():
                continue
            try:
                library: ctypes.CDLL = _Library(str(candidate))
            except OSError as error:
                errors.append(str(error))
                continue
            for name, argtypes in PROTOTYPES.items():
                function = getattr(library, name)
                function.argtypes = argtypes
                function.restype = ctypes.c_int
            _loaded = library
            return library
        raise OSError("cannot load " + LIBRARY_NAME + ": " + ("; ".join(errors) or "not found"))


_diagnose: Optional[ctypes.CDLL] = None
_diagnose_looked_for = False


def _diagnose_candidates(library: ctypes.CDLL) -> Iterator[str]:
    """ZarqoDiagnose where ZarqoSDK came from (they ship side by side), then the system's."""
    folder = os.path.dirname(library._name)
    if folder:
        for name in (DIAGNOSE_NAME, _DIAGNOSE_INSTALLED_NAME):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                yield path
    yield _DIAGNOSE_INSTALLED_NAME


def _load_diagnose(library: ctypes.CDLL) -> Optional[ctypes.CDLL]:
    """ZarqoDiagnose, loaded once; None when it is not there (a failed open then says less)."""
    global _diagnose, _diagnose_looked_for
    with _lock:
        if _diagnose_looked_for:
            return _diagnose
        _diagnose_looked_for = True
        for candidate in _diagnose_candidates(library):
            try:
                diagnose = ctypes.CDLL(candidate)
            except OSError:
                continue
            describe = diagnose.zarqo_describe_open_failure
            describe.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_double, ctypes.c_char_p, ctypes.c_int]
            describe.restype = ctypes.c_int
            _diagnose = diagnose
            break
        return _diagnose


def describe_open_failure(link_kind: int, com_port: int, open_seconds: float,
                          library: LibraryArgument = None) -> Optional[str]:
    """Why Zarqo_Open(link_kind, com_port) failed after open_seconds, for a person.

    None when nothing stands out, or when ZarqoDiagnose, the companion library
    that tells it, is not installed beside libZarqoSDK. Call it right after the
    failed open: it looks at the port as it is now. open_serial() does this for
    you (ZarqoError.cause).
    """
    diagnose = _load_diagnose(load(library))
    if diagnose is None:
        return None
    size = 512
    while True:  # the library says how long the whole text is; a longer one asks again
        text = ctypes.create_string_buffer(size)
        length = diagnose.zarqo_describe_open_failure(int(link_kind), int(com_port), float(open_seconds),
                                                      text, size)
        if length < size:
            break
        size = length + 1
    return text.value.decode("utf-8", "replace") or None
