// Whether signing time depends on the key, in the manner of dudect: the time
// of SignPrompt with one fixed key against its time with keys drawn at random
// from a pool of fresh ones, in random order, compared by Welch's t-test
// (all measurements, and those below the 90th percentile, which drops most of
// what a busy machine adds). |t| above about 4.5 says the two classes differ.
// Besides a fixed working key, the fixed class is also a key whose CRT
// exponents are mostly zero bits, the extreme for a time that follows the
// exponent. For contrast, that test on the general modular exponentiation of
// the arithmetic library, which makes no constant-time promise.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "bench_support.h"
#include "crypto/bignat.h"
#include "crypto/prompt_signing.h"
#include "kernel_choice.h"

#if defined(ZARQO_BENCH_HAVE_OPENSSL)
#include "support/openssl_keys.h"
#endif

namespace {

#if defined(ZARQO_BENCH_HAVE_OPENSSL)

constexpr int kRandomKeys = 12;
constexpr double kLeakThreshold = 4.5;

struct Welch {
  double t = 0;
  size_t samples = 0;
};

Welch WelchT(const std::vector<double>& a, const std::vector<double>& b) {
  auto moments = [](const std::vector<double>& x, double* mean, double* variance) {
    double sum = 0;
    for (double v : x) sum += v;
    *mean = sum / static_cast<double>(x.size());
    double squares = 0;
    for (double v : x) squares += (v - *mean) * (v - *mean);
    *variance = squares / static_cast<double>(x.size() - 1);
  };
  double meanA, varA, meanB, varB;
  moments(a, &meanA, &varA);
  moments(b, &meanB, &varB);
  const double se =
      std::sqrt(varA / static_cast<double>(a.size()) + varB / static_cast<double>(b.size()));
  return {se > 0 ? (meanA - meanB) / se : 0, a.size() + b.size()};
}

// Times run(key) for a random sequence of the two classes; the largest |t|
// over the whole set and the set below the 90th percentile.
template <typename Run>
double LargestT(int measurements, const PromptSigningKey& fixed,
                const std::vector<PromptSigningKey>& pool, Run run) {
  std::mt19937 rng(16);
  std::vector<std::pair<int, double>> samples;
  samples.reserve(static_cast<size_t>(measurements));
  for (int i = 0; i < 20; ++i) run(fixed);  // warm up
  for (int i = 0; i < measurements; ++i) {
    const int cls = static_cast<int>(rng() & 1);
    const PromptSigningKey& key = cls == 0 ? fixed : pool[rng() % pool.size()];
    const auto start = std::chrono::steady_clock::now();
    run(key);
    const auto end = std::chrono::steady_clock::now();
    samples.emplace_back(cls, std::chrono::duration<double, std::nano>(end - start).count());
  }
  std::vector<double> all;
  for (const auto& s : samples) all.push_back(s.second);
  std::sort(all.begin(), all.end());
  double largest = 0;
  for (double cut : {all.back(), all[all.size() * 9 / 10]}) {
    std::vector<double> a, b;
    for (const auto& s : samples) {
      if (s.second <= cut) (s.first == 0 ? a : b).push_back(s.second);
    }
    largest = std::max(largest, std::fabs(WelchT(a, b).t));
  }
  return largest;
}

// The fixed key, the same with CRT exponents of mostly zero bits (no longer
// a working key, but the extreme of a time that follows the exponent's bits),
// and the pool of fresh keys.
struct Keys {
  PromptSigningKey fixed = zarqo::test::SharedTestKey(0).record;
  PromptSigningKey sparse = fixed;
  std::vector<PromptSigningKey> pool;
  Keys() {
    for (size_t k = 8; k < sizeof sparse.exponent1; ++k) {
      sparse.exponent1[k] = 0;
      sparse.exponent2[k] = 0;
    }
    for (int k = 0; k < kRandomKeys; ++k) {
      PromptSigningKey record;
      zarqo::test::MakePromptSigningKey(zarqo::test::GenerateTestKey().get(), &record);
      pool.push_back(record);
    }
  }
};

Keys& SharedKeys() {
  static Keys keys;
  return keys;
}

void SignPromptTiming(benchmark::State& state, bool sparse) {
  Keys& keys = SharedKeys();
  const uint8_t input[] = "an amount to confirm";
  uint8_t out[512];
  uint32_t length = 0;
  double t = 0;
  for (auto _ : state) {
    t = LargestT(
        5000, sparse ? keys.sparse : keys.fixed, keys.pool, [&](const PromptSigningKey& key) {
          benchmark::DoNotOptimize(zarqo::SignPrompt(out, &length, input, sizeof input - 1, &key));
        });
  }
  zarqo::bench::ReportFigure(
      state, t, kLeakThreshold, zarqo::bench::Goal::kAtMost,
      sparse ? "|t| sparse-exponent key vs random keys" : "|t| fixed key vs random keys");
}

void BM_SignPromptTimingFixedKey(benchmark::State& state) {
  SignPromptTiming(state, false);
}
BENCHMARK(BM_SignPromptTimingFixedKey)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SignPromptTimingSparseKey(benchmark::State& state) {
  SignPromptTiming(state, true);
}
BENCHMARK(BM_SignPromptTimingSparseKey)->Iterations(1)->Unit(benchmark::kMillisecond);

// The exponentiation m_p = c^dP mod p by the general arithmetic (variable
// time: it skips leading zero pairs and the products of 00 pairs).
void BM_GeneralModPowerTimingReference(benchmark::State& state) {
  Keys& keys = SharedKeys();
  zarqo::Digit c[zarqo::kBigNatDigits], m[zarqo::kBigNatDigits];
  zarqo::BigNatFromBytes(c, zarqo::kBigNatDigits, keys.fixed.modulus, 128);
  double t = 0;
  for (auto _ : state) {
    t = LargestT(4000, keys.sparse, keys.pool, [&](const PromptSigningKey& key) {
      zarqo::Digit p[zarqo::kBigNatDigits], dP[zarqo::kBigNatDigits], cP[zarqo::kBigNatDigits];
      zarqo::BigNatFromBytes(p, zarqo::kBigNatDigits, key.prime1, 128);
      zarqo::BigNatFromBytes(dP, zarqo::kBigNatDigits, key.exponent1, 128);
      zarqo::BigNatRemainder(cP, c, 32, p, 32);
      zarqo::BigNatModPower(m, cP, dP, 32, p, 32);
      benchmark::DoNotOptimize(m);
    });
  }
  zarqo::bench::ReportReference(state, t, "|t| sparse-exponent key vs random keys, BigNatModPower");
}
BENCHMARK(BM_GeneralModPowerTimingReference)->Iterations(1)->Unit(benchmark::kMillisecond);

#endif  // ZARQO_BENCH_HAVE_OPENSSL

}  // namespace

// --kernel=NAME times SignPrompt on that Montgomery kernel instead of the
// one the library selects.
int main(int argc, char** argv) {
  if (!zarqo::bench::ForceKernelFromArguments(argc, argv)) return 2;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
