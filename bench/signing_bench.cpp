// SignPrompt with a 2048-bit key beside OpenSSL's raw RSA private-key
// operation on the same key and the same blocks. The results are checked
// bit-identical before timing; the ratio is printed at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "crypto/montgomery1024.h"
#include "crypto/prompt_signing.h"
#include "kernel_choice.h"

#if defined(ZARQO_BENCH_HAVE_OPENSSL)
#include "support/openssl_keys.h"
#endif

namespace {

using Bytes = std::vector<uint8_t>;

#if defined(ZARQO_BENCH_HAVE_OPENSSL)

constexpr int kInputs = 16;
// The ratio takes the median of a few repetitions of each timing, which keeps
// bursts of other load on a shared machine out of it.
constexpr int kRepetitions = 5;

struct Fixture {
  const zarqo::test::TestKey& key = zarqo::test::SharedTestKey(0);
  std::vector<Bytes> inputs;
  std::vector<Bytes> blocks;  // the signature block of each input
  bool identical = true;

  Fixture() {
    std::mt19937 rng(7);
    for (int i = 0; i < kInputs; ++i) {
      Bytes input(1 + rng() % zarqo::kMaxSignInput);
      for (auto& b : input) b = static_cast<uint8_t>(rng());
      Bytes block = zarqo::test::ExpectedSignatureBlock(input);
      identical = identical && Ours(input) == zarqo::test::OpenSslPrivateRaw(key.pkey, block);
      inputs.push_back(std::move(input));
      blocks.push_back(std::move(block));
    }
  }

  Bytes Ours(const Bytes& input) const {
    uint8_t out[512] = {};
    uint32_t length = 0;
    zarqo::SignPrompt(out, &length, input.data(), static_cast<uint32_t>(input.size()), &key.record);
    return Bytes(out, out + length);
  }
};

Fixture& Shared() {
  static Fixture fixture;
  return fixture;
}

double g_ours_ns = 0;
double g_openssl_ns = 0;
double g_ratio = 0, g_ours_us = 0, g_openssl_us = 0;  // from the paired rounds

void BM_SignPrompt(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.identical) {
    state.SkipWithError("SignPrompt differs from OpenSSL");
    return;
  }
  uint8_t out[512];
  uint32_t length = 0;
  size_t i = 0;
  for (auto _ : state) {
    const Bytes& input = f.inputs[i++ % kInputs];
    benchmark::DoNotOptimize(zarqo::SignPrompt(out, &length, input.data(),
                                               static_cast<uint32_t>(input.size()), &f.key.record));
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_SignPrompt)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

void BM_OpenSslPrivateRaw(benchmark::State& state) {
  Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(zarqo::test::OpenSslPrivateRaw(f.key.pkey, f.blocks[i++ % kInputs]));
  }
}
BENCHMARK(BM_OpenSslPrivateRaw)->Unit(benchmark::kMicrosecond)->Repetitions(kRepetitions);

// The ratio from paired rounds: a batch of SignPrompt calls and a batch of
// OpenSSL calls on the same blocks, back to back (the order alternating), so
// that other load on a shared machine weighs on both sides of each round.
// The figure is the median of the rounds' ratios; the times are the medians
// of the batches' times per call.
void BM_SigningRatio(benchmark::State& state) {
  Fixture& f = Shared();
  if (!f.identical) {
    state.SkipWithError("SignPrompt differs from OpenSSL");
    return;
  }
  constexpr int kRounds = 81;
  constexpr int kBatch = 8;
  std::vector<double> ratios, ours, theirs;
  uint8_t out[512];
  uint32_t length = 0;
  auto batchOurs = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) {
      const Bytes& input = f.inputs[k % kInputs];
      benchmark::DoNotOptimize(zarqo::SignPrompt(
          out, &length, input.data(), static_cast<uint32_t>(input.size()), &f.key.record));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           kBatch;
  };
  auto batchOpenSsl = [&] {
    const auto start = std::chrono::steady_clock::now();
    for (int k = 0; k < kBatch; ++k) {
      benchmark::DoNotOptimize(zarqo::test::OpenSslPrivateRaw(f.key.pkey, f.blocks[k % kInputs]));
    }
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
               .count() /
           kBatch;
  };
  for (auto _ : state) {
    for (int round = 0; round < kRounds; ++round) {
      double a, b;
      if (round % 2 == 0) {
        a = batchOurs();
        b = batchOpenSsl();
      } else {
        b = batchOpenSsl();
        a = batchOurs();
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(a / b);
    }
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  g_ratio = median(ratios);
  g_ours_us = median(ours);
  g_openssl_us = median(theirs);
  state.counters["ratio"] = g_ratio;
  state.counters["ours_us"] = g_ours_us;
  state.counters["openssl_us"] = g_openssl_us;
  state.SetLabel(std::string("kernel ") + zarqo::SelectMontgomery1024Kernel().name);
}
BENCHMARK(BM_SigningRatio)->Iterations(1)->Unit(benchmark::kMillisecond);

// Collects the median times to print the ratio after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Aggregate || run.aggregate_name != "median") continue;
      const double ns = run.GetAdjustedRealTime() * 1e3;  // reported in microseconds
      if (run.benchmark_name().rfind("BM_SignPrompt", 0) == 0) g_ours_ns = ns;
      if (run.benchmark_name().rfind("BM_OpenSslPrivateRaw", 0) == 0) g_openssl_ns = ns;
    }
    ConsoleReporter::ReportRuns(runs);
  }
};

#endif  // ZARQO_BENCH_HAVE_OPENSSL

}  // namespace

int main(int argc, char** argv) {
  if (zarqo::bench::ListedKernels(argc, argv)) return 0;
  if (!zarqo::bench::ForceKernelFromArguments(argc, argv)) return 2;
  benchmark::Initialize(&argc, argv);
#if defined(ZARQO_BENCH_HAVE_OPENSSL)
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  std::printf("results identical to OpenSSL: %s\n", Shared().identical ? "yes" : "NO");
  std::printf("Montgomery kernel: %s\n", zarqo::SelectMontgomery1024Kernel().name);
  if (g_ours_ns > 0 && g_openssl_ns > 0) {
    std::printf("SignPrompt %.1f us, OpenSSL %.1f us, ratio of the medians %.2f x\n",
                g_ours_ns / 1e3, g_openssl_ns / 1e3, g_ours_ns / g_openssl_ns);
  }
  if (g_ratio > 0) {
    std::printf("paired rounds: SignPrompt %.1f us, OpenSSL %.1f us, median ratio %.2f x\n",
                g_ours_us, g_openssl_us, g_ratio);
  }
#else
  std::printf("OpenSSL not found: nothing to compare with\n");
#endif
  benchmark::Shutdown();
  return 0;
}
