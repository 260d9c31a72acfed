// The expected level statistics of a window that runs beside others, in two
// halves. The one-thread run adds a position's level statistics to the
// accumulators as its backward pass meets it; a window running beside
// others must wait with those additions until the window before it is
// folded (fit/estep_crew.cpp), so that every sum keeps its order. What the
// additions add is known at once, though, and the costly part of it (the
// outlier shares, a quotient per level; at a censored position a density
// and a normal tail per level) is formed here, in the backward pass beside
// the others: hold_levels writes per level the non-outlier weight g that the
// level adds (and at a censored position its inverse Mills ratio). The fold
// is then only the additions themselves, range of levels by range of
// levels, reading rows that lie one after another: it runs in the order of
// the one-thread run, window after window, so what it costs holds every
// worker back.
#include <cstddef>

#include "base/simd.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "passes/level_counts.h"

using namespace levelcounts;

namespace {

#if defined(SIMD_AVX2)
// The non-outlier weights of levels S .. of one position, eight at a time,
// for processors with AVX-512F (simd::has_avx512): every lane makes the
// operations of hold_levels' level loop, and the weights w * f go to the
// outlier weight P one after another. The ranges of the fold start at
// multiples of eight, so a block lies in one range: range r, which ends at
// `end`, whose row of this position is g. Returns the first level left.
template <class Regimes>
__attribute__((target("avx512f"))) int hold_octs(const float* post, int nS, Regimes regimes,
                                                 const float* emis, const Mixture& mx,
                                                 const Ledger& l, int i, int& r, int& end,
                                                 double*& g, double& P) {
  const __m512d keep8 = _mm512_set1_pd(mx.keep), dp8 = _mm512_set1_pd(mx.dp);
  double p = P;
  int S = 0;
  for (; S + 8 <= nS; S += 8) {
    while (S == end) {
      ++r;
      end = l.first(r + 1);
      g = const_cast<Ledger&>(l).row(r, i);
    }
    __mmask8 on;
    const __m512d h = split_oct(post, nS, regimes, emis, keep8, dp8, S, p, on);
    _mm512_storeu_pd(g + S, _mm512_maskz_mov_pd(on, h));
  }
  P = p;
  return S;
}
#endif

}  // namespace

double Data::hold_levels(const Params& params, int pos, const float* post, const float* emis,
                         Ledger& l) {
  const Mixture mx = mixture_of(*this, params, pos);
  const int nS = _nS;
  const int t = _status[pos];
  const int i = l.held_next++;
  // A censored position's inverse Mills ratios, while there is room.
  double* lam = nullptr;
  if (t == kBelow || t == kAbove) {
    if (l.censored_next < l.lam_rows)
      lam = l.lam.data() + static_cast<std::size_t>(l.censored_next) * nS;
    ++l.censored_next;
  }
  const Position c = position(*this, const_cast<Params&>(params), pos, post);
  double P = 0.0;
  int r = 0, end = l.first(1);
  double* g = l.row(0, i);
  terms::with_regimes(_nR, [&](auto regimes) {
    const int nr = regimes;
    int S0 = 0;
#if defined(SIMD_AVX2)
    if (simd::has_avx512()) S0 = hold_octs(post, nS, regimes, emis, mx, l, i, r, end, g, P);
#endif
    terms::outlier_shares(emis + S0, nS - S0, mx.keep, mx.dp,
                          [&](int s, double f) __attribute__((always_inline)) {
      const int S = S0 + s;
      while (S == end) {
        ++r;
        end = l.first(r + 1);
        g = l.row(r, i);
      }
      // As count_sum_sd's level loop: the share f of the posterior weight w
      // goes to the outlier weight, the rest to the level when both exceed
      // 1e-30.
      float w = 0.0f;
      for (int R = 0; R < nr; ++R) w = w + post[static_cast<std::size_t>(R) * nS + S];
      double add = 0.0;
      if (static_cast<double>(w) > 1e-30) {
        P += static_cast<double>(w) * f;
        const double h = (1.0 - f) * static_cast<double>(w);
        if (h > 1e-30) add = h;
      }
      g[S] = add;
    });
  });
  // A censored position's ratios, of the levels that add.
  if (lam != nullptr) {
    for (int q = 0; q < l.ranges; ++q) {
      const double* gq = l.row(q, i);
      for (int S = l.first(q); S < l.first(q + 1); ++S)
        if (gq[S] > 0.0)
          lam[S] = t == kBelow ? inverse_mills<kBelow>(c, S) : inverse_mills<kAbove>(c, S);
    }
  }
  _Poutl[pos] = static_cast<float>(P);
  return P;
}

