#include "crypto/constant_time_rsa.h"

#include <atomic>

#include "crypto/bignat.h"
#include "crypto/constant_time.h"
#include "crypto/signature_check.h"

namespace zarqo {
namespace {

std::atomic<SigningFaultHook> g_faultHook{nullptr};

using Limb = KernelLimb;
using Wide = WideOf<Limb>::Type;
constexpr unsigned kBits = kLimbBits<Limb>;

// Arithmetic modulo one prime m in Montgomery form (R = 2^1024): the
// constants, and the kernel's products.
struct PrimeField {
  Limb m[kPrimeLimbs];
  Limb m0inv;
  Limb one[kPrimeLimbs];  // R mod m: 1 in Montgomery form
  Limb r2[kPrimeLimbs];   // R^2 mod m
  Limb r3[kPrimeLimbs];   // R^3 mod m
  const Montgomery1024Kernel* kernel;

  void Multiply(Limb* r, const Limb* a, const Limb* b) const {
    kernel->multiply(r, a, b, m, m0inv);
  }
  void Square(Limb* r, const Limb* a) const { kernel->square(r, a, m, m0inv); }
};

// r = (a + b) mod m for a and b below m.
void AddModulo(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb sum[kPrimeLimbs + 1];
  Limb carry = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide w = static_cast<Wide>(a[j]) + b[j] + carry;
    sum[j] = static_cast<Limb>(w);
    carry = static_cast<Limb>(w >> kBits);
  }
  sum[kPrimeLimbs] = carry;
  FinalSubtraction(r, sum, m, kPrimeLimbs);
}

// r = (a - b) mod m for a and b below m: the difference, plus m when it
// borrowed.
void SubtractModulo(Limb* r, const Limb* a, const Limb* b, const Limb* m) {
  Limb borrow = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide d = static_cast<Wide>(a[j]) - b[j] - borrow;
    r[j] = static_cast<Limb>(d);
    borrow = static_cast<Limb>(d >> kBits) & 1;
  }
  const Limb addBack = ct::MaskFromBit(borrow);
  Limb carry = 0;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    const Wide w = static_cast<Wide>(r[j]) + (m[j] & addBack) + carry;
    r[j] = static_cast<Limb>(w);
    carry = static_cast<Limb>(w >> kBits);
  }
}

// The Montgomery constants of m without a division. From 2^startBit, which
// is below m, doublings modulo m reach R mod m and then 2R mod m; ten
// squarings turn that 2 (in Montgomery form) into 2^1024 = R, which in
// Montgomery form is R^2 mod m; one product more gives R^3.
void SetUpField(PrimeField& field, const Limb* m, unsigned startBit,
                const Montgomery1024Kernel& kernel) {
  field.kernel = &kernel;
  for (unsigned j = 0; j < kPrimeLimbs; ++j) field.m[j] = m[j];
  field.m0inv = NegativeInverse(m[0]);
  SigningFaultPoint("m0inv", &field.m0inv, sizeof field.m0inv);

  Limb x[kPrimeLimbs + 1] = {};
  x[startBit / kBits] = Limb{1} << (startBit % kBits);
  for (unsigned bit = startBit; bit <= 1024; ++bit) {
    if (bit == 1024) {
      for (unsigned j = 0; j < kPrimeLimbs; ++j) field.one[j] = x[j];
      SigningFaultPoint("R mod m", field.one, sizeof field.one);
    }
    x[kPrimeLimbs] = x[kPrimeLimbs - 1] >> (kBits - 1);
    for (unsigned j = kPrimeLimbs - 1; j > 0; --j) x[j] = (x[j] << 1) | (x[j - 1] >> (kBits - 1));
    x[0] <<= 1;
    FinalSubtraction(x, x, m, kPrimeLimbs);
  }
  for (int i = 0; i < 10; ++i) field.Square(x, x);
  for (unsigned j = 0; j < kPrimeLimbs; ++j) field.r2[j] = x[j];
  SigningFaultPoint("R^2 mod m", field.r2, sizeof field.r2);
  field.Multiply(field.r3, field.r2, field.r2);
  SigningFaultPoint("R^3 mod m", field.r3, sizeof field.r3);
  SecureFill(x, 0, sizeof x);
}

// r = c R mod m for c of 2048 bits: c = high R + low, so c R = high R^2 +
// low R, two Montgomery products by R^3 and R^2.
void ToMontgomery(Limb* r, const Limb (&c)[kModulusLimbs], const PrimeField& field) {
  Limb high[kPrimeLimbs];
  field.Multiply(r, c, field.r2);
  field.Multiply(high, c + kPrimeLimbs, field.r3);
  AddModulo(r, r, high, field.m);
  SecureFill(high, 0, sizeof high);
}

