// The .NET binding against the simulator, through the real shared library.
using System;
using System.Collections.Concurrent;
using System.Collections.Generic;
using System.Diagnostics;
using System.IO;
using System.Threading;
using System.Threading.Tasks;
using NUnit.Framework;

namespace Zarqo.Tests
{
    [TestFixture]
    public class TerminalTests
    {
        // Generous: the machine running the suite may be loaded.
        private static readonly TimeSpan Deadline = TimeSpan.FromSeconds(20);
        private const string Track2 = "z01=4761739001010119=2512";

        private Simulator simulator;
        private Terminal terminal;
        private SigningKey key;
        private string publicKeyFile;

        [TestFixtureSetUp]
        public void LoadKey()
        {
            key = SigningKey.FromFile(Simulator.Setting("ZARQO_TEST_KEY"));
            publicKeyFile = Simulator.WritePublicKey(Simulator.Setting("ZARQO_TEST_KEY"));
        }

        [TestFixtureTearDown]
        public void DisposeKey()
        {
            if (key != null) key.Dispose();
            if (publicKeyFile != null) File.Delete(publicKeyFile);
        }

        [SetUp]
        public void OpenTerminal()
        {
            simulator = Simulator.Start(publicKeyFile);
            terminal = Terminal.OpenSerial(simulator.Port);
        }

        [TearDown]
        public void CloseTerminal()
        {
            if (terminal != null) terminal.Dispose();
            if (simulator != null) simulator.Dispose();
        }

        private static T Within<T>(Task<T> task)
        {
            try
            {
                Assert.IsTrue(task.Wait(Deadline), "no result within the deadline");
            }
            catch (AggregateException error)
            {
                throw error.InnerException;
            }
            return task.Result;
        }

        private static Exception FailureOf(Task task)
        {
            try
            {
                Assert.IsTrue(task.Wait(Deadline), "the task did not end within the deadline");
            }
            catch (AggregateException error)
            {
                return error.InnerException;
            }
            Assert.Fail("the task succeeded");
            return null;
        }

        [Test]
        public void DeviceInformation()
        {
            Assert.AreEqual("ZQ-T100 FW 1.04.2", terminal.GetFirmwareVersion());
            Assert.AreEqual("ZQ00012345", terminal.GetSerialNumber());
            Assert.AreEqual("ZQ-T100", terminal.GetModelNumber());
            terminal.SetDateTime("270101120000");
            Assert.AreEqual("270101120000", terminal.GetDateTime());
            terminal.SetSerialNumber("AB12345678");
            Assert.AreEqual("AB12345678", terminal.GetSerialNumber());
            terminal.Beep(new BeepTone(1000, 50), new BeepTone(3000, 100));
            terminal.SetBluetoothAddress(new byte[] { 0x11, 0x22, 0x33, 0x44, 0x55, 0x66 });
            StringAssert.Contains("Bluetooth address: 112233445566", simulator.Control("status"));
            Assert.AreEqual("COM" + simulator.Port, terminal.LinkName);
        }

        [Test]
        public void SwipeRaisesCardSwipedOnTheListenerThread()
        {
            var swipes = new BlockingCollection<Tuple<CardSwipe, int>>();
            terminal.CardSwiped += (sender, e) =>
                swipes.Add(Tuple.Create(e.Swipe, Thread.CurrentThread.ManagedThreadId));
            terminal.EnableSwipes();
            // One at a time: the serial link delivers what arrives together as one message.
            Tuple<CardSwipe, int> first, second;
            simulator.Control("swipe " + Track2);
            Assert.IsTrue(swipes.TryTake(out first, Deadline));
            simulator.Control("swipe z01<B4761739001010119^TEST/CARD^2512");
            Assert.IsTrue(swipes.TryTake(out second, Deadline));
            Assert.AreEqual(MsrEventKind.Track2, first.Item1.Kind);
            CollectionAssert.AreEqual(Bytes(Track2), first.Item1.Data);
            Assert.AreEqual(MsrEventKind.Track1, second.Item1.Kind);
            Assert.AreNotEqual(Thread.CurrentThread.ManagedThreadId, first.Item2);
            StringAssert.DoesNotContain("4761", first.Item1.ToString());

            var error = Assert.Throws<ZarqoException>(() => terminal.GetFirmwareVersion());
            Assert.AreEqual(ResultCode.BusyMsr, error.Result);
            terminal.DisableSwipes();
            terminal.GetFirmwareVersion();
        }

