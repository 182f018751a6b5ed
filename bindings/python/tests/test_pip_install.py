"""pip install of the binding into a fresh venv, then the docs' example against zarqo-sim.

Offline, as here: the package's own build backend needs nothing but pip, and
nothing is fetched (--no-index). The docs' example passes mypy --strict too.
The installed package is outside any ZarqoSDK tree, so it finds the library
the way docs/python.md says an installed package does: the system's
libZarqoSDK.so.1, here the build's on LD_LIBRARY_PATH.
"""

import os
import pathlib
import re
import shutil
import subprocess
import sys
import threading
import time

import pytest

from conftest import Simulator, _setting, public_key_file

SOURCE = pathlib.Path(__file__).resolve().parents[1]
DOCS = SOURCE.parents[1] / "docs" / "python.md"
DEADLINE = 120
TRACK2 = "z01=4761739001010119=2512"


def debian_python():
    """A python3 with venv and ensurepip: Debian's when there."""
    for python in ("/usr/bin/python3", sys.executable):
        if python and os.path.exists(python) and subprocess.run(
                [python, "-c", "import venv, ensurepip"],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0:
            return python
    pytest.skip("no python3 with venv (Debian: python3-venv)")


def run(*command, **options):
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=300, **options)
    assert done.returncode == 0, "{} exited {}:\n{}".format(" ".join(map(str, command)), done.returncode,
                                                             done.stdout)
    return done.stdout


def docs_example(port, key_path):
    """The first Python block of docs/python.md, on COM port and with the test key."""
    block = re.search(r"```python\n(.*?)```", DOCS.read_text(), re.S).group(1)
    assert "open_serial(3)" in block and '"prompt_key.bin"' in block
    return block.replace("open_serial(3)", "open_serial(%d)" % port).replace('"prompt_key.bin"',
                                                                            repr(key_path))


def test_pip_install_in_a_fresh_venv_then_the_docs_example_runs(tmp_path):
    python = debian_python()
    library = pathlib.Path(_setting("ZARQO_LIBRARY")).resolve()
    # A copy, so that the build's files stay out of the checkout.
    source = tmp_path / "source"
    shutil.copytree(SOURCE, source, ignore=shutil.ignore_patterns("tests", "build", "*.egg-info",
                                                                  "__pycache__"))
    venv = tmp_path / "venv"
    run(python, "-m", "venv", str(venv))
    venv_python = str(venv / "bin" / "python")
    run(venv_python, "-m", "pip", "install", "--no-index", "--no-cache-dir",
        "--disable-pip-version-check", str(source), env=dict(os.environ, PIP_NO_INPUT="1"))
    installed = pathlib.Path(run(venv_python, "-c", "import zarqo; print(zarqo.__file__)",
                                 cwd=str(tmp_path)).strip()).parent
    assert venv in installed.parents, installed
    assert (installed / "py.typed").is_file()

    simulator = Simulator(_setting("ZARQO_SIM"), _setting("ZARQO_COM_DEVICE_FORMAT"),
                          public_key_file(tmp_path), ("--trace",), subprocess.PIPE)
    try:
        script = tmp_path / "example.py"
        key = pathlib.Path(_setting("ZARQO_TEST_KEY")).resolve()
        script.write_text(docs_example(simulator.port, str(key)))
        env = dict(os.environ, LD_LIBRARY_PATH=str(library.parent), PYTHONDONTWRITEBYTECODE="1")
        example = subprocess.Popen([venv_python, str(script)], cwd=str(tmp_path), env=env,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        person = PersonAtTheTerminal(simulator, example)
        try:
            output, _ = example.communicate(timeout=DEADLINE)
        finally:
            if example.poll() is None:
                example.kill()
        assert example.returncode == 0, output
        assert person.done == ["swipe", "pin complete 42"], output
        lines = output.splitlines()
        assert lines[0].startswith("ZQ-T100 FW"), output
        assert lines[1] == "25 bytes", output
        assert lines[2] == "2 digits", output
    finally:
        simulator.stop()


def test_the_docs_example_passes_mypy_strict(tmp_path):
    if subprocess.run([sys.executable, "-c", "import mypy"], stderr=subprocess.DEVNULL).returncode != 0:
        pytest.skip("no mypy (Debian: python3-mypy)")
    script = tmp_path / "example.py"
    script.write_text(docs_example(3, "prompt_key.bin"))
    run(sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir=/dev/null", str(script),
        env=dict(os.environ, MYPYPATH=str(SOURCE)))


class PersonAtTheTerminal:
    """Swipes once listening is on, types 42 once the entry has started, as a person would.

    The simulator's trace (its stderr) shows each command ("<- ...") and its
    ACK ("-> 06"). The person acts as soon as the ACK has gone out (its
    status counts the reply as sent): what the terminal sends right behind an
    ACK, even in the same read, is the listener's to deliver.
    """

    def __init__(self, simulator, example):
        self.simulator = simulator
        self.example = example
        self.done = []
        threading.Thread(target=self._watch, daemon=True).start()

    def _watch(self):
        command = None
        for line in self.simulator.process.stderr:
            if line.startswith("<- "):
                command = line
            elif line.startswith("-> 06") and command is not None:
                if "[enable MSR]" in command:
                    self._act("swipe " + TRACK2)
                elif "[get numeric]" in command:
                    self._act("pin complete 42")
                command = None

    def _act(self, action):
        # The trace shows a reply as it is made, before its bytes are written:
        # act once the simulator counts it as sent.
        while True:
            counts = re.search(r"frames received: (\d+), replies: (\d+)", self.simulator.control("status"))
            if counts is None or int(counts.group(2)) >= int(counts.group(1)):
                break
            time.sleep(0.005)
        self.simulator.control(action)
        self.done.append(action.split(" " + TRACK2)[0])
