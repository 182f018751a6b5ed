"""The Python binding against the simulator, through the real library."""

import ctypes
import gc
import os
import pathlib
import queue
import shutil
import subprocess
import sys

import pytest

import zarqo

EVENT_DEADLINE = 10  # seconds; generous on a loaded machine


def test_identity_texts(terminal):
    assert terminal.firmware_version() == "ZQ-T100 FW 1.04.2"
    assert terminal.serial_number() == "ZQ00012345"
    assert terminal.model_number() == "ZQ-T100"
    digits = terminal.date_time()
    assert len(digits) == 12
    terminal.set_date_time("270101120000")
    assert terminal.date_time() == "270101120000"


def test_settings_round_trip(terminal):
    terminal.set_serial_number("AB12345678")
    assert terminal.serial_number() == "AB12345678"
    terminal.set_msr_data_format("1")
    assert terminal.msr_data_format() == ord("1")
    terminal.display("Total 12.50")
    terminal.beep([(1000, 50), (3000, 100)])
    terminal.beep((tone, 50) for tone in (1000, 3000))  # any iterable of pairs
    terminal.set_bluetooth_address(bytes.fromhex("112233445566"))
    terminal.set_idle_time(600)


@pytest.mark.parametrize("call, code", [
    (lambda t: t.set_serial_number("ABC"), zarqo.Result.INVALID_PARAMETER),
    (lambda t: t.direct_io(bytes.fromhex("784699")), 0x6A00),
    (lambda t: t.set_pin_length(3, 12), zarqo.Result.INVALID_PARAMETER),
    (lambda t: t.exchange_apdu(b"\x00\xa4\x04"), zarqo.Result.INVALID_PARAMETER),
])
def test_failures_raise_with_code_and_status_text(terminal, call, code):
    with pytest.raises(zarqo.ZarqoError) as raised:
        call(terminal)
    assert raised.value.code == code
    assert raised.value.text == zarqo.status_text(code)
    assert raised.value.text in str(raised.value)


def test_status_texts(library):
    assert zarqo.status_text(0) == "RET_DO_SUCCESS"
    assert zarqo.status_text(27136) == (
        "Unsupported Command - Protocol and task ID are right, but command is invalid")
    assert zarqo.status_text(0x1900).startswith('Press "Cancel" key')
    assert zarqo.status_text(8) == "Unknown"


def test_open_failure_and_closed_session(simulator, library):
    with pytest.raises(zarqo.ZarqoError) as raised:
        zarqo.open_serial(0, library)  # outside COM1 to COM100
    assert raised.value.code == zarqo.Result.NOT_OPEN
    with zarqo.open_serial(simulator.port, library) as session:
        session.firmware_version()
    with pytest.raises(zarqo.ZarqoError) as raised:
        session.firmware_version()  # the with block closed the session
    assert raised.value.code == zarqo.Result.NOT_OPEN


def test_smart_card(terminal, simulator):
    assert "card: none" in simulator.control("status")
    empty = terminal.icc_status()
    assert "card: none" not in simulator.control("card insert")
    assert terminal.icc_status() != empty
    atr = terminal.power_on()
    assert atr[:1] == b"\x3b"
    response = terminal.exchange_apdu(bytes.fromhex("00A404000E315041592E5359532E4444463031"))
    assert len(response) >= 2
    terminal.power_off()


def test_direct_io_returns_the_whole_reply(terminal):
    reply = terminal.direct_io(bytes.fromhex("784601"))
    assert reply == b"\x06" + terminal.firmware_version().encode()


def test_swipes_reach_a_callable_kept_alive_by_the_binding(terminal, simulator):
    swipes = queue.Queue()
    # A lambda that nothing else refers to: the binding must keep it alive.
    terminal.on_swipe(lambda kind, data: swipes.put((kind, data)))
    gc.collect()
    terminal.enable_swipes()
    try:
        simulator.control("swipe z01=4761739001010119=2512")
        kind, data = swipes.get(timeout=EVENT_DEADLINE)
        assert kind == zarqo.MsrEventKind.TRACK2
        assert data == b"z01=4761739001010119=2512"
    finally:
        terminal.disable_swipes()
        terminal.on_swipe(None)
    terminal.enable_swipes()
    with pytest.raises(zarqo.ZarqoError) as raised:
        terminal.enable_swipes()  # already listening
    terminal.disable_swipes()
    assert raised.value.code == zarqo.Result.BUSY_MSR


def test_signed_numeric_entry_delivers_the_typed_digits(terminal, simulator, signing_key):
    results = queue.Queue()
    terminal.on_pin_result(zarqo.PinEntry.NUMERIC, lambda kind, frame: results.put((kind, frame)))
    terminal.get_numeric(0, 6, 1, "Quantity?", signing_key)
    simulator.control("pin complete 42")
    kind, frame = results.get(timeout=EVENT_DEADLINE)
    assert kind == zarqo.PinPadEventKind.RESULT
    assert zarqo.frame_payload(frame) == b"\x0642"
    terminal.on_pin_result(zarqo.PinEntry.NUMERIC, None)


