// A failed open says why: one case per cause of the C++ tests' table, each
// made real by open_failure_fixture (tests/apps) and met through the binding.
//
// Environment: ZARQO_OPEN_FAILURE_FIXTURE, and for the row an ordinary user
// must meet when the suite runs as root, ZARQO_DOTNET_EXAMPLE (ReadCard.exe,
// which prints a failed open's message).
using System;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Runtime.InteropServices;
using NUnit.Framework;

namespace Zarqo.Tests
{
    [TestFixture]
    public class OpenFailureTests
    {
        private const int OrdinaryUser = 65534; // nobody

        public sealed class Cause
        {
            public string Name;
            public bool AsOrdinaryUser;
            public string Said;

            public override string ToString()
            {
                return Name;
            }
        }

        // The fixture's table; one row that ignores the test when it is not there.
        public static IEnumerable<Cause> Causes()
        {
            string fixture = Environment.GetEnvironmentVariable("ZARQO_OPEN_FAILURE_FIXTURE");
            if (string.IsNullOrEmpty(fixture))
            {
                yield return new Cause { Name = "none" };
                yield break;
            }
            foreach (string line in Run(fixture, "--list").Split('\n'))
            {
                string[] fields = line.Split('\t');
                if (fields.Length == 3)
                    yield return new Cause { Name = fields[0], AsOrdinaryUser = fields[1] == "1", Said = fields[2] };
            }
        }

        private static string Run(string program, string arguments)
        {
            var start = new ProcessStartInfo(program, arguments)
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
            };
            using (Process process = Process.Start(start))
            {
                string output = process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                return output;
            }
        }

        // The cause held by the fixture process while the returned process lives.
        private static Process Arrange(string name, out int port, out string group)
        {
            var start = new ProcessStartInfo(Simulator.Setting("ZARQO_OPEN_FAILURE_FIXTURE"), name)
            {
                UseShellExecute = false,
                RedirectStandardInput = true,
                RedirectStandardOutput = true,
            };
            Process process = Process.Start(start);
            string[] fields = (process.StandardOutput.ReadLine() ?? "0\t-").Split('\t');
            port = int.Parse(fields[0]);
            group = fields[1] == "-" ? null : fields[1];
            return process;
        }

        private static void Release(Process fixture)
        {
            fixture.StandardInput.Close();
            fixture.WaitForExit(30000);
            fixture.Dispose();
        }

        [DllImport("libc")]
        private static extern uint geteuid();

        // ReadCard.exe run as nobody (setpriv), which prints the failed open's
        // message; null when the build is out of that user's reach.
        private static string MessageAsOrdinaryUser(int port)
        {
            string example = Simulator.Setting("ZARQO_DOTNET_EXAMPLE");
            var start = new ProcessStartInfo("setpriv", string.Format(
                "--reuid={0} --regid={0} --clear-groups mono \"{1}\" {2}", OrdinaryUser, example, port))
            {
                UseShellExecute = false,
                RedirectStandardError = true,
                RedirectStandardOutput = true,
                WorkingDirectory = "/",
            };
            start.EnvironmentVariables["HOME"] = "/nonexistent";
            using (Process process = Process.Start(start))
            {
                string error = process.StandardError.ReadToEnd();
                process.StandardOutput.ReadToEnd();
                process.WaitForExit();
                if (process.ExitCode != 1 && (error.Contains("denied") || process.ExitCode == 3)) return null;
                Assert.AreEqual(1, process.ExitCode, error);
                return error;
            }
        }

        // No hidraw device at all (no USB here): the USB terminal is not connected.
        [Test]
        public void AFailedUsbOpenSaysTheTerminalIsNotConnected()
        {
            const string nodes = "/sys/class/hidraw";
            if (Directory.Exists(nodes) && Directory.GetFileSystemEntries(nodes).Length > 0)
                Assert.Ignore("this machine has hidraw devices");
            var error = Assert.Throws<ZarqoException>(() => Terminal.OpenHid().Dispose());
            Assert.AreEqual((int)ResultCode.NotOpen, error.Code);
            Assert.AreEqual("open USB HID", error.Operation);
            Assert.IsNotNull(error.Cause);
            StringAssert.StartsWith("no USB terminal (vendor ", error.Cause);
        }

        [Test, TestCaseSource("Causes")]
        public void AFailedOpenSaysWhy(Cause cause)
        {
            if (cause.Name == "none") Assert.Ignore("ZARQO_OPEN_FAILURE_FIXTURE is not set (run through ctest)");
            int port;
            string group;
            Process fixture = Arrange(cause.Name, out port, out group);
            try
            {
                Assert.Greater(port, 0, "the fixture could not arrange " + cause.Name);
                string told;
                if (cause.AsOrdinaryUser && geteuid() == 0)
                {
                    told = MessageAsOrdinaryUser(port);
                    if (told == null) Assert.Ignore("uid 65534 cannot reach the build");
                    StringAssert.Contains("open COM" + port + " failed: 3 (RET_ERR_NOT_OPEN): ", told);
                }
                else
                {
                    var error = Assert.Throws<ZarqoException>(() => Terminal.OpenSerial(port).Dispose());
                    Assert.AreEqual((int)ResultCode.NotOpen, error.Code);
                    Assert.IsNotNull(error.Cause);
                    StringAssert.EndsWith(": " + error.Cause, error.Message);
                    told = error.Cause;
                }
                StringAssert.Contains(cause.Said, told);
                if (group != null) StringAssert.Contains("join the group " + group, told);
            }
            finally
            {
                Release(fixture);
            }
        }
    }
}