        [Test]
        public void ReadCardAsyncListensForOneSwipeOnly()
        {
            Task<CardSwipe> read = terminal.ReadCardAsync();
            StringAssert.Contains("swipe listening: on", simulator.Control("status"));
            simulator.Control("swipe " + Track2);

            CardSwipe swipe = Within(read);
            Assert.AreEqual(MsrEventKind.Track2, swipe.Kind);
            CollectionAssert.AreEqual(Bytes(Track2), swipe.Data);
            // Listening was switched off before the task completed.
            StringAssert.Contains("swipe listening: off", simulator.Control("status"));
            Assert.AreEqual("ZQ-T100", terminal.GetModelNumber());
        }

        [Test]
        public void ReadCardAsyncFailsWithTheStatusOfAFramedNak()
        {
            Task<CardSwipe> read = terminal.ReadCardAsync();
            simulator.Control("swipe --frame 15E600");
            var error = (ZarqoException)FailureOf(read);
            Assert.AreEqual(0xE600, error.Code);
            Assert.AreEqual("Get MSR Card data is error.", error.StatusText);
        }

        [Test]
        public void SignedNumericEntryIsVerifiedByTheSimulator()
        {
            var events = new BlockingCollection<PinEntryResult>();
            terminal.PinPadResult += (sender, e) => events.Add(e.Result);
            Task<PinEntryResult> entry = terminal.GetNumericAsync(0, 6, 1, "Quantity?", key);
            // The simulator accepts the entry only after checking the prompt's
            // signature with the public key.
            StringAssert.Contains("entry: numeric", simulator.Control("status"));
            simulator.Control("pin complete 42");

            PinEntryResult result = Within(entry);
            Assert.IsTrue(result.IsAccepted);
            Assert.AreEqual("42", result.Text);
            Assert.AreEqual(PinEntry.Numeric, result.Entry);
            Assert.AreEqual(PinPadEventKind.Result, result.Kind);
            PinEntryResult raised;
            Assert.IsTrue(events.TryTake(out raised, Deadline));
            CollectionAssert.AreEqual(result.Frame, raised.Frame);
        }

        private static IEnumerable<TestCaseData> Entries()
        {
            Func<Terminal, SigningKey, Task<PinEntryResult>> start;
            start = (t, k) => t.GetEncryptedPinAsync(16, null, "PIN?");
            yield return new TestCaseData(start, PinEntry.EncryptedPin, "encrypted PIN", null).SetName("EncryptedPin");
            start = (t, k) => t.GetNumericAsync(1, 16, 1, "Number?", k);
            yield return new TestCaseData(start, PinEntry.Numeric, "numeric", "7").SetName("Numeric");
            start = (t, k) => t.GetAmountAsync(15, 0, "Amount?", k);
            yield return new TestCaseData(start, PinEntry.Amount, "amount", "1250").SetName("Amount");
            start = (t, k) => t.GetAccountAsync(20, 12, "Account?");
            yield return new TestCaseData(start, PinEntry.Account, "account", "476173900101011").SetName("Account");
            start = (t, k) => t.GetEncryptedDataAsync(0, 16, 1, "Data?", k);
            yield return new TestCaseData(start, PinEntry.EncryptedData, "encrypted data", null).SetName("EncryptedData");
        }

        // Each entry's result comes through its own callback slot to its own task.
        [TestCaseSource("Entries")]
        public void EachEntryCompletesItsTask(Func<Terminal, SigningKey, Task<PinEntryResult>> start, PinEntry entry,
                                              string simulatorName, string typedText)
        {
            Task<PinEntryResult> task = start(terminal, key);
            StringAssert.Contains("entry: " + simulatorName, simulator.Control("status"));
            simulator.Control("pin complete " + (typedText ?? "1234"));
            PinEntryResult result = Within(task);
            Assert.AreEqual(entry, result.Entry);
            Assert.IsTrue(result.IsAccepted);
            if (typedText != null)
                Assert.AreEqual(typedText, result.Text);
            else
                Assert.IsNotEmpty(result.Value); // encrypted: not the digits themselves
            StringAssert.DoesNotContain("1234", result.ToString());
        }

