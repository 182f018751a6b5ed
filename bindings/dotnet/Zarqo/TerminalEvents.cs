// Card swipes and PIN-pad results: the native callbacks, the events they
// raise and the tasks that wait for them.
using System;
using System.Runtime.ExceptionServices;
using System.Runtime.InteropServices;
using System.Threading;
using System.Threading.Tasks;

namespace Zarqo
{
    public sealed partial class Terminal
    {
        // The library's callback slots can never be emptied, so the delegates
        // it calls are registered once and kept in static fields for the life
        // of the process: the garbage collector can never take one from under
        // the listener thread. They pass each message to the open Terminal.
        private static readonly NativeMethods.MsrCallback MsrTrampoline = OnMsrMessage;
        private static readonly NativeMethods.PinPadCallback EncryptedPinTrampoline = (kind, data, length) =>
            OnPinPadMessage(PinEntry.EncryptedPin, kind, data, length);
        private static readonly NativeMethods.PinPadCallback NumericTrampoline = (kind, data, length) =>
            OnPinPadMessage(PinEntry.Numeric, kind, data, length);
        private static readonly NativeMethods.PinPadCallback AmountTrampoline = (kind, data, length) =>
            OnPinPadMessage(PinEntry.Amount, kind, data, length);
        private static readonly NativeMethods.PinPadCallback AccountTrampoline = (kind, data, length) =>
            OnPinPadMessage(PinEntry.Account, kind, data, length);
        private static readonly NativeMethods.PinPadCallback EncryptedDataTrampoline = (kind, data, length) =>
            OnPinPadMessage(PinEntry.EncryptedData, kind, data, length);

        private static bool callbacksRegistered;

        // Guards the waiters; never held across a call into the library.
        private readonly object waitLock = new object();
        private TaskCompletionSource<CardSwipe> swipeWaiter;
        private PinWaiter pinWaiter;

        // Card-swipe listening as this Terminal switched it (under Gate).
        private bool swipesEnabled;

        private sealed class PinWaiter
        {
            internal PinWaiter(PinEntry entry, string operation)
            {
                Entry = entry;
                Operation = operation;
                Completion = new TaskCompletionSource<PinEntryResult>(TaskCreationOptions.RunContinuationsAsynchronously);
            }

            internal PinEntry Entry { get; private set; }

            internal string Operation { get; private set; }

            internal TaskCompletionSource<PinEntryResult> Completion { get; private set; }
        }

        /// <summary>
        /// A card-swipe message, while listening is on (<see cref="EnableSwipes"/>
        /// or <see cref="ReadCardAsync"/>). Raised on the library's listener
        /// thread, or posted to <see cref="EventContext"/> when one is set.
        /// </summary>
        public event EventHandler<CardSwipedEventArgs> CardSwiped;

        /// <summary>
        /// The terminal's message that ends a PIN-pad entry, whichever way it was
        /// started. Raised on the listener thread, or posted to <see cref="EventContext"/>.
        /// </summary>
        public event EventHandler<PinPadResultEventArgs> PinPadResult;

        /// <summary>
        /// Where <see cref="CardSwiped"/> and <see cref="PinPadResult"/> are raised:
        /// null (the default) on the library's listener thread, which must not be
        /// blocked for long; set <c>SynchronizationContext.Current</c> on a UI
        /// thread to have them posted there. Task continuations never run on the
        /// listener thread either way.
        /// </summary>
        public SynchronizationContext EventContext { get; set; }

        // --- Card swipes ----------------------------------------------------------

        /// <summary>Switches card-swipe listening on; every swipe raises <see cref="CardSwiped"/>
        /// until <see cref="DisableSwipes"/>. Other commands then fail with code 5.</summary>
        /// <param name="text">what the enable command carries to the terminal, up to 255 characters.</param>
        public void EnableSwipes(string text = "")
        {
            byte[] native = Text.ToNative(text, "text", 255);
            Run("enable MSR", () =>
            {
                int code = NativeMethods.Zarqo_msrEnableMSR(native);
                if (code == 0)
                {
                    swipesEnabled = true;
                    swipeText = text;
                }
                return code;
            });
        }

