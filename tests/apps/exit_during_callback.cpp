// An application that ends while its card-swipe callback is inside the
// library:
//
//   exit_during_callback LIBRARY COM-PORT return|dlclose|dlclose-in-callback
//
// It loads the library, opens the COM port, listens for swipes and prints
// "listening". With return or dlclose the callback, run by the next swipe,
// calls Zarqo_comGetFirmwareVersion over and over until a call returns 3
// (the library has begun to end), prints "callback saw 3" and returns. As
// soon as the callback runs, main ends: it returns (the process's exit ends
// the library), or it unloads the library with dlclose first, which returns
// at once since the listener holds the library while it runs; the exit then
// ends it. With dlclose-in-callback the callback itself unloads the library
// and returns, printing "callback unloaded"; main then returns. Exit status 0
// when all went so; 2 to 6 name the step that failed.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "zarqo/zarqo.h"

namespace {

decltype(&Zarqo_comGetFirmwareVersion) getFirmwareVersion = nullptr;
std::atomic<bool> inside{false};
std::atomic<bool> sawNotOpen{false};

void WriteLine(const char* line) {
  const ssize_t written = write(STDOUT_FILENO, line, std::strlen(line));
  static_cast<void>(written);
}

void* library = nullptr;
std::atomic<bool> unloadInCallback{false};
std::atomic<bool> unloaded{false};

void ZARQO_CALL OnSwipe(int, const unsigned char*, int) {
  if (unloadInCallback) {
    if (!unloaded.exchange(true) && dlclose(library) == 0) WriteLine("callback unloaded\n");
    inside = true;
    return;
  }
  inside = true;
  char version[256];
  while (getFirmwareVersion(version) != RET_ERR_NOT_OPEN) {
  }
  sawNotOpen = true;
  WriteLine("callback saw 3\n");
}

template <typename Function>
bool Resolve(void* library, const char* name, Function& function) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  return function != nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s LIBRARY COM-PORT return|dlclose|dlclose-in-callback\n",
                 argv[0]);
    return 2;
  }
  const bool unload = std::strcmp(argv[3], "dlclose") == 0;
  unloadInCallback = std::strcmp(argv[3], "dlclose-in-callback") == 0;
  library = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  decltype(&Zarqo_Open) open = nullptr;
  decltype(&Zarqo_msrAddCallBack_MSR) addCallback = nullptr;
  decltype(&Zarqo_msrEnableMSR) enable = nullptr;
  if (library == nullptr || !Resolve(library, "Zarqo_Open", open) ||
      !Resolve(library, "Zarqo_msrAddCallBack_MSR", addCallback) ||
      !Resolve(library, "Zarqo_msrEnableMSR", enable) ||
      !Resolve(library, "Zarqo_comGetFirmwareVersion", getFirmwareVersion)) {
    std::fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  if (open(ZARQO_LINK_SERIAL, std::atoi(argv[2])) != 1) return 3;
  if (addCallback(OnSwipe) != 1 || enable("") != 0) return 4;
  WriteLine("listening\n");

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!inside) {
    if (std::chrono::steady_clock::now() > deadline) return 5;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (unload) {
    // The listener holds the library: the callback is still inside it.
    if (dlclose(library) != 0 || sawNotOpen) return 6;
  }
  return 0;
}