        [Test]
        public void PromptWithADamagedKeyIsRefusedBeforeItIsSent()
        {
            byte[] record = File.ReadAllBytes(Simulator.Setting("ZARQO_TEST_KEY"));
            // A wrong d mod (p - 1): the signature would not verify (and would
            // give the key away), so the library refuses the entry itself.
            const int exponent1 = 2 + 256 + 512 + 128 + 128;
            record[exponent1 + 127] ^= 0x01;
            using (var wrongKey = new SigningKey(record))
            {
                var error = Assert.Throws<ZarqoException>(() => terminal.StartNumericEntry(0, 6, 1, "Qty", wrongKey));
                Assert.AreEqual((int)ResultCode.InvalidParameter, error.Code);
            }
            StringAssert.Contains("entry: none", simulator.Control("status"));
        }

        [Test]
        public void CancellingTheTokenCancelsTheEntryOnTheTerminal()
        {
            using (var cancellation = new CancellationTokenSource())
            {
                Task<PinEntryResult> entry = terminal.GetAmountAsync(8, 1, "Amount?", key, cancellation.Token);
                StringAssert.Contains("entry: amount", simulator.Control("status"));
                cancellation.Cancel();
                Assert.IsInstanceOf<OperationCanceledException>(FailureOf(entry));
            }
            StringAssert.Contains("entry: none", simulator.Control("status"));
            terminal.GetPinPadStatus(); // the session is no longer PIN-busy
        }

        [Test]
        public void CancellingTheTokenStopsReadCardListening()
        {
            using (var cancellation = new CancellationTokenSource())
            {
                Task<CardSwipe> read = terminal.ReadCardAsync(cancellation.Token);
                cancellation.Cancel();
                Assert.IsInstanceOf<OperationCanceledException>(FailureOf(read));
            }
            StringAssert.Contains("swipe listening: off", simulator.Control("status"));
            terminal.GetFirmwareVersion();
        }

        [Test]
        public void CancelKeyFailsTheEntryWithItsStatusText()
        {
            Task<PinEntryResult> entry = terminal.GetAccountAsync(19, 12, "Account?");
            simulator.Control("pin cancel-key");
            var error = (ZarqoException)FailureOf(entry);
            Assert.AreEqual(StatusWords.CancelKey, error.Code);
            Assert.AreEqual("Press \"Cancel\" key after send \"Get Encrypted PIN\" & \"Get Numeric\" & \"Get Amount\"",
                            error.StatusText);
            Assert.AreEqual("get account", error.Operation);
        }

        private static IEnumerable<TestCaseData> Refusals()
        {
            yield return new TestCaseData(new Action<Terminal>(t => t.DirectIO(new byte[] { 0x78, 0x46, 0x99 })),
                                          0x6A00,
                                          "Unsupported Command - Protocol and task ID are right, but command is invalid")
                .SetName("NakStatusWord");
            yield return new TestCaseData(new Action<Terminal>(t => t.SetPinLength(3, 12)), 4,
                                          "RET_ERR_INVALID_PARAMETER").SetName("LibraryParameterCheck");
            yield return new TestCaseData(new Action<Terminal>(t => t.SetMsrDataFormat('2')), 4,
                                          "RET_ERR_INVALID_PARAMETER").SetName("MsrFormat");
        }

        [TestCaseSource("Refusals")]
        public void RefusalThrowsTheCodeWithItsText(Action<Terminal> call, int code, string text)
        {
            var error = Assert.Throws<ZarqoException>(() => call(terminal));
            Assert.AreEqual(code, error.Code);
            Assert.AreEqual(text, error.StatusText);
            Assert.AreEqual(text, ZarqoException.GetStatusText(code));
            StringAssert.Contains(text, error.Message);
        }

