package org.zarqo;

import com.sun.jna.Callback;
import com.sun.jna.Function;
import com.sun.jna.Library;
import com.sun.jna.Native;
import com.sun.jna.Platform;
import com.sun.jna.Pointer;
import com.sun.jna.ptr.IntByReference;
import com.sun.jna.win32.StdCallLibrary;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

// The 40 functions of zarqo.h as JNA maps them: every pointer the library
// writes through is a Pointer to memory this binding owns and sizes, never a
// Java array whose native copy JNA would free without clearing.
interface NativeMethods extends Library {
  // A reply payload is at most 1018 bytes; a status text at most 96.
  int REPLY_CAPACITY = 1024;
  int STATUS_TEXT_CAPACITY = 128;

  // void (*)(int kind, const unsigned char* data, int length).
  interface MessageCallback extends Callback {
    void invoke(int kind, Pointer data, int length);
  }

  // The same, __stdcall as on 32-bit Windows (ZARQO_CALL), where the
  // functions are too (the load options below).
  interface StdCallMessageCallback extends MessageCallback, StdCallLibrary.StdCallCallback {}

  static boolean isStdCall() { return Platform.isWindows() && !Platform.is64Bit(); }

  int Zarqo_SetCmdTimeOutDuration(int seconds);

  int Zarqo_Open(int linkKind, int comPort);

  int Zarqo_Close();

  int Zarqo_comErrorCodeScript(int code, Pointer text);

  int Zarqo_comGetFirmwareVersion(Pointer version);

  int Zarqo_comGetSerialNumber(Pointer serialNumber);

  int Zarqo_comSetSerialNumber(Pointer serialNumber);

  int Zarqo_comGetModelNumber(Pointer modelNumber);

  int Zarqo_comEnterSleepMode();

  int Zarqo_comSetIdleTimeForSleep(int idleTime);

  int Zarqo_comGetDateTime(Pointer dateTime);

  int Zarqo_comSetDateTime(Pointer dateTime);

  int Zarqo_comDisplayMessage(Pointer message);

  int Zarqo_comBeeperControl(Pointer entries, int entryCount);

  int Zarqo_comRebootDevice();

  int Zarqo_comSetBluetoothAddress(Pointer address);

  int Zarqo_smartGetICCReaderStatus(Pointer status);

  int Zarqo_smartPowerOn(Pointer block1, int length1, Pointer block2, int length2,
      Pointer answerToReset, IntByReference answerLength);

  int Zarqo_smartPowerOff();

  int Zarqo_smartExchangeAPDU(Pointer apdu, IntByReference length);

  int Zarqo_msrAddCallBack_MSR(MessageCallback callback);

  int Zarqo_msrEnableMSR(Pointer text);

  int Zarqo_msrDisableMSR();

  int Zarqo_msrGetMSR_dataFormat(Pointer format);

  int Zarqo_msrSetMSR_dataFormat(Pointer format);

  int Zarqo_pinGetPinPadStatus(Pointer status);

  int Zarqo_pinGetPinLength(IntByReference minimum, IntByReference maximum);

  int Zarqo_pinSetPinLength(int minimum, int maximum);

  int Zarqo_pinAddCallBack_EncryptedPin(MessageCallback callback);

  int Zarqo_pinGetEncryptedPin(int pinMode, Pointer pan, Pointer prompt);

  int Zarqo_pinAddCallBack_Numeric(MessageCallback callback);

  int Zarqo_pinGetNumeric(int flag, int maximum, int minimum, Pointer prompt, Pointer key);

  int Zarqo_pinAddCallBack_Amount(MessageCallback callback);

  int Zarqo_pinGetAmount(int maximum, int minimum, Pointer prompt, Pointer key);

  int Zarqo_pinAddCallBack_Account(MessageCallback callback);

  int Zarqo_pinGetAccount(int maximum, int minimum, Pointer prompt);

  int Zarqo_pinAddCallBack_EncryptedData(MessageCallback callback);

  int Zarqo_pinGetEncryptedData(int flag, int maximum, int minimum, Pointer prompt, Pointer key);

  int Zarqo_pinCancelPin();

  int Zarqo_comDirectIO(Pointer data, IntByReference length);

  // The library, loaded once per process on first use (its session is
  // process-wide): the file the system property zarqo.library names, else
  // the installed name (libZarqoSDK.so.1 on Linux), else ZarqoSDK where JNA
  // looks (jna.library.path, the loader's path).
  final class Loader {
    static final NativeMethods LIBRARY = load();

    private Loader() {}

    private static NativeMethods load() {
      Map<String, Object> options = isStdCall()
          ? Map.of(Library.OPTION_CALLING_CONVENTION, Function.ALT_CONVENTION)
          : Map.of();
      List<String> candidates = new ArrayList<>();
      String named = System.getProperty("zarqo.library");
      if (named != null && !named.isEmpty()) {
        candidates.add(named);
      } else {
        if (Platform.isLinux()) candidates.add("libZarqoSDK.so.1");
        candidates.add("ZarqoSDK");
      }
      List<String> errors = new ArrayList<>();
      for (String candidate : candidates) {
        try {
          return Native.load(candidate, NativeMethods.class, options);
        } catch (UnsatisfiedLinkError error) {
          errors.add(error.getMessage());
        }
      }
      throw new UnsatisfiedLinkError(
          "cannot load the ZarqoSDK library (" + String.join("; ", errors) + ")");
    }
  }
}
