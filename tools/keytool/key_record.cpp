#include "key_record.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

namespace zarqo::keyrecord {
namespace {

struct BnDeleter {
  void operator()(BIGNUM* bn) const { BN_clear_free(bn); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnDeleter>;

struct BioDeleter {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

BnPtr GetNumber(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
  return BnPtr(bn);
}

bool PutNumber(const BIGNUM* bn, uint8_t* field, size_t size) {
  return BN_bn2binpad(bn, field, static_cast<int>(size)) == static_cast<int>(size);
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(file), {});
}

}  // namespace

bool MakePromptSigningKey(EVP_PKEY* key, PromptSigningKey* record) {
  if (key == nullptr || record == nullptr || !EVP_PKEY_is_a(key, "RSA")) return false;
  if (EVP_PKEY_get_bits(key) > kRecordBits) return false;
  BnPtr third = GetNumber(key, OSSL_PKEY_PARAM_RSA_FACTOR3);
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
  if (!n || !e || !d || !p || !q || !dP || !dQ || !qInv) return false;

  // The record wants the larger prime first.
  if (BN_cmp(p.get(), q.get()) < 0) {
    std::swap(p, q);
    std::swap(dP, dQ);
    std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)> ctx(BN_CTX_new(), BN_CTX_free);
    qInv.reset(BN_mod_inverse(nullptr, q.get(), p.get(), ctx.get()));
    if (!qInv) return false;
  }

  PromptSigningKey out;
  std::memset(&out, 0, sizeof out);
  out.bits = static_cast<uint16_t>(BN_num_bits(n.get()));
  constexpr size_t kHalf = sizeof out.unused / 2;
  const bool ok = PutNumber(n.get(), out.modulus, sizeof out.modulus) &&
                  PutNumber(e.get(), out.unused, kHalf) &&
                  PutNumber(d.get(), out.unused + kHalf, kHalf) &&
                  PutNumber(p.get(), out.prime1, sizeof out.prime1) &&
                  PutNumber(q.get(), out.prime2, sizeof out.prime2) &&
                  PutNumber(dP.get(), out.exponent1, sizeof out.exponent1) &&
                  PutNumber(dQ.get(), out.exponent2, sizeof out.exponent2) &&
                  PutNumber(qInv.get(), out.coefficient, sizeof out.coefficient);
  if (ok) *record = out;
  OPENSSL_cleanse(&out, sizeof out);
  return ok;
}

EvpPkeyPtr GenerateRsaKey(int bits) {
  return EvpPkeyPtr(EVP_RSA_gen(static_cast<unsigned>(bits)));
}

EvpPkeyPtr LoadPrivateKeyFile(const std::string& path) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  if (bytes.empty()) return nullptr;

  BioPtr bio(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
  EVP_PKEY* key = bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) {
    const unsigned char* der = bytes.data();
    key = d2i_AutoPrivateKey(nullptr, &der, static_cast<long>(bytes.size()));
  }
  ERR_clear_error();
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return EvpPkeyPtr(key);
}

bool WritePublicKeyPem(EVP_PKEY* key, const std::string& path) {
  BioPtr bio(BIO_new_file(path.c_str(), "w"));
  return bio && PEM_write_bio_PUBKEY(bio.get(), key) == 1;
}

bool WriteKeyRecordFile(const PromptSigningKey& record, const std::string& path) {
  uint8_t bytes[sizeof record];
  std::memcpy(bytes, &record, sizeof record);
  bytes[0] = static_cast<uint8_t>(record.bits & 0xFF);
  bytes[1] = static_cast<uint8_t>(record.bits >> 8);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes), sizeof bytes);
  OPENSSL_cleanse(bytes, sizeof bytes);
  return static_cast<bool>(file.flush());
}

bool ReadKeyRecordFile(const std::string& path, PromptSigningKey* record) {
  std::vector<uint8_t> bytes = ReadWholeFile(path);
  const bool ok = bytes.size() == sizeof *record;
  if (ok) {
    std::memcpy(record, bytes.data(), sizeof *record);
    record->bits = static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
  }
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return ok;
}

}  // namespace zarqo::keyrecord
