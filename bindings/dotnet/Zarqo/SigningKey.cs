using System;
using System.IO;
using System.Runtime.InteropServices;

namespace Zarqo
{
    /// <summary>
    /// The RSA private key with which the numeric, amount and encrypted-data
    /// entries sign their prompt: the 1410-byte record that
    /// <c>zarqo-keytool record KEY RECORD</c> writes. The record lives in
    /// unmanaged memory, out of reach of the garbage collector's copying, and
    /// is overwritten with zeros when the key is disposed (or finalized).
    /// </summary>
    public sealed class SigningKey : IDisposable
    {
        public const int RecordSize = 1410;
        private const int ModulusBits = 2048;

        private readonly SigningKeyHandle handle;

        /// <summary>A key from a record; the record is copied, the caller's array left as it is.</summary>
        public SigningKey(byte[] record)
        {
            if (record == null) throw new ArgumentNullException("record");
            CheckRecord(record, record.Length, "record");
            handle = SigningKeyHandle.Copy(record);
        }

        private SigningKey(SigningKeyHandle handle)
        {
            this.handle = handle;
        }

        /// <summary>Loads a record file (zarqo-keytool's output).</summary>
        public static SigningKey FromFile(string path)
        {
            if (path == null) throw new ArgumentNullException("path");
            var record = new byte[RecordSize];
            try
            {
                using (var file = new FileStream(path, FileMode.Open, FileAccess.Read, FileShare.Read))
                {
                    if (file.Length != RecordSize)
                    {
                        throw new InvalidDataException(string.Format(
                            "{0} has {1} bytes, not the {2} of a key record (zarqo-keytool record KEY RECORD)",
                            path, file.Length, RecordSize));
                    }
                    for (int at = 0; at < RecordSize;)
                    {
                        int read = file.Read(record, at, RecordSize - at);
                        if (read == 0) throw new EndOfStreamException(path + " ended early");
                        at += read;
                    }
                }
                CheckRecord(record, record.Length, "path");
                return new SigningKey(SigningKeyHandle.Copy(record));
            }
            finally
            {
                Array.Clear(record, 0, record.Length);
            }
        }

        internal SigningKeyHandle Handle
        {
            get
            {
                if (handle.IsClosed) throw new ObjectDisposedException("SigningKey");
                return handle;
            }
        }

        public void Dispose()
        {
            handle.Dispose();
        }

        // The record starts with the modulus length in bits, in native byte order.
        private static void CheckRecord(byte[] record, int length, string parameterName)
        {
            if (length != RecordSize)
            {
                throw new ArgumentException(
                    string.Format("a key record has {0} bytes, not {1}", RecordSize, length), parameterName);
            }
            if (BitConverter.ToUInt16(record, 0) != ModulusBits)
            {
                throw new ArgumentException("the record is not of a 2048-bit key", parameterName);
            }
        }
    }

    // The unmanaged copy of a key record; released by zeroing and freeing it.
    internal sealed class SigningKeyHandle : SafeHandle
    {
        private SigningKeyHandle() : base(IntPtr.Zero, true)
        {
        }

        public override bool IsInvalid
        {
            get { return handle == IntPtr.Zero; }
        }

        internal static SigningKeyHandle Copy(byte[] record)
        {
            var key = new SigningKeyHandle();
            // Allocated and owned in one step, so that no exception between
            // them can leak the memory.
            try
            {
            }
            finally
            {
                key.SetHandle(Marshal.AllocHGlobal(SigningKey.RecordSize));
            }
            Marshal.Copy(record, 0, key.handle, SigningKey.RecordSize);
            return key;
        }

        protected override bool ReleaseHandle()
        {
            for (int i = 0; i < SigningKey.RecordSize; ++i) Marshal.WriteByte(handle, i, 0);
            Marshal.FreeHGlobal(handle);
            return true;
        }
    }
}