// The window of the exponentiation: 5 bits, a table of 32 powers. Per
// window five squarings and one product: 204 products over 1024 bits, and
// 30 to fill the table, against 255 and 14 with 4-bit windows. Every
// selection reads the whole table (4 KiB).
constexpr unsigned kWindowBits = 5;
constexpr unsigned kTableSize = 1u << kWindowBits;
constexpr Limb kWindowMask = kTableSize - 1;
constexpr unsigned kExponentBits = kPrimeLimbs * kBits;

// r = the table entry s, reading every entry.
void SelectEntry(Limb* r, const Limb (&table)[kTableSize][kPrimeLimbs], Limb s) {
  for (unsigned j = 0; j < kPrimeLimbs; ++j) r[j] = 0;
  for (Limb k = 0; k < kTableSize; ++k) {
    const Limb wanted = ct::EqualMask(s, k);
    for (unsigned j = 0; j < kPrimeLimbs; ++j) r[j] |= table[k][j] & wanted;
  }
}

// The window of e starting at bit low (bits past the top are 0). Which
// limbs it reads and by how much it shifts depend on low only.
Limb WindowAt(const Limb* e, unsigned low) {
  const unsigned limb = low / kBits, shift = low % kBits;
  Limb bits = e[limb] >> shift;
  if (shift + kWindowBits > kBits && limb + 1 < kPrimeLimbs) bits |= e[limb + 1] << (kBits - shift);
  return bits & kWindowMask;
}

// t = base^e in Montgomery form (base in that form too), with fixed 5-bit
// windows over all 1024 bits of e, the top one holding the 4 left over:
// per window five squarings and one product by base^s, where base^0 is 1 in
// Montgomery form. Which windows are 0 does not change the work, so neither
// the time nor the table reads tell.
void ModPower(Limb* t, const Limb* base, const Limb* e, const PrimeField& field) {
  Limb table[kTableSize][kPrimeLimbs];
  Limb entry[kPrimeLimbs];
  for (unsigned j = 0; j < kPrimeLimbs; ++j) {
    table[0][j] = field.one[j];
    table[1][j] = base[j];
  }
  for (unsigned k = 2; k < kTableSize; ++k) {
    if (k % 2 == 0) {
      field.Square(table[k], table[k / 2]);
    } else {
      field.Multiply(table[k], table[k - 1], base);
    }
  }
  SigningFaultPoint("window table", table, sizeof table);

  // The top window's squarings would act on 1: t starts as its entry.
  constexpr unsigned kLeftOver = kExponentBits % kWindowBits;
  unsigned low = kExponentBits - (kLeftOver == 0 ? kWindowBits : kLeftOver);
  SelectEntry(t, table, WindowAt(e, low));
  while (low > 0) {
    low -= kWindowBits;
    for (unsigned k = 0; k < kWindowBits; ++k) field.Square(t, t);
    SelectEntry(entry, table, WindowAt(e, low));
    field.Multiply(t, t, entry);
    if (low == kWindowBits * (kExponentBits / kWindowBits / 2)) {
      SigningFaultPoint("power, halfway", t, kPrimeLimbs * sizeof(Limb));
    }
  }
  SecureFill(table, 0, sizeof table);
  SecureFill(entry, 0, sizeof entry);
}

// r = a b for numbers of one prime's size.
void MultiplyPrimeSized(Limb (&r)[kModulusLimbs], const Limb* a, const Limb* b) {
  for (unsigned j = 0; j < kModulusLimbs; ++j) r[j] = 0;
  for (unsigned i = 0; i < kPrimeLimbs; ++i) {
    Limb carry = 0;
    for (unsigned j = 0; j < kPrimeLimbs; ++j) {
      const Wide w = static_cast<Wide>(a[i]) * b[j] + r[i + j] + carry;
      r[i + j] = static_cast<Limb>(w);
      carry = static_cast<Limb>(w >> kBits);
    }
    r[i + kPrimeLimbs] = carry;
  }
}

// The numbers of one operation, cleared however it ends.
struct CrtWork {
  PrimeField fieldP, fieldQ;
  Limb baseP[kPrimeLimbs];  // c in Montgomery form modulo p
  Limb baseQ[kPrimeLimbs];
  Limb pq[kModulusLimbs];
  Limb mP[kPrimeLimbs];  // c^dP mod p, in Montgomery form
  Limb mQ[kPrimeLimbs];  // c^dQ mod q
  Limb t[kPrimeLimbs];
  Limb h[kPrimeLimbs];
  Limb toDigitFormP[kPrimeLimbs];
  Limb toDigitFormQ[kPrimeLimbs];

