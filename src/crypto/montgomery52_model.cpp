// The lane operations in plain C++ with the semantics of the AVX-512
// instructions they stand for (VPMADD52LUQ, VPMADD52HUQ, VPADDQ, VPANDQ,
// VPORQ, VPTERNLOGQ, VPSRLQ, VALIGNQ, VMOVQ, VPCMPUQ, masked VPADDQ), so that
// the 52-bit algorithm is tested on every machine, at both widths of the
// IFMA back end: 4 lanes (lanes52_model, as `ifma`) and 8 (lanes52_wide_model,
// as `ifma512`). The products are 104-bit, taken from the low 52 bits of each
// operand. Nothing branches on a lane.
#include "crypto/montgomery1024.h"

#if defined(ZARQO_HAVE_LANES52)
#include "crypto/montgomery52.h"

namespace zarqo {
namespace {

template <unsigned kLaneCount>
struct ModelLanes {
  static constexpr unsigned kLanes = kLaneCount;
  struct alignas(8 * kLaneCount) V {
    uint64_t lane[kLanes];
  };
  using Wide = unsigned __int128;
  static constexpr unsigned kN = kLanes;
  static constexpr uint64_t kLow52 = lanes52::kDigitMask;

  template <typename F>
  static V Each(F f) {
    V r;
    for (unsigned j = 0; j < kN; ++j) r.lane[j] = f(j);
    return r;
  }
  static V Zero() {
    return Each([](unsigned) { return uint64_t{0}; });
  }
  static V Broadcast(uint64_t x) {
    return Each([x](unsigned) { return x; });
  }
  static V Load(const uint64_t* p) {
    return Each([p](unsigned j) { return p[j]; });
  }
  static void Store(uint64_t* p, const V& v) {
    for (unsigned j = 0; j < kN; ++j) p[j] = v.lane[j];
  }
  static V Add(const V& a, const V& b) {
    return Each([&](unsigned j) { return a.lane[j] + b.lane[j]; });
  }
  static V And(const V& a, const V& b) {
    return Each([&](unsigned j) { return a.lane[j] & b.lane[j]; });
  }
  static V Or(const V& a, const V& b) {
    return Each([&](unsigned j) { return a.lane[j] | b.lane[j]; });
  }
  static V ShiftRight52(const V& a) {
    return Each([&](unsigned j) { return a.lane[j] >> 52; });
  }
  static V OrAnd(const V& acc, const uint64_t* p, const V& mask) {
    return Each([&](unsigned j) { return acc.lane[j] | (p[j] & mask.lane[j]); });
  }
  static Wide Product(uint64_t a, uint64_t b) {
    return static_cast<Wide>(a & kLow52) * (b & kLow52);
  }
  static V MulAddLow52(const V& acc, const V& a, const V& b) {
    return Each([&](unsigned j) {
      return acc.lane[j] + (static_cast<uint64_t>(Product(a.lane[j], b.lane[j])) & kLow52);
    });
  }
  static V MulAddHigh52(const V& acc, const V& a, const V& b) {
    return Each([&](unsigned j) {
      return acc.lane[j] + static_cast<uint64_t>(Product(a.lane[j], b.lane[j]) >> 52);
    });
  }
  static V MulAddLow52From(const V& acc, const V& a, const V& b) { return MulAddLow52(acc, a, b); }
  static V MulAddHigh52From(const V& acc, const V& a, const V& b) {
    return MulAddHigh52(acc, a, b);
  }
  static V DownOneLane(const V& high, const V& low) {
    return Each([&](unsigned j) { return j + 1 < kN ? low.lane[j + 1] : high.lane[0]; });
  }
  template <unsigned n>
  static V DownLanes(const V& high, const V& low) {
    return Each([&](unsigned j) { return j + n < kN ? low.lane[j + n] : high.lane[j + n - kN]; });
  }
  static V UpOneLane(const V& high, const V& low) {
    return Each([&](unsigned j) { return j == 0 ? low.lane[kN - 1] : high.lane[j - 1]; });
  }
  static uint64_t Lane0(const V& a) { return a.lane[0]; }
  // For lanes below 2^63, as digits are: the sign of the difference.
  static unsigned GreaterMask(const V& a, const V& b) {
    unsigned mask = 0;
    for (unsigned j = 0; j < kN; ++j) {
      mask |= static_cast<unsigned>((b.lane[j] - a.lane[j]) >> 63) << j;
    }
    return mask;
  }
  static unsigned EqualMask(const V& a, const V& b) {
    unsigned mask = 0;
    for (unsigned j = 0; j < kN; ++j) {
      mask |= static_cast<unsigned>(((a.lane[j] ^ b.lane[j]) - 1) >> 63) << j;
    }
    return mask;
  }
  static V AddOneWhere(const V& a, unsigned mask) {
    return Each([&](unsigned j) { return a.lane[j] + ((mask >> j) & 1); });
  }
  static void ClearRegisters() {}
};

}  // namespace

void Lanes52ModelPowerPair(const PrimePower& first, const PrimePower& second) {
  lanes52::PowerPair<ModelLanes<4>>(first, second);
}

void Lanes52ModelModulusPower(const ModulusPower& power) {
  lanes52::PowerModulus<ModelLanes<4>>(power);
}

void Lanes52WideModelPowerPair(const PrimePower& first, const PrimePower& second) {
  lanes52::PowerPair<ModelLanes<8>>(first, second);
}

void Lanes52WideModelModulusPower(const ModulusPower& power) {
  lanes52::PowerModulus<ModelLanes<8>>(power);
}

}  // namespace zarqo

#endif  // ZARQO_HAVE_LANES52