        /// <summary>Switches card-swipe listening off (nothing is sent when it is off).</summary>
        public void DisableSwipes()
        {
            Run("disable MSR", () =>
            {
                swipesEnabled = false;
                return NativeMethods.Zarqo_msrDisableMSR();
            });
        }

        /// <summary>
        /// Waits for the next card swipe. Listening is switched on when it is off
        /// and off again when the swipe has come or the wait ends; cancelling
        /// <paramref name="cancellation"/> ends the wait and stops that listening
        /// before the task is cancelled. A framed NAK from the terminal (a card it
        /// could not read) fails the task with its status word.
        /// </summary>
        public Task<CardSwipe> ReadCardAsync(CancellationToken cancellation = default(CancellationToken))
        {
            cancellation.ThrowIfCancellationRequested();
            var waiter = new TaskCompletionSource<CardSwipe>(TaskCreationOptions.RunContinuationsAsynchronously);
            bool startedListening = false;
            lock (Gate)
            {
                ThrowIfDisposed();
                lock (waitLock)
                {
                    if (swipeWaiter != null) throw new InvalidOperationException("A ReadCardAsync is already waiting.");
                    swipeWaiter = waiter;
                }
                if (!swipesEnabled)
                {
                    int code = NativeMethods.Zarqo_msrEnableMSR(new byte[1]);
                    if (code != 0)
                    {
                        ClearSwipeWaiter(waiter);
                        throw new ZarqoException(code, "enable MSR");
                    }
                    swipesEnabled = startedListening = true;
                }
            }
            return AwaitSwipe(waiter, startedListening, cancellation);
        }

        private async Task<CardSwipe> AwaitSwipe(TaskCompletionSource<CardSwipe> waiter, bool startedListening,
                                                 CancellationToken cancellation)
        {
            try
            {
                using (cancellation.Register(() => waiter.TrySetCanceled(cancellation)))
                {
                    return await waiter.Task.ConfigureAwait(false);
                }
            }
            finally
            {
                ClearSwipeWaiter(waiter);
                if (startedListening) StopListeningQuietly();
            }
        }

        private void StopListeningQuietly()
        {
            lock (Gate)
            {
                if (disposed || !swipesEnabled) return;
                swipesEnabled = false;
                NativeMethods.Zarqo_msrDisableMSR(); // listening is off in the library whatever the terminal says
            }
        }

        private void ClearSwipeWaiter(TaskCompletionSource<CardSwipe> waiter)
        {
            lock (waitLock)
            {
                if (swipeWaiter == waiter) swipeWaiter = null;
            }
        }

        // --- PIN-pad entries ------------------------------------------------------------

        /// <summary>Starts an encrypted-PIN entry; its result raises <see cref="PinPadResult"/>.</summary>
        /// <param name="pinMode">0, 1, 2 (the PAN is sent), 16 or 17.</param>
        /// <param name="pan">for PIN modes 0 to 2 exactly 16 characters; otherwise unused (may be null).</param>
        /// <param name="prompt">up to 255 characters.</param>
        public void StartEncryptedPinEntry(int pinMode, string pan, string prompt)
        {
            Func<int> start = EncryptedPinStart(pinMode, pan, prompt);
            Run("get encrypted PIN", EntryStart(PinEntry.EncryptedPin, start));
        }

        /// <summary>The encrypted-PIN entry as a task: its accepted result, or
        /// <see cref="ZarqoException"/> with the terminal's status word (0x1900 when
        /// Cancel was pressed). Cancelling the token cancels the entry on the terminal.</summary>
        public Task<PinEntryResult> GetEncryptedPinAsync(int pinMode, string pan, string prompt,
                                                       CancellationToken cancellation = default(CancellationToken))
        {
            return RunEntry(PinEntry.EncryptedPin, "get encrypted PIN", EncryptedPinStart(pinMode, pan, prompt),
                            cancellation);
        }

        /// <summary>Starts a numeric entry with a signed prompt.</summary>
        /// <param name="flag">0 or 1, passed to the terminal.</param>
        /// <param name="maximum">most digits, at most 16.</param>
        /// <param name="minimum">fewest digits, 1 to maximum.</param>
        /// <param name="prompt">up to 244 characters.</param>
        /// <param name="key">signs the prompt.</param>
        public void StartNumericEntry(int flag, int maximum, int minimum, string prompt, SigningKey key)
        {
            Run("get numeric",
                EntryStart(PinEntry.Numeric,
                           SignedStart(NativeMethods.Zarqo_pinGetNumeric, flag, maximum, minimum, prompt, key)));
        }

