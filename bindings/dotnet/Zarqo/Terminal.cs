using System;
using System.Threading;

namespace Zarqo
{
    /// <summary>One beeper tone: two 16-bit numbers the terminal receives little-endian
    /// (3000, 100 is the start-up beep).</summary>
    public struct BeepTone
    {
        public BeepTone(ushort first, ushort second) : this()
        {
            First = first;
            Second = second;
        }

        public ushort First { get; private set; }

        public ushort Second { get; private set; }
    }

    /// <summary>
    /// The terminal session, opened on a COM port or USB HID and closed by
    /// <see cref="Dispose"/>. The library holds one session per process: one
    /// Terminal is open at a time.
    /// </summary>
    /// <remarks>
    /// Every call that the terminal or the library refuses throws
    /// <see cref="ZarqoException"/>; null or wrong-sized arguments throw
    /// <see cref="ArgumentException"/> before anything is sent. The methods may
    /// be called from any thread: they are serialized, each blocking its caller
    /// for one command (at most about 1.05 times the command timeout, and up to
    /// one timeout more after a command that timed out).
    /// </remarks>
    public sealed partial class Terminal : IDisposable
    {
        // Serializes every call into the library: its session is process-wide
        // and expects one call at a time.
        private static readonly object Gate = new object();
        private static Terminal current;

        private readonly string linkName;
        private bool disposed;

        private Terminal(string linkName)
        {
            this.linkName = linkName;
        }

        /// <summary>Opens the terminal on COM port <paramref name="comPort"/> (1 to 100; 57600 8N1).
        /// A port that cannot be opened throws <see cref="ZarqoException"/> with code 3 and its
        /// <see cref="ZarqoException.Cause"/>.</summary>
        public static Terminal OpenSerial(int comPort)
        {
            if (comPort < 1 || comPort > 100)
                throw new ArgumentOutOfRangeException("comPort", comPort, "COM ports are numbered 1 to 100");
            return Open(1, comPort, "COM" + comPort);
        }

        /// <summary>Opens the terminal on USB HID.</summary>
        public static Terminal OpenHid()
        {
            return Open(0, 0, "USB HID");
        }

        /// <summary>The command timeout in seconds (1 or more) from the next command on, also
        /// before a session is open. Opening a serial session sets it back to 3.</summary>
        public static void SetCommandTimeout(int seconds)
        {
            if (seconds < 1) throw new ArgumentOutOfRangeException("seconds", seconds, "at least 1 second");
            NativeLibrary.EnsureLoaded();
            lock (Gate) NativeMethods.Zarqo_SetCmdTimeOutDuration(seconds);
        }

        /// <summary>"COM3" or "USB HID".</summary>
        public string LinkName
        {
            get { return linkName; }
        }

        private static Terminal Open(int linkKind, int comPort, string linkName)
        {
            NativeLibrary.EnsureLoaded();
            lock (Gate)
            {
                if (current != null)
                {
                    throw new InvalidOperationException(
                        "A terminal session is already open in this process (" + current.linkName +
                        "); dispose it first.");
                }
                RegisterCallbacks();
                var took = System.Diagnostics.Stopwatch.StartNew();
                if (NativeMethods.Zarqo_Open(linkKind, comPort) != 1)
                {
                    double seconds = took.Elapsed.TotalSeconds;
                    NativeMethods.Zarqo_Close(); // a terminal that did not answer leaves the link open
                    throw new ZarqoException(ResultCode.NotOpen, "open " + linkName,
                                             OpenFailure.Describe(linkKind, comPort, seconds));
                }
                current = new Terminal(linkName) { linkKind = linkKind, comPort = comPort };
                return current;
            }
        }

        /// <summary>
        /// Stops card-swipe listening and any PIN-pad entry, closes the session
        /// and ends every pending wait with <see cref="ObjectDisposedException"/>.
        /// May be called from an event handler.
        /// </summary>
        public void Dispose()
        {
            StopWatching();
            lock (Gate)
            {
                if (disposed) return;
                disposed = true;
                // Each sends nothing unless its wait is running; afterwards the
                // listener thread ends and no callback reaches a closed session.
                NativeMethods.Zarqo_msrDisableMSR();
                NativeMethods.Zarqo_pinCancelPin();
                swipesEnabled = false;
                Volatile.Write(ref entryAwaited, NoEntry);
                NativeMethods.Zarqo_Close();
                current = null;
            }
            FailWaiters(new ObjectDisposedException("Terminal"));
        }

        // --- Device information and settings -----------------------------

        public string GetFirmwareVersion()
        {
            return ReadText(NativeMethods.Zarqo_comGetFirmwareVersion, "get firmware version");
        }

        public string GetSerialNumber()
        {
            return ReadText(NativeMethods.Zarqo_comGetSerialNumber, "get serial number");
        }

        public string GetModelNumber()
        {
            return ReadText(NativeMethods.Zarqo_comGetModelNumber, "get model number");
        }

        /// <summary>Twelve hex digits: six bytes in the terminal's own encoding.</summary>
        public string GetDateTime()
        {
            return ReadText(NativeMethods.Zarqo_comGetDateTime, "get date and time");
        }

