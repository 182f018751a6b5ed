// What the private-key operation must not give away: the Montgomery kernels
// against OpenSSL, the stack it leaves behind, and (under memcheck) any
// branch or memory index that depends on the key.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <ostream>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <unordered_set>
#include <vector>

#include "crypto/constant_time_rsa.h"
#include "crypto/montgomery1024.h"
#include "crypto/prompt_signing.h"
#include "crypto/signature_check.h"
#include "support/openssl_keys.h"
#include "support/sanitizers.h"

namespace zarqo {

// gtest prints a kernel parameter by its name.
void PrintTo(const Montgomery1024Kernel* kernel, std::ostream* out) {
  *out << kernel->name;
}

namespace {

using Bytes = std::vector<uint8_t>;
using test::BnPtr;

BnPtr BnFromBytes(const uint8_t* bytes, size_t len) {
  return BnPtr(BN_bin2bn(bytes, static_cast<int>(len), nullptr));
}

void ToLimbs(const BIGNUM* bn, KernelLimb* limbs) {
  uint8_t little[kKernelLimbs * sizeof(KernelLimb)];
  ASSERT_GE(BN_bn2lebinpad(bn, little, sizeof little), 0);
  for (unsigned k = 0; k < kKernelLimbs; ++k) {
    limbs[k] = 0;
    for (unsigned j = 0; j < sizeof(KernelLimb); ++j) {
      limbs[k] |= static_cast<KernelLimb>(little[k * sizeof(KernelLimb) + j]) << (8 * j);
    }
  }
}

BnPtr FromLimbs(const KernelLimb* limbs) {
  uint8_t little[kKernelLimbs * sizeof(KernelLimb)];
  for (unsigned k = 0; k < kKernelLimbs; ++k) {
    for (unsigned j = 0; j < sizeof(KernelLimb); ++j) {
      little[k * sizeof(KernelLimb) + j] = static_cast<uint8_t>(limbs[k] >> (8 * j));
    }
  }
  return BnPtr(BN_lebin2bn(little, sizeof little, nullptr));
}

// --- Montgomery kernels -----------------------------------------------------

// Every kernel this processor runs: the suites below run once per kernel,
// each named in the test's name.
std::vector<const Montgomery1024Kernel*> AvailableKernels() {
  std::vector<const Montgomery1024Kernel*> kernels;
  for (unsigned k = 0; AvailableMontgomery1024Kernel(k) != nullptr; ++k) {
    kernels.push_back(AvailableMontgomery1024Kernel(k));
  }
  return kernels;
}

std::string KernelTestName(const ::testing::TestParamInfo<const Montgomery1024Kernel*>& info) {
  return info.param->name;
}

// Runs the signing code on one kernel for the length of a test.
class ForcedKernel {
 public:
  explicit ForcedKernel(const Montgomery1024Kernel* kernel) {
    ForceMontgomery1024KernelForTesting(kernel);
  }
  ~ForcedKernel() { ForceMontgomery1024KernelForTesting(nullptr); }
  ForcedKernel(const ForcedKernel&) = delete;
  ForcedKernel& operator=(const ForcedKernel&) = delete;
};

class Montgomery1024 : public ::testing::TestWithParam<const Montgomery1024Kernel*> {};

TEST(Montgomery1024Kernels, PortableFirstAndSelectedAmongThem) {
  const std::vector<const Montgomery1024Kernel*> kernels = AvailableKernels();
  ASSERT_FALSE(kernels.empty());
  EXPECT_EQ(kernels.front(), &PortableMontgomery1024Kernel());
  EXPECT_NE(std::find(kernels.begin(), kernels.end(), &SelectMontgomery1024Kernel()),
            kernels.end());
  ForceMontgomery1024KernelForTesting(kernels.back());
  EXPECT_EQ(&SelectMontgomery1024Kernel(), kernels.back());
  ForceMontgomery1024KernelForTesting(nullptr);
}

// What each processor gets, whatever this one has: the fastest kernel built
// in that its features allow, and only such kernels listed.
TEST(Montgomery1024Kernels, EachProcessorGetsTheFastestKernelItsFeaturesAllow) {
  struct Case {
    const char* processor;
    KernelFeatures features;
    const char* expected;
  };
  // Every x86-64 processor runs the kernel on the base instructions; the
  // portable one is left for builds without assembly kernels.
  const char* everywhere = "portable";
#if defined(ZARQO_HAVE_X86_64_MUL_KERNEL)
  everywhere = "x86_64_mul";
#endif
  // BMI2 without ADX (Intel's Haswell) gets MULX on ADC chains.
  const char* withBmi2 = everywhere;
#if defined(ZARQO_HAVE_BMI2_KERNEL)
  withBmi2 = "bmi2_mul";
#endif
  const char* withAdx = withBmi2;
  const char* withIfma = withBmi2;
#if defined(ZARQO_HAVE_ADX_KERNEL)
  withAdx = withIfma = "bmi2_adx";
#endif
  const char* ifmaAlone = withBmi2;
  const char* wideAlone = withBmi2;
  const char* withWide = withIfma;
#if defined(ZARQO_HAVE_IFMA_KERNEL)
  withIfma = ifmaAlone = "ifma";
  withWide = wideAlone = "ifma512";
#endif
  // Every processor with AVX-512 IFMA has BMI2.
  const Case cases[] = {
      {"neither BMI2 nor AVX-512 IFMA", {false, false, false, false}, everywhere},
      {"BMI2 without ADX", {true, false, false, false}, withBmi2},
      {"BMI2 and ADX", {true, true, false, false}, withAdx},
      {"AVX-512 IFMA without ADX", {true, false, true, false}, ifmaAlone},
      {"all", {true, true, true, false}, withIfma},
      {"all, 512-bit multiply-adds at full rate", {true, true, true, true}, withWide},
      {"AVX-512 IFMA at full rate without ADX", {true, false, true, true}, wideAlone},
      {"full rate claimed without IFMA", {true, true, false, true}, withAdx},
  };
  for (const Case& c : cases) {
    EXPECT_STREQ(FastestKernelFor(c.features).name, c.expected) << c.processor;
    std::vector<std::string> listed;
    for (unsigned k = 0; AvailableMontgomery1024Kernel(k, c.features) != nullptr; ++k) {
      listed.emplace_back(AvailableMontgomery1024Kernel(k, c.features)->name);
    }
    ASSERT_FALSE(listed.empty()) << c.processor;
    EXPECT_EQ(listed.front(), "portable") << c.processor;
    EXPECT_NE(std::find(listed.begin(), listed.end(), c.expected), listed.end()) << c.processor;
    // The base kernel is listed for every processor, whatever it has more.
    EXPECT_NE(std::find(listed.begin(), listed.end(), everywhere), listed.end()) << c.processor;
    if (!c.features.bmi2) {
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "bmi2_mul"), listed.end()) << c.processor;
    }
    if (!c.features.bmi2Adx) {
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "bmi2_adx"), listed.end()) << c.processor;
    }
    if (!c.features.ifma) {
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "ifma"), listed.end()) << c.processor;
    }
    if (!c.features.ifma || !c.features.wideIfma) {
      EXPECT_EQ(std::find(listed.begin(), listed.end(), "ifma512"), listed.end()) << c.processor;
    }
  }
  // This processor's own list is the one for its features: the fastest the
  // last of it but the models (which are never selected).
  const Montgomery1024Kernel* fastest = nullptr;
  for (unsigned k = 0; AvailableMontgomery1024Kernel(k) != nullptr; ++k) {
    const std::string name = AvailableMontgomery1024Kernel(k)->name;
    if (name.find("_model") == std::string::npos) fastest = AvailableMontgomery1024Kernel(k);
  }
  EXPECT_EQ(&FastestKernelFor(ProcessorKernelFeatures()), fastest);
}

