"""A failed open says why: one case per cause of the C++ tests' table, each
made real by open_failure_fixture (tests/apps) and met through the binding."""

import os
import pathlib
import subprocess
import sys

import pytest

import zarqo
from conftest import _setting

PACKAGE_ROOT = pathlib.Path(__file__).resolve().parents[1]
ORDINARY_USER = 65534  # nobody


def causes():
    fixture = os.environ.get("ZARQO_OPEN_FAILURE_FIXTURE")
    if not fixture:
        return [pytest.param(None, marks=pytest.mark.skip(reason="ZARQO_OPEN_FAILURE_FIXTURE is not set"))]
    listed = subprocess.run([fixture, "--list"], stdout=subprocess.PIPE, text=True, check=True).stdout
    rows = [line.split("\t") for line in listed.splitlines()]
    return [pytest.param((name, user == "1", said), id=name) for name, user, said in rows]


class Arranged:
    """One cause held by the fixture process until close()."""

    def __init__(self, name):
        self.process = subprocess.Popen([_setting("ZARQO_OPEN_FAILURE_FIXTURE"), name],
                                        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        port, group = self.process.stdout.readline().split("\t")
        self.port = int(port)
        self.group = None if group.strip() == "-" else group.strip()

    def close(self):
        self.process.stdin.close()
        self.process.wait(timeout=30)


def cause_as_ordinary_user(port, library):
    """The cause of open_serial(port) in a python3 run as nobody (None when the build is out of reach)."""
    script = ("import sys, zarqo\n"
              "try:\n"
              "    zarqo.open_serial(%d, %r).close()\n"
              "    print('opened')\n"
              "except zarqo.ZarqoError as error:\n"
              "    print(error.code, error.cause)\n" % (port, library))
    done = subprocess.run([sys.executable, "-c", script], cwd="/", user=ORDINARY_USER, group=ORDINARY_USER,
                          extra_groups=[], env=dict(os.environ, PYTHONPATH=str(PACKAGE_ROOT)),
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, timeout=120)
    if done.returncode != 0 and any(sign in done.stderr for sign in (
            "Permission denied", "cannot load", "No module named 'zarqo'")):
        return None
    assert done.returncode == 0, done.stderr
    code, _, cause = done.stdout.strip().partition(" ")
    assert code == "3", done.stdout
    return cause


@pytest.mark.parametrize("cause", causes())
def test_a_failed_open_says_why(library, cause):
    name, as_ordinary_user, said = cause
    arranged = Arranged(name)
    try:
        assert arranged.port > 0, "the fixture could not arrange " + name
        if as_ordinary_user and os.geteuid() == 0:
            told = cause_as_ordinary_user(arranged.port, os.path.realpath(_setting("ZARQO_LIBRARY")))
            if told is None:
                pytest.skip("uid %d cannot reach the build; build in a folder every user can enter"
                            % ORDINARY_USER)
        else:
            with pytest.raises(zarqo.ZarqoError) as raised:
                zarqo.open_serial(arranged.port, library)
            error = raised.value
            assert error.code == zarqo.Result.NOT_OPEN
            assert error.operation == "open COM%d" % arranged.port
            assert error.cause is not None and str(error).endswith(": " + error.cause)
            told = error.cause
        assert said in told
        if arranged.group is not None:
            assert "join the group " + arranged.group in told
    finally:
        arranged.close()


def test_a_failed_usb_open_says_the_terminal_is_not_connected(library):
    if os.path.isdir("/sys/class/hidraw") and os.listdir("/sys/class/hidraw"):
        pytest.skip("this machine has hidraw devices")
    with pytest.raises(zarqo.ZarqoError) as raised:
        zarqo.open_hid(library)
    assert raised.value.code == zarqo.Result.NOT_OPEN and raised.value.operation == "open USB HID"
    assert raised.value.cause is not None and raised.value.cause.startswith("no USB terminal (vendor ")
