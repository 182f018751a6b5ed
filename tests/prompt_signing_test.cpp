// Prompt signing against OpenSSL's raw RSA private-key operation on the same
// keys, the block layout, the refusals, and the key-record conversion that
// zarqo-keytool performs.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/montgomery1024.h"
#include "crypto/prompt_signing.h"
#include "support/openssl_keys.h"

namespace zarqo {
namespace {

using Bytes = std::vector<uint8_t>;
using test::SharedTestKey;

// Tests reach SignPrompt through Sign, which presets a buffer and a length word with marker values
// and keeps them next to the result, so one object shows both the answer and what was written.
// Accepted inputs are compared byte for byte with OpenSSL, which works because the block holds no
// random padding; refusals are checked with Untouched. Tests that damage a key work on a copy,
// since the shared keys serve other tests too. PromptSigningOnKernel repeats its cases under a
// forced kernel, and the KeyRecord tests compare records that reached the same key by different
// routes.
constexpr size_t kCallerBuffer = 512;  // what every caller passes
constexpr uint8_t kSentinel = 0xC5;

// The result and the output are kept apart on purpose: a refusal is judged by both its code and
// the state of the buffer.
struct Signed {
  int result;
  uint32_t length;
  Bytes buffer;  // the whole 512-byte caller buffer
  // Valid only after a successful signing. A refusal leaves length at its 0xDEADBEEF preset, far
  // beyond the 512 bytes held here.
  Bytes Signature() const { return Bytes(buffer.begin(), buffer.begin() + length); }
};

Signed Sign(const Bytes& input, const PromptSigningKey& key) {
  // The presets are values that a signing does not leave behind: -1 as the result, and a length no
  // signature has. A write to either output therefore shows up.
  Signed out{-1, 0xDEADBEEFu, Bytes(kCallerBuffer, kSentinel)};
  out.result = SignPrompt(out.buffer.data(), &out.length, input.data(),
                          static_cast<uint32_t>(input.size()), &key);
  return out;
}

// Checks the whole buffer and the length, but not the result, so callers test the code separately.
bool Untouched(const Signed& s) {
  return s.length == 0xDEADBEEFu && s.buffer == Bytes(kCallerBuffer, kSentinel);
}

class PromptSigning : public ::testing::Test {
 protected:
  Bytes RandomBytes(size_t count) {
    Bytes bytes(count);
    for (auto& b : bytes) b = static_cast<uint8_t>(rng_());
    return bytes;
  }
  // The seed is fixed and gtest builds a new fixture for each test, so a test draws the same
  // inputs on every run. Generated keys do not come from this generator and do differ.
  std::mt19937 rng_{2048};
};

// The same cases on every Montgomery kernel this processor runs (the 52-bit
// model everywhere, IFMA where the processor has it), forced for the test;
// the test's name ends with the kernel's.
std::vector<const Montgomery1024Kernel*> KernelsToTest() {
  std::vector<const Montgomery1024Kernel*> kernels;
  // Indexes run from 0 without gaps, and the first null ends the list.
  for (unsigned k = 0; AvailableMontgomery1024Kernel(k) != nullptr; ++k) {
    kernels.push_back(AvailableMontgomery1024Kernel(k));
  }
  return kernels;
}

class PromptSigningOnKernel : public PromptSigning,
                              public ::testing::WithParamInterface<const Montgomery1024Kernel*> {
 protected:
  void SetUp() override { ForceMontgomery1024KernelForTesting(GetParam()); }
  // The forced kernel is not tied to this fixture object, so null is passed afterwards to keep it
  // from carrying over into the tests that follow.
  void TearDown() override { ForceMontgomery1024KernelForTesting(nullptr); }
};

TEST_F(PromptSigning, EqualsOpenSslOnRandomInputsForSeveralKeys) {
  for (size_t k = 0; k < test::kSharedTestKeyCount; ++k) {
    const test::TestKey& key = SharedTestKey(k);
    for (int round = 0; round < 40; ++round) {
      // The remainder lies between 0 and kMaxSignInput inclusive, so both the empty input and the
      // longest one can come up.
      const Bytes input = RandomBytes(rng_() % (kMaxSignInput + 1));
      const Signed s = Sign(input, key.record);
      // These two assertions stop the test before Signature() would use a length that was not
      // written.
      ASSERT_EQ(s.result, kSignOk);
      ASSERT_EQ(s.length, 256u);
      EXPECT_EQ(s.Signature(),
                test::OpenSslPrivateRaw(key.pkey, test::ExpectedSignatureBlock(input)))
          << "key " << k << ", input of " << input.size();
      EXPECT_EQ(Bytes(s.buffer.begin() + 256, s.buffer.end()), Bytes(256, kSentinel))
          << "wrote past the signature";
    }
  }
}

// Calls the raw operation directly, without the block that SignPrompt builds, so values that no
// prompt could produce are covered as well.
TEST_F(PromptSigning, PrivateKeyOperationEqualsOpenSslOnRandomBlocks) {
  const test::TestKey& key = SharedTestKey(0);
  const PromptSigningKey swapped = test::WithPrimesSwapped(key.record);
  for (int round = 0; round < 40; ++round) {
    Bytes block = RandomBytes(256);
    // With the top bit clear the block is below 2^2047, while a 2048-bit modulus is at least
    // 2^2047.
    block[0] &= 0x7F;  // below every 2048-bit modulus
    // The first two rounds replace the random block with 0 and 1, which any exponent maps to
    // themselves: edge cases for the reductions and for the recombination of the two halves.
    if (round == 0) block.assign(256, 0);
    if (round == 1) block.assign(256, 0), block[255] = 1;
    const Bytes expected = test::OpenSslPrivateRaw(key.pkey, block);
    // Both records describe the same n and d, so a single expected value serves for the two prime
    // orders. Pointers are used so that the failure message can tell which record it was.
    for (const PromptSigningKey* record : {&key.record, &swapped}) {
      Bytes out(256);
      uint32_t length = 0;
      ASSERT_EQ(PrivateKeyOperation(out.data(), &length, block.data(), 256, record), kSignOk);
      EXPECT_EQ(out, expected) << "round " << round << (record == &swapped ? ", p < q" : "");
    }
  }
}

// Both orders of the primes, on fresh keys too: a record with p < q once gave
// signatures that were right modulo q only (and so factored n).
TEST_P(PromptSigningOnKernel, EitherOrderOfThePrimesEqualsOpenSslOnFreshKeys) {
  std::vector<test::EvpPkeyPtr> fresh;
  for (int k = 0; k < 6; ++k) fresh.push_back(test::GenerateTestKey());
  for (const auto& pkey : fresh) {
    PromptSigningKey record;
    ASSERT_TRUE(test::MakePromptSigningKey(pkey.get(), &record));
    const PromptSigningKey swapped = test::WithPrimesSwapped(record);
    // Vectors of equal length compare from the first byte, which for big-endian numbers is numeric
    // order. This confirms that the swapped record really has the smaller prime first; otherwise
    // the loop below would test one order twice.
    ASSERT_LT(Bytes(swapped.prime1, swapped.prime1 + 128),
              Bytes(swapped.prime2, swapped.prime2 + 128));
    for (int round = 0; round < 25; ++round) {
      const Bytes input = RandomBytes(rng_() % (kMaxSignInput + 1));
      const Bytes expected =
          test::OpenSslPrivateRaw(pkey.get(), test::ExpectedSignatureBlock(input));
      EXPECT_EQ(Sign(input, record).Signature(), expected);
      EXPECT_EQ(Sign(input, swapped).Signature(), expected) << "p < q";
    }
  }
}

// A record whose values do not belong together would give a value right
// modulo one prime at most, which gives the key away: it is refused, with
// nothing written.
TEST_P(PromptSigningOnKernel, InconsistentRecordsAreRefusedWithoutWriting) {
  using Field = uint8_t(PromptSigningKey::*)[128];
  using Damage = std::function<void(PromptSigningKey&)>;
  // The field and byte are captured by value because the returned function outlives this call. XOR
  // with 0x10 is certain to change the byte and leaves its lowest bit alone, so a flipped prime
  // stays odd and is not caught merely for being even.
  auto flip = [](Field field, size_t byte) -> Damage {
    return [=](PromptSigningKey& r) { (r.*field)[byte] ^= 0x10; };
  };
  auto zero = [](Field field) -> Damage {
    return [=](PromptSigningKey& r) { std::memset(r.*field, 0, 128); };
  };
  // Numbers are big-endian, so byte 127 is the lowest of a prime and byte 255 the lowest of the
  // modulus. Flipping bit 0 of modulus[200], with 55 bytes after it, changes n by 2^440: it stays
  // odd and of full size, and only its relation to p and q is broken.
  const struct {
    const char* name;
    Damage damage;
  } cases[] = {
      {"dP bit", flip(&PromptSigningKey::exponent1, 70)},
      {"dQ bit", flip(&PromptSigningKey::exponent2, 127)},
      {"qInv bit", flip(&PromptSigningKey::coefficient, 3)},
      {"p bit", flip(&PromptSigningKey::prime1, 64)},
      {"q bit", flip(&PromptSigningKey::prime2, 100)},
      {"p zero", zero(&PromptSigningKey::prime1)},
      {"q zero", zero(&PromptSigningKey::prime2)},
      {"dP zero", zero(&PromptSigningKey::exponent1)},
      {"qInv zero", zero(&PromptSigningKey::coefficient)},
      {"p = q", [](PromptSigningKey& r) { std::memcpy(r.prime1, r.prime2, 128); }},
      {"p even", [](PromptSigningKey& r) { r.prime1[127] &= 0xFE; }},
      {"n other than pq", [](PromptSigningKey& r) { r.modulus[200] ^= 0x01; }},
      {"n even", [](PromptSigningKey& r) { r.modulus[255] &= 0xFE; }},
  };
  for (const PromptSigningKey& good :
       {SharedTestKey(1).record, test::WithPrimesSwapped(SharedTestKey(1).record)}) {
    for (const auto& c : cases) {
      // A new copy for each case keeps one damage from adding to the next.
      PromptSigningKey record = good;
      c.damage(record);
      // One byte, the longest input and the empty one: the refusal must not depend on what is
      // being signed.
      for (const Bytes& input : {Bytes{'x'}, RandomBytes(245), Bytes{}}) {
        const Signed s = Sign(input, record);
        EXPECT_EQ(s.result, kSignKeyUnusable) << c.name;
        EXPECT_TRUE(Untouched(s)) << c.name;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, PromptSigningOnKernel, ::testing::ValuesIn(KernelsToTest()),
                         [](const ::testing::TestParamInfo<const Montgomery1024Kernel*>& info) {
                           // gtest accepts only letters, digits and underscores here and needs the
                           // names to be distinct, so kernel names have to keep to that.
                           return std::string(info.param->name);
                         });

// The signature is checked with the public exponent of the record (the
// first 256 bytes of the field the operation does not otherwise read) and
// with 65537, 3 and 17, the exponents in use: a key with one of those signs
// whatever the field holds, any other key only with its own exponent there.
TEST_F(PromptSigning, CheckUsesTheRecordsPublicExponentOrTheUsualOnes) {
  const Bytes input = RandomBytes(30);
  struct Case {
    unsigned exponent;
    bool signsWithoutIt;
  } cases[] = {{3, true}, {17, true}, {5, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("e = " + std::to_string(c.exponent));
    test::EvpPkeyPtr key = test::GenerateTestKey(2048, c.exponent);
    PromptSigningKey stored;
    ASSERT_TRUE(test::MakePromptSigningKey(key.get(), &stored));
    ASSERT_EQ(stored.unused[255], c.exponent);
    const Bytes expected = test::OpenSslPrivateRaw(key.get(), test::ExpectedSignatureBlock(input));
    EXPECT_EQ(Sign(input, stored).Signature(), expected);
    EXPECT_EQ(Sign(input, test::WithPrimesSwapped(stored)).Signature(), expected);

    // The field zero, or holding another number.
    for (uint8_t field : {0x00, 0x07}) {
      PromptSigningKey other = stored;
      std::memset(other.unused, 0, 256);
      other.unused[255] = field;
      const Signed got = Sign(input, other);
      if (c.signsWithoutIt) {
        ASSERT_EQ(got.result, kSignOk) << "field " << int{field};
        EXPECT_EQ(got.Signature(), expected) << "field " << int{field};
      } else {
        EXPECT_EQ(got.result, kSignKeyUnusable) << "field " << int{field};
        EXPECT_TRUE(Untouched(got));
      }
    }
  }

  // A 65537 key signs with the field empty or holding something else.
  PromptSigningKey usual = SharedTestKey(0).record;
  const Bytes usualExpected =
      test::OpenSslPrivateRaw(SharedTestKey(0).pkey, test::ExpectedSignatureBlock(input));
  std::memset(usual.unused, 0, 256);
  EXPECT_EQ(Sign(input, usual).Signature(), usualExpected);
  usual.unused[255] = 3;
  EXPECT_EQ(Sign(input, usual).Signature(), usualExpected);
}

TEST_F(PromptSigning, BlockLayoutAtTheShortestAndLongestInputs) {
  const test::TestKey& key = SharedTestKey(0);
  struct Case {
    Bytes input;
    size_t ffCount;
  };
  // The 256 bytes are 4 of header, the FF run, one zero and the input, so the run is 251 minus the
  // input length: 250 for 1 byte, 6 for 245 and 251 for none.
  const Case cases[] = {{{0x42}, 250}, {RandomBytes(245), 6}, {{}, 251}};
  for (const auto& c : cases) {
    const Signed s = Sign(c.input, key.record);
    ASSERT_EQ(s.result, kSignOk) << c.input.size();
    // Raising the signature to the public exponent gives back the block.
    const Bytes block = test::OpenSslPublicRaw(key.pkey, s.Signature());
    ASSERT_EQ(block.size(), 256u);
    // The fourth byte carries the input length, which fits because the longest input is 245.
    EXPECT_EQ(Bytes(block.begin(), block.begin() + 4),
              (Bytes{0, 0, 0, static_cast<uint8_t>(c.input.size())}));
    EXPECT_EQ(Bytes(block.begin() + 4, block.begin() + 4 + static_cast<long>(c.ffCount)),
              Bytes(c.ffCount, 0xFF));
    EXPECT_EQ(block[4 + c.ffCount], 0);
    EXPECT_EQ(Bytes(block.begin() + 5 + static_cast<long>(c.ffCount), block.end()), c.input);
  }
}

TEST_F(PromptSigning, InputOverTheLimitIsRefusedWithoutWriting) {
  const test::TestKey& key = SharedTestKey(0);
  // 246 is the first length over the limit. 256 has a low byte of 0, so a check made on a length
  // narrowed to one byte would let it through.
  for (size_t length : {246u, 247u, 256u, 511u}) {
    const Signed s = Sign(RandomBytes(length), key.record);
    EXPECT_EQ(s.result, kSignInputTooLong) << length;
    EXPECT_TRUE(Untouched(s)) << length;
  }
}

// The output holds (bits + 7) / 8 bytes; a count too short for the modulus
// would cut the signature, so such a record is refused.
TEST_F(PromptSigning, OutputLengthFollowsTheRecordsBitCount) {
  const Bytes input = {'P', 'I', 'N'};
  PromptSigningKey record = SharedTestKey(0).record;
  const Bytes full = Sign(input, record).Signature();
  // All three counts round up to 256 bytes: (2041 + 7) / 8 is 256, just as (2048 + 7) / 8 is. The
  // signature must not change with the count.
  for (uint16_t bits : {2048, 2047, 2041}) {
    record.bits = bits;
    const Signed s = Sign(input, record);
    ASSERT_EQ(s.result, kSignOk) << bits;
    EXPECT_EQ(s.length, 256u) << bits;
    EXPECT_EQ(s.Signature(), full) << bits;
  }
  // (2040 + 7) / 8 is 255, one byte short of the modulus; 8 and 0 give 1 and 0.
  for (uint16_t bits : {2040, 8, 0}) {
    record.bits = bits;
    const Signed s = Sign(input, record);
    EXPECT_EQ(s.result, kSignKeyUnusable) << bits;
    EXPECT_TRUE(Untouched(s)) << bits;
  }
}

// A record claiming more than 2048 bits would ask for more output than any
// caller's 512-byte buffer holds (up to 8192 bytes): it is refused whole.
TEST_F(PromptSigning, RecordOfMoreThan2048BitsIsRefusedWithoutWriting) {
  PromptSigningKey record = SharedTestKey(0).record;
  // Refusal starts at 2049, although its 257 bytes would still fit the buffer, so the limit is the
  // size of the modulus field. Too many bits and too few give different result codes.
  for (uint16_t bits : {2049, 2056, 4096, 4097, 65535}) {
    record.bits = bits;
    const Signed s = Sign({'x'}, record);
    EXPECT_EQ(s.result, kSignBlockNotBelowModulus) << bits;
    EXPECT_TRUE(Untouched(s)) << bits;
  }
}

TEST_F(PromptSigning, BlockNotBelowTheModulusIsRefused) {
  const test::TestKey& key = SharedTestKey(0);

  // No block is below zero. The bit count still says 2048, so the refusal comes from the modulus
  // value itself, and its code is the one for the block, not the one for an unusable key.
  PromptSigningKey zeroModulus = key.record;
  std::memset(zeroModulus.modulus, 0, sizeof zeroModulus.modulus);
  EXPECT_TRUE(Untouched(Sign({'x'}, zeroModulus)));
  EXPECT_EQ(Sign({'x'}, zeroModulus).result, kSignBlockNotBelowModulus);

  // The modulus itself is refused, one below it is signed.
  Bytes block(key.record.modulus, key.record.modulus + 256);
  Bytes out(kCallerBuffer, kSentinel);
  uint32_t length = 7;
  EXPECT_EQ(PrivateKeyOperation(out.data(), &length, block.data(), 256, &key.record),
            kSignBlockNotBelowModulus);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(out, Bytes(kCallerBuffer, kSentinel));
  // Being odd, the last byte is at least 1, so the subtraction needs no borrow. The block is now n
  // - 1, which is -1 modulo n; as d is odd, the expected signature is n - 1 again.
  block[255] -= 1;  // an RSA modulus is odd
  EXPECT_EQ(PrivateKeyOperation(out.data(), &length, block.data(), 256, &key.record), kSignOk);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 256), test::OpenSslPrivateRaw(key.pkey, block));
}

TEST_F(PromptSigning, ShorterKeysDoNotFitTheBlock) {
  test::EvpPkeyPtr shortKey = test::GenerateTestKey(1024);
  PromptSigningKey record;
  ASSERT_TRUE(test::MakePromptSigningKey(shortKey.get(), &record));
  EXPECT_EQ(record.bits, 1024);
  const Signed s = Sign({'x'}, record);
  // The record itself converts without trouble; it is the block that is too large. For one input
  // byte the fourth block byte is 1, which puts the value above 2^2016, far over a 1024-bit
  // modulus.
  EXPECT_EQ(s.result, kSignBlockNotBelowModulus);
  EXPECT_TRUE(Untouched(s));
}

TEST_F(PromptSigning, ThreadsSignAtOnceWithTheirOwnBuffers) {
  const test::TestKey& key = SharedTestKey(1);
  const Bytes input = RandomBytes(100);
  const Bytes expected = test::OpenSslPrivateRaw(key.pkey, test::ExpectedSignatureBlock(input));
  std::vector<std::thread> threads;
  // One int per thread, so the threads write to separate memory without a lock. A vector of bool
  // would pack the flags into shared words and make the writes race.
  std::vector<int> matches(4, 0);
  for (size_t t = 0; t < matches.size(); ++t) {
    // The index is captured by value because the loop changes t while the threads run; the key,
    // input and expected value are shared and only read.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) matches[t] += Sign(input, key.record).Signature() == expected;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(matches, std::vector<int>(4, 10));
}

// --- The key record, as zarqo-keytool makes it --------------------------------

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the X characters in place, so this must be a writable array. If it fails,
    // path_ stays empty and ok() reports it.
    char pattern[] = "/tmp/zarqo_keys_XXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "";
  }
  ~TempDir() {
    // The files go first because rmdir removes only an empty directory. Names that were handed out
    // but not created just fail to be removed, which does no harm.
    for (const auto& file : files_) std::remove(file.c_str());
    if (!path_.empty()) rmdir(path_.c_str());
  }
  // Only forms and registers the path; nothing is created. A file made in the directory without
  // this call would keep the directory from being removed.
  std::string File(const std::string& name) {
    files_.push_back(path_ + "/" + name);
    return files_.back();
  }
  bool ok() const { return !path_.empty(); }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

bool WritePem(EVP_PKEY* key, const std::string& path) {
  FILE* file = std::fopen(path.c_str(), "w");
  if (file == nullptr) return false;
  const bool ok = PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // The file is closed before ok is looked at, so it is closed after a failed write too, and an
  // error that appears only on flushing counts as a failure.
  return std::fclose(file) == 0 && ok;
}

bool WriteDer(EVP_PKEY* key, const std::string& path) {
  // A null pointer makes i2d_PrivateKey allocate the buffer itself, which is why it is released
  // with OPENSSL_free below.
  unsigned char* der = nullptr;
  const int length = i2d_PrivateKey(key, &der);  // PKCS #1 RSAPrivateKey
  if (length <= 0) return false;
  FILE* file = std::fopen(path.c_str(), "wb");
  const bool ok = file && std::fwrite(der, 1, static_cast<size_t>(length), file) == size_t(length);
  OPENSSL_free(der);
  return file && std::fclose(file) == 0 && ok;
}

// Takes in the complete object, including the field named unused, so equal bytes mean more than
// equal signatures.
Bytes RecordBytes(const PromptSigningKey& record) {
  const auto* p = reinterpret_cast<const uint8_t*>(&record);
  return Bytes(p, p + sizeof record);
}

// Follows one key through two private-key encodings, then through the record file, and finally
// checks a signature made from the record read back using nothing but the exported public key.
TEST(KeyRecord, PemAndDerFilesGiveTheSameWorkingRecord) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const test::TestKey& key = SharedTestKey(2);
  const std::string pem = dir.File("key.pem"), der = dir.File("key.der");
  ASSERT_TRUE(WritePem(key.pkey, pem));
  ASSERT_TRUE(WriteDer(key.pkey, der));

  for (const std::string& path : {pem, der}) {
    keyrecord::EvpPkeyPtr loaded = keyrecord::LoadPrivateKeyFile(path);
    ASSERT_TRUE(loaded) << path;
    PromptSigningKey record;
    ASSERT_TRUE(test::MakePromptSigningKey(loaded.get(), &record)) << path;
    EXPECT_EQ(RecordBytes(record), RecordBytes(key.record)) << path;
  }

  // The record file round trip, and the public half signs off the signature.
  const std::string recordFile = dir.File("key.rec"), publicPem = dir.File("public.pem");
  ASSERT_TRUE(keyrecord::WriteKeyRecordFile(key.record, recordFile));
  PromptSigningKey read;
  ASSERT_TRUE(keyrecord::ReadKeyRecordFile(recordFile, &read));
  EXPECT_EQ(RecordBytes(read), RecordBytes(key.record));
  ASSERT_TRUE(keyrecord::WritePublicKeyPem(key.pkey, publicPem));
  FILE* file = std::fopen(publicPem.c_str(), "r");
  ASSERT_NE(file, nullptr);
  keyrecord::EvpPkeyPtr publicKey(PEM_read_PUBKEY(file, nullptr, nullptr, nullptr));
  std::fclose(file);
  ASSERT_TRUE(publicKey);
  const Bytes input = {'O', 'K'};
  EXPECT_EQ(test::OpenSslPublicRaw(publicKey.get(), Sign(input, read).Signature()),
            test::ExpectedSignatureBlock(input));
}

TEST(KeyRecord, UnreadableFilesAndUnfitKeysAreRefused) {
  TempDir dir;
  ASSERT_TRUE(dir.ok());
  const std::string junk = dir.File("junk");
  FILE* file = std::fopen(junk.c_str(), "w");
  ASSERT_NE(file, nullptr);
  std::fputs("not a key\n", file);
  std::fclose(file);
  EXPECT_FALSE(keyrecord::LoadPrivateKeyFile(junk));
  EXPECT_FALSE(keyrecord::LoadPrivateKeyFile(dir.File("missing")));
  PromptSigningKey record;
  // The junk file holds ten bytes, far fewer than a key record.
  EXPECT_FALSE(keyrecord::ReadKeyRecordFile(junk, &record));

  // A 2056-bit modulus takes 257 bytes, one more than the record's field holds.
  test::EvpPkeyPtr big = test::GenerateTestKey(2056);
  EXPECT_FALSE(test::MakePromptSigningKey(big.get(), &record));
}

// A key whose first prime is the smaller one: the record gets them swapped
// with a recomputed coefficient, and still signs as OpenSSL does.
TEST(KeyRecord, PrimesAreOrderedLargerFirst) {
  const test::TestKey& key = SharedTestKey(0);
  // Starting from null makes OpenSSL allocate the number, and the caller owns it. A parameter that
  // cannot be read stays null and is caught by the assertion below.
  auto number = [&](const char* name) {
    BIGNUM* bn = nullptr;
    EVP_PKEY_get_bn_param(key.pkey, name, &bn);
    return bn;
  };
  BIGNUM *n = number(OSSL_PKEY_PARAM_RSA_N), *e = number(OSSL_PKEY_PARAM_RSA_E),
         *d = number(OSSL_PKEY_PARAM_RSA_D), *p = number(OSSL_PKEY_PARAM_RSA_FACTOR1),
         *q = number(OSSL_PKEY_PARAM_RSA_FACTOR2), *dP = number(OSSL_PKEY_PARAM_RSA_EXPONENT1),
         *dQ = number(OSSL_PKEY_PARAM_RSA_EXPONENT2);
  ASSERT_TRUE(n && e && d && p && q && dP && dQ);
  // Forces the smaller prime into first place whatever order the key came in. The exponents move
  // along, since each is d reduced modulo its own prime minus one.
  if (BN_cmp(p, q) > 0) {
    std::swap(p, q);
    std::swap(dP, dQ);
  }
  BN_CTX* ctx = BN_CTX_new();
  // The coefficient depends on the order and cannot just be carried over: with 11 and 5 it is the
  // inverse of 5 modulo 11, which is 9; with 5 and 11 it is the inverse of 11 modulo 5, which is
  // 1.
  BIGNUM* qInv = BN_mod_inverse(nullptr, q, p, ctx);  // for the smaller p first

  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_N, n);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_E, e);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_D, d);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT1, dP);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_EXPONENT2, dQ);
  OSSL_PARAM_BLD_push_BN(build, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qInv);
  // The builder may refer to the pushed numbers until this call, so they have to stay alive at
  // least up to here.
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(build);
  EVP_PKEY_CTX* fromData = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* swapped = nullptr;
  ASSERT_EQ(EVP_PKEY_fromdata_init(fromData), 1);
  ASSERT_EQ(EVP_PKEY_fromdata(fromData, &swapped, EVP_PKEY_KEYPAIR, params), 1);

  PromptSigningKey record;
  ASSERT_TRUE(test::MakePromptSigningKey(swapped, &record));
  // Equal bytes show that the conversion put the primes back in order, moved the exponents with
  // them and arrived at the original coefficient.
  EXPECT_EQ(RecordBytes(record), RecordBytes(key.record));

  EVP_PKEY_free(swapped);
  EVP_PKEY_CTX_free(fromData);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(build);
  BN_CTX_free(ctx);
  for (BIGNUM* bn : {n, e, d, p, q, dP, dQ, qInv}) BN_free(bn);
}

}  // namespace
}  // namespace zarqo