// A kernel that gets the known-answer test wrong is never chosen: the
// 52-bit model with one bit of its results flipped, in the exponentiations
// or in the check modulo n.
void BrokenPowerPair(const PrimePower& first, const PrimePower& second) {
  AvailableMontgomery1024Kernel(1)->powerPair(first, second);
  second.result[3] ^= KernelLimb{1} << 20;
}
void BrokenModulusPower(const ModulusPower& power) {
  AvailableMontgomery1024Kernel(1)->modulusPower(power);
  power.result[17] ^= KernelLimb{1} << 9;
}

TEST(Montgomery1024Kernels, OnlyAKernelThatPassesTheKnownAnswerTestIsChosen) {
  const Montgomery1024Kernel* model = AvailableMontgomery1024Kernel(1);
  if (model == nullptr || model->powerPair == nullptr) GTEST_SKIP() << "no 52-bit kernel here";
  EXPECT_EQ(&ChooseMontgomery1024Kernel(*model), model);
  const Montgomery1024Kernel broken{"broken", model->multiply, model->square, BrokenPowerPair,
                                    model->modulusPower};
  EXPECT_EQ(&ChooseMontgomery1024Kernel(broken), &PortableMontgomery1024Kernel());
  const Montgomery1024Kernel brokenCheck{"broken check", model->multiply, model->square,
                                         model->powerPair, BrokenModulusPower};
  EXPECT_EQ(&ChooseMontgomery1024Kernel(brokenCheck), &PortableMontgomery1024Kernel());
  // What the library runs on without a forced kernel passed it too.
  const Montgomery1024Kernel& selected = SelectMontgomery1024Kernel();
  EXPECT_EQ(&ChooseMontgomery1024Kernel(selected), &selected) << selected.name;
}