        [Test]
        public void StatusTexts()
        {
            Assert.AreEqual("RET_DO_SUCCESS", ZarqoException.GetStatusText(0));
            Assert.AreEqual("Unknown", ZarqoException.GetStatusText(8));
            Assert.AreEqual(95, ZarqoException.GetStatusText(0x6B00).Length);
        }

        private static IEnumerable<TestCaseData> BadArguments()
        {
            Func<Terminal, SigningKey, Action> call;
            call = (t, k) => () => t.SetBluetoothAddress(new byte[5]);
            yield return new TestCaseData(call).SetName("ShortBluetoothAddress");
            call = (t, k) => () => t.SetBluetoothAddress(null);
            yield return new TestCaseData(call).SetName("NullBluetoothAddress");
            call = (t, k) => () => t.ExchangeApdu(new byte[3]);
            yield return new TestCaseData(call).SetName("ShortApdu");
            call = (t, k) => () => t.ExchangeApdu(new byte[510]);
            yield return new TestCaseData(call).SetName("LongApdu");
            call = (t, k) => () => t.DirectIO(new byte[513]);
            yield return new TestCaseData(call).SetName("LongDirectIO");
            call = (t, k) => () => t.SetSerialNumber("ABC");
            yield return new TestCaseData(call).SetName("ShortSerialNumber");
            call = (t, k) => () => t.StartNumericEntry(0, 6, 1, "Qty", null);
            yield return new TestCaseData(call).SetName("NullKey");
            call = (t, k) => () => t.StartNumericEntry(0, 6, 1, new string('x', 245), k);
            yield return new TestCaseData(call).SetName("PromptTooLongToSign");
            call = (t, k) => () => t.StartEncryptedPinEntry(0, "476173900101011", "PIN?");
            yield return new TestCaseData(call).SetName("ShortPan");
            call = (t, k) => () => t.DisplayMessage("Total \u20AC 12");
            yield return new TestCaseData(call).SetName("NotAn8BitCharacter");
            call = (t, k) => () => t.Beep();
            yield return new TestCaseData(call).SetName("NoTones");
            call = (t, k) => () => t.PowerOnCard(new byte[300], new byte[210]);
            yield return new TestCaseData(call).SetName("PowerOnBlocksTooLong");
        }

        [TestCaseSource("BadArguments")]
        public void BadArgumentsAreRefusedBeforeAnythingIsSent(Func<Terminal, SigningKey, Action> call)
        {
            int frames = simulator.FramesReceived();
            Assert.Throws(Is.InstanceOf<ArgumentException>(), new TestDelegate(call(terminal, key)));
            Assert.AreEqual(frames, simulator.FramesReceived());
        }

        [Test]
        public void SigningKeyRefusesWrongRecords()
        {
            Assert.Throws<ArgumentNullException>(() => new SigningKey(null));
            Assert.Throws<ArgumentException>(() => new SigningKey(new byte[100]));
            Assert.Throws<ArgumentException>(() => new SigningKey(new byte[SigningKey.RecordSize])); // bits 0
            string path = Path.GetTempFileName();
            try
            {
                File.WriteAllBytes(path, new byte[SigningKey.RecordSize - 1]);
                Assert.Throws<InvalidDataException>(() => SigningKey.FromFile(path));
            }
            finally
            {
                File.Delete(path);
            }
            var disposed = SigningKey.FromFile(Simulator.Setting("ZARQO_TEST_KEY"));
            disposed.Dispose();
            Assert.Throws<ObjectDisposedException>(() => terminal.StartNumericEntry(0, 6, 1, "Qty", disposed));
        }

        [Test]
        public void DisposeWhileListening()
        {
            int swipes = 0;
            terminal.CardSwiped += (sender, e) => Interlocked.Increment(ref swipes);
            Task<CardSwipe> read = terminal.ReadCardAsync();
            terminal.Dispose();

            Assert.IsInstanceOf<ObjectDisposedException>(FailureOf(read));
            StringAssert.Contains("swipe listening: off", simulator.Control("status"));
            Assert.Throws<ObjectDisposedException>(() => terminal.GetFirmwareVersion());
            terminal.Dispose(); // a second time does nothing

            // The process-wide session is free again, and not busy.
            terminal = Terminal.OpenSerial(simulator.Port);
            Assert.AreEqual("ZQ-T100", terminal.GetModelNumber());
            Assert.AreEqual(0, Volatile.Read(ref swipes));
        }

