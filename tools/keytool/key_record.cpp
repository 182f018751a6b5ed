/*
 * Converts RSA private keys between OpenSSL's form, PEM or DER files and the fixed-size record.
 * MakePromptSigningKey takes the numbers out of the key, puts the larger prime first and pads each
 * number to the width of its field. The file functions leave opening, size limits and replacement
 * to keyfile and only encode or decode the bytes. Owning pointers free the numbers and BIOs on
 * early returns.
 */
#include "key_record.h"

#include <openssl/bn.h>
#include <openssl/buffer.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <vector>

#include "key_file.h"

namespace zarqo::keyrecord {
namespace {

struct BnDeleter {
  // Zeroes the number before freeing it, since private exponents and primes pass through here.
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BnPtr GetNumber(EVP_PKEY* key, const char* name) {
  // Starting from null makes OpenSSL allocate the number, which the caller then owns.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

bool PutNumber(const BIGNUM* bn, uint8_t* field, size_t size) {
  // Writes big-endian with leading zeros and fails if the number is too wide. 65537 in a 256-byte
  // field becomes 253 zero bytes, then 01 00 01.
  return BN_bn2binpad(bn, field, static_cast<int>(size)) == static_cast<int>(size);
}

void Tell(std::string* error, const std::string& reason) {
  if (error != nullptr) *error = reason;
}

// The PEM text a writer produced in a memory BIO, written as a key file; the
// BIO's buffer is cleansed before it is freed.
template <typename WritePem>
bool WritePemFile(const std::string& path, std::string* error, WritePem&& writePem) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || !writePem(bio.get())) {
    Tell(error, path + ": cannot encode the key as PEM");
    return false;
  }
  BUF_MEM* text = nullptr;
  // The buffer still belongs to the BIO, so text is valid only while bio lives.
  BIO_get_mem_ptr(bio.get(), &text);
  std::string reason;
  const bool ok = keyfile::WriteOwnerOnly(path, text->data, text->length, reason);
  // max is the allocated size, so bytes past the end of the text are wiped too.
  OPENSSL_cleanse(text->data, text->max);
  if (!ok) Tell(error, reason);
  return ok;
}

}  // namespace

bool MakePromptSigningKey(EVP_PKEY* key, PromptSigningKey* record) {
  if (key == nullptr || record == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  if (EVP_PKEY_get_bits(key) > kRecordBits) return false;
  BnPtr third = GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR3);
  // For a two-prime key the lookup above is expected to fail; clearing the queue keeps a later
  // caller from reading that as a real error.
  ERR_clear_error();
  if (third) return false;  // multi-prime keys do not fit the record

  BnPtr n = GetNumber(key, OSSL_PKEY_PARAM_RSA_N);
  BnPtr e = GetNumber(key, OSSL_PKEY_PARAM_RSA_E);
  BnPtr d = GetNumber(key, OSSL_PKEY_PARAM_RSA_D);
  BnPtr p = GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR1);
  BnPtr q = GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR2);
  BnPtr dP = GetNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT1);
  BnPtr dQ = GetNumber(key, OSSL_PKEY_PARAM_RSA_EXPONENT2);
  BnPtr qInv = GetNumber(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  // A key with only its public half ends here, as it has no private exponent or primes.
  if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv) return false;

  // The record wants the larger prime first.
  if (BN_cmp(p.get(), q.get()) < 0) {
    std::swap(p, q);
    // Each CRT exponent belongs to its prime, so the two move together. The coefficient is the
    // inverse of q modulo p and cannot just be swapped: for p = 3 and q = 11 it is 2, but for p =
    // 11 and q = 3 it is 4.
    std::swap(dP, dQ);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    qInv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!qInv) return false;
  }

  PromptSigningKey out;
  // Clears padding as well, so no stack leftovers reach the record or a file made from it.
  std::memset(&out, 0, sizeof out);
  out.bits = static_cast<uint16_t>(BN_num_bits(n.get()));
  // The public exponent takes the first half of the field and the private exponent the second.
  constexpr size_t kHalf = sizeof out.unused / 2;
  const bool ok = PutNumber(n.get(), out.modulus, sizeof out.modulus) &&
                  PutNumber(e.get(), out.unused, kHalf) &&
                  PutNumber(d.get(), out.unused + kHalf, kHalf) &&
                  PutNumber(p.get(), out.prime1, sizeof out.prime1) &&
                  PutNumber(q.get(), out.prime2, sizeof out.prime2) &&
                  PutNumber(dP.get(), out.exponent1, sizeof out.exponent1) &&
                  PutNumber(dQ.get(), out.exponent2, sizeof out.exponent2) &&
                  PutNumber(qInv.get(), out.coefficient, sizeof out.coefficient);
  // The caller's record is touched only when every number fitted; a failure leaves it as it was.
  if (ok) *record = out;
  OPENSSL_cleanse(&out, sizeof out);
  return ok;
}