        /// <summary>The numeric entry as a task; <see cref="Zarqo.PinEntryResult.Text"/> holds the digits.</summary>
        public Task<PinEntryResult> GetNumericAsync(int flag, int maximum, int minimum, string prompt, SigningKey key,
                                                  CancellationToken cancellation = default(CancellationToken))
        {
            return RunEntry(PinEntry.Numeric, "get numeric",
                            SignedStart(NativeMethods.Zarqo_pinGetNumeric, flag, maximum, minimum, prompt, key),
                            cancellation);
        }

        /// <summary>Starts an amount entry with a signed prompt.</summary>
        /// <param name="maximum">most digits, at most 15.</param>
        /// <param name="minimum">fewest digits, 0 to maximum.</param>
        /// <param name="prompt">up to 244 characters.</param>
        /// <param name="key">signs the prompt.</param>
        public void StartAmountEntry(int maximum, int minimum, string prompt, SigningKey key)
        {
            Run("get amount", EntryStart(PinEntry.Amount, AmountStart(maximum, minimum, prompt, key)));
        }

        public Task<PinEntryResult> GetAmountAsync(int maximum, int minimum, string prompt, SigningKey key,
                                                 CancellationToken cancellation = default(CancellationToken))
        {
            return RunEntry(PinEntry.Amount, "get amount", AmountStart(maximum, minimum, prompt, key), cancellation);
        }

        /// <summary>Starts an account-number entry (the prompt is sent unsigned).</summary>
        /// <param name="maximum">most digits, at most 20.</param>
        /// <param name="minimum">fewest digits, 12 to maximum.</param>
        /// <param name="prompt">up to 505 characters.</param>
        public void StartAccountEntry(int maximum, int minimum, string prompt)
        {
            Run("get account", EntryStart(PinEntry.Account, AccountStart(maximum, minimum, prompt)));
        }

        public Task<PinEntryResult> GetAccountAsync(int maximum, int minimum, string prompt,
                                                  CancellationToken cancellation = default(CancellationToken))
        {
            return RunEntry(PinEntry.Account, "get account", AccountStart(maximum, minimum, prompt), cancellation);
        }

        /// <summary>Starts an encrypted-data entry with a signed prompt (parameters as for numeric).</summary>
        public void StartEncryptedDataEntry(int flag, int maximum, int minimum, string prompt, SigningKey key)
        {
            Run("get encrypted data",
                EntryStart(PinEntry.EncryptedData,
                           SignedStart(NativeMethods.Zarqo_pinGetEncryptedData, flag, maximum, minimum, prompt, key)));
        }

        public Task<PinEntryResult> GetEncryptedDataAsync(int flag, int maximum, int minimum, string prompt,
                                                        SigningKey key,
                                                        CancellationToken cancellation = default(CancellationToken))
        {
            return RunEntry(PinEntry.EncryptedData, "get encrypted data",
                            SignedStart(NativeMethods.Zarqo_pinGetEncryptedData, flag, maximum, minimum, prompt, key),
                            cancellation);
        }

        /// <summary>Cancels a running PIN-pad entry (nothing is sent when none runs).</summary>
        public void CancelPinEntry()
        {
            Volatile.Write(ref entryAwaited, NoEntry);
            Run("cancel PIN entry", NativeMethods.Zarqo_pinCancelPin);
        }

        // The entry counts as awaited from before its command (its result may come before
        // the call returns) until its result, a cancel, or the terminal going away. A start
        // that is refused leaves the mark as it was.
        private Func<int> EntryStart(PinEntry entry, Func<int> start)
        {
            return () =>
            {
                int before = Interlocked.Exchange(ref entryAwaited, (int)entry);
                int code = start();
                if (code != 0) Interlocked.CompareExchange(ref entryAwaited, before, (int)entry);
                return code;
            };
        }