        /// <summary>Exactly ten characters from 0x20 to 0x7F.</summary>
        public void SetSerialNumber(string serialNumber)
        {
            byte[] text = Text.ToNativeExactly(serialNumber, "serialNumber", 10);
            Run("set serial number", () => NativeMethods.Zarqo_comSetSerialNumber(text));
        }

        /// <summary>Twelve hex digits, as <see cref="GetDateTime"/> gives them.</summary>
        public void SetDateTime(string dateTime)
        {
            byte[] text = Text.ToNativeExactly(dateTime, "dateTime", 12);
            Run("set date and time", () => NativeMethods.Zarqo_comSetDateTime(text));
        }

        /// <summary>0 to 65535, in the terminal's unit.</summary>
        public void SetIdleTimeForSleep(int idleTime)
        {
            Run("set idle time", () => NativeMethods.Zarqo_comSetIdleTimeForSleep(idleTime));
        }

        /// <summary>Up to 255 characters.</summary>
        public void DisplayMessage(string message)
        {
            byte[] text = Text.ToNative(message, "message", 255);
            Run("display message", () => NativeMethods.Zarqo_comDisplayMessage(text));
        }

        /// <summary>Sounds 1 to 127 tones.</summary>
        public void Beep(params BeepTone[] tones)
        {
            if (tones == null) throw new ArgumentNullException("tones");
            if (tones.Length < 1 || tones.Length > 127)
                throw new ArgumentException("1 to 127 tones, not " + tones.Length, "tones");
            var entries = new byte[tones.Length * 4];
            for (int i = 0; i < tones.Length; ++i)
            {
                PutLittleEndian(entries, i * 4, tones[i].First);
                PutLittleEndian(entries, i * 4 + 2, tones[i].Second);
            }
            Run("beeper control", () => NativeMethods.Zarqo_comBeeperControl(entries, tones.Length));
        }

        public void EnterSleepMode()
        {
            Run("enter sleep mode", NativeMethods.Zarqo_comEnterSleepMode);
        }

        public void Reboot()
        {
            Run("reboot device", NativeMethods.Zarqo_comRebootDevice);
        }

        /// <summary>Six bytes, sent in the order given.</summary>
        public void SetBluetoothAddress(byte[] address)
        {
            if (address == null) throw new ArgumentNullException("address");
            if (address.Length != 6) throw new ArgumentException("a Bluetooth address has 6 bytes", "address");
            var copy = (byte[])address.Clone();
            Run("set Bluetooth address", () => NativeMethods.Zarqo_comSetBluetoothAddress(copy));
        }

        // --- Smart-card reader ----------------------------------------------

        /// <summary>The reader's status byte (the terminal's own values).</summary>
        public byte GetIccReaderStatus()
        {
            byte status = 0;
            Run("get ICC reader status", () => NativeMethods.Zarqo_smartGetICCReaderStatus(out status));
            return status;
        }

        /// <summary>Powers the card on and returns its answer to reset. The two optional
        /// parameter blocks (at most 509 bytes together) are sent as they stand.</summary>
        public byte[] PowerOnCard(byte[] block1 = null, byte[] block2 = null)
        {
            int blocks = (block1 == null ? 0 : block1.Length) + (block2 == null ? 0 : block2.Length);
            if (blocks > 509) throw new ArgumentException("the two blocks have at most 509 bytes together");
            // The library sends block2 only after a non-null block1.
            byte[] first = block1 ?? (block2 != null ? new byte[0] : null);
            return ReadBytes("power on card", buffer =>
            {
                int length;
                int code = NativeMethods.Zarqo_smartPowerOn(first, first == null ? 0 : first.Length, block2,
                                                             block2 == null ? 0 : block2.Length, buffer,
                                                             out length);
                return new Reply(code, length);
            });
        }

        public void PowerOffCard()
        {
            Run("power off card", NativeMethods.Zarqo_smartPowerOff);
        }

        /// <summary>Sends one command APDU (4 to 509 bytes); returns the card's response.</summary>
        public byte[] ExchangeApdu(byte[] command)
        {
            CheckLength(command, "command", 4, 509);
            return ReadBytes("exchange APDU", buffer =>
            {
                Array.Copy(command, buffer, command.Length);
                int length = command.Length;
                int code = NativeMethods.Zarqo_smartExchangeAPDU(buffer, ref length);
                return new Reply(code, length);
            });
        }

        // --- Magnetic-stripe reader -------------------------------------------

        /// <summary>The reader's data format byte.</summary>
        public byte GetMsrDataFormat()
        {
            byte format = 0;
            Run("get MSR data format", () => NativeMethods.Zarqo_msrGetMSR_dataFormat(out format));
            return format;
        }

        /// <summary>'0' or '1'.</summary>
        public void SetMsrDataFormat(char format)
        {
            byte[] text = Text.ToNative(format.ToString(), "format", 1);
            Run("set MSR data format", () => NativeMethods.Zarqo_msrSetMSR_dataFormat(text));
        }

        // --- PIN pad ----------------------------------------------------------------