EvpPkeyPtr GenerateRsaKey(int bits) {
  return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

EvpPkeyPtr LoadPrivateKeyFile(const std::string& path, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!keyfile::ReadKeyFile(path, keyfile::kLargestKeyFile, bytes, reason)) {
    Tell(error, reason);
    return nullptr;
  }
  if (bytes.empty()) {
    Tell(error, path + ": the file is empty");
    return nullptr;
  }

  // The BIO reads the vector's memory in place, so bytes must stay unchanged until parsing is
  // done. The size limit of 64 KB keeps the cast to int in range.
  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  // With no callback given, OpenSSL asks for the passphrase at the terminal when the PEM is
  // encrypted.
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    // d2i_AutoPrivateKey moves the pointer it is given, so it gets a copy.
    const unsigned char* der = bytes.data();
    key = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size()));
  }
  // The failed PEM attempt leaves errors in the queue even when the DER attempt succeeds.
  ERR_clear_error();
  OPENSSL_cleanse(bytes.data(), bytes.size());
  if (key == nullptr) Tell(error, path + ": not a PEM or DER private key");
  return EvpPkeyPtr(key);
}

bool WritePublicKeyPem(EVP_PKEY* key, const std::string& path, std::string* error) {
  return WritePemFile(path, error, [key](BIO* bio) { return PEM_write_bio_PUBKEY(bio, key) == 1; });
}

bool WritePrivateKeyPem(EVP_PKEY* key, const std::string& path, std::string* error) {
  return WritePemFile(path, error, [key](BIO* bio) {
    return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  });
}

bool WriteKeyRecordFile(const PromptSigningKey& record, const std::string& path,
                        std::string* error) {
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof record);
  // Overwrites the copied bits field in a fixed byte order, whatever the host's: 2048 is 0x0800
  // and is stored as 00 08. This relies on bits being the first member of the record.
  bytes[0] = static_cast<uint8_t>(record.bits & 0xFF);
  bytes[1] = static_cast<uint8_t>(record.bits >> 8);
  std::string reason;
  const bool ok = keyfile::WriteOwnerOnly(path, bytes, sizeof bytes, reason);
  OPENSSL_cleanse(bytes, sizeof bytes);
  if (!ok) Tell(error, reason);
  return ok;
}

bool ReadKeyRecordFile(const std::string& path, PromptSigningKey* record, std::string* error) {
  std::vector<uint8_t> bytes;
  std::string reason;
  if (!keyfile::ReadKeyFile(path, keyfile::kLargestKeyFile, bytes, reason)) {
    Tell(error, reason);
    return false;
  }
  // Only the size is checked, not whether the numbers form a key. On a mismatch the caller's
  // record stays untouched.
  const bool ok = bytes.size() == sizeof *record;
  if (!ok) {
    Tell(error, path + ": " + std::to_string(bytes.size()) + " bytes, not a " +
                    std::to_string(sizeof *record) + "-byte PromptSigningKey record");
  } else {
    std::memcpy(record, bytes.data(), sizeof *record);
    // Undoes the byte order of the writer: 00 08 gives 0 + 8 * 256 = 2048.
    record->bits = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  }
  // Wiped on both outcomes, since a file of the wrong size may still hold a key.
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

}  // namespace zarqo::keyrecord
