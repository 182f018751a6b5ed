// Signs with the key's private fields marked undefined for memcheck (the
// ctgrind technique): memcheck then reports every branch and every memory
// address that depends on them. Run it under valgrind with an error exit code.
//
//   sign_under_memcheck RECORDS OUTPUT          SignPrompt with each record
//   sign_under_memcheck RECORDS OUTPUT kernel NAME
//                                               the same on the Montgomery kernel
//                                               NAME (exit 3 when this processor
//                                               does not run it)
//   sign_under_memcheck RECORDS OUTPUT control  the variable-time division on
//                                               the secret prime, which memcheck
//                                               must report
//
// RECORDS holds 1410-byte PromptSigningKey records one after the other;
// OUTPUT receives per record the result (4 bytes), the length (4 bytes) and
// the 512-byte output buffer, all in native byte order.
#include <valgrind/memcheck.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "crypto/bignat.h"
#include "crypto/montgomery1024.h"
#include "crypto/prompt_signing.h"

namespace {

constexpr char kInput[] = "ctgrind: a prompt to sign";

void MarkSecret(PromptSigningKey& record) {
  // prime1 to coefficient: p, q, dP, dQ, qInv, one after the other.
  VALGRIND_MAKE_MEM_UNDEFINED(record.prime1, 5 * sizeof record.prime1);
}

// The public arithmetic makes no promise of constant time: its division on
// the secret prime is what memcheck must see.
int Control(PromptSigningKey& record) {
  zarqo::Digit p[zarqo::kBigNatDigits], n[zarqo::kBigNatDigits], r[zarqo::kBigNatDigits] = {};
  zarqo::BigNatFromBytes(n, zarqo::kBigNatDigits, record.modulus, sizeof record.modulus);
  MarkSecret(record);
  zarqo::BigNatFromBytes(p, zarqo::kBigNatDigits, record.prime1, sizeof record.prime1);
  zarqo::BigNatRemainder(r, n, zarqo::kBigNatDigits, p, zarqo::kBigNatDigits);
  VALGRIND_MAKE_MEM_DEFINED(r, sizeof r);
  return static_cast<int>(r[0] & 1);
}

// The test asks only for kernels the processor runs. Valgrind runs MULX,
// ADCX and ADOX but its CPUID hides ADX, so the BMI2 kernels are offered
// here whatever CPUID says; it offers no AVX-512 and runs none.
const zarqo::Montgomery1024Kernel* KernelNamed(const char* name) {
  zarqo::KernelFeatures features = zarqo::ProcessorKernelFeatures();
  features.bmi2 = true;
  features.bmi2Adx = true;
  for (unsigned k = 0; zarqo::AvailableMontgomery1024Kernel(k, features) != nullptr; ++k) {
    if (std::strcmp(zarqo::AvailableMontgomery1024Kernel(k, features)->name, name) == 0) {
      return zarqo::AvailableMontgomery1024Kernel(k, features);
    }
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (argc > 4 && std::strcmp(argv[3], "kernel") == 0) {
    const zarqo::Montgomery1024Kernel* kernel = KernelNamed(argv[4]);
    if (kernel == nullptr) return 3;
    zarqo::ForceMontgomery1024KernelForTesting(kernel);
  }
  FILE* in = std::fopen(argv[1], "rb");
  FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) return 2;
  const bool control = argc > 3 && std::strcmp(argv[3], "control") == 0;

  PromptSigningKey record;
  while (std::fread(&record, sizeof record, 1, in) == 1) {
    if (control) {
      const int parity = Control(record);
      std::fwrite(&parity, sizeof parity, 1, out);
      continue;
    }
    uint8_t output[512];
    std::memset(output, 0xC5, sizeof output);
    uint32_t length = 0xDEADBEEFu;
    MarkSecret(record);
    int result = zarqo::SignPrompt(output, &length, reinterpret_cast<const uint8_t*>(kInput),
                                   sizeof kInput - 1, &record);
    // The results may leave: a signature that verified, or a refusal.
    VALGRIND_MAKE_MEM_DEFINED(&result, sizeof result);
    VALGRIND_MAKE_MEM_DEFINED(&length, sizeof length);
    VALGRIND_MAKE_MEM_DEFINED(output, sizeof output);
    std::fwrite(&result, sizeof result, 1, out);
    std::fwrite(&length, sizeof length, 1, out);
    std::fwrite(output, sizeof output, 1, out);
  }
  std::fclose(in);
  return std::fclose(out) == 0 ? 0 : 2;
}
