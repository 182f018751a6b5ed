// Finding the native library the .NET way (DllImport by name) and saying
// which file was looked for when it is not there, instead of the runtime's
// bare "ZarqoSDK".
using System;
using System.IO;

namespace Zarqo
{
    internal static class NativeLibrary
    {
        private static volatile bool loaded;

        internal static void EnsureLoaded()
        {
            if (loaded) return;
            try
            {
                NativeMethods.Zarqo_comErrorCodeScript(0, new byte[NativeMethods.StatusTextCapacity]);
                loaded = true;
            }
            catch (DllNotFoundException error)
            {
                throw new DllNotFoundException(NotFoundMessage(), error);
            }
            catch (BadImageFormatException error)
            {
                throw new DllNotFoundException(
                    NotFoundMessage() + " A file of that name was found but is not a library for this " +
                    Bitness() + " process.", error);
            }
        }

        private static bool IsWindows
        {
            get { return Path.DirectorySeparatorChar == '\\'; }
        }

        private static string Bitness()
        {
            return Environment.Is64BitProcess ? "64-bit" : "32-bit";
        }

        internal static string FileName
        {
            get { return IsWindows ? "ZarqoSDK.dll" : "libZarqoSDK.so"; }
        }

        private static string NotFoundMessage()
        {
            if (IsWindows)
            {
                return string.Format(
                    "ZarqoSDK.dll was not found: the {0} process looked beside the application ({1}) and on " +
                    "the DLL search path. Ship the {0} ZarqoSDK.dll with the application (the NuGet package " +
                    "has it under runtimes/win-{2}/native).",
                    Bitness(), AppDomain.CurrentDomain.BaseDirectory, Environment.Is64BitProcess ? "x64" : "x86");
            }
            return "libZarqoSDK.so was not found: looked beside the application, on LD_LIBRARY_PATH and in the " +
                   "system's library folders. Put the NuGet package's runtimes/linux-x64/native/libZarqoSDK.so " +
                   "beside the application, or, for the library of the Debian package libzarqosdk1, put " +
                   "Zarqo.dll.config (which maps it to libZarqoSDK.so.1) beside Zarqo.dll under mono.";
        }
    }
}
