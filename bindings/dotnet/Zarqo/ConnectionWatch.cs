using System;
using System.Globalization;
using System.IO;
using System.Runtime.InteropServices;
using System.Text.RegularExpressions;
using System.Threading;

namespace Zarqo
{
    /// <summary>Whether the terminal went away or is back.</summary>
    public enum ConnectionState
    {
        Gone,
        Back,
    }

    /// <summary>Why the connection changed.</summary>
    public enum ConnectionCause
    {
        /// <summary>Gone: the operating system no longer lists the device.</summary>
        Removed,
        /// <summary>Gone: the library closed the link (hang-up, I/O failure); calls fail with code 3.</summary>
        LinkClosed,
        /// <summary>Back: the operating system lists the device again.</summary>
        Present,
        /// <summary>Back: <see cref="Terminal.Reopen"/> opened it again after <see cref="LinkClosed"/>.</summary>
        Reopened,
    }

    /// <summary>One change of the terminal's connection.</summary>
    public sealed class ConnectionChangedEventArgs : EventArgs
    {
        internal ConnectionChangedEventArgs(ConnectionState state, ConnectionCause cause, string where,
                                            bool listeningEnded, PinEntry? entryEnded)
        {
            State = state;
            Cause = cause;
            Where = where;
            ListeningEnded = listeningEnded;
            EntryEnded = entryEnded;
        }

        public ConnectionState State { get; private set; }

        public ConnectionCause Cause { get; private set; }

        /// <summary>Gone: where it was; back: where it is now (a tty, a hidraw node).</summary>
        public string Where { get; private set; }

        /// <summary>Gone: card-swipe listening was on and ended with the link;
        /// <see cref="Terminal.Reopen"/> turns it on again.</summary>
        public bool ListeningEnded { get; private set; }

        /// <summary>Gone: the PIN-pad entry that was awaited and ended without a result (its task
        /// fails with code 3); it is not restarted.</summary>
        public PinEntry? EntryEnded { get; private set; }
    }

    /// <summary>How the watch looks; the defaults are those of a production build.</summary>
    public sealed class WatchOptions
    {
        public WatchOptions()
        {
            ComDeviceFormat = Presence.DefaultComDeviceFormat;
            VendorId = Presence.DefaultVendorId;
            ProductId = Presence.DefaultProductId;
            SysfsRoot = "/sys";
            Interval = TimeSpan.FromMilliseconds(100);
        }

        /// <summary>The library build's COM device path, {0} for the port number.</summary>
        public string ComDeviceFormat { get; set; }

        public int VendorId { get; set; }

        public int ProductId { get; set; }

        public string SysfsRoot { get; set; }

        public TimeSpan Interval { get; set; }
    }

    /// <summary>
    /// Is the terminal there, as the operating system sees it (the rule of every
    /// binding, docs/disconnects.md): serial, the COM port's device path resolves to a
    /// character device; HID, some &lt;sysfs&gt;/class/hidraw/hidrawN/device/uevent names
    /// the terminal's ids. Nothing is opened. On Windows the system is not asked: the
    /// terminal counts as present and the watch learns of a loss from the calls.
    /// </summary>
    public static class Presence
    {
        public const string DefaultComDeviceFormat = "/dev/zarqo/COM{0}";
        public const int DefaultVendorId = 0x1D5F;
        public const int DefaultProductId = 0x0100;

        private static readonly Regex HidId = new Regex(
            @"^HID_ID=([0-9A-Fa-f]+):([0-9A-Fa-f]+):([0-9A-Fa-f]+)\s*$", RegexOptions.Multiline);

        private static bool OnWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        /// <summary>Where the COM port's path leads when that is a character device; "" otherwise.</summary>
        public static string SerialDevice(string comPath)
        {
            if (OnWindows) return comPath;
            string resolved = Resolve(comPath);
            // A character device under /dev: what a tty, a pty or a USB adapter is.
            if (resolved == null || !resolved.StartsWith("/dev/", StringComparison.Ordinal)) return "";
            return File.Exists(resolved) && !Directory.Exists(resolved) ? resolved : "";
        }