  CrtWork() = default;
  CrtWork(const CrtWork&) = delete;
  CrtWork& operator=(const CrtWork&) = delete;
  ~CrtWork() { SecureFill(this, 0, sizeof *this); }
};

// Both exponentiations at once on a kernel that does them its own way; it
// takes the constant 2^1056 mod m (2^32 times R^2 / R) for its digit form.
void PowerPairOnKernel(CrtWork& w, const CrtKey& key, const Montgomery1024Kernel& kernel) {
  const Limb twoTo32[kPrimeLimbs] = {Limb{1} << (kBits == 64 ? 32 : 0), kBits == 64 ? 0 : 1};
  w.fieldP.Multiply(w.toDigitFormP, w.fieldP.r2, twoTo32);
  w.fieldQ.Multiply(w.toDigitFormQ, w.fieldQ.r2, twoTo32);
  const PrimePower p{w.mP,           w.baseP,      key.dP,        w.fieldP.m,
                     w.fieldP.m0inv, w.fieldP.one, w.toDigitFormP};
  const PrimePower q{w.mQ,           w.baseQ,      key.dQ,        w.fieldQ.m,
                     w.fieldQ.m0inv, w.fieldQ.one, w.toDigitFormQ};
  kernel.powerPair(p, q);
}

// While the known-answer test runs, the fault hook is not called: it is
// there for the operation a test drives.
thread_local bool t_selfTesting = false;

}  // namespace

KernelLimb CrtSign(Limb (&s)[kModulusLimbs], const Limb (&c)[kModulusLimbs],
                   const Limb (&n)[kModulusLimbs], unsigned modulusBits, const CrtKey& key,
                   const Montgomery1024Kernel& kernel) {
  // p q = n with both below 2^1024 puts each prime at 2^(bits of n - 1025)
  // or more: the constants start there, at a public place.
  const unsigned startBit = modulusBits > 1025 ? modulusBits - 1025 : 0;
  CrtWork w;
  SetUpField(w.fieldP, key.p, startBit, kernel);
  SetUpField(w.fieldQ, key.q, startBit, kernel);

  ToMontgomery(w.baseP, c, w.fieldP);
  SigningFaultPoint("c R mod p", w.baseP, sizeof w.baseP);
  ToMontgomery(w.baseQ, c, w.fieldQ);
  SigningFaultPoint("c R mod q", w.baseQ, sizeof w.baseQ);
  if (kernel.powerPair != nullptr) {
    PowerPairOnKernel(w, key, kernel);
  } else {
    ModPower(w.mP, w.baseP, key.dP, w.fieldP);
    ModPower(w.mQ, w.baseQ, key.dQ, w.fieldQ);
  }
  SigningFaultPoint("m_p", w.mP, sizeof w.mP);
  SigningFaultPoint("m_q", w.mQ, sizeof w.mQ);

  // m_q out of Montgomery form (below q), then m_q R mod p: reduced modulo p
  // whichever prime is the larger.
  const Limb unit[kPrimeLimbs] = {1};
  w.fieldQ.Multiply(w.mQ, w.mQ, unit);
  SigningFaultPoint("m_q, plain", w.mQ, sizeof w.mQ);
  w.fieldP.Multiply(w.t, w.mQ, w.fieldP.r2);
  SigningFaultPoint("m_q R mod p", w.t, sizeof w.t);
  // h = (m_p - m_q) qInv mod p: the difference is in Montgomery form, so the
  // product by qInv leaves it.
  SubtractModulo(w.t, w.mP, w.t, w.fieldP.m);
  SigningFaultPoint("m_p - m_q", w.t, sizeof w.t);
  w.fieldP.Multiply(w.h, key.qInv, w.t);
  SigningFaultPoint("h", w.h, sizeof w.h);

  // s = h q + m_q, below pq.
  MultiplyPrimeSized(s, w.h, key.q);
  Limb carry = 0;
  for (unsigned j = 0; j < kModulusLimbs; ++j) {
    const Wide sum = static_cast<Wide>(s[j]) + (j < kPrimeLimbs ? w.mQ[j] : 0) + carry;
    s[j] = static_cast<Limb>(sum);
    carry = static_cast<Limb>(sum >> kBits);
  }
  SigningFaultPoint("s", s, sizeof s);

  // The key's values must belong together: with p and q odd, n = p q and
  // q qInv = 1 mod p (so p and q are coprime) the arithmetic modulo each
  // prime is exact and its constants are right.
  Limb sound = ct::MaskFromBit(static_cast<Limb>(key.p[0] & key.q[0] & 1));
  MultiplyPrimeSized(w.pq, key.p, key.q);
  Limb difference = 0;
  for (unsigned j = 0; j < kModulusLimbs; ++j) difference |= w.pq[j] ^ n[j];
  w.fieldP.Multiply(w.t, key.q, w.fieldP.r2);  // q R mod p
  w.fieldP.Multiply(w.t, key.qInv, w.t);       // q qInv mod p
  for (unsigned j = 0; j < kPrimeLimbs; ++j) difference |= w.t[j] ^ unit[j];
  sound &= static_cast<Limb>(~ct::NonZeroMask(difference));
  return sound;
}