        /// <summary>The PIN pad's status byte (the terminal's own values).</summary>
        public byte GetPinPadStatus()
        {
            byte status = 0;
            Run("get PIN pad status", () => NativeMethods.Zarqo_pinGetPinPadStatus(out status));
            return status;
        }

        public void GetPinLength(out int minimum, out int maximum)
        {
            int low = 0, high = 0;
            Run("get PIN length", () => NativeMethods.Zarqo_pinGetPinLength(out low, out high));
            minimum = low;
            maximum = high;
        }

        /// <summary>4 &lt;= minimum &lt;= maximum &lt;= 12.</summary>
        public void SetPinLength(int minimum, int maximum)
        {
            Run("set PIN length", () => NativeMethods.Zarqo_pinSetPinLength(minimum, maximum));
        }

        // --- Direct I/O -----------------------------------------------------------------

        /// <summary>
        /// Sends a payload of the caller's making (1 to 512 bytes: protocol byte,
        /// task id, command, parameters) and returns the terminal's whole reply
        /// payload, ACK included. It runs during card-swipe listening or an entry
        /// too, and ends that wait in the library: a pending
        /// <see cref="ReadCardAsync"/> or entry task is then cancelled. A reply
        /// that is neither ACK nor NAK throws code 1 with the reply in
        /// <see cref="ZarqoException.Reply"/>.
        /// </summary>
        public byte[] DirectIO(byte[] payload)
        {
            CheckLength(payload, "payload", 1, 512);
            int code = 0;
            byte[] reply = null;
            lock (Gate)
            {
                ThrowIfDisposed();
                byte[] buffer = Scratch;
                try
                {
                    Array.Copy(payload, buffer, payload.Length);
                    int length = payload.Length;
                    code = NativeMethods.Zarqo_comDirectIO(buffer, ref length);
                    reply = Copy(buffer, length);
                }
                finally
                {
                    Array.Clear(buffer, 0, buffer.Length);
                }
                swipesEnabled = false;
                Volatile.Write(ref entryAwaited, NoEntry);
            }
            CancelWaiters();
            if (code == (int)ResultCode.NotOpen) NoteNotOpen();
            if (code != 0) throw new ZarqoException(code, "direct I/O") { Reply = reply.Length > 0 ? reply : null };
            return reply;
        }

        // --- Calls ----------------------------------------------------------------------

        private struct Reply
        {
            internal Reply(int code, int length) : this()
            {
                Code = code;
                Length = length;
            }

            internal int Code { get; private set; }

            internal int Length { get; private set; }
        }

        // One buffer for every output, used under Gate and cleared after each
        // call (answers to reset and APDU responses can carry card data).
        private static readonly byte[] Scratch = new byte[NativeMethods.ReplyCapacity];

        private void Run(string operation, Func<int> call)
        {
            int code;
            lock (Gate)
            {
                ThrowIfDisposed();
                code = call();
            }
            if (code == (int)ResultCode.NotOpen) NoteNotOpen();
            if (code != 0) throw new ZarqoException(code, operation);
        }

        private string ReadText(Func<byte[], int> read, string operation)
        {
            string text = null;
            int code;
            lock (Gate)
            {
                ThrowIfDisposed();
                try
                {
                    code = read(Scratch);
                    if (code == 0) text = Text.FromNative(Scratch);
                }
                finally
                {
                    Array.Clear(Scratch, 0, Scratch.Length);
                }
            }
            if (code == (int)ResultCode.NotOpen) NoteNotOpen();
            if (code != 0) throw new ZarqoException(code, operation);
            return text;
        }

        private byte[] ReadBytes(string operation, Func<byte[], Reply> read)
        {
            Reply reply;
            byte[] bytes = null;
            lock (Gate)
            {
                ThrowIfDisposed();
                try
                {
                    reply = read(Scratch);
                    if (reply.Code == 0) bytes = Copy(Scratch, reply.Length);
                }
                finally
                {
                    Array.Clear(Scratch, 0, Scratch.Length);
                }
            }
            if (reply.Code == (int)ResultCode.NotOpen) NoteNotOpen();
            if (reply.Code != 0) throw new ZarqoException(reply.Code, operation);
            return bytes;
        }

        private static byte[] Copy(byte[] buffer, int length)
        {
            length = Math.Max(0, Math.Min(length, buffer.Length));
            var copy = new byte[length];
            Array.Copy(buffer, copy, length);
            return copy;
        }

        private void ThrowIfDisposed()
        {
            if (disposed) throw new ObjectDisposedException("Terminal");
        }

        private static void CheckLength(byte[] bytes, string parameterName, int minimum, int maximum)
        {
            if (bytes == null) throw new ArgumentNullException(parameterName);
            if (bytes.Length < minimum || bytes.Length > maximum)
            {
                throw new ArgumentException(
                    string.Format("{0} to {1} bytes, not {2}", minimum, maximum, bytes.Length), parameterName);
            }
        }

        private static void PutLittleEndian(byte[] bytes, int at, ushort value)
        {
            bytes[at] = (byte)(value & 0xFF);
            bytes[at + 1] = (byte)(value >> 8);
        }
    }
}