        [Test]
        public void OneSessionPerProcess()
        {
            Assert.Throws<InvalidOperationException>(() => Terminal.OpenSerial(simulator.Port));
            Assert.Throws<ArgumentOutOfRangeException>(() => Terminal.OpenSerial(0));
            terminal.GetFirmwareVersion();
        }

        [Test]
        public void OpenOnAPortWithoutTerminalThrowsNotOpen()
        {
            terminal.Dispose();
            int missing = simulator.Port == 100 ? 99 : 100; // no link: no such port
            var error = Assert.Throws<ZarqoException>(() => terminal = Terminal.OpenSerial(missing));
            Assert.AreEqual(ResultCode.NotOpen, error.Result);
            StringAssert.Contains("COM" + missing, error.Message);
        }

        // The library keeps calling the callback it was given; a delegate the
        // garbage collector took would crash the listener thread.
        [Test]
        public void CallbackSurvivesFullCollections()
        {
            var swiped = new ManualResetEventSlim();
            terminal.CardSwiped += (sender, e) => swiped.Set();
            terminal.EnableSwipes();
            for (int i = 0; i < 3; ++i)
            {
                GC.Collect(GC.MaxGeneration, GCCollectionMode.Forced, true);
                GC.WaitForPendingFinalizers();
            }
            simulator.Control("swipe " + Track2);
            Assert.IsTrue(swiped.Wait(Deadline));
            terminal.DisableSwipes();
        }

        [Test]
        public void EventsArePostedToTheEventContext()
        {
            var context = new RecordingContext();
            terminal.EventContext = context;
            var raised = new BlockingCollection<int>();
            terminal.CardSwiped += (sender, e) => raised.Add(Thread.CurrentThread.ManagedThreadId);
            terminal.EnableSwipes();
            simulator.Control("swipe " + Track2);
            int thread;
            Assert.IsTrue(raised.TryTake(out thread, Deadline));
            Assert.AreEqual(1, context.Posts);
            terminal.DisableSwipes();
        }

        [Test]
        public void MissingLibraryNamesTheFile()
        {
            string example = Simulator.Setting("ZARQO_DOTNET_EXAMPLE");
            var start = new ProcessStartInfo("mono", "\"" + example + "\" 1")
            {
                UseShellExecute = false,
                RedirectStandardOutput = true,
                RedirectStandardError = true,
            };
            start.EnvironmentVariables["LD_LIBRARY_PATH"] = Path.GetTempPath();
            using (Process process = Process.Start(start))
            {
                string output = process.StandardOutput.ReadToEnd() + process.StandardError.ReadToEnd();
                Assert.IsTrue(process.WaitForExit(60000));
                Assert.AreEqual(3, process.ExitCode, output);
                StringAssert.Contains("libZarqoSDK.so was not found", output);
            }
        }

        private WatchOptions SimulatorWatch()
        {
            return new WatchOptions { ComDeviceFormat = Path.Combine(Simulator.Setting("ZARQO_COM_DIR"), "COM{0}") };
        }

        private static ConnectionChangedEventArgs NextChange(BlockingCollection<ConnectionChangedEventArgs> changes,
                                                             DateTime since)
        {
            ConnectionChangedEventArgs change;
            Assert.IsTrue(changes.TryTake(out change, Deadline), "no connection event");
            Assert.Less((DateTime.UtcNow - since).TotalMilliseconds, 1000, "the event came late");
            return change;
        }

