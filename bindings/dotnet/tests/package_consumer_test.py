"""Uses the NuGet package as a consumer does, the steps of docs/dotnet.md, against zarqo-sim.

    python3 package_consumer_test.py PACKAGE WORK

PACKAGE is a Zarqo.<version>.nupkg, or a folder holding one. `nuget install` unpacks it from a feed
folder into an empty packages folder (a development package, <version>-dev, only with -Prerelease);
the docs' project file references lib/net462/Zarqo.dll and imports the package's
build/net462/Zarqo.targets, as NuGet adds them to a packages.config project, and xbuild builds the
docs' example with it, so the targets file puts the linux-x64 libraries, and no Windows DLL, beside
the program. Then mono runs the program, with nothing on LD_LIBRARY_PATH, against zarqo-sim on a
COM link of its own: it opens the port, shows a message, reads one swipe and takes a signed numeric
entry, as a person at the terminal answers. Last, the program on a port nothing is linked as fails
saying why, through the package's ZarqoDiagnose.

Environment: ZARQO_SIM, ZARQO_KEYTOOL, ZARQO_COM_DIR, ZARQO_DOCS (docs/dotnet.md), ZARQO_TEST_KEY (the
test key's record) and ZARQO_TEST_KEY_PEM (its PEM, for the simulator's public half).
"""

import fcntl
import os
import pathlib
import queue
import re
import shutil
import subprocess
import sys
import threading
import time

TRACK2 = "z01=4761739001010119=2512"
DEADLINE = 120


