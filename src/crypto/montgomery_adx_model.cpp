// The BMI2 and ADX kernel's algorithm in plain C++, step for step as its
// assembly runs it (montgomery_adx.cpp), with the semantics of the
// instructions it rests on: MULX (the 128-bit product), ADCX and ADOX (add
// with the carry flag only, or the overflow flag only), and the flags
// cleared after every row, which drops a carry the window's bounds say never
// comes. So the carries of the two chains and those bounds are tested on
// every 64-bit build, on processors without ADX too; it is never selected.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_ADX_MODEL)
#include <cstdint>

#include "crypto/montgomery_kernels.h"

namespace zarqo {
namespace {

using Wide = unsigned __int128;
constexpr unsigned kLimbs = 16;
constexpr unsigned kWindow = 9;

// The registers the rows use: the window (position p in limb p mod 9) and
// the two flags.
struct Machine {
  uint64_t w[kWindow] = {};
  uint64_t cf = 0, of = 0;

  uint64_t& At(unsigned position) { return w[position % kWindow]; }
  static void AddWithCarry(uint64_t& destination, uint64_t source, uint64_t& flag) {
    const Wide sum = static_cast<Wide>(destination) + source + flag;
    destination = static_cast<uint64_t>(sum);
    flag = static_cast<uint64_t>(sum >> 64);
  }
  void Adcx(uint64_t& destination, uint64_t source) { AddWithCarry(destination, source, cf); }
  void Adox(uint64_t& destination, uint64_t source) { AddWithCarry(destination, source, of); }
  void ClearFlags() { cf = of = 0; }
  void ClearWindow() {
    for (uint64_t& limb : w) limb = 0;
    ClearFlags();
  }

  // Steps j = first..7 of a row at position p: x times v_j, the low half on
  // the overflow chain at position p + j, the high half on the carry chain
  // one up; then the overflow chain's last carry into position p + 8.
  void Steps(unsigned p, uint64_t x, const uint64_t* v, unsigned first) {
    for (unsigned j = first; j < 8; ++j) {
      const Wide product = static_cast<Wide>(x) * v[j];
      Adox(At(p + j), static_cast<uint64_t>(product));
      Adcx(At(p + j + 1), static_cast<uint64_t>(product >> 64));
    }
    Adox(At(p + 8), 0);
  }
  // The limb at p leaves: stored, its register cleared with the flags.
  void Leave(unsigned p, uint64_t* t) {
    t[p] = At(p);
    At(p) = 0;
    ClearFlags();
  }
  // A row of a product: the sum's limb p added first (mode add), then the
  // steps over v.
  void Row(bool add, unsigned p, uint64_t x, uint64_t* t, const uint64_t* v) {
    if (add) Adcx(At(p), t[p]);
    Steps(p, x, v, 0);
    Leave(p, t);
  }
  // A row of the reduction over m's low limbs: u from the leaving limb (the
  // IMUL's flags cleared with the entering limb's register).
  uint64_t ReductionRow(unsigned p, const uint64_t* m, uint64_t m0inv) {
    const uint64_t u = At(p) * m0inv;
    At(p + 8) = 0;
    ClearFlags();
    Steps(p, u, m, 0);
    return u;
  }
  // The window (positions 16 to 23) added to the sum, the carry on through
  // limb `last`.
  void Flush(uint64_t* t, unsigned last) {
    for (unsigned p = 16; p < 24; ++p) {
      Adcx(At(p), t[p]);
      t[p] = At(p);
    }
    for (unsigned p = 24; p <= last; ++p) {
      uint64_t limb = 0;
      Adcx(limb, t[p]);
      t[p] = limb;
    }
  }
};

// The rows of one group over both halves of v; the window left at 16..23.
void GroupRows(Machine& machine, bool add, const uint64_t* x, uint64_t* t, const uint64_t* v) {
  for (unsigned r = 0; r < 8; ++r) machine.Row(add, r, x[r], t, v);
  for (unsigned r = 0; r < 8; ++r) machine.Row(add, 8 + r, x[r], t, v + 8);
}

void StoreWindow(Machine& machine, uint64_t* t, unsigned from) {
  for (unsigned p = from; p < from + 8; ++p) t[p] = machine.At(p);
}

void Reduce(uint64_t* sum, const uint64_t* m, uint64_t m0inv) {
  for (unsigned group = 0; group < 2; ++group) {
    uint64_t* t = sum + 8 * group;
    Machine machine;
    for (unsigned p = 0; p < 8; ++p) machine.At(p) = t[p];
    uint64_t u[8];
    for (unsigned r = 0; r < 8; ++r) u[r] = machine.ReductionRow(r, m, m0inv);
    for (unsigned r = 0; r < 8; ++r) machine.Row(true, 8 + r, u[r], t, m + 8);
    machine.Flush(t, group == 0 ? 32 : 24);
  }
}

// Both triangles within a's halves and a_0..a_7 times a_8..a_15, then the
// doubling with the squares on the two chains.
void SquareUnreduced(uint64_t* sum, const uint64_t* a) {
  auto triangleRows = [](Machine& machine, uint64_t* t, const uint64_t* v) {
    for (unsigned r = 0; r < 8; ++r) {
      machine.Steps(r, v[r], v, r + 1);
      machine.Leave(r, t);
    }
  };
  Machine high;
  high.ClearWindow();
  triangleRows(high, sum + kLimbs, a + 8);
  StoreWindow(high, sum + kLimbs, 8);
  sum[2 * kLimbs] = 0;
  Machine low;
  triangleRows(low, sum, a);
  for (unsigned r = 0; r < 8; ++r) low.Row(false, 8 + r, a[r], sum, a + 8);
  low.Flush(sum, 32);
  Machine doubling;
  for (unsigned j = 0; j < kLimbs; ++j) {
    const Wide square = static_cast<Wide>(a[j]) * a[j];
    uint64_t limb = sum[2 * j];
    doubling.Adcx(limb, limb);
    doubling.Adox(limb, static_cast<uint64_t>(square));
    sum[2 * j] = limb;
    limb = sum[2 * j + 1];
    doubling.Adcx(limb, limb);
    doubling.Adox(limb, static_cast<uint64_t>(square >> 64));
    sum[2 * j + 1] = limb;
  }
}

}  // namespace

void AdxModelMultiply(uint64_t* r, const uint64_t* a, const uint64_t* b, const uint64_t* m,
                      uint64_t m0inv) {
  uint64_t sum[2 * kLimbs + 8];
  uint64_t x[kLimbs];
  for (unsigned j = 0; j < kLimbs; ++j) x[j] = a[j];
  Machine first;
  GroupRows(first, false, x, sum, b);
  StoreWindow(first, sum, 16);
  Machine second;
  GroupRows(second, true, x + 8, sum + 8, b);
  StoreWindow(second, sum + 8, 16);
  sum[2 * kLimbs] = 0;
  Reduce(sum, m, m0inv);
  FinalSubtraction(r, sum + kLimbs, m, kLimbs);
}

void AdxModelSquare(uint64_t* r, const uint64_t* a, const uint64_t* m, uint64_t m0inv) {
  uint64_t sum[2 * kLimbs + 8];
  SquareUnreduced(sum, a);
  Reduce(sum, m, m0inv);
  FinalSubtraction(r, sum + kLimbs, m, kLimbs);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_ADX_MODEL