// The same for a kernel that runs the exponentiations product by product,
// as the portable and the BMI2 and ADX kernels do: one wrong bit in a
// squaring's result.
void BrokenSquare(KernelLimb* r, const KernelLimb* a, const KernelLimb* m, KernelLimb m0inv) {
  PortableMontgomery1024Kernel().square(r, a, m, m0inv);
  r[kKernelLimbs / 2] ^= KernelLimb{1} << 5;
}

TEST(Montgomery1024Kernels, AKernelWhoseSquaringIsWrongIsNotChosen) {
  const Montgomery1024Kernel& portable = PortableMontgomery1024Kernel();
  const Montgomery1024Kernel broken{"broken square", portable.multiply, BrokenSquare, nullptr,
                                    nullptr};
  EXPECT_EQ(&ChooseMontgomery1024Kernel(broken), &portable);
  const Montgomery1024Kernel sound{"sound", portable.multiply, portable.square, nullptr, nullptr};
  EXPECT_EQ(&ChooseMontgomery1024Kernel(sound), &sound);
}

// r = a b / 2^1024 mod m for random odd m of every top-bit pattern, with
// operands at the edges (0, 1, m - 1) and at random.
TEST_P(Montgomery1024, MultiplyAndSquareEqualOpenSsl) {
  const Montgomery1024Kernel& kernel = *GetParam();
  std::mt19937_64 rng(1024);
  BN_CTX* ctx = BN_CTX_new();
  BnPtr r(BN_new()), rInverse(BN_new()), expected(BN_new());
  BN_set_bit(r.get(), 1024);
  for (int round = 0; round < 60; ++round) {
    Bytes bytes(128);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng());
    bytes[127] |= 1;
    if (round % 3 == 0) bytes[0] |= 0x80;                // a full 1024-bit modulus
    if (round % 3 == 1) bytes[0] = 0, bytes[1] &= 0x7F;  // a shorter one
    // Just below R, the upper half all ones: the sums of the products then
    // carry into their last limb.
    if (round >= 50) std::fill(bytes.begin(), bytes.begin() + 64, uint8_t{0xFF});
    BnPtr m = BnFromBytes(bytes.data(), bytes.size());
    ASSERT_TRUE(BN_mod_inverse(rInverse.get(), r.get(), m.get(), ctx));
    KernelLimb ml[kKernelLimbs], al[kKernelLimbs], bl[kKernelLimbs], out[kKernelLimbs];
    ToLimbs(m.get(), ml);
    const KernelLimb m0inv = NegativeInverse(ml[0]);

    BnPtr a(BN_new()), b(BN_new());
    BN_rand_range(a.get(), m.get());
    BN_rand_range(b.get(), m.get());
    if (round == 3) BN_zero(a.get());
    if (round == 4) BN_one(b.get());
    if (round == 5) BN_sub(a.get(), m.get(), BN_value_one()), BN_copy(b.get(), a.get());
    if (round == 6) BN_rand(a.get(), 1024, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);  // a below R only
    if (round >= 55) {  // the largest operands below such a modulus
      BN_sub(a.get(), m.get(), BN_value_one());
      BN_sub(b.get(), m.get(), BN_value_one());
      BN_sub_word(b.get(), static_cast<BN_ULONG>(rng() % 1000) * 2);
    }
    ToLimbs(a.get(), al);
    ToLimbs(b.get(), bl);

    kernel.multiply(out, al, bl, ml, m0inv);
    BN_mod_mul(expected.get(), a.get(), b.get(), m.get(), ctx);
    BN_mod_mul(expected.get(), expected.get(), rInverse.get(), m.get(), ctx);
    EXPECT_EQ(BN_cmp(FromLimbs(out).get(), expected.get()), 0) << "multiply, round " << round;

    if (round == 6) continue;  // squaring takes operands below m
    kernel.square(out, al, ml, m0inv);
    BN_mod_mul(expected.get(), a.get(), a.get(), m.get(), ctx);
    BN_mod_mul(expected.get(), expected.get(), rInverse.get(), m.get(), ctx);
    EXPECT_EQ(BN_cmp(FromLimbs(out).get(), expected.get()), 0) << "square, round " << round;
  }
  BN_CTX_free(ctx);
}