namespace {

// Level S of a held position of status ts whose non-outlier weight is g
// (0: the level adds nothing).
template <int ts>
__attribute__((always_inline)) inline void fold_level(const Position& c, int S, double g,
                                                      const double* lam) {
  if (!(g > 0.0)) return;
  double m = 0.0;
  if constexpr (ts == kBelow || ts == kAbove) m = lam != nullptr ? lam[S] : inverse_mills<ts>(c, S);
  add_moments<ts>(c, S, g, m);
}

#if defined(SIMD_AVX2)
// Levels S .. S + 7 of an observed or ignored position with AVX-512F
// (simd::has_avx512): every lane makes the operations of add_moments.
// Returns the first level left below S1.
template <int ts>
__attribute__((target("avx512f"))) int fold_octs(const Position& c, const double* g, int S,
                                                 int S1) {
  const __m512d zero = _mm512_setzero_pd();
  for (; S + 8 <= S1; S += 8) {
    const __m512d g8 = _mm512_loadu_pd(g + S);
    const __mmask8 on = _mm512_cmp_pd_mask(g8, zero, _CMP_GT_OQ);
    if (on == 0) continue;
    add_moments8<ts>(c, S, on, g8);
  }
  return S;
}
#endif

#if defined(__SSE2__)
// Levels S, S + 1 of an observed or ignored position, side by side.
template <int ts>
__attribute__((always_inline)) inline void fold_pair(const Position& c, const double* g, int S) {
  const __m128d g2 = _mm_loadu_pd(g + S);
  const __m128d on = _mm_cmpgt_pd(g2, _mm_setzero_pd());
  if (_mm_movemask_pd(on) == 0) return;
  add_moments2<ts>(c, S, on, g2);
}
#endif

// The levels S0 .. S1 - 1 of a held position of status ts.
template <int ts>
void fold_range(const Position& c, const double* g, const double* lam, int S0, int S1) {
  int S = S0;
  if constexpr (ts == kObserved || ts == kIgnored) {
#if defined(SIMD_AVX2)
    if (simd::has_avx512()) S = fold_octs<ts>(c, g, S, S1);
#endif
#if defined(__SSE2__)
    for (; S + 2 <= S1; S += 2) fold_pair<ts>(c, g, S);
#endif
  }
  for (; S < S1; ++S) fold_level<ts>(c, S, g[S], lam);
}

}  // namespace

void Data::fold_levels(const Params& params, int pos, const double* g, const double* lam, int S0,
                       int S1, const LevelSums& into) const {
  Position c = position(*this, const_cast<Params&>(params), pos, nullptr);
  c.cw = into.w;
  c.crx2 = into.rx2;
  c.cxrx = into.xrx;
  c.cx2 = into.x2;
  switch (_status[pos]) {
    case kIgnored: return fold_range<kIgnored>(c, g, lam, S0, S1);
    case kObserved: return fold_range<kObserved>(c, g, lam, S0, S1);
    case kBelow: return fold_range<kBelow>(c, g, lam, S0, S1);
    case kAbove: return fold_range<kAbove>(c, g, lam, S0, S1);
    default: return;
  }
}
