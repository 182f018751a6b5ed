"""Uses the NuGet package as a consumer does, against zarqo-sim.

    python3 package_consumer_test.py PACKAGE WORK

PACKAGE is a Zarqo.<version>.nupkg, or a folder holding one. `nuget install` unpacks it from a feed
folder into an empty packages folder; a .NET Framework project (the example
ReadCard.cs) references lib/net462/Zarqo.dll and imports the package's
build/net462/Zarqo.targets, as NuGet adds them to a packages.config project,
and xbuild builds it, so the targets file puts the linux-x64 library beside
the program. Then mono runs the program, with nothing on LD_LIBRARY_PATH,
against zarqo-sim on a COM link of its own: it opens the port, reads the
firmware version, shows a message and reads one swipe.

Environment: ZARQO_SIM, ZARQO_COM_DIR, ZARQO_EXAMPLE_SOURCE (ReadCard.cs).
"""

import os
import pathlib
import queue
import shutil
import subprocess
import sys
import threading

TRACK2 = "z01=4761739001010119=2512"
DEADLINE = 120


def run(*command, cwd=None, env=None):
    done = subprocess.run(command, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                          text=True, timeout=600)
    if done.returncode != 0:
        sys.exit("FAIL: {} exited {}:\n{}".format(" ".join(map(str, command)), done.returncode, done.stdout))
    return done.stdout


def install_package(package, work):
    feed = work / "feed"
    feed.mkdir()
    shutil.copy(package, feed)
    packages = work / "packages"
    packages.mkdir()
    env = dict(os.environ, HOME=str(work / "home"))
    run("nuget", "install", "Zarqo", "-Prerelease", "-Source", str(feed), "-OutputDirectory", str(packages),
        "-NonInteractive", env=env)
    installed = list(packages.glob("Zarqo.*"))
    if len(installed) != 1:
        sys.exit("FAIL: nuget install gave {}".format(installed))
    return installed[0]


PROJECT = """<?xml version="1.0" encoding="utf-8"?>
<Project ToolsVersion="4.0" DefaultTargets="Build" xmlns="http://schemas.microsoft.com/developer/msbuild/2003">
  <PropertyGroup>
    <OutputType>Exe</OutputType>
    <AssemblyName>ReadCard</AssemblyName>
    <TargetFrameworkVersion>v4.6.2</TargetFrameworkVersion>
    <OutputPath>bin</OutputPath>
  </PropertyGroup>
  <ItemGroup>
    <Reference Include="System" />
    <Reference Include="Zarqo"><HintPath>{package}/lib/net462/Zarqo.dll</HintPath></Reference>
  </ItemGroup>
  <ItemGroup><Compile Include="ReadCard.cs" /></ItemGroup>
  <Import Project="$(MSBuildToolsPath)/Microsoft.CSharp.targets" />
  <Import Project="{package}/build/net462/Zarqo.targets" />
</Project>
"""


def build_program(package, work):
    app = work / "app"
    app.mkdir()
    shutil.copy(os.environ["ZARQO_EXAMPLE_SOURCE"], app / "ReadCard.cs")
    (app / "ReadCard.csproj").write_text(PROJECT.format(package=package))
    run("xbuild", "/nologo", "/v:quiet", "ReadCard.csproj", cwd=app)
    bin_dir = app / "bin"
    for name in ("ReadCard.exe", "Zarqo.dll", "libZarqoSDK.so"):
        if not (bin_dir / name).is_file():
            sys.exit("FAIL: the build left no {} beside the program: {}".format(name, sorted(os.listdir(bin_dir))))
    return bin_dir / "ReadCard.exe"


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
    """zarqo-sim --serial linked as the first free COMn (a port another test holds makes it end)."""

    def __init__(self):
        for port in range(1, 101):
            process = subprocess.Popen(
                [os.environ["ZARQO_SIM"], "--serial", "--link-com", str(port), "--com-dir",
                 os.environ["ZARQO_COM_DIR"]],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
            if process.stdout.readline() and process.stdout.readline():
                self.process, self.port = process, port
                self.lines = lines_of(process.stdout)
                return
            process.wait()
        sys.exit("FAIL: no free COM link in " + os.environ["ZARQO_COM_DIR"])

    def control(self, line):
        self.process.stdin.write(line + "\nstatus\n")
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

    simulator = Simulator()
    env = {key: value for key, value in os.environ.items() if key != "LD_LIBRARY_PATH"}
    reader = subprocess.Popen(["mono", str(program), str(simulator.port)], cwd="/", env=env,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    try:
        seen = []
        output = lines_of(reader.stdout)
        wait_for(output, "swipe a card", seen)
        shown = simulator.control("swipe " + TRACK2)
        wait_for(output, "PAN 476173******0119", seen)
        reader.wait(timeout=DEADLINE)
        if reader.returncode != 0:
            sys.exit("FAIL: the program exited {}:\n{}".format(reader.returncode, "\n".join(seen)))
        if "display: Swipe a card" not in shown:
            sys.exit("FAIL: the terminal does not show the program's message:\n" + shown)
    finally:
        if reader.poll() is None:
            reader.kill()
        simulator.close()
    print("ok: {} used from {}: opened COM{}, displayed, read one swipe".format(package.name, program.parent,
                                                                               simulator.port))


if __name__ == "__main__":
    main()
