/*
 * Loads the built shared library at run time and fills function pointers by exported name. One
 * table pairs each name with the member that receives its address; the loader and the list of
 * names both run over it, so a new row reaches both. The names are taken from an object that loads
 * nothing, so they are known even when the library cannot be loaded. Lookups ask the dynamic
 * linker, while the symbol listing has nm read the library file, which can also show names that
 * the table lacks.
 */
#include "support/shared_library.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <utility>

namespace zarqo::test {
namespace {

// Each exported name and the member its address goes to.
template <typename Function>
std::pair<const char*, void**> Slot(const char* name, Function& member) {
  // Seeing the member as a void* lets one loop store addresses for functions of different types.
  // It relies on function and data pointers having the same form, as dlsym itself does.
  return {name, reinterpret_cast<void**>(&member)};
}

// The pointers lead into l, which must outlive their use. The cast hides each member's type, so a
// name paired with the wrong member still compiles, and calls through that member would reach
// another function.
std::vector<std::pair<const char*, void**>> SlotsOf(SharedLibrary& l) {
  return {
      Slot("Zarqo_SetCmdTimeOutDuration", l.SetCmdTimeOutDuration),
      Slot("Zarqo_Open", l.Open),
      Slot("Zarqo_Close", l.Close),
      Slot("Zarqo_comGetFirmwareVersion", l.comGetFirmwareVersion),
      Slot("Zarqo_comGetSerialNumber", l.comGetSerialNumber),
      Slot("Zarqo_comSetSerialNumber", l.comSetSerialNumber),
      Slot("Zarqo_comGetModelNumber", l.comGetModelNumber),
      Slot("Zarqo_comEnterSleepMode", l.comEnterSleepMode),
      Slot("Zarqo_comSetIdleTimeForSleep", l.comSetIdleTimeForSleep),
      Slot("Zarqo_comGetDateTime", l.comGetDateTime),
      Slot("Zarqo_comSetDateTime", l.comSetDateTime),
      Slot("Zarqo_comDisplayMessage", l.comDisplayMessage),
      Slot("Zarqo_comBeeperControl", l.comBeeperControl),
      Slot("Zarqo_comRebootDevice", l.comRebootDevice),
      Slot("Zarqo_comSetBluetoothAddress", l.comSetBluetoothAddress),
      Slot("Zarqo_smartGetICCReaderStatus", l.smartGetICCReaderStatus),
      Slot("Zarqo_smartPowerOn", l.smartPowerOn),
      Slot("Zarqo_smartPowerOff", l.smartPowerOff),
      Slot("Zarqo_smartExchangeAPDU", l.smartExchangeAPDU),
      Slot("Zarqo_msrAddCallBack_MSR", l.msrAddCallBack_MSR),
      Slot("Zarqo_msrEnableMSR", l.msrEnableMSR),
      Slot("Zarqo_msrDisableMSR", l.msrDisableMSR),
      Slot("Zarqo_msrGetMSR_dataFormat", l.msrGetMSR_dataFormat),
      Slot("Zarqo_msrSetMSR_dataFormat", l.msrSetMSR_dataFormat),
      Slot("Zarqo_pinGetPinPadStatus", l.pinGetPinPadStatus),
      Slot("Zarqo_pinGetPinLength", l.pinGetPinLength),
      Slot("Zarqo_pinSetPinLength", l.pinSetPinLength),
      Slot("Zarqo_pinAddCallBack_EncryptedPin", l.pinAddCallBack_EncryptedPin),
      Slot("Zarqo_pinGetEncryptedPin", l.pinGetEncryptedPin),
      Slot("Zarqo_pinAddCallBack_Numeric", l.pinAddCallBack_Numeric),
      Slot("Zarqo_pinGetNumeric", l.pinGetNumeric),
      Slot("Zarqo_pinAddCallBack_Amount", l.pinAddCallBack_Amount),
      Slot("Zarqo_pinGetAmount", l.pinGetAmount),
      Slot("Zarqo_pinAddCallBack_Account", l.pinAddCallBack_Account),
      Slot("Zarqo_pinGetAccount", l.pinGetAccount),
      Slot("Zarqo_pinAddCallBack_EncryptedData", l.pinAddCallBack_EncryptedData),
      Slot("Zarqo_pinGetEncryptedData", l.pinGetEncryptedData),
      Slot("Zarqo_pinCancelPin", l.pinCancelPin),
      Slot("Zarqo_comErrorCodeScript", l.comErrorCodeScript),
      Slot("Zarqo_comDirectIO", l.comDirectIO),
  };
}

}  // namespace

const std::vector<std::string>& ExportedNames() {
  // Only the names are copied out: the member addresses end with the local object.
  static const std::vector<std::string> names = [] {
    SharedLibrary unloaded(nullptr);
    std::vector<std::string> all;
    for (const auto& slot : SlotsOf(unloaded)) all.emplace_back(slot.first);
    return all;
  }();
  return names;
}

// Runs no dlopen. ExportedNames needs such an object only for the addresses of its members.
SharedLibrary::SharedLibrary(std::nullptr_t) {}

// RTLD_NOW resolves the library's undefined symbols during the load, so a missing one makes dlopen
// fail here and not at a later call. RTLD_LOCAL keeps its names out of the lookups of libraries
// loaded afterwards.
SharedLibrary::SharedLibrary() : SharedLibrary(RTLD_NOW | RTLD_LOCAL) {}

SharedLibrary::SharedLibrary(int dlopenFlags) {
  handle = dlopen(ZARQO_SHARED_LIBRARY_PATH, dlopenFlags);
  if (handle == nullptr) return;
  // A name the library does not export leaves null in its member and does not stop the loop, so
  // one absent function does not hide the others.
  for (const auto& slot : SlotsOf(*this)) *slot.second = dlsym(handle, slot.first);
}

SharedLibrary::~SharedLibrary() {
  // The library is not unloaded: its listener thread may still be running.
}

// Null means either that no library is loaded or that the name was not found.
void* SharedLibrary::Symbol(const std::string& name) const {
  return handle == nullptr ? nullptr : dlsym(handle, name.c_str());
}

// Keeps the order given. With no library loaded, the whole list comes back.
std::vector<std::string> SharedLibrary::Missing(const std::vector<std::string>& names) const {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    if (Symbol(name) == nullptr) missing.push_back(name);
  }
  return missing;
}

std::vector<std::string> SharedLibrary::DefinedDynamicSymbols() {
  std::vector<std::string> symbols;
  // -D reads the dynamic symbol table and --defined-only leaves out what the library imports. The
  // quotes keep a path with blanks in one piece for the shell.
  const std::string command =
      std::string("nm -D --defined-only '") + ZARQO_SHARED_LIBRARY_PATH + "'";
  FILE* pipe = popen(command.c_str(), "r");
  // popen starts a shell and succeeds even if nm cannot be run, so an empty result does not prove
  // that the library exports nothing.
  if (pipe == nullptr) return symbols;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    // "<address> <type> <name>"
    char address[64], type[8], name[400];
    // Each width is one below its buffer's size, leaving room for the terminating zero. Lines with
    // fewer than three fields are skipped; "0000000000001139 T Zarqo_Open" adds Zarqo_Open.
    if (std::sscanf(line, "%63s %7s %399s", address, type, name) == 3) symbols.emplace_back(name);
  }
  pclose(pipe);
  return symbols;
}

}  // namespace zarqo::test
