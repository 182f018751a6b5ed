// zarqo-sim on a pseudo-terminal, linked as a free COMn by its own claim
// (--link-com N --com-dir DIR), and driven by its control commands on stdin.
//
// Environment (set by the ctest registration): ZARQO_SIM, ZARQO_COM_DIR,
// ZARQO_TEST_KEY (the test-only key record).
using System;
using System.Diagnostics;
using System.IO;
using System.Text;
using NUnit.Framework;

namespace Zarqo.Tests
{
    internal sealed class Simulator : IDisposable
    {
        private readonly Process process;

        private Simulator(Process process, int port)
        {
            this.process = process;
            Port = port;
        }

        public int Port { get; private set; }

        internal static string Setting(string name)
        {
            string value = Environment.GetEnvironmentVariable(name);
            if (string.IsNullOrEmpty(value)) Assert.Ignore(name + " is not set (run through ctest)");
            return value;
        }

        // Tries COM1 upwards: a number another test process holds makes the
        // simulator end at once, and the next one is tried.
        public static Simulator Start(string publicKeyFile)
        {
            string executable = Setting("ZARQO_SIM");
            string comDirectory = Setting("ZARQO_COM_DIR");
            for (int port = 1; port <= 100; ++port)
            {
                var start = new ProcessStartInfo(executable,
                    string.Format("--serial --link-com {0} --com-dir \"{1}\" --public-key \"{2}\"", port,
                                  comDirectory, publicKeyFile))
                {
                    UseShellExecute = false,
                    RedirectStandardInput = true,
                    RedirectStandardOutput = true,
                    RedirectStandardError = true,
                };
                Process process = Process.Start(start);
                process.ErrorDataReceived += (sender, e) => { };
                process.BeginErrorReadLine();
                string slave = process.StandardOutput.ReadLine();
                string link = process.StandardOutput.ReadLine();
                if (slave != null && link != null) return new Simulator(process, port);
                process.WaitForExit();
                process.Dispose();
            }
            throw new InvalidOperationException("no free COM port link in " + comDirectory);
        }

        // The public half of the test key for the simulator: n and e in hex,
        // which the record keeps at offsets 2 and 258.
        public static string WritePublicKey(string recordPath)
        {
            byte[] record = File.ReadAllBytes(recordPath);
            string path = Path.Combine(Path.GetTempPath(), "zarqo-dotnet-public-" + Process.GetCurrentProcess().Id);
            File.WriteAllText(path, Hex(record, 2, 256) + "\n" + Hex(record, 258, 256) + "\n");
            return path;
        }

        private static string Hex(byte[] bytes, int offset, int count)
        {
            var hex = new StringBuilder(count * 2);
            for (int i = 0; i < count; ++i) hex.Append(bytes[offset + i].ToString("x2"));
            return hex.ToString();
        }

        // Runs one control command; the status report that follows marks its end.
        public string Control(string line)
        {
            process.StandardInput.Write(line == "status" ? "status\n" : line + "\nstatus\n");
            process.StandardInput.Flush();
            var report = new StringBuilder();
            for (;;)
            {
                string reportLine = process.StandardOutput.ReadLine();
                if (reportLine == null) throw new InvalidOperationException("the simulator ended: " + report);
                report.AppendLine(reportLine);
                if (reportLine.StartsWith("frames received", StringComparison.Ordinal)) return report.ToString();
            }
        }

        public int FramesReceived()
        {
            string report = Control("status");
            int at = report.IndexOf("frames received: ", StringComparison.Ordinal) + "frames received: ".Length;
            int end = report.IndexOf(',', at);
            return int.Parse(report.Substring(at, end - at));
        }

        public void Dispose()
        {
            try
            {
                process.StandardInput.Write("quit\n");
                process.StandardInput.Flush();
            }
            catch (IOException)
            {
            }
            if (!process.WaitForExit(10000)) process.Kill();
            process.Dispose();
        }
    }
}