        [Test]
        public void ConnectionWatchReportsGoneAndBackOnceAndReopenListensAgain()
        {
            var changes = new BlockingCollection<ConnectionChangedEventArgs>();
            var swipes = new BlockingCollection<CardSwipe>();
            terminal.ConnectionChanged += (sender, e) => changes.Add(e);
            terminal.CardSwiped += (sender, e) => swipes.Add(e.Swipe);
            terminal.StartWatching(SimulatorWatch());
            terminal.EnableSwipes("Swipe");
            string before = terminal.Where();
            Assert.IsNotEmpty(before);

            DateTime unplugged = DateTime.UtcNow;
            simulator.Control("unplug");
            ConnectionChangedEventArgs gone = NextChange(changes, unplugged);
            Assert.AreEqual(ConnectionState.Gone, gone.State);
            Assert.AreEqual(ConnectionCause.Removed, gone.Cause);
            Assert.AreEqual(before, gone.Where);
            Assert.IsTrue(gone.ListeningEnded);
            Assert.IsNull(gone.EntryEnded);

            DateTime replugged = DateTime.UtcNow;
            simulator.Control("replug --new-path");
            ConnectionChangedEventArgs back = NextChange(changes, replugged);
            Assert.AreEqual(ConnectionState.Back, back.State);
            Assert.AreEqual(ConnectionCause.Present, back.Cause);
            Assert.AreNotEqual(before, back.Where);

            terminal.Reopen(TimeSpan.FromSeconds(5));
            StringAssert.Contains("swipe listening: on", simulator.Control("status"));
            simulator.Control("swipe " + Track2);
            CardSwipe swipe;
            Assert.IsTrue(swipes.TryTake(out swipe, Deadline), "no swipe after the reopen");
            terminal.DisableSwipes();
            Assert.IsNotEmpty(terminal.GetFirmwareVersion());
            ConnectionChangedEventArgs extra;
            Assert.IsFalse(changes.TryTake(out extra, TimeSpan.FromMilliseconds(500)), "an event came twice");
        }

        // The first failure of a call that is not 5 (listening until the link closes).
        private int FirstFailureCode()
        {
            var clock = Stopwatch.StartNew();
            for (;;)
            {
                try
                {
                    terminal.GetFirmwareVersion();
                    return 0;
                }
                catch (ZarqoException error)
                {
                    if (error.Code != 5 || clock.Elapsed > Deadline) return error.Code;
                }
                Thread.Sleep(50);
            }
        }

        [Test]
        public void AHungUpPortIsLinkClosedThenReopened()
        {
            var changes = new BlockingCollection<ConnectionChangedEventArgs>();
            var swipes = new BlockingCollection<CardSwipe>();
            terminal.ConnectionChanged += (sender, e) => changes.Add(e);
            terminal.CardSwiped += (sender, e) => swipes.Add(e.Swipe);
            terminal.StartWatching(SimulatorWatch());
            terminal.EnableSwipes("Swipe");
            string where = terminal.Where();
            Assert.IsNotEmpty(where);

            // The line hangs up under the open port; the path stays.
            if (!simulator.Control("hangup").Contains("hang-ups: 1"))
                Assert.Ignore("the simulator could not hang up the port (TIOCVHANGUP needs CAP_SYS_ADMIN)");
            // Nothing is called: the watch's own look finds the link closed.
            ConnectionChangedEventArgs gone = NextChange(changes, DateTime.UtcNow);
            Assert.AreEqual(ConnectionState.Gone, gone.State);
            Assert.AreEqual(ConnectionCause.LinkClosed, gone.Cause);
            Assert.AreEqual(where, gone.Where);
            Assert.IsTrue(gone.ListeningEnded);
            Assert.IsNull(gone.EntryEnded);
            Assert.AreEqual(3, FirstFailureCode());
            ConnectionChangedEventArgs extra;
            Assert.IsFalse(changes.TryTake(out extra, TimeSpan.FromMilliseconds(300)), "an event before the reopen");

            DateTime reopened = DateTime.UtcNow;
            terminal.Reopen(TimeSpan.FromSeconds(5));
            ConnectionChangedEventArgs back = NextChange(changes, reopened);
            Assert.AreEqual(ConnectionState.Back, back.State);
            Assert.AreEqual(ConnectionCause.Reopened, back.Cause);
            Assert.AreEqual(where, back.Where);
            StringAssert.Contains("swipe listening: on", simulator.Control("status"));
            simulator.Control("swipe " + Track2);
            CardSwipe swipe;
            Assert.IsTrue(swipes.TryTake(out swipe, Deadline), "no swipe after the reopen");
            terminal.DisableSwipes();
            Assert.IsFalse(changes.TryTake(out extra, TimeSpan.FromMilliseconds(500)), "an event came twice");
        }