def run(*command, cwd=None, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    if done.returncode != 0:
        sys.exit("FAIL: {} exited {}:\n{}".format(" ".join(map(str, command)), done.returncode, done.stdout))
    return done.stdout


def install_package(package, work):
    """nuget install from a feed folder; a -dev package only with -Prerelease."""
    feed = work / "feed"
    feed.mkdir()
    shutil.copy(package, feed)
    env = dict(os.environ, HOME=str(work / "home"))
    plain = work / "packages-without-prerelease"
    plain.mkdir()
    done = subprocess.run(["nuget", "install", "Zarqo", "-Source", str(feed), "-OutputDirectory", str(plain),
                           "-NonInteractive"], env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    said = done.stdout
    development = package.name.endswith("-dev.nupkg")
    found = list(plain.glob("Zarqo.*"))
    if development and (found or done.returncode == 0 or "Unable to find package 'Zarqo'" not in said):
        sys.exit("FAIL: nuget install without -Prerelease took the development package {}: {}\n{}".format(
            package.name, found, said))
    if not development and (len(found) != 1 or done.returncode != 0):
        sys.exit("FAIL: nuget install without -Prerelease did not take the release package {}: {}\n{}".format(
            package.name, found, said))
    packages = work / "packages"
    packages.mkdir()
    run("nuget", "install", "Zarqo", "-Prerelease", "-Source", str(feed), "-OutputDirectory", str(packages),
        "-NonInteractive", env=env)
    installed = list(packages.glob("Zarqo.*"))
    if len(installed) != 1:
        sys.exit("FAIL: nuget install gave {}".format(installed))
    return installed[0]


def docs_block(language):
    """The first block of that language in docs/dotnet.md."""
    found = re.search(r"```{}\n(.*?)```".format(language), pathlib.Path(os.environ["ZARQO_DOCS"]).read_text(), re.S)
    if found is None:
        sys.exit("FAIL: docs/dotnet.md has no {} block".format(language))
    return found.group(1)


def build_program(package, work):
    """The docs' example, with the port from the command line and the test key, in the docs' project."""
    app = work / "app"
    app.mkdir()
    example = docs_block("csharp")
    if "Terminal.OpenSerial(3)" not in example or '"prompt_key.bin"' not in example:
        sys.exit("FAIL: the docs' example no longer opens COM3 with prompt_key.bin")
    example = example.replace("Terminal.OpenSerial(3)",
                              "Terminal.OpenSerial(int.Parse(Environment.GetCommandLineArgs()[1]))")
    example = example.replace('"prompt_key.bin"', '@"{}"'.format(os.environ["ZARQO_TEST_KEY"]))
    (app / "App.cs").write_text(example)
    project = docs_block("xml")
    if "packages/Zarqo.1.0.0/" not in project:
        sys.exit("FAIL: the docs' project file does not reference packages/Zarqo.1.0.0")
    (app / "App.csproj").write_text(project.replace("packages/Zarqo.1.0.0/", str(package) + "/"))
    run("xbuild", "/nologo", "/v:quiet", "App.csproj", cwd=app)
    bin_dir = app / "bin"
    present = set(os.listdir(bin_dir))
    for name in ("App.exe", "Zarqo.dll", "libZarqoSDK.so", "libZarqoDiagnose.so"):
        if name not in present:
            sys.exit("FAIL: the build left no {} beside the program: {}".format(name, sorted(present)))
    for name in ("ZarqoSDK.dll", "ZarqoDiagnose.dll"):
        if name in present:
            sys.exit("FAIL: the build put the Windows {} into a Linux output".format(name))
    return bin_dir / "App.exe"


def lines_of(stream):
    """A queue that receives the stream's lines (None at its end) from a thread."""
    lines = queue.Queue()

    def pump():
        for line in stream:
            lines.put(line.rstrip("\n"))
        lines.put(None)

    threading.Thread(target=pump, daemon=True).start()
    return lines


def wait_for(lines, text, seen):
    while True:
        try:
            line = lines.get(timeout=DEADLINE)
        except queue.Empty:
            sys.exit("FAIL: no line with {!r} within {} s; got:\n{}".format(text, DEADLINE, "\n".join(seen)))
        if line is None:
            sys.exit("FAIL: ended before a line with {!r}; got:\n{}".format(text, "\n".join(seen)))
        seen.append(line)
        if text in line:
            return line


class Simulator:
    """zarqo-sim --serial linked as the first free COMn (a port another test holds makes it end).

    It checks signed prompts with the test key's public half, and acts as a person at the terminal:
    it swipes once listening is on and types 42 once the numeric entry has started. Its trace (its
    stderr) shows each command ("<- ...") and its ACK ("-> 06") as it is made: the person acts as soon
    as the simulator counts the ACK as sent, as what the terminal sends right behind an ACK is the
    listener's to deliver.
    """

    def __init__(self, work):
        public_key = work / "public_key.pem"
        run(os.environ["ZARQO_KEYTOOL"], "public", os.environ["ZARQO_TEST_KEY_PEM"], str(public_key))
        self.done = []
        for port in range(1, 101):
            process = subprocess.Popen(
                [os.environ["ZARQO_SIM"], "--serial", "--link-com", str(port), "--com-dir",
                 os.environ["ZARQO_COM_DIR"], "--public-key", str(public_key), "--trace"],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
            if process.stdout.readline() and process.stdout.readline():
                self.process, self.port = process, port
                self.lines = lines_of(process.stdout)
                self.lock = threading.Lock()
                threading.Thread(target=self._act_as_a_person, daemon=True).start()
                return
            process.wait()
        sys.exit("FAIL: no free COM link in " + os.environ["ZARQO_COM_DIR"])

    def _act_as_a_person(self):
        command = None
        for line in self.process.stderr:
            if line.startswith("<- "):
                command = line
            elif line.startswith("-> 06") and command is not None:
                self._await_reply_sent()
                if "[enable MSR]" in command:
                    self.done.append(("swipe", self.control("swipe " + TRACK2)))
                elif "[get numeric]" in command:
                    self.done.append(("pin complete 42", self.control("pin complete 42")))
                command = None

    def _await_reply_sent(self):
        """The trace shows a reply as it is made, before its bytes are written: wait until it is sent."""
        while True:
            counts = re.search(r"frames received: (\d+), replies: (\d+)", self.control("status"))
            if counts is None or int(counts.group(2)) >= int(counts.group(1)):
                return
            time.sleep(0.005)

    def control(self, line):
        with self.lock:
            self.process.stdin.write(line + "\n" if line == "status" else line + "\nstatus\n")
            self.process.stdin.flush()
            report = []
            wait_for(self.lines, "frames received", report)
            return "\n".join(report)

    def close(self):
        try:
            self.process.stdin.write("quit\n")
            self.process.stdin.close()
        except OSError:
            pass
        self.process.wait(timeout=DEADLINE)


class UnlinkedPort:
    """A COM number held by the claim the tools use (a lock beside its link), with nothing linked."""

    def __init__(self):
        folder = os.environ["ZARQO_COM_DIR"]
        for port in range(1, 101):
            link = os.path.join(folder, "COM%d" % port)
            fd = os.open(link + ".lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW | os.O_CLOEXEC, 0o644)
            try:
                fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
            except OSError:
                os.close(fd)
                continue
            if os.path.lexists(link):
                os.close(fd)
                continue
            self.fd, self.port, self.link = fd, port, link
            return
        sys.exit("FAIL: no free COM number in " + folder)

    def close(self):
        os.close(self.fd)


def main():
    package, work = pathlib.Path(sys.argv[1]).resolve(), pathlib.Path(sys.argv[2]).resolve()
    if package.is_dir():
        found = sorted(package.glob("Zarqo.*.nupkg"))
        if len(found) != 1:
            sys.exit("FAIL: not one package in {}: {}".format(package, found))
        package = found[0]
    shutil.rmtree(work, ignore_errors=True)
    work.mkdir(parents=True)
    program = build_program(install_package(package, work), work)
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}

    simulator = Simulator(work)
    try:
        done = subprocess.run(["mono", str(program), str(simulator.port)], cwd="/", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=DEADLINE)
        lines = done.stdout.splitlines()
        if done.returncode != 0 or len(lines) != 3:
            sys.exit("FAIL: the program exited {}:\n{}".format(done.returncode, done.stdout))
        if not lines[0].startswith("ZQ-T100 FW") or lines[1:] != ["25 bytes", "2 digits"]:
            sys.exit("FAIL: the program's output:\n" + done.stdout)
        if [action for action, _ in simulator.done] != ["swipe", "pin complete 42"]:
            sys.exit("FAIL: the person at the terminal did {}".format(simulator.done))
        if "display: Swipe your card" not in simulator.done[0][1]:
            sys.exit("FAIL: the terminal does not show the program's message:\n" + simulator.done[0][1])
    finally:
        simulator.close()

    unlinked = UnlinkedPort()
    try:
        failed = subprocess.run(["mono", str(program), str(unlinked.port)], cwd="/", env=env,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=DEADLINE)
    finally:
        unlinked.close()
    expected = "open COM{} failed: 3 (RET_ERR_NOT_OPEN): there is no {}".format(unlinked.port, unlinked.link)
    if failed.returncode == 0 or expected not in failed.stdout:
        sys.exit("FAIL: on a port nothing is linked as, the program exited {} without {!r}:\n{}".format(
            failed.returncode, expected, failed.stdout))
    print("ok: {} used from {}: opened COM{}, displayed, read one swipe, a signed numeric entry; "
          "COM{} failed saying why".format(package.name, program.parent, simulator.port, unlinked.port))


if __name__ == "__main__":
    main()