// The check's power modulo n, signature^e mod n, against OpenSSL: random odd
// moduli of 2048 bits (and shorter ones, which the records allow), the
// exponents whose last bits take the odd ways through the walk (1, even,
// more than one digit) and the edge values of the signature.
TEST_P(Montgomery1024, PublicPowerEqualsOpenSsl) {
  const Montgomery1024Kernel& kernel = *GetParam();
  constexpr size_t kModulusBytes = 2 * kKernelLimbs * sizeof(KernelLimb);
  const std::vector<std::vector<Digit>> exponents = {{65537},       {3},          {1},        {2},
                                                     {0x80000000u}, {0x10001, 1}, {0, 0x8000}};
  std::mt19937_64 rng(2048);
  BN_CTX* ctx = BN_CTX_new();
  BnPtr expected(BN_new()), e(BN_new()), s(BN_new());
  for (int round = 0; round < 8; ++round) {
    Bytes modulus(kModulusBytes);
    for (auto& b : modulus) b = static_cast<uint8_t>(rng());
    modulus.back() |= 1;
    modulus[0] |= 0x80;
    if (round % 4 == 3) modulus[0] = 0, modulus[1] = 0x3C;  // 2038 bits
    BnPtr n = BnFromBytes(modulus.data(), modulus.size());
    for (const std::vector<Digit>& exponent : exponents) {
      BN_zero(e.get());
      for (size_t k = exponent.size(); k-- > 0;) {
        BN_lshift(e.get(), e.get(), 32);
        BN_add_word(e.get(), exponent[k]);
      }
      BN_rand_range(s.get(), n.get());
      if (round == 1) BN_zero(s.get());
      if (round == 2) BN_one(s.get());
      if (round == 4) BN_sub(s.get(), n.get(), BN_value_one());
      Bytes signature(kModulusBytes);
      ASSERT_GE(BN_bn2binpad(s.get(), signature.data(), static_cast<int>(signature.size())), 0);
      KernelLimb result[2 * kKernelLimbs];
      PublicPower(result, signature.data(), signature.size(), modulus.data(),
                  {exponent.data(), static_cast<unsigned>(exponent.size())}, kernel);
      Bytes got(kModulusBytes), want(kModulusBytes);
      LimbsToBytes(got.data(), got.size(), result, 2 * kKernelLimbs);
      BN_mod_exp(expected.get(), s.get(), e.get(), n.get(), ctx);
      ASSERT_GE(BN_bn2binpad(expected.get(), want.data(), static_cast<int>(want.size())), 0);
      EXPECT_EQ(got, want) << "round " << round << ", e " << BN_get_word(e.get());
    }
  }
  BN_CTX_free(ctx);
}

INSTANTIATE_TEST_SUITE_P(Kernels, Montgomery1024, ::testing::ValuesIn(AvailableKernels()),
                         KernelTestName);

// The whole operation on each kernel against OpenSSL: random blocks and the
// edges, both orders of the primes.
class SigningOnKernel : public ::testing::TestWithParam<const Montgomery1024Kernel*> {};