void SetSigningFaultHookForTesting(SigningFaultHook hook) {
  g_faultHook.store(hook, std::memory_order_release);
}

void SigningFaultPoint(const char* name, void* bytes, size_t size) {
  if (t_selfTesting) return;
  const SigningFaultHook hook = g_faultHook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(name, bytes, size);
}

bool KernelsSignAlike(const Montgomery1024Kernel& a, const Montgomery1024Kernel& b) {
  // A fixed key-sized set of values from a fixed sequence: odd 1024-bit
  // "primes" (the arithmetic is exact for any odd modulus), full-length
  // exponents, and a block below their product.
  uint64_t state = 0x5A52514F2D4B4154u;
  auto next = [&state] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
  };
  CrtKey key;
  Limb c[kModulusLimbs], n[kModulusLimbs], sa[kModulusLimbs], sb[kModulusLimbs];
  Limb* fields[] = {key.p, key.q, key.dP, key.dQ, key.qInv};
  for (Limb* field : fields) {
    for (unsigned j = 0; j < kPrimeLimbs; ++j) field[j] = static_cast<Limb>(next());
  }
  key.p[0] |= 1;
  key.q[0] |= 1;
  key.p[kPrimeLimbs - 1] |= Limb{1} << (kBits - 1);
  key.q[kPrimeLimbs - 1] |= Limb{1} << (kBits - 1);
  MultiplyPrimeSized(n, key.p, key.q);
  for (unsigned j = 0; j < kModulusLimbs; ++j) c[j] = static_cast<Limb>(next());
  c[kModulusLimbs - 1] >>= 2;

  t_selfTesting = true;
  CrtSign(sa, c, n, 2048, key, a);
  CrtSign(sb, c, n, 2048, key, b);
  // And the check modulo n, raising the value to 65537 on either kernel.
  uint8_t value[kModulusLimbs * sizeof(Limb)], modulus[kModulusLimbs * sizeof(Limb)];
  LimbsToBytes(value, sizeof value, sa, kModulusLimbs);
  LimbsToBytes(modulus, sizeof modulus, n, kModulusLimbs);
  const Digit e[1] = {65537};
  Limb pa[kModulusLimbs], pb[kModulusLimbs];
  PublicPower(pa, value, sizeof value, modulus, {e, 1}, a);
  PublicPower(pb, value, sizeof value, modulus, {e, 1}, b);
  t_selfTesting = false;
  Limb difference = 0;
  for (unsigned j = 0; j < kModulusLimbs; ++j) difference |= (sa[j] ^ sb[j]) | (pa[j] ^ pb[j]);
  return difference == 0;
}

void LimbsFromBytes(Limb* limbs, unsigned count, const uint8_t* bytes, size_t len) {
  for (unsigned k = 0; k < count; ++k) limbs[k] = 0;
  const size_t usable = len < count * sizeof(Limb) ? len : count * sizeof(Limb);
  for (size_t k = 0; k < usable; ++k) {
    limbs[k / sizeof(Limb)] |= static_cast<Limb>(bytes[len - 1 - k]) << (8 * (k % sizeof(Limb)));
  }
}

void LimbsToBytes(uint8_t* bytes, size_t len, const Limb* limbs, unsigned count) {
  for (size_t k = 0; k < len; ++k) {
    const size_t limb = k / sizeof(Limb);
    bytes[len - 1 - k] =
        limb < count ? static_cast<uint8_t>(limbs[limb] >> (8 * (k % sizeof(Limb)))) : 0;
  }
}

}  // namespace zarqo
