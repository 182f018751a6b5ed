// zarqo-keytool: prepares the key material an application passes to the PIN
// pad's signed entries.
//
//   zarqo-keytool record KEY RECORD    write the 1410-byte PromptSigningKey record
//   zarqo-keytool public KEY PEM       write the public key (PEM) for the terminal side
//   zarqo-keytool generate KEY         write a new 2048-bit RSA private key (PEM)
//
// KEY is an RSA private key of 2048 bits, PEM or DER, PKCS #1 or PKCS #8.
// Every file is written as a new file of mode 0600 renamed over the target
// (key_file.h); the process keeps its memory from core dumps and from other
// processes while it holds the key.
#include <openssl/crypto.h>

#include <cstdio>
#include <string>

#include "key_file.h"
#include "key_record.h"
#include "zarqo_config.h"

namespace {

using zarqo::keyrecord::EvpPkeyPtr;

int Usage(FILE* out, int status) {
  std::fprintf(out,
               "Usage: zarqo-keytool record KEY RECORD\n"
               "  or:  zarqo-keytool public KEY PEM\n"
               "  or:  zarqo-keytool generate KEY\n"
               "  or:  zarqo-keytool --help | --version\n"
               "\n"
               "Commands:\n"
               "  record KEY RECORD  write the 1410-byte prompt-signing key record of the\n"
               "                     2048-bit RSA private key KEY (PEM or DER) to RECORD\n"
               "  public KEY PEM     write the public half of KEY as PEM (zarqo-sim --public-key)\n"
               "  generate KEY       write a new 2048-bit RSA private key to KEY as PEM\n"
               "\n"
               "Every file is written as a new file of mode 0600, then renamed over the\n"
               "target: an existing file is replaced, never written into, and a symlink at\n"
               "the target is replaced, never followed.\n");
  return status;
}

int Fail(const std::string& reason) {
  std::fprintf(stderr, "zarqo-keytool: %s\n", reason.c_str());
  return 1;
}

// The key, or null with the reason in `error`.
EvpPkeyPtr LoadRecordKey(const std::string& path, std::string& error) {
  EvpPkeyPtr key = zarqo::keyrecord::LoadPrivateKeyFile(path, &error);
  if (key && EVP_PKEY_get_bits(key.get()) != zarqo::keyrecord::kRecordBits) {
    error = path + ": a " + std::to_string(EVP_PKEY_get_bits(key.get())) +
            "-bit key; the record takes a 2048-bit RSA private key";
    return nullptr;
  }
  if (key && !EVP_PKEY_is_a(key.get(), "RSA")) {
    error = path + ": not an RSA private key";
    return nullptr;
  }
  return key;
}

int WriteRecord(const std::string& keyPath, const std::string& recordPath) {
  std::string error;
  EvpPkeyPtr key = LoadRecordKey(keyPath, error);
  if (!key) return Fail(error);
  PromptSigningKey record;
  if (!zarqo::keyrecord::MakePromptSigningKey(key.get(), &record)) {
    OPENSSL_cleanse(&record, sizeof record);
    return Fail(keyPath + ": the key does not fit the record (two primes, 2048 bits)");
  }
  const bool written = zarqo::keyrecord::WriteKeyRecordFile(record, recordPath, &error);
  OPENSSL_cleanse(&record, sizeof record);
  return written ? 0 : Fail(error);
}

int WritePublic(const std::string& keyPath, const std::string& pemPath) {
  std::string error;
  EvpPkeyPtr key = LoadRecordKey(keyPath, error);
  if (!key) return Fail(error);
  return zarqo::keyrecord::WritePublicKeyPem(key.get(), pemPath, &error) ? 0 : Fail(error);
}

int Generate(const std::string& keyPath) {
  EvpPkeyPtr key = zarqo::keyrecord::GenerateRsaKey();
  if (!key) return Fail("key generation failed");
  std::string error;
  return zarqo::keyrecord::WritePrivateKeyPem(key.get(), keyPath, &error) ? 0 : Fail(error);
}

}  // namespace

int main(int argc, char** argv) {
  zarqo::keyfile::KeepMemoryPrivate();
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "record" && argc == 4) return WriteRecord(argv[2], argv[3]);
  if (command == "public" && argc == 4) return WritePublic(argv[2], argv[3]);
  if (command == "generate" && argc == 3) return Generate(argv[2]);
  if (command == "--help") return Usage(stdout, 0);
  if (command == "--version" && argc == 2) {
    std::printf("zarqo-keytool %s\n", ZARQO_VERSION);
    return 0;
  }
  return Usage(stderr, 2);
}