TEST_P(SigningOnKernel, PrivateKeyOperationEqualsOpenSsl) {
  const ForcedKernel forced(GetParam());
  const test::TestKey& key = test::SharedTestKey(1);
  const PromptSigningKey swapped = test::WithPrimesSwapped(key.record);
  std::mt19937 rng(23);
  for (int round = 0; round < 12; ++round) {
    Bytes block(256);
    for (auto& b : block) b = static_cast<uint8_t>(rng());
    block[0] &= 0x7F;  // below every 2048-bit modulus
    if (round == 0) block.assign(256, 0);
    if (round == 1) block.assign(256, 0), block[255] = 1;
    const Bytes expected = test::OpenSslPrivateRaw(key.pkey, block);
    for (const PromptSigningKey* record : {&key.record, &swapped}) {
      Bytes out(256);
      uint32_t length = 0;
      ASSERT_EQ(PrivateKeyOperation(out.data(), &length, block.data(), 256, record), kSignOk);
      EXPECT_EQ(out, expected) << "round " << round << (record == &swapped ? ", p < q" : "");
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SigningOnKernel, ::testing::ValuesIn(AvailableKernels()),
                         KernelTestName);

// --- Glitches ---------------------------------------------------------------

// One glitch (a flipped bit in any intermediate) must never release a value
// that is not the signature: one right modulo one prime only gives the key
// away (gcd(s^e - c, n) is the other prime). The hook flips one bit of the
// intermediate at one place in the sequence, each place in turn.
struct Glitch {
  std::vector<std::string> seen;  // the intermediates in the order computed
  size_t target = SIZE_MAX;       // which of them to corrupt
  int which = 0;                  // its lowest bit, one in the middle, or its highest set bit
  std::string flipped;
};
Glitch g_glitch;

void FlipOneBit(const char* name, void* bytes, size_t size) {
  if (g_glitch.seen.size() == g_glitch.target) {
    // Spread over the value: its lowest bit, one in the middle, its highest
    // set bit (a kernel's form may have bits that no operation reads, above
    // a digit or in padding).
    auto* data = static_cast<uint8_t*>(bytes);
    size_t bit = 0;
    if (g_glitch.which == 1) bit = 4 * size + 3;
    if (g_glitch.which == 2) {
      for (size_t k = 8 * size; k-- > 0;) {
        if ((data[k / 8] >> (k % 8)) & 1) {
          bit = k;
          break;
        }
      }
    }
    data[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
    g_glitch.flipped = name;
  }
  g_glitch.seen.emplace_back(name);
}

// The keys the glitches strike: whether a flipped bit of the window table
// matters depends on the CRT exponents (an entry no window selects is never
// read), so each key is one known to select every entry a glitch strikes:
// entry 0 (the lowest bit), entry 16 (the bit in the middle) and entry 31
// (the highest set bit), on both sides. The 1024 exponent bits are read in
// windows of 5 from bit 0 up, with 4 bits at the top.
bool SelectsEveryStruckEntry(const uint8_t (&exponent)[128]) {
  bool selected[32] = {};
  auto bit = [&](unsigned k) { return (exponent[127 - k / 8] >> (k % 8)) & 1u; };
  for (unsigned at = 0; at < 1024; at += 5) {
    unsigned window = 0;
    for (unsigned k = 0; k < 5 && at + k < 1024; ++k) window |= bit(at + k) << k;
    selected[window] = true;
  }
  return selected[0] && selected[16] && selected[31];
}

enum class ExponentField { kStored, kZero };

struct GlitchKey {
  unsigned exponent;
  ExponentField field;
  const char* name;
};

const GlitchKey kGlitchKeys[] = {
    {65537, ExponentField::kStored, "e65537"},
    {3, ExponentField::kStored, "e3Stored"},
    {3, ExponentField::kZero, "e3FieldZero"},
};

// One key per exponent for the whole program, the first generated that
// selects every struck entry (about 1 in 100 does not).
const test::TestKey& KeyReadingEveryStruckEntry(unsigned exponent) {
  // Never destroyed, like the shared test keys: the keys stay reachable.
  static auto& keys = *new std::vector<std::pair<unsigned, test::TestKey>>();
  for (const auto& [e, key] : keys)
    if (e == exponent) return key;
  for (;;) {
    test::TestKey key{test::GenerateTestKey(2048, exponent).release(), {}};
    EXPECT_TRUE(test::MakePromptSigningKey(key.pkey, &key.record));
    if (SelectsEveryStruckEntry(key.record.exponent1) &&
        SelectsEveryStruckEntry(key.record.exponent2)) {
      keys.emplace_back(exponent, key);
      return keys.back().second;
    }
    EVP_PKEY_free(key.pkey);
  }
}

void PrintTo(const GlitchKey& key, std::ostream* out) {
  *out << key.name;
}

using GlitchParam = std::tuple<const Montgomery1024Kernel*, GlitchKey>;

class SigningUnderGlitches : public ::testing::TestWithParam<GlitchParam> {
 protected:
  void TearDown() override { SetSigningFaultHookForTesting(nullptr); }
};

TEST_P(SigningUnderGlitches, NoFlippedBitReleasesASignature) {
  const ForcedKernel forced(std::get<0>(GetParam()));
  const GlitchKey& variant = std::get<1>(GetParam());
  const test::TestKey& key = KeyReadingEveryStruckEntry(variant.exponent);
  PromptSigningKey record = key.record;
  if (variant.field == ExponentField::kZero) std::memset(record.unused, 0, 256);
  const Bytes input = {'G', 'L', 'I', 'T', 'C', 'H'};
  const Bytes block = test::ExpectedSignatureBlock(input);
  const Bytes expected = test::OpenSslPrivateRaw(key.pkey, block);
  const PromptSigningKey swapped = test::WithPrimesSwapped(record);
  auto sign = [&](const PromptSigningKey& record, Bytes& out, uint32_t& length) {
    out.assign(512, 0xC5);
    length = 0xDEADBEEFu;
    return SignPrompt(out.data(), &length, input.data(), static_cast<uint32_t>(input.size()),
                      &record);
  };
  const PromptSigningKey* const records[] = {&record, &swapped};
  for (const PromptSigningKey* signing : records) {
    const char* order = signing == &swapped ? "p < q" : "p > q";
    // Without a glitch: the signature, and the places a glitch can strike.
    g_glitch = Glitch{};
    SetSigningFaultHookForTesting(FlipOneBit);
    Bytes out;
    uint32_t length = 0;
    ASSERT_EQ(sign(*signing, out, length), kSignOk) << order;
    ASSERT_EQ(Bytes(out.begin(), out.begin() + 256), expected) << order;
    const std::vector<std::string> places = g_glitch.seen;
    for (const char* name : {"c R mod p", "c R mod q", "R^2 mod m", "m_p", "m_q", "window table",
                             "signature", "check: s^e mod n"}) {
      EXPECT_NE(std::find(places.begin(), places.end(), name), places.end()) << name;
    }
    // The check runs once per exponent tried, each from its m0inv on: the
    // record's own when its field holds one, then 65537, 3 and 17 (the one
    // already tried left out). A glitch in the check of an exponent that is
    // not the key's strikes a check that fails anyway: the signature still
    // verifies under the key's own, and the right one may go out.
    std::vector<unsigned> tried;
    if (variant.field == ExponentField::kStored) tried.push_back(variant.exponent);
    for (unsigned e : {65537u, 3u, 17u})
      if (tried.empty() || tried[0] != e) tried.push_back(e);
    std::vector<unsigned> checkOf(places.size(), 0);  // the exponent whose check a place is in
    for (size_t k = 0, checks = 0; k < places.size(); ++k) {
      if (places[k] == "check: m0inv") ++checks;
      if (places[k].rfind("check:", 0) == 0) {
        ASSERT_LE(checks, tried.size()) << places[k];
        checkOf[k] = tried[checks - 1];
      }
    }
    EXPECT_EQ(std::count(places.begin(), places.end(), "check: m0inv"),
              static_cast<long>(tried.size()));

    for (size_t target = 0; target < places.size(); ++target) {
      for (size_t bit = 0; bit < 3; ++bit) {
        g_glitch = Glitch{};
        g_glitch.target = target;
        g_glitch.which = bit;
        const int result = sign(*signing, out, length);
        const std::string what = std::string(order) + ", bit " + std::to_string(bit) + " of " +
                                 places[target] + " (place " + std::to_string(target) + ")";
        ASSERT_EQ(g_glitch.flipped, places[target]) << what;
        const bool otherCheck = checkOf[target] != 0 && checkOf[target] != variant.exponent;
        if (otherCheck && result == kSignOk && Bytes(out.begin(), out.begin() + 256) == expected &&
            length == 256) {
          continue;
        }
        if (result == kSignOk) {
          ADD_FAILURE() << what << ": released "
                        << (Bytes(out.begin(), out.begin() + 256) == expected
                                ? "the right signature (this place does not matter)"
                                : "a WRONG signature");
          continue;
        }
        EXPECT_EQ(result, kSignKeyUnusable) << what;
        EXPECT_EQ(length, 0xDEADBEEFu) << what;
        EXPECT_EQ(out, Bytes(512, 0xC5)) << what;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(KernelsAndKeys, SigningUnderGlitches,
                         ::testing::Combine(::testing::ValuesIn(AvailableKernels()),
                                            ::testing::ValuesIn(kGlitchKeys)),
                         [](const ::testing::TestParamInfo<GlitchParam>& info) {
                           return std::string(std::get<0>(info.param)->name) + "_" +
                                  std::get<1>(info.param).name;
                         });

// --- Nothing left behind ----------------------------------------------------

constexpr size_t kScanBytes = 128 * 1024;  // far more than signing uses
constexpr uint8_t kPaint = 0x5A;

// Paints kScanBytes of the stack below the caller's frame; *low is the
// lowest painted address.
__attribute__((noinline)) void PaintStack(uintptr_t* low) {
  uint8_t area[kScanBytes];
  volatile uint8_t* bytes = area;
  for (size_t k = 0; k < kScanBytes; ++k) bytes[k] = kPaint;
  *low = reinterpret_cast<uintptr_t>(area);
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// Leaves a copy of p in its dead frame: the scan must find it.
__attribute__((noinline)) void LeaveCopyOfPrime(const PromptSigningKey& record) {
  uint8_t copy[sizeof record.prime1];
  volatile uint8_t* bytes = copy;
  for (size_t k = 0; k < sizeof copy; ++k) bytes[k] = record.prime1[sizeof copy - 1 - k];
  __asm__ __volatile__("" : : "r"(copy) : "memory");
}

// Reads the dead stack into copy (no calls, so nothing overwrites it first).
#if defined(ZARQO_TEST_ASAN)
__attribute__((no_sanitize_address))
#endif
__attribute__((noinline)) void
ReadDeadStack(uintptr_t low, uint8_t* copy) {
  const volatile uint8_t* bytes = reinterpret_cast<const volatile uint8_t*>(low);
  for (size_t k = 0; k < kScanBytes; ++k) copy[k] = bytes[k];
}

// Every 8-byte window of a number's little-endian bytes, the order in which
// limbs of any width hold it in memory.
void AddWindows(std::unordered_set<uint64_t>& windows, const BIGNUM* value) {
  uint8_t little[128];
  ASSERT_GE(BN_bn2lebinpad(value, little, sizeof little), 0);
  for (size_t k = 0; k + 8 <= sizeof little; ++k) {
    uint64_t window;
    std::memcpy(&window, little + k, 8);
    if (window != 0) windows.insert(window);
  }
}

// The key's secrets and the values derived from them that an implementation
// holds: the primes, the CRT values, c mod p, c mod q, m_p, m_q, and the
// Montgomery constants R mod p (2^1024 - p) and R^2 mod p (and for q); the
// private fields also as the record holds them.
std::unordered_set<uint64_t> SecretWindows(const PromptSigningKey& record, const Bytes& block) {
  std::unordered_set<uint64_t> windows;
  BN_CTX* ctx = BN_CTX_new();
  BnPtr p = BnFromBytes(record.prime1, 128), q = BnFromBytes(record.prime2, 128);
  BnPtr dP = BnFromBytes(record.exponent1, 128), dQ = BnFromBytes(record.exponent2, 128);
  BnPtr qInv = BnFromBytes(record.coefficient, 128);
  BnPtr c = BnFromBytes(block.data(), block.size());
  BnPtr r(BN_new()), r2(BN_new()), value(BN_new());
  BN_set_bit(r.get(), 1024);
  BN_set_bit(r2.get(), 2048);
  for (const BIGNUM* secret : {p.get(), q.get(), dP.get(), dQ.get(), qInv.get()}) {
    AddWindows(windows, secret);
  }
  for (const auto& [prime, exponent] :
       {std::pair{p.get(), dP.get()}, std::pair{q.get(), dQ.get()}}) {
    BN_mod(value.get(), c.get(), prime, ctx);
    AddWindows(windows, value.get());
    BN_mod_exp(value.get(), c.get(), exponent, prime, ctx);
    AddWindows(windows, value.get());
    BN_mod(value.get(), r.get(), prime, ctx);
    AddWindows(windows, value.get());
    BN_mod(value.get(), r2.get(), prime, ctx);
    AddWindows(windows, value.get());
  }
  // The private fields also in the record's own byte order, as a copy of the
  // record (or of its last bytes, left in registers) holds them.
  for (const uint8_t* field :
       {record.prime1, record.prime2, record.exponent1, record.exponent2, record.coefficient}) {
    for (size_t k = 0; k + 8 <= sizeof record.prime1; ++k) {
      uint64_t window;
      std::memcpy(&window, field + k, 8);
      if (window != 0) windows.insert(window);
    }
  }
  BN_CTX_free(ctx);
  return windows;
}

// How many 8-byte windows of the dead stack belong to the secrets.
size_t LeftoverWindows(const Bytes& stack, const std::unordered_set<uint64_t>& secrets) {
  size_t found = 0;
  for (size_t k = 0; k + 8 <= stack.size(); ++k) {
    uint64_t window;
    std::memcpy(&window, stack.data() + k, 8);
    found += secrets.count(window);
  }
  return found;
}

class SigningLeavesNothingBehind : public ::testing::TestWithParam<const Montgomery1024Kernel*> {};

TEST_P(SigningLeavesNothingBehind, DeadStackHoldsNoWindowOfTheKeyOrItsValues) {
#if defined(ZARQO_TEST_ASAN)
  GTEST_SKIP() << "the address sanitizer moves frames off the stack this test scans";
#endif
  const ForcedKernel forced(GetParam());
  const test::TestKey& key = test::SharedTestKey(0);
  const Bytes input = {'S', 'C', 'A', 'N'};
  const Bytes block = test::ExpectedSignatureBlock(input);

  Bytes stack(kScanBytes);
  uint8_t output[512];
  uint32_t length = 0;
  uintptr_t low = 0;
  const PromptSigningKey swapped = test::WithPrimesSwapped(key.record);
  PromptSigningKey faulty = key.record;
  faulty.exponent1[9] ^= 0x04;

  // The scan finds what a careless function leaves.
  const std::unordered_set<uint64_t> secrets = SecretWindows(key.record, block);
  PaintStack(&low);
  LeaveCopyOfPrime(key.record);
  ReadDeadStack(low, stack.data());
  // Of the copy's 121 windows, the reader's own frame overwrites a part that
  // depends on the code's layout (a clone at a longer path gave 89); even 32
  // chance matches of 64-bit windows are impossible.
  ASSERT_GE(LeftoverWindows(stack, secrets), 32u) << "the scan does not see the dead stack";

  const struct {
    const char* name;
    const PromptSigningKey* record;
    int result;
  } cases[] = {{"p > q", &key.record, kSignOk},
               {"p < q", &swapped, kSignOk},
               {"refused", &faulty, kSignKeyUnusable}};
  for (const auto& c : cases) {
    const std::unordered_set<uint64_t> windows = SecretWindows(*c.record, block);
    PaintStack(&low);
    const int result =
        SignPrompt(output, &length, input.data(), static_cast<uint32_t>(input.size()), c.record);
    ReadDeadStack(low, stack.data());
    ASSERT_EQ(result, c.result) << c.name;
    EXPECT_EQ(LeftoverWindows(stack, windows), 0u) << c.name;
    // The operation ran inside the scanned area.
    EXPECT_LT(std::count(stack.begin(), stack.end(), kPaint), static_cast<long>(kScanBytes) - 4096)
        << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, SigningLeavesNothingBehind,
                         ::testing::ValuesIn(AvailableKernels()), KernelTestName);

// --- Constant time, checked by memcheck --------------------------------------

std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Runs valgrind's memcheck on a program; its exit status.
int RunUnderMemcheck(const std::string& valgrind, const std::vector<std::string>& arguments,
                     const std::string& log) {
  std::vector<std::string> all = {valgrind,          "--tool=memcheck",     "--error-exitcode=99",
                                  "--leak-check=no", "--track-origins=yes", "--log-file=" + log};
  all.insert(all.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  if (child < 0 || waitpid(child, &status, 0) != child) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadText(const std::string& path) {
  std::ifstream file(path);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class SigningInConstantTime : public ::testing::TestWithParam<const Montgomery1024Kernel*> {};

TEST_P(SigningInConstantTime, MemcheckSeesNoBranchOrIndexOnTheKey) {
#if !defined(ZARQO_CTGRIND_PROGRAMS)
  GTEST_SKIP() << "no memcheck program in this build (sanitizers on, or valgrind/memcheck.h "
                  "missing)";
#else
#if !defined(ZARQO_VALGRIND)
  GTEST_SKIP() << "valgrind is not installed: the constant-time check did not run";
#else
  if (access(ZARQO_VALGRIND, X_OK) != 0) {
    GTEST_SKIP() << "valgrind is not installed: the constant-time check did not run";
  }
  const test::TestKey& key = test::SharedTestKey(2);
  PromptSigningKey faulty = key.record;
  faulty.coefficient[77] ^= 0x20;
  const std::vector<PromptSigningKey> records = {key.record, test::WithPrimesSwapped(key.record),
                                                 faulty};
  char folder[] = "/tmp/zarqo_ctgrind_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string base = folder;
  const std::string recordsPath = base + "/records", outputPath = base + "/output",
                    logPath = base + "/memcheck.log";
  {
    std::ofstream file(recordsPath, std::ios::binary);
    for (const auto& r : records) file.write(reinterpret_cast<const char*>(&r), sizeof r);
  }

  const std::string kInput = "ctgrind: a prompt to sign";
  const Bytes input(kInput.begin(), kInput.end());
  const Bytes block = test::ExpectedSignatureBlock(input);
  const Bytes expected = test::OpenSslPrivateRaw(key.pkey, block);

  for (const std::string& program : Split(ZARQO_CTGRIND_PROGRAMS, ':')) {
    // The harness sees a branch on the secret prime when there is one.
    EXPECT_EQ(
        RunUnderMemcheck(ZARQO_VALGRIND, {program, recordsPath, outputPath, "control"}, logPath),
        99)
        << program << ": memcheck did not report the variable-time division\n"
        << ReadText(logPath);

    const int status = RunUnderMemcheck(
        ZARQO_VALGRIND, {program, recordsPath, outputPath, "kernel", GetParam()->name}, logPath);
    const std::string name = GetParam()->name;
    if (status == 3 && (name == "ifma" || name == "ifma512")) {
      // Valgrind does not emulate AVX-512 (its CPUID offers none): the same
      // algorithm ran under memcheck on lanes52_model and
      // lanes52_wide_model, the models of the same lane operations.
      GTEST_SKIP() << "valgrind does not run AVX-512 code; the lanes52 models are the check of it";
    }
    ASSERT_NE(status, 3) << program << ": the kernel does not run under memcheck";
    EXPECT_EQ(status, 0) << program << ": memcheck reported key-dependent branches or indexes\n"
                         << ReadText(logPath);

    std::ifstream out(outputPath, std::ios::binary);
    for (size_t k = 0; k < records.size(); ++k) {
      int32_t result = -1;
      uint32_t length = 0;
      Bytes buffer(512);
      out.read(reinterpret_cast<char*>(&result), sizeof result);
      out.read(reinterpret_cast<char*>(&length), sizeof length);
      out.read(reinterpret_cast<char*>(buffer.data()), 512);
      ASSERT_TRUE(out) << program << ": record " << k;
      if (k < 2) {
        EXPECT_EQ(result, kSignOk) << program << ": record " << k;
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 256), expected) << program;
      } else {
        EXPECT_EQ(result, kSignKeyUnusable) << program;
        EXPECT_EQ(length, 0xDEADBEEFu) << program;
        EXPECT_EQ(buffer, Bytes(512, 0xC5)) << program;
      }
    }
  }
  for (const std::string& path : {recordsPath, outputPath, logPath}) std::remove(path.c_str());
  rmdir(folder);
#endif
#endif
}

INSTANTIATE_TEST_SUITE_P(Kernels, SigningInConstantTime, ::testing::ValuesIn(AvailableKernels()),
                         KernelTestName);

}  // namespace
}  // namespace zarqo
