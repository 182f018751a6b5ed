// Why an open failed, from ZarqoDiagnose, the companion library that ships
// beside ZarqoSDK (zarqo_diagnose.h): the same sentence the CLI and every
// other binding give. Without that library an open still fails, only with
// no cause.
using System;
using System.Runtime.InteropServices;

namespace Zarqo
{
    internal static class OpenFailure
    {
        // "ZarqoDiagnose.dll" on Windows, "libZarqoDiagnose.so" on Linux, and
        // the name Zarqo.dll.config maps it to under mono.
        internal const string LibraryName = "ZarqoDiagnose";

        // Most causes fit; a longer one is asked for again at its length.
        private const int FirstGuess = 512;

        // The C convention on every platform, 32-bit Windows too.
        [DllImport(LibraryName, CallingConvention = CallingConvention.Cdecl, ExactSpelling = true)]
        private static extern int zarqo_describe_open_failure(int linkKind, int comPort, double openSeconds,
                                                              [Out] byte[] text, int size);

        /// <summary>The cause, or null when nothing stands out or ZarqoDiagnose is not there.</summary>
        internal static string Describe(int linkKind, int comPort, double openSeconds)
        {
            try
            {
                var text = new byte[FirstGuess];
                int length = zarqo_describe_open_failure(linkKind, comPort, openSeconds, text, text.Length);
                while (length >= text.Length)
                {
                    text = new byte[length + 1];
                    length = zarqo_describe_open_failure(linkKind, comPort, openSeconds, text, text.Length);
                }
                return length > 0 ? System.Text.Encoding.UTF8.GetString(text, 0, length) : null;
            }
            catch (DllNotFoundException)
            {
                return null;
            }
            catch (EntryPointNotFoundException)
            {
                return null;
            }
            catch (BadImageFormatException)
            {
                return null;
            }
        }
    }
}
