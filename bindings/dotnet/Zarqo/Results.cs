using System;
using System.Runtime.Serialization;

namespace Zarqo
{
    /// <summary>The library's own result codes; any other code is a status word of the terminal.</summary>
    public enum ResultCode
    {
        Success = 0,
        CommandFailed = 1,
        TimeOut = 2,
        NotOpen = 3,
        InvalidParameter = 4,
        BusyMsr = 5,
        BusyPinPad = 6,
        Other = 7,
    }

    /// <summary>Status words the terminal sends that callers commonly test for.</summary>
    public static class StatusWords
    {
        /// <summary>An entry ended by the cancel command.</summary>
        public const int CancelCommand = 0x1800;

        /// <summary>The person pressed Cancel on the PIN pad.</summary>
        public const int CancelKey = 0x1900;

        /// <summary>A signed prompt whose signature the terminal refused.</summary>
        public const int ValidateAuthenticationCodeError = 0x5504;

        public const int DeviceBusy = 0x7400;
    }

    /// <summary>
    /// A call to the terminal that did not succeed: <see cref="Code"/> is the
    /// library's result code or the terminal's status word, <see cref="StatusText"/>
    /// its fixed English text, <see cref="Operation"/> what was being done.
    /// </summary>
    [Serializable]
    public class ZarqoException : Exception
    {
        public ZarqoException(int code, string operation)
            : this(code, operation, GetStatusText(code))
        {
        }

        internal ZarqoException(ResultCode code, string operation) : this((int)code, operation)
        {
        }

        internal ZarqoException(ResultCode code, string operation, string cause)
            : this((int)code, operation, GetStatusText((int)code), cause)
        {
        }

        private ZarqoException(int code, string operation, string statusText, string cause = null)
            : base(FormatMessage(code, operation, statusText, cause))
        {
            Code = code;
            Operation = operation;
            StatusText = statusText;
            Cause = cause;
        }

        protected ZarqoException(SerializationInfo info, StreamingContext context) : base(info, context)
        {
            Code = info.GetInt32("Code");
            Operation = info.GetString("Operation");
            StatusText = info.GetString("StatusText");
            Cause = info.GetString("Cause");
        }

        public int Code { get; private set; }

        public string Operation { get; private set; }

        public string StatusText { get; private set; }

        /// <summary>For a failed open: why, as a sentence (no such port, no permission and the
        /// group to join, held by another process, not a serial port, no answer), or null when
        /// nothing stands out. The <see cref="Exception.Message"/> ends with it.</summary>
        public string Cause { get; private set; }

        /// <summary>The code as one of the library's own, or null for a terminal status word.</summary>
        public ResultCode? Result
        {
            get { return Code >= 0 && Code <= (int)ResultCode.Other ? (ResultCode?)Code : null; }
        }

        /// <summary>For <see cref="Terminal.DirectIO"/>: the terminal's reply when it was neither ACK nor NAK.</summary>
        public byte[] Reply { get; internal set; }

        /// <summary>The fixed text of a result code or status word ("Unknown" for other values).</summary>
        public static string GetStatusText(int code)
        {
            NativeLibrary.EnsureLoaded();
            var text = new byte[NativeMethods.StatusTextCapacity];
            NativeMethods.Zarqo_comErrorCodeScript(code, text);
            return Text.FromNative(text);
        }

        public override void GetObjectData(SerializationInfo info, StreamingContext context)
        {
            base.GetObjectData(info, context);
            info.AddValue("Code", Code);
            info.AddValue("Operation", Operation);
            info.AddValue("StatusText", StatusText);
            info.AddValue("Cause", Cause);
        }

        private static string FormatMessage(int code, string operation, string statusText, string cause)
        {
            string number = code > (int)ResultCode.Other ? string.Format("0x{0:X4}", code) : code.ToString();
            string message = string.Format("{0} failed: {1} ({2})", operation, number, statusText);
            return cause == null ? message : message + ": " + cause;
        }
    }
}