        private static Func<int> EncryptedPinStart(int pinMode, string pan, string prompt)
        {
            byte[] nativePrompt = Text.ToNative(prompt, "prompt", 255);
            int mode = pinMode & 0xFF;
            byte[] nativePan = mode <= 2 ? Text.ToNativeExactly(pan, "pan", 16) : new byte[1];
            return () =>
            {
                try
                {
                    return NativeMethods.Zarqo_pinGetEncryptedPin(pinMode, nativePan, nativePrompt);
                }
                finally
                {
                    Array.Clear(nativePan, 0, nativePan.Length);
                }
            };
        }

        private delegate int SignedEntry(int flag, int maximum, int minimum, byte[] prompt, SigningKeyHandle key);

        private static Func<int> SignedStart(SignedEntry entry, int flag, int maximum, int minimum, string prompt,
                                             SigningKey key)
        {
            byte[] nativePrompt = Text.ToNative(prompt, "prompt", 244);
            if (key == null) throw new ArgumentNullException("key");
            SigningKeyHandle handle = key.Handle;
            return () => entry(flag, maximum, minimum, nativePrompt, handle);
        }

        private static Func<int> AmountStart(int maximum, int minimum, string prompt, SigningKey key)
        {
            byte[] nativePrompt = Text.ToNative(prompt, "prompt", 244);
            if (key == null) throw new ArgumentNullException("key");
            SigningKeyHandle handle = key.Handle;
            return () => NativeMethods.Zarqo_pinGetAmount(maximum, minimum, nativePrompt, handle);
        }

        private static Func<int> AccountStart(int maximum, int minimum, string prompt)
        {
            byte[] nativePrompt = Text.ToNative(prompt, "prompt", 505);
            return () => NativeMethods.Zarqo_pinGetAccount(maximum, minimum, nativePrompt);
        }

        // Starts the entry on the caller's thread (its refusal throws at once)
        // and returns the wait for its result.
        private Task<PinEntryResult> RunEntry(PinEntry entry, string operation, Func<int> start,
                                            CancellationToken cancellation)
        {
            cancellation.ThrowIfCancellationRequested();
            var waiter = new PinWaiter(entry, operation);
            lock (Gate)
            {
                ThrowIfDisposed();
                // The waiter is in place before the entry starts: the result can
                // come as soon as the terminal has accepted it.
                lock (waitLock)
                {
                    if (pinWaiter != null)
                        throw new InvalidOperationException("A PIN-pad entry is already awaited.");
                    pinWaiter = waiter;
                }
                int code = EntryStart(entry, start)();
                if (code != 0)
                {
                    ClearPinWaiter(waiter);
                    if (code == (int)ResultCode.NotOpen) NoteNotOpen();
                    throw new ZarqoException(code, operation);
                }
            }
            return AwaitEntry(waiter, cancellation);
        }

        private async Task<PinEntryResult> AwaitEntry(PinWaiter waiter, CancellationToken cancellation)
        {
            try
            {
                using (cancellation.Register(() => waiter.Completion.TrySetCanceled(cancellation)))
                {
                    return await waiter.Completion.Task.ConfigureAwait(false);
                }
            }
            catch (OperationCanceledException) when (cancellation.IsCancellationRequested)
            {
                CancelEntryQuietly(waiter);
                throw;
            }
            finally
            {
                ClearPinWaiter(waiter);
            }
        }

        private void CancelEntryQuietly(PinWaiter waiter)
        {
            lock (Gate)
            {
                if (disposed) return;
                lock (waitLock)
                {
                    if (pinWaiter != waiter) return; // a later entry is running
                }
                // The library has ended the entry whatever the terminal answers.
                NativeMethods.Zarqo_pinCancelPin();
            }
        }

        private void ClearPinWaiter(PinWaiter waiter)
        {
            lock (waitLock)
            {
                if (pinWaiter == waiter) pinWaiter = null;
            }
        }

        // DirectIO has ended the library's wait: nothing more will come.
        private void CancelWaiters()
        {
            TaskCompletionSource<CardSwipe> swipe;
            PinWaiter pin;
            lock (waitLock)
            {
                swipe = swipeWaiter;
                pin = pinWaiter;
            }
            if (swipe != null) swipe.TrySetCanceled();
            if (pin != null) pin.Completion.TrySetCanceled();
        }

