"""The connection watch against the simulator's unplug, replug and hang-up, and the presence rule."""

import os
import threading
import time

import pytest

import zarqo
from conftest import _setting


def _watch(terminal, handler=None):
    return terminal.watch(handler, com_device_format=_setting("ZARQO_COM_DEVICE_FORMAT"))


def _wait(condition, seconds=5.0):
    deadline = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.02)
    return True


def test_gone_and_back_come_once_each_and_reopen_listens_again(simulator, terminal):
    swipes = []
    terminal.on_swipe(lambda kind, data: swipes.append(data))
    watch = _watch(terminal)
    terminal.enable_swipes("Swipe")
    before = simulator.slave

    unplugged = time.monotonic()
    simulator.unplug()
    gone = watch.next_event(5)
    assert gone is not None and time.monotonic() - unplugged < 1.0
    assert (gone.state, gone.cause, gone.where) == ("gone", "removed", before)
    assert gone.listening_ended and gone.entry_ended is None

    replugged = time.monotonic()
    simulator.replug(new_path=True)
    back = watch.next_event(5)
    assert back is not None and time.monotonic() - replugged < 1.0
    assert (back.state, back.cause) == ("back", "present")
    assert back.where == os.path.realpath(simulator.slave) and back.where != before

    terminal.reopen(5)
    assert "swipe listening: on" in simulator.control("status")
    simulator.control("swipe z01<%B4761739001010119^TEST/CARD^2512?")
    assert _wait(lambda: len(swipes) == 1)
    terminal.disable_swipes()
    assert terminal.firmware_version()
    assert watch.next_event(0.5) is None  # nothing doubled, nothing more
    terminal.on_swipe(None)


def _hang_up(simulator):
    """The line hung up under the open port, the path still there; skipped where not allowed."""
    status = simulator.control("hangup")
    if "hang-ups: 1" not in status:
        pytest.skip("the simulator could not hang up the port (TIOCVHANGUP needs CAP_SYS_ADMIN)")


def _first_result(call, seconds=5.0):
    """The code of the first failure of call that is not BUSY_MSR (listening until the link closes)."""
    deadline = time.monotonic() + seconds
    while True:
        try:
            call()
        except zarqo.ZarqoError as failure:
            if failure.code != zarqo.Result.BUSY_MSR or time.monotonic() > deadline:
                return failure.code
        else:
            return zarqo.Result.SUCCESS
        time.sleep(0.05)


def test_a_hung_up_port_is_link_closed_then_reopened(simulator, terminal):
    swipes = []
    terminal.on_swipe(lambda kind, data: swipes.append(data))
    watch = _watch(terminal)
    terminal.enable_swipes("Swipe")
    where = os.path.realpath(simulator.slave)

    _hang_up(simulator)
    hung_up = time.monotonic()
    gone = watch.next_event(5)  # nothing is called: the watch's own look finds the link closed
    assert gone is not None and time.monotonic() - hung_up < 1.0
    assert (gone.state, gone.cause, gone.where) == ("gone", "link-closed", where)
    assert gone.listening_ended and gone.entry_ended is None
    assert _first_result(terminal.firmware_version) == zarqo.Result.NOT_OPEN
    assert watch.next_event(0.3) is None  # listed all along: nothing until the reopen

    terminal.reopen(5)
    back = watch.next_event(5)
    assert back is not None
    assert (back.state, back.cause, back.where) == ("back", "reopened", where)
    assert "swipe listening: on" in simulator.control("status")
    simulator.control("swipe z01<%B4761739001010119^TEST/CARD^2512?")
    assert _wait(lambda: len(swipes) == 1)
    terminal.disable_swipes()
    assert watch.next_event(0.5) is None
    terminal.on_swipe(None)


def test_an_entry_ends_with_the_link_and_is_not_restarted(simulator, terminal):
    events = []
    arrived = threading.Event()
    _watch(terminal, lambda event: (events.append(event), arrived.set()))
    terminal.get_account(20, 12, "Card number")
    simulator.unplug()
    assert arrived.wait(5)
    assert events[0].entry_ended is zarqo.PinEntry.ACCOUNT
    assert not events[0].listening_ended
    simulator.replug()
    assert _wait(lambda: len(events) == 2)
    terminal.reopen(5)
    status = simulator.control("status")
    assert "entry: none" in status and "swipe listening: off" in status


def test_reopen_gives_up_at_its_time(simulator, terminal):
    _watch(terminal)
    simulator.unplug()
    started = time.monotonic()
    with pytest.raises(zarqo.ZarqoError) as failure:
        terminal.reopen(0.7)
    assert failure.value.code == zarqo.Result.TIME_OUT
    assert 0.55 <= time.monotonic() - started < 3
    simulator.replug()
    terminal.reopen(5)
    assert terminal.firmware_version()


def test_closing_stops_listening_and_cancels_the_entry(simulator, library):
    with zarqo.open_serial(simulator.port, library) as session:
        session.enable_swipes()
    assert "swipe listening: off" in simulator.control("status")
    with zarqo.open_serial(simulator.port, library) as session:
        session.get_account(20, 12, "Card number")
        assert "entry: account" in simulator.control("status")
    assert "entry: none" in simulator.control("status")


def test_presence_rule(tmp_path):
    link = tmp_path / "COM4"
    assert zarqo.serial_device(str(link)) == ""
    link.symlink_to("/dev/null")
    assert zarqo.serial_device(str(link)) == "/dev/null"
    link.unlink()
    link.write_text("not a device")
    assert zarqo.serial_device(str(link)) == ""

    hidraw = tmp_path / "class" / "hidraw"
    hidraw.mkdir(parents=True)
    assert zarqo.hid_device(0x1D5F, 0x0100, str(tmp_path)) == ""
    for number, hid_id in [(2, "0003:0000046D:0000C077"), (11, "0003:00001D5F:00000100"),
                           (7, "0003:00001D5F:00000100"), (9, "0003:00001D5F:00000101")]:
        device = hidraw / ("hidraw%d" % number) / "device"
        device.mkdir(parents=True)
        (device / "uevent").write_text("DRIVER=hid-generic\nHID_ID=%s\n" % hid_id)
    assert zarqo.hid_device(0x1D5F, 0x0100, str(tmp_path)) == "/dev/hidraw7"
    assert zarqo.hid_device(0x1D5F, 0x0101, str(tmp_path)) == "/dev/hidraw9"


def test_presence_rule_takes_a_link_removed_as_it_looks_for_gone(tmp_path, monkeypatch):
    link = tmp_path / "COM4"
    link.symlink_to("/dev/null")

    def unplugged_meanwhile(path, *args, **kwargs):  # between the stat and the resolving
        raise FileNotFoundError(path)

    monkeypatch.setattr(os, "readlink", unplugged_meanwhile)
    assert zarqo.serial_device(str(link)) == ""