        [Test]
        public void AnAwaitedEntryEndsWithTheLinkAndIsNotRestarted()
        {
            var changes = new BlockingCollection<ConnectionChangedEventArgs>();
            terminal.ConnectionChanged += (sender, e) => changes.Add(e);
            terminal.StartWatching(SimulatorWatch());
            Task<PinEntryResult> entry = terminal.GetAccountAsync(20, 12, "Card number");
            simulator.Control("unplug");
            ConnectionChangedEventArgs gone = NextChange(changes, DateTime.UtcNow);
            Assert.AreEqual(PinEntry.Account, gone.EntryEnded);
            try
            {
                entry.Wait(Deadline);
                Assert.Fail("the entry did not end");
            }
            catch (AggregateException error)
            {
                Assert.AreEqual(3, ((ZarqoException)error.InnerException).Code);
            }
            simulator.Control("replug");
            NextChange(changes, DateTime.UtcNow);
            terminal.Reopen(TimeSpan.FromSeconds(5));
            StringAssert.Contains("entry: none", simulator.Control("status"));
        }

        [Test]
        public void ReopenGivesUpAtItsTime()
        {
            terminal.StartWatching(SimulatorWatch());
            simulator.Control("unplug");
            var clock = Stopwatch.StartNew();
            var failure = Assert.Throws<ZarqoException>(() => terminal.Reopen(TimeSpan.FromMilliseconds(700)));
            Assert.AreEqual(2, failure.Code);
            Assert.GreaterOrEqual(clock.ElapsedMilliseconds, 550);
            simulator.Control("replug");
            terminal.Reopen(TimeSpan.FromSeconds(5));
            Assert.IsNotEmpty(terminal.GetFirmwareVersion());
        }

        [Test]
        public void PresenceFollowsTheHidrawListing()
        {
            string root = Path.Combine(Path.GetTempPath(), "zarqo-sysfs-" + Process.GetCurrentProcess().Id);
            try
            {
                foreach (var device in new[] { Tuple.Create(2, "0003:0000046D:0000C077"),
                                               Tuple.Create(11, "0003:00001D5F:00000100"),
                                               Tuple.Create(7, "0003:00001D5F:00000100") })
                {
                    string folder = Path.Combine(root, "class", "hidraw", "hidraw" + device.Item1, "device");
                    Directory.CreateDirectory(folder);
                    File.WriteAllText(Path.Combine(folder, "uevent"), "DRIVER=hid-generic\nHID_ID=" + device.Item2 + "\n");
                }
                Assert.AreEqual("/dev/hidraw7", Presence.HidDevice(0x1D5F, 0x0100, root));
                Assert.AreEqual("", Presence.HidDevice(0x1D5F, 0x0101, root));
                Assert.AreEqual("", Presence.HidDevice(0x1D5F, 0x0100, "/nonexistent"));
                Assert.AreEqual("", Presence.SerialDevice(Path.Combine(root, "COM4")));
            }
            finally
            {
                Directory.Delete(root, true);
            }
        }

        private static byte[] Bytes(string text)
        {
            var bytes = new byte[text.Length];
            for (int i = 0; i < text.Length; ++i) bytes[i] = (byte)text[i];
            return bytes;
        }

        // Runs posted work on the thread pool, counting the posts.
        private sealed class RecordingContext : SynchronizationContext
        {
            private int posts;

            public int Posts
            {
                get { return Volatile.Read(ref posts); }
            }

            public override void Post(SendOrPostCallback callback, object state)
            {
                Interlocked.Increment(ref posts);
                ThreadPool.QueueUserWorkItem(s => callback(s), state);
            }
        }
    }
}
