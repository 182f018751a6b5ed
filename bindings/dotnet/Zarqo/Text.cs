// The terminal's texts are 8-bit characters: a string goes in as Latin-1
// bytes with a NUL, and comes back the same way.
using System;

namespace Zarqo
{
    internal static class Text
    {
        // The NUL-terminated bytes of text. Refuses what the terminal could
        // not receive as typed: characters above U+00FF and NUL (which would
        // end the text early).
        internal static byte[] ToNative(string text, string parameterName, int maximumLength)
        {
            if (text == null) throw new ArgumentNullException(parameterName);
            if (text.Length > maximumLength)
            {
                throw new ArgumentException(
                    string.Format("at most {0} characters, not {1}", maximumLength, text.Length), parameterName);
            }
            var bytes = new byte[text.Length + 1];
            for (int i = 0; i < text.Length; ++i)
            {
                char c = text[i];
                if (c == '\0' || c > '\u00FF')
                {
                    throw new ArgumentException(
                        string.Format("character {0} (U+{1:X4}) is not an 8-bit text character", i, (int)c),
                        parameterName);
                }
                bytes[i] = (byte)c;
            }
            return bytes;
        }

        internal static byte[] ToNativeExactly(string text, string parameterName, int length)
        {
            if (text != null && text.Length != length)
            {
                throw new ArgumentException(
                    string.Format("exactly {0} characters, not {1}", length, text.Length), parameterName);
            }
            return ToNative(text, parameterName, length);
        }

        // The text before the first NUL (or the whole buffer).
        internal static string FromNative(byte[] buffer)
        {
            int length = Array.IndexOf(buffer, (byte)0);
            return FromBytes(buffer, 0, length < 0 ? buffer.Length : length);
        }

        internal static string FromBytes(byte[] bytes, int offset, int count)
        {
            var chars = new char[count];
            for (int i = 0; i < count; ++i) chars[i] = (char)bytes[offset + i];
            return new string(chars);
        }
    }
}
