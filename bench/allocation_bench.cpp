// Heap allocations per exported operation, by family, over a session on the
// in-memory HID device (which itself allocates nothing once built). malloc and
// its relatives are replaced in this program, so C allocations and every
// operator new (which calls malloc) are counted, on every thread: a listener
// thread started by a call counts against that call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "bench_support.h"
#include "commands/device_commands.h"
#include "commands/direct_io.h"
#include "commands/smart_card.h"
#include "events/msr.h"
#include "events/pin_pad.h"
#include "link/serial_link.h"
#include "session/session.h"
#include "support/openssl_keys.h"

// glibc's own allocator, under the names it keeps for programs that replace
// the public ones.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);
}

namespace {

std::atomic<bool> g_counting{false};
std::atomic<size_t> g_allocations{0};

void Count() {
  if (g_counting.load(std::memory_order_relaxed)) g_allocations.fetch_add(1);
}

}  // namespace

extern "C" {
void* malloc(size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  Count();
  return __libc_calloc(count, size);
}
void* realloc(void* pointer, size_t size) {
  Count();
  return __libc_realloc(pointer, size);
}
void free(void* pointer) {
  __libc_free(pointer);
}
void* memalign(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, size_t alignment, size_t size) {
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}
}

namespace zarqo::bench {
namespace {

struct Fixture {
  HidTerminal terminal;
  const test::TestKey& key = test::SharedTestKey(0);  // generated before any counting
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

// Counts what each round of calls allocates. The figure is allocations per
// call after the first round; the first round is reported apart, because the
// C library allocates once for the very first thread a process starts (the
// new thread's TLS vector in pthread_create) and reuses it for later ones.
template <typename Round>
void CountAllocations(benchmark::State& state, int callsPerRound, Round&& round) {
  Fixture& f = Shared();
  if (!f.terminal.ready) {
    state.SkipWithError("the session did not open");
    return;
  }
  size_t later = 0;
  size_t first = 0;
  int failures = 0;
  bool firstRound = true;
  for (auto _ : state) {
    g_allocations = 0;
    g_counting = true;
    failures += round(f.terminal.session, f.key.record);
    g_counting = false;
    (firstRound ? first : later) += g_allocations;
    firstRound = false;
  }
  const double laterCalls = static_cast<double>(state.iterations() - 1) * callsPerRound;
  state.counters["first_round"] = static_cast<double>(first);
  state.counters["failures"] = failures;
  ReportFigure(state, later / laterCalls, 0, Goal::kAtMost, "allocations per call (warm)");
}

void BM_AllocDeviceInfo(benchmark::State& state) {
  CountAllocations(state, 3, [](DeviceSession& s, const PromptSigningKey&) {
    char text[kBufferSize];
    uint8_t beep[4] = {0xB8, 0x0B, 0x64, 0x00};
    return (GetFirmwareVersion(s, text) != 0) + (DisplayMessage(s, "Thank you") != 0) +
           (BeeperControl(s, beep, 1) != 0);
  });
}
BENCHMARK(BM_AllocDeviceInfo)->Iterations(10);

void BM_AllocSmartCard(benchmark::State& state) {
  CountAllocations(state, 3, [](DeviceSession& s, const PromptSigningKey&) {
    uint8_t atr[kBufferSize];
    int atrLength = 0;
    const uint8_t block[2] = {0x00, 0x00};
    uint8_t apdu[kBufferSize] = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    int length = 7;
    return (PowerOnCard(s, block, 2, block, 2, atr, &atrLength) != 0) +
           (ExchangeApdu(s, apdu, &length) != 0) + (PowerOffCard(s) != 0);
  });
}
BENCHMARK(BM_AllocSmartCard)->Iterations(10);

void BM_AllocDirectIo(benchmark::State& state) {
  CountAllocations(state, 1, [](DeviceSession& s, const PromptSigningKey&) {
    uint8_t raw[kBufferSize] = {0x78, 0x46, 0x01};
    int length = 3;
    return DirectIo(s, raw, &length) != 0 ? 1 : 0;
  });
}
BENCHMARK(BM_AllocDirectIo)->Iterations(10);

void NoSwipe(int, const unsigned char*, int) {}
void NoEntry(int, const unsigned char*, int) {}

void BM_AllocMsrEnableDisable(benchmark::State& state) {
  AddMsrCallback(Shared().terminal.session, NoSwipe);
  CountAllocations(state, 2, [](DeviceSession& s, const PromptSigningKey&) {
    return (EnableMsr(s, "Please swipe") != 0) + (DisableMsr(s) != 0);
  });
}
BENCHMARK(BM_AllocMsrEnableDisable)->Iterations(10);

// A numeric entry with a signed prompt, then its cancellation.
void BM_AllocPinEntry(benchmark::State& state) {
  AddPinPadCallback(Shared().terminal.session, kSlotNumeric, NoEntry);
  CountAllocations(state, 2, [](DeviceSession& s, const PromptSigningKey& key) {
    return (GetNumeric(s, 0, 8, 1, "Enter number", &key) != 0) + (CancelPin(s) != 0);
  });
}
BENCHMARK(BM_AllocPinEntry)->Iterations(10);

}  // namespace
}  // namespace zarqo::bench

BENCHMARK_MAIN();
