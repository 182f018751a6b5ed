package org.zarqo;

import com.sun.jna.Library;
import com.sun.jna.Memory;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;
import java.io.File;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

// Why an open failed, in words, from ZarqoDiagnose: the companion library that
// tells it for every binding, so that none of them has a copy of its own.
final class OpenFailure {
  // The C calling convention on every platform, 32-bit Windows too.
  interface DiagnoseMethods extends Library {
    int zarqo_describe_open_failure(
        int link, int port, double openSeconds, Pointer text, int size);
  }

  private OpenFailure() {}

  // Loaded once; null when it is not there (a failed open then says less).
  private static final class Loader {
    static final DiagnoseMethods LIBRARY = load();

    private static DiagnoseMethods load() {
      for (String candidate : candidates()) {
        try {
          return Native.load(candidate, DiagnoseMethods.class);
        } catch (UnsatisfiedLinkError notThere) {
          // the next candidate
        }
      }
      return null;
    }

    // Where ZarqoSDK came from when it was named by its path (they ship side
    // by side), then the system's.
    private static List<String> candidates() {
      List<String> names = new ArrayList<>();
      String installed = Platform.isWindows() ? "ZarqoDiagnose" : "libZarqoDiagnose.so.1";
      String named = System.getProperty("zarqo.library");
      if (named != null && !named.isEmpty()) {
        File folder = new File(named).getAbsoluteFile().getParentFile();
        if (folder != null) {
          String file = Platform.isWindows() ? "ZarqoDiagnose.dll" : "libZarqoDiagnose.so.1";
          names.add(new File(folder, file).getPath());
        }
      }
      names.add(installed);
      return names;
    }
  }

  // The cause of a failed Zarqo_Open(linkKind, comPort) that took openSeconds,
  // or null when nothing stands out. Call it right after the failed open: it
  // looks at the port as it is now.
  static String describe(int linkKind, int comPort, double openSeconds) {
    DiagnoseMethods library = Loader.LIBRARY;
    if (library == null) return null;
    int size = 512;
    for (;;) { // the library says how long the whole text is; a longer one asks again
      Memory text = new Memory(size);
      int length = library.zarqo_describe_open_failure(linkKind, comPort, openSeconds, text, size);
      if (length < size) {
        return length > 0 ? new String(text.getByteArray(0, length), StandardCharsets.UTF_8) : null;
      }
      size = length + 1;
    }
  }
}