        private void FailWaiters(Exception error)
        {
            TaskCompletionSource<CardSwipe> swipe;
            PinWaiter pin;
            lock (waitLock)
            {
                swipe = swipeWaiter;
                pin = pinWaiter;
            }
            if (swipe != null) swipe.TrySetException(error);
            if (pin != null) pin.Completion.TrySetException(error);
        }

        // --- From the listener thread -------------------------------------------------

        private static void RegisterCallbacks()
        {
            if (callbacksRegistered) return;
            NativeMethods.Zarqo_msrAddCallBack_MSR(MsrTrampoline);
            NativeMethods.Zarqo_pinAddCallBack_EncryptedPin(EncryptedPinTrampoline);
            NativeMethods.Zarqo_pinAddCallBack_Numeric(NumericTrampoline);
            NativeMethods.Zarqo_pinAddCallBack_Amount(AmountTrampoline);
            NativeMethods.Zarqo_pinAddCallBack_Account(AccountTrampoline);
            NativeMethods.Zarqo_pinAddCallBack_EncryptedData(EncryptedDataTrampoline);
            callbacksRegistered = true;
        }

        // No exception may return into the library's thread: one from a handler
        // is thrown again on a thread-pool thread, where it is unhandled as it
        // would be from any other background thread.
        private static void OnMsrMessage(int kind, IntPtr data, int length)
        {
            try
            {
                Terminal terminal = Volatile.Read(ref current);
                var swipe = new CardSwipe((MsrEventKind)kind, CopyMessage(data, length));
                if (terminal != null) terminal.Deliver(swipe);
            }
            catch (Exception error)
            {
                RethrowLater(error);
            }
        }

        private static void OnPinPadMessage(PinEntry entry, int kind, IntPtr data, int length)
        {
            try
            {
                Terminal terminal = Volatile.Read(ref current);
                var result = new PinEntryResult(entry, (PinPadEventKind)kind, CopyMessage(data, length));
                if (terminal != null) terminal.Deliver(result);
            }
            catch (Exception error)
            {
                RethrowLater(error);
            }
        }

        // The data is valid only during the callback: copied before it returns.
        private static byte[] CopyMessage(IntPtr data, int length)
        {
            if (data == IntPtr.Zero || length <= 0) return new byte[0];
            var copy = new byte[Math.Min(length, NativeMethods.MessageCapacity)];
            Marshal.Copy(data, copy, 0, copy.Length);
            return copy;
        }

        private static void RethrowLater(Exception error)
        {
            ExceptionDispatchInfo captured = ExceptionDispatchInfo.Capture(error);
            ThreadPool.QueueUserWorkItem(state => ((ExceptionDispatchInfo)state).Throw(), captured);
        }

        private void Deliver(CardSwipe swipe)
        {
            TaskCompletionSource<CardSwipe> waiter;
            lock (waitLock) waiter = swipeWaiter;
            if (waiter != null)
            {
                int status = swipe.Kind == MsrEventKind.Framed ? Frames.StatusWord(swipe.Payload) : 0;
                if (status != 0)
                    waiter.TrySetException(new ZarqoException(status, "read card"));
                else
                    waiter.TrySetResult(swipe);
            }
            Raise(CardSwiped, new CardSwipedEventArgs(swipe));
        }

        private void Deliver(PinEntryResult result)
        {
            Volatile.Write(ref entryAwaited, NoEntry);
            PinWaiter waiter;
            lock (waitLock) waiter = pinWaiter;
            if (waiter != null && waiter.Entry == result.Entry)
            {
                if (result.IsAccepted)
                {
                    waiter.Completion.TrySetResult(result);
                }
                else
                {
                    int status = result.StatusWord;
                    waiter.Completion.TrySetException(
                        new ZarqoException(status != 0 ? status : (int)ResultCode.CommandFailed, waiter.Operation));
                }
            }
            Raise(PinPadResult, new PinPadResultEventArgs(result));
        }

        private void Raise<T>(EventHandler<T> handler, T args) where T : EventArgs
        {
            if (handler == null) return;
            SynchronizationContext context = EventContext;
            if (context == null)
                handler(this, args);
            else
                context.Post(state => handler(this, (T)state), args);
        }
    }
}
