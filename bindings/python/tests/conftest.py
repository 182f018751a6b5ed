"""The simulator for the binding's tests: zarqo-sim on a pty, linked as a free COMn.

Environment (set by the ctest registration in bindings/CMakeLists.txt):
ZARQO_LIBRARY (libZarqoSDK.so), ZARQO_SIM (zarqo-sim), ZARQO_COM_DEVICE_FORMAT
(the build's COM device format, e.g. .../build/dev/com/COM%d), ZARQO_TEST_KEY
(the test-only PromptSigningKey record).
"""

import fcntl
import os
import pathlib
import subprocess
import sys

import pytest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1]))
import zarqo  # noqa: E402


def _setting(name):
    value = os.environ.get(name)
    if not value:
        pytest.skip(name + " is not set (run through ctest)")
    return value


@pytest.fixture(scope="session")
def library():
    return zarqo.load(_setting("ZARQO_LIBRARY"))


@pytest.fixture(scope="session")
def signing_key():
    return zarqo.SigningKey.load(_setting("ZARQO_TEST_KEY"))


class Simulator:
    """zarqo-sim as a child process, driven by its control commands on stdin."""

    def __init__(self, executable, com_format, public_key, extra_args=(), stderr=None):
        self.process = subprocess.Popen(
            [executable, "--serial", "--public-key", public_key, *extra_args],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=stderr, text=True)
        self.slave = self.process.stdout.readline().strip()
        self.link, self.port = self._link_free_port(com_format)

    def _link_free_port(self, com_format):
        # The same claim as the C++ tools: a lock file beside each link, held
        # with flock while the link is in use. A link nobody holds is replaced
        # when it dangles and left alone when its target is there.
        os.makedirs(os.path.dirname(com_format % 1), exist_ok=True)
        for port in range(1, 101):
            link = com_format % port
            # O_NOFOLLOW: a planted symlink must not make us create a file elsewhere.
            try:
                fd = os.open(link + ".lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC,
                             0o644)
            except OSError:
                continue
            lock = os.fdopen(fd, "r+b", buffering=0)
            try:
                fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
                if os.path.islink(link) and not os.path.exists(link):
                    os.unlink(link)
                os.symlink(self.slave, link)
            except OSError:
                lock.close()
                continue
            self.lock = lock
            return link, port
        raise RuntimeError("no free COM port link for " + com_format)

    def control(self, line):
        """Runs one control command and returns once the simulator has done it."""
        # The simulator runs its commands in order; the status report that
        # follows marks the end of this one.
        self.process.stdin.write(line + "\n" if line == "status" else line + "\nstatus\n")
        self.process.stdin.flush()
        report = []
        while True:
            report_line = self.process.stdout.readline()
            if not report_line:
                raise RuntimeError("the simulator ended: " + "".join(report))
            report.append(report_line)
            if report_line.startswith("frames received"):
                return "".join(report)

    def unplug(self):
        """The cable pulled: the simulator's pty hangs up, and its COM link goes."""
        os.unlink(self.link)
        self.control("unplug")

    def replug(self, new_path=False):
        """The cable back: a new pty, and the COM link leading to it."""
        report = self.control("replug --new-path" if new_path else "replug")
        self.slave = report.split("plugged in: ", 1)[1].split("\n", 1)[0]
        os.symlink(self.slave, self.link)

    def stop(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.flush()
            self.process.wait(timeout=10)
        except (BrokenPipeError, subprocess.TimeoutExpired):
            self.process.kill()
            self.process.wait()
        if os.path.lexists(self.link):
            os.unlink(self.link)
        self.lock.close()


def public_key_file(tmp_path):
    """The public half of the test key, as zarqo-sim --public-key reads it."""
    record = pathlib.Path(_setting("ZARQO_TEST_KEY")).read_bytes()
    public_key = tmp_path / "public_key.txt"
    # The record keeps n at offset 2 and the public exponent after it.
    public_key.write_text(record[2:258].hex() + "\n" + record[258:514].hex() + "\n")
    return str(public_key)


@pytest.fixture
def simulator(library, tmp_path):
    sim = Simulator(_setting("ZARQO_SIM"), _setting("ZARQO_COM_DEVICE_FORMAT"), public_key_file(tmp_path))
    yield sim
    sim.stop()


@pytest.fixture
def terminal(simulator, library):
    with zarqo.open_serial(simulator.port, library) as session:
        yield session