def test_cancel_key_and_cancel_command(terminal, simulator):
    results = queue.Queue()
    terminal.on_pin_result(zarqo.PinEntry.ACCOUNT, lambda kind, frame: results.put(kind))
    terminal.get_account(19, 12, "Account?")
    simulator.control("pin cancel-key")
    assert results.get(timeout=EVENT_DEADLINE) == zarqo.PinPadEventKind.CANCEL_KEY

    terminal.get_encrypted_pin(16, None, "PIN?")
    with pytest.raises(zarqo.ZarqoError) as raised:
        terminal.pin_pad_status()  # the entry is running
    assert raised.value.code == zarqo.Result.BUSY_PINPAD
    terminal.cancel_pin()
    terminal.pin_pad_status()
    terminal.on_pin_result(zarqo.PinEntry.ACCOUNT, None)


@pytest.mark.parametrize("key, error", [
    (b"\x00" * 100, ValueError),               # the library would read 1410 bytes from it
    (b"\x00" * 1411, ValueError),
    (bytearray(1409), ValueError),
    ("not a key", TypeError),
    (ctypes.create_string_buffer(1410), TypeError),
    (None, TypeError),
])
def test_signed_entries_take_only_a_whole_key_record(terminal, simulator, key, error):
    with pytest.raises(error):
        terminal.get_numeric(0, 6, 1, "Quantity?", key)
    with pytest.raises(error):
        terminal.get_amount(6, 1, "Amount?", key)
    assert "entry: none" in simulator.control("status")  # nothing was sent
    # The prototypes refuse them too, for callers of the library object itself.
    with pytest.raises(ctypes.ArgumentError):
        terminal._lib.Zarqo_pinGetEncryptedData(0, 6, 1, b"Data?", key)


def test_exactly_1410_bytes_sign_like_the_key_they_hold(terminal, simulator, signing_key):
    record = pathlib.Path(os.environ["ZARQO_TEST_KEY"]).read_bytes()
    terminal.get_numeric(0, 6, 1, "Quantity?", record)
    assert "entry: numeric" in simulator.control("status")  # the simulator checked the signature
    terminal.cancel_pin()


def test_signing_key_clear_wipes_its_buffer(tmp_path, signing_key):
    with zarqo.SigningKey.load(os.environ["ZARQO_TEST_KEY"]) as key:
        assert bytes(key._key_record) == bytes(signing_key._key_record)
        assert any(key._key_record)
    assert key.cleared and not any(key._key_record)
    with pytest.raises(ValueError):
        zarqo._session._signing_key(key)

    short = tmp_path / "short.bin"
    short.write_bytes(b"k" * 1409)
    with pytest.raises(ValueError, match="1409 bytes"):
        zarqo.SigningKey.load(short)
    with pytest.raises(IsADirectoryError):
        zarqo.SigningKey.load(tmp_path)


def test_direct_io_error_carries_a_reply_only_when_the_terminal_answered(terminal, simulator):
    simulator.control("fault silent")
    zarqo.set_command_timeout(1)
    try:
        with pytest.raises(zarqo.ZarqoError) as raised:
            terminal.direct_io(bytes.fromhex("784601"))
    finally:
        simulator.control("fault off")
        zarqo.set_command_timeout(3)
    assert raised.value.code == zarqo.Result.TIME_OUT
    assert raised.value.reply is None  # not the bytes that were sent

    with pytest.raises(zarqo.ZarqoError) as raised:
        terminal.direct_io(bytes.fromhex("784699"))
    assert raised.value.code == 0x6A00
    assert raised.value.reply is None


def test_an_installed_package_never_loads_from_a_source_tree_above_it(tmp_path, library):
    # An installed copy of the package with a build folder planted above it,
    # as a source tree would have one.
    site = tmp_path / "lib" / "python3"
    package = pathlib.Path(zarqo.__file__).parent
    shutil.copytree(package, site / "zarqo", ignore=shutil.ignore_patterns("__pycache__"))
    planted = tmp_path / "lib" / "build" / "planted" / "libZarqoSDK.so"
    planted.parent.mkdir(parents=True)
    shutil.copy(library._name, planted)
    probe = ("import zarqo\n"
             "try:\n    print(zarqo.load()._name)\n"
             "except OSError as error:\n    print('not loaded:', error)\n")
    result = subprocess.run([sys.executable, "-c", probe], cwd=str(tmp_path), text=True,
                            env=dict(os.environ, PYTHONPATH=str(site)), capture_output=True)
    assert result.returncode == 0, result.stderr
    assert str(planted) not in result.stdout
    assert "planted" not in result.stdout

    # From a source tree, its build folders are searched: a tree of its own
    # here, as the tests' build folder may lie anywhere, in the tree or not.
    tree = tmp_path / "tree"
    shutil.copytree(package, tree / "bindings" / "python" / "zarqo",
                    ignore=shutil.ignore_patterns("__pycache__"))
    (tree / "include" / "zarqo").mkdir(parents=True)
    (tree / "include" / "zarqo" / "zarqo.h").write_text("")
    (tree / "CMakeLists.txt").write_text("")
    built = tree / "build" / "release" / "libZarqoSDK.so"
    built.parent.mkdir(parents=True)
    shutil.copy(library._name, built)
    result = subprocess.run([sys.executable, "-c", probe], cwd=str(tmp_path), text=True,
                            env=dict(os.environ, PYTHONPATH=str(tree / "bindings" / "python")),
                            capture_output=True)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == str(built), result.stdout