        /// <summary>The node of the lowest-numbered hidraw device with these ids; "" when none.</summary>
        public static string HidDevice(int vendorId, int productId, string sysfsRoot)
        {
            if (OnWindows) return "USB HID";
            string classDirectory = Path.Combine(sysfsRoot, "class", "hidraw");
            string[] entries;
            try
            {
                entries = Directory.GetFileSystemEntries(classDirectory, "hidraw*");
            }
            catch (IOException)
            {
                return "";
            }
            catch (UnauthorizedAccessException)
            {
                return "";
            }
            int found = -1;
            foreach (string entry in entries)
            {
                string name = Path.GetFileName(entry);
                int number;
                if (!int.TryParse(name.Substring(6), NumberStyles.None, CultureInfo.InvariantCulture, out number))
                    continue;
                if (found >= 0 && number > found) continue;
                string text;
                try
                {
                    text = File.ReadAllText(Path.Combine(entry, "device", "uevent"));
                }
                catch (IOException)
                {
                    continue;
                }
                catch (UnauthorizedAccessException)
                {
                    continue;
                }
                Match match = HidId.Match(text);
                if (match.Success && Convert.ToInt32(match.Groups[2].Value, 16) == vendorId &&
                    Convert.ToInt32(match.Groups[3].Value, 16) == productId)
                {
                    found = number;
                }
            }
            return found >= 0 ? "/dev/hidraw" + found.ToString(CultureInfo.InvariantCulture) : "";
        }

        // The C library's readlink: -1 for anything but a symbolic link.
        [DllImport("libc", SetLastError = true)]
        private static extern IntPtr readlink(string path, byte[] buffer, IntPtr size);

        // Follows symbolic links to the end; null when one leads nowhere.
        private static string Resolve(string path)
        {
            for (int hops = 0; hops < 40; ++hops)
            {
                var info = new FileInfo(path);
                if (!info.Exists && !Directory.Exists(path)) return null;
                string target = ReadLink(path);
                if (target == null) return Path.GetFullPath(path);
                path = Path.IsPathRooted(target) ? target : Path.Combine(Path.GetDirectoryName(path), target);
            }
            return null;
        }

        private static string ReadLink(string path)
        {
            var buffer = new byte[4096];
            long length = readlink(path, buffer, (IntPtr)buffer.Length).ToInt64();
            if (length <= 0) return null;
            return System.Text.Encoding.UTF8.GetString(buffer, 0, (int)length);
        }
    }

    public sealed partial class Terminal
    {
        private int linkKind;
        private int comPort;
        private string swipeText;
        private Thread watchThread;
        private readonly object watchLock = new object();
        private WatchOptions watchOptions = new WatchOptions();
        private bool watchStopping;
        private bool up = true;
        private bool openedSinceGone = true;
        private bool linkClosed;
        private string lastWhere = "";
        // The awaited entry as a PinEntry value, NoEntry for none: one word, written by the
        // caller's and the listener's threads and read by the watch's.
        private const int NoEntry = -1;
        private int entryAwaited = NoEntry;

        /// <summary>
        /// The terminal went away or is back, each change once: gone when the operating system
        /// no longer lists the device or a call or the watch's own look found the link closed
        /// (a hang-up while nothing is called, too), back when it is listed again (or
        /// <see cref="Reopen"/> opened it after a closed link). Raised on the watch's
        /// thread, or through <see cref="EventContext"/>. See <see cref="StartWatching"/>.
        /// </summary>
        public event EventHandler<ConnectionChangedEventArgs> ConnectionChanged;

        /// <summary>Starts watching the terminal's presence; <see cref="Dispose"/> ends it.</summary>
        public void StartWatching(WatchOptions options = null)
        {
            StopWatching();
            lock (watchLock)
            {
                ThrowIfDisposed();
                watchOptions = options ?? new WatchOptions();
                up = true;
                openedSinceGone = true;
                linkClosed = false;
                lastWhere = Where();
                watchStopping = false;
                watchThread = new Thread(Watch) { IsBackground = true, Name = "Zarqo connection watch" };
                watchThread.Start();
            }
        }

        public void StopWatching()
        {
            Thread thread;
            lock (watchLock)
            {
                thread = watchThread;
                watchThread = null;
                watchStopping = true;
                Monitor.PulseAll(watchLock);
            }
            if (thread != null && thread != Thread.CurrentThread) thread.Join();
        }

        /// <summary>Where the terminal is now, as the watch sees it; "" when it is gone.</summary>
        public string Where()
        {
            WatchOptions options = watchOptions;
            if (linkKind == 1)
                return Presence.SerialDevice(string.Format(CultureInfo.InvariantCulture, options.ComDeviceFormat, comPort));
            return Presence.HidDevice(options.VendorId, options.ProductId, options.SysfsRoot);
        }

