// zarqo-keytool: prepares the key material an application passes to the PIN
// pad's signed entries.
//
//   zarqo-keytool record KEY RECORD    write the 1410-byte PromptSigningKey record
//   zarqo-keytool public KEY PEM       write the public key (PEM) for the terminal side
//   zarqo-keytool generate KEY         write a new 2048-bit RSA private key (PEM)
//
// KEY is an RSA private key of 2048 bits, PEM or DER, PKCS #1 or PKCS #8.
#include <openssl/pem.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <cstdio>
#include <string>

#include "key_record.h"

namespace {

using zarqo::keyrecord::EvpPkeyPtr;

int Usage(FILE* out, int status) {
  std::fprintf(out,
               "Usage: zarqo-keytool record KEY RECORD\n"
               "  or:  zarqo-keytool public KEY PEM\n"
               "  or:  zarqo-keytool generate KEY\n"
               "\n"
               "Commands:\n"
               "  record KEY RECORD  write the 1410-byte prompt-signing key record of the\n"
               "                     2048-bit RSA private key KEY (PEM or DER) to RECORD\n"
               "  public KEY PEM     write the public half of KEY as PEM (zarqo-sim --public-key)\n"
               "  generate KEY       write a new 2048-bit RSA private key to KEY as PEM\n");
  return status;
}

int Fail(const char* what, const std::string& path) {
  std::fprintf(stderr, "zarqo-keytool: %s: %s\n", what, path.c_str());
  return 1;
}

EvpPkeyPtr LoadRecordKey(const std::string& path) {
  EvpPkeyPtr key = zarqo::keyrecord::LoadPrivateKeyFile(path);
  if (key && EVP_PKEY_get_bits(key.get()) != zarqo::keyrecord::kRecordBits) return nullptr;
  return key;
}

int WriteRecord(const std::string& keyPath, const std::string& recordPath) {
  EvpPkeyPtr key = LoadRecordKey(keyPath);
  if (!key) return Fail("not a 2048-bit RSA private key", keyPath);
  PromptSigningKey record;
  if (!zarqo::keyrecord::MakePromptSigningKey(key.get(), &record)) {
    return Fail("key does not fit the record", keyPath);
  }
  const bool written = zarqo::keyrecord::WriteKeyRecordFile(record, recordPath);
  OPENSSL_cleanse(&record, sizeof record);
  return written ? 0 : Fail("cannot write", recordPath);
}

int WritePublic(const std::string& keyPath, const std::string& pemPath) {
  EvpPkeyPtr key = LoadRecordKey(keyPath);
  if (!key) return Fail("not a 2048-bit RSA private key", keyPath);
  return zarqo::keyrecord::WritePublicKeyPem(key.get(), pemPath) ? 0
                                                                 : Fail("cannot write", pemPath);
}

int Generate(const std::string& keyPath) {
  EvpPkeyPtr key = zarqo::keyrecord::GenerateRsaKey();
  if (!key) return Fail("key generation failed", keyPath);
  FILE* file = std::fopen(keyPath.c_str(), "w");
  if (file == nullptr) return Fail("cannot write", keyPath);
  const bool ok = PEM_write_PrivateKey(file, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  return (std::fclose(file) == 0 && ok) ? 0 : Fail("cannot write", keyPath);
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(_WIN32)
  umask(077);  // every file written holds key material or is beside it: owner only
#endif
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "record" && argc == 4) return WriteRecord(argv[2], argv[3]);
  if (command == "public" && argc == 4) return WritePublic(argv[2], argv[3]);
  if (command == "generate" && argc == 3) return Generate(argv[2]);
  if (command == "--help") return Usage(stdout, 0);
  return Usage(stderr, 2);
}
