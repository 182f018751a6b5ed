// The 40 exports of ZarqoSDK, each declared once. The 32-bit Windows DLL uses
// __stdcall for its functions and callbacks; on x64 and Linux there is one
// calling convention and the runtime ignores the setting, so the same
// declarations serve every platform.
using System;
using System.Runtime.InteropServices;

namespace Zarqo
{
    internal static class NativeMethods
    {
        // "ZarqoSDK.dll" on Windows, "libZarqoSDK.so" on Linux (.NET), and the
        // name Zarqo.dll.config maps it to under mono.
        internal const string LibraryName = "ZarqoSDK";

        private const CallingConvention Convention = CallingConvention.StdCall;

        // A reply payload is at most 1018 bytes: every text, answer to reset,
        // APDU response and direct I/O reply fits in 1024.
        internal const int ReplyCapacity = 1024;

        // The longest status text has 95 characters and its NUL.
        internal const int StatusTextCapacity = 128;

        // A callback's data is 1 to 1024 bytes of the listener's buffer.
        internal const int MessageCapacity = 1024;

        // data points into the listener's buffer and is valid only during the call.
        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void MsrCallback(int kind, IntPtr data, int length);

        [UnmanagedFunctionPointer(CallingConvention.StdCall)]
        internal delegate void PinPadCallback(int kind, IntPtr data, int length);

        // Texts going in are NUL-terminated byte arrays (Latin-1, see Text);
        // outputs are caller-owned arrays of the capacities above.

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_SetCmdTimeOutDuration(int seconds);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_Open(int linkKind, int comPort);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_Close();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comErrorCodeScript(int code, [In, Out] byte[] text);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comGetFirmwareVersion([In, Out] byte[] version);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comGetSerialNumber([In, Out] byte[] serialNumber);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comSetSerialNumber(byte[] serialNumber);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comGetModelNumber([In, Out] byte[] modelNumber);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comEnterSleepMode();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comSetIdleTimeForSleep(int idleTime);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comGetDateTime([In, Out] byte[] dateTime);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comSetDateTime(byte[] dateTime);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comDisplayMessage(byte[] message);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comBeeperControl(byte[] entries, int entryCount);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comRebootDevice();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comSetBluetoothAddress(byte[] address);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_smartGetICCReaderStatus(out byte status);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_smartPowerOn(byte[] block1, int length1, byte[] block2, int length2,
                                                      [In, Out] byte[] answerToReset, out int answerLength);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_smartPowerOff();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_smartExchangeAPDU([In, Out] byte[] apdu, ref int length);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_msrAddCallBack_MSR(MsrCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_msrEnableMSR(byte[] text);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_msrDisableMSR();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_msrGetMSR_dataFormat(out byte format);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_msrSetMSR_dataFormat(byte[] format);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetPinPadStatus(out byte status);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetPinLength(out int minimum, out int maximum);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinSetPinLength(int minimum, int maximum);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinAddCallBack_EncryptedPin(PinPadCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetEncryptedPin(int pinMode, byte[] pan, byte[] prompt);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinAddCallBack_Numeric(PinPadCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetNumeric(int flag, int maximum, int minimum, byte[] prompt,
                                                       SigningKeyHandle key);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinAddCallBack_Amount(PinPadCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetAmount(int maximum, int minimum, byte[] prompt, SigningKeyHandle key);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinAddCallBack_Account(PinPadCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetAccount(int maximum, int minimum, byte[] prompt);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinAddCallBack_EncryptedData(PinPadCallback callback);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum, byte[] prompt,
                                                             SigningKeyHandle key);

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_pinCancelPin();

        [DllImport(LibraryName, CallingConvention = Convention, ExactSpelling = true)]
        internal static extern int Zarqo_comDirectIO([In, Out] byte[] data, ref int length);
    }
}