        /// <summary>
        /// Opens the terminal again on its link, waiting up to <paramref name="timeout"/> for it to
        /// be there, and switches card-swipe listening on again when it was on (with the same text).
        /// A PIN-pad entry is not restarted. Throws <see cref="ZarqoException"/> with code 2 when the
        /// terminal did not come back or would not open in time.
        /// </summary>
        public void Reopen(TimeSpan timeout)
        {
            DateTime deadline = DateTime.UtcNow + timeout;
            TimeSpan interval = watchOptions.Interval;
            for (;;)
            {
                ThrowIfDisposed();
                if (Where().Length > 0)
                {
                    lock (Gate)
                    {
                        NativeMethods.Zarqo_Close();
                        if (NativeMethods.Zarqo_Open(linkKind, comPort) == 1) break;
                    }
                }
                if (DateTime.UtcNow + interval > deadline)
                {
                    lock (Gate) NativeMethods.Zarqo_Close(); // a failed start-up beep leaves the link open
                    throw new ZarqoException(ResultCode.TimeOut, "reopen " + linkName);
                }
                Thread.Sleep(interval);
            }
            Volatile.Write(ref entryAwaited, NoEntry);
            lock (watchLock)
            {
                linkClosed = false;
                openedSinceGone = true;
                Monitor.PulseAll(watchLock);
            }
            if (swipesEnabled) EnableSwipes(swipeText ?? "");
        }

        // A call gave 3 while the terminal counted as up: the library closed the link.
        private void NoteNotOpen()
        {
            lock (watchLock)
            {
                if (!up || !openedSinceGone || linkClosed) return;
                linkClosed = true;
                Monitor.PulseAll(watchLock);
            }
        }

        // Whether the library closed the link (a hang-up, an I/O failure) while the application
        // calls nothing, as while it only listens for swipes: a call refused by its argument
        // check, which the library makes after its guards and before anything is sent. It gives
        // 3 only when the link is closed (else 4, or 5 or 6 while listening or in an entry).
        // Skipped while a call of the binding's own holds the gate (Reopen between its close and
        // its open among them): that call tells.
        private static bool LinkFoundClosed()
        {
            if (!Monitor.TryEnter(Gate)) return false;
            try
            {
                return NativeMethods.Zarqo_comGetModelNumber(null) == (int)ResultCode.NotOpen;
            }
            finally
            {
                Monitor.Exit(Gate);
            }
        }

        private void Watch()
        {
            bool missingSinceGone = false;
            lock (watchLock)
            {
                while (!watchStopping)
                {
                    // The link first, then the listing: a device whose listing went before the
                    // read that saw it go is reported removed.
                    if (up && openedSinceGone && !linkClosed && LinkFoundClosed()) linkClosed = true;
                    string where = Where();
                    ConnectionChangedEventArgs change = null;
                    if (up && (where.Length == 0 || linkClosed))
                    {
                        int awaited = Interlocked.Exchange(ref entryAwaited, NoEntry);
                        PinEntry? entry = awaited == NoEntry ? (PinEntry?)null : (PinEntry)awaited;
                        change = new ConnectionChangedEventArgs(
                            ConnectionState.Gone, where.Length == 0 ? ConnectionCause.Removed : ConnectionCause.LinkClosed,
                            lastWhere, swipesEnabled, entry);
                        up = false;
                        openedSinceGone = false;
                        missingSinceGone = where.Length == 0;
                    }
                    else if (!up && where.Length == 0)
                    {
                        missingSinceGone = true;
                    }
                    else if (!up && (missingSinceGone || !linkClosed))
                    {
                        change = new ConnectionChangedEventArgs(
                            ConnectionState.Back, missingSinceGone ? ConnectionCause.Present : ConnectionCause.Reopened,
                            where, false, null);
                        lastWhere = where;
                        up = true;
                        linkClosed = false;
                    }
                    if (change == null)
                    {
                        Monitor.Wait(watchLock, watchOptions.Interval);
                        continue;
                    }
                    Monitor.Exit(watchLock);
                    try
                    {
                        if (change.State == ConnectionState.Gone) EndAwaitedEntry();
                        Raise(ConnectionChanged, change);
                    }
                    catch (Exception error)
                    {
                        RethrowLater(error);
                    }
                    finally
                    {
                        Monitor.Enter(watchLock);
                    }
                }
            }
        }

        // The library ended the entry with the link: its task fails with code 3.
        private void EndAwaitedEntry()
        {
            PinWaiter pin;
            lock (waitLock) pin = pinWaiter;
            if (pin != null)
                pin.Completion.TrySetException(new ZarqoException(ResultCode.NotOpen, pin.Operation));
        }
    }
}
