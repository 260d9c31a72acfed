// Expected statistics of one counted position, which only the M-step reads:
// the position count, the outlier weight (per outlier-table bin with the
// logistic outlier model) and, per level, the non-outlier posterior weight
// with the first two moments of the deviation x - mu.
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cmath>
#include <cstddef>
#include <type_traits>

#include "base/simd.h"
#include "model/data.h"
#include "model/model.h"
#include "model/params.h"
#include "passes/level_counts.h"

void Data::count_t(Params& params, int /*pos*/) { params._count_pos += 1; }

namespace {

using namespace levelcounts;

// Level S of a position of status ts, whose outlier share is f: the share of
// its posterior weight goes to the outlier total P, the rest g with the
// deviation moments (the observed deviation; the prior moments at an ignored
// position; truncated moments at a censored one) to the level's
// accumulators. `regimes` is nR, a compile-time constant for one to three
// regimes.
template <int ts, class Regimes>
__attribute__((always_inline)) inline void add_level(const Position& c, Regimes regimes, int S,
                                                     double f, double& P) {
  const int nr = regimes;
  float w = 0.0f;
  for (int R = 0; R < nr; ++R) w = w + c.post[static_cast<std::size_t>(R) * c.nS + S];
  if (!(static_cast<double>(w) > 1e-30)) return;
  P += static_cast<double>(w) * f;
  const double g = (1.0 - f) * static_cast<double>(w);
  if (!(g > 1e-30)) return;
  constexpr bool censored = ts == kBelow || ts == kAbove;
  add_moments<ts>(c, S, g, censored ? inverse_mills<ts>(c, S) : 0.0);
}

#if defined(__SSE2__)
// add_level for the two levels S, S + 1 of an observed or ignored position,
// side by side: every lane does the scalar operations of its level. Where a
// level's weight fails a test the lane adds +0.0 instead of nothing, which
// leaves a sum bit for bit as it was (the sums start at +0.0, so none is ever
// -0.0, and a NaN or an infinity stays what it is). The outlier weight P
// still takes the two levels one after the other.
template <int ts, class Regimes>
__attribute__((always_inline)) inline void add_level_pair(const Position& c, Regimes regimes,
                                                          int S, __m128d f, double& P) {
  const int nr = regimes;
  __m128 w4 = _mm_setzero_ps();
  for (int R = 0; R < nr; ++R)
    w4 = _mm_add_ps(w4, _mm_castsi128_ps(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(
                            c.post + static_cast<std::size_t>(R) * c.nS + S))));
  const __m128d w = _mm_cvtps_pd(w4);
  const __m128d tiny = _mm_set1_pd(1e-30);
  const __m128d has_w = _mm_cmpgt_pd(w, tiny);
  double out[2];
  _mm_storeu_pd(out, _mm_and_pd(has_w, _mm_mul_pd(w, f)));
  P += out[0];
  P += out[1];
  const __m128d g = _mm_mul_pd(_mm_sub_pd(_mm_set1_pd(1.0), f), w);
  const __m128d on = _mm_and_pd(has_w, _mm_cmpgt_pd(g, tiny));
  add_moments2<ts>(c, S, on, g);
}
#endif

#if defined(SIMD_AVX2)
// add_level_pair for eight levels S .. S + 7 at a time, from S while eight
// remain below S1, for processors with AVX-512F (simd::has_avx512): every
// lane makes the operations of a lane there. Returns the first level left.
template <int ts, class Regimes>
__attribute__((target("avx512f"))) int add_level_octs(const Position& c, Regimes regimes,
                                                      const float* emis, double keep, double dp,
                                                      int S, int S1, double& P) {
  const __m512d dp8 = _mm512_set1_pd(dp), keep8 = _mm512_set1_pd(keep);
  double p = P;
  for (; S + 8 <= S1; S += 8) add_level_oct<ts>(c, regimes, emis, keep8, dp8, S, p);
  P = p;
  return S;
}
#endif

// The levels S0 .. S1 - 1 of a position of status ts; returns their outlier
// weight. The status is the same for every level, so the loop is
// instantiated once per status and the per-level work carries no status
// tests. Observed and ignored positions take two levels at a time.
template <int ts, class Regimes>
double add_level_range(const Position& in, Regimes regimes, const float* emis, double keep,
                       double dp, int S0, int S1, double P0 = 0.0) {
  // A copy the accumulator stores cannot reach: read through the reference,
  // every pointer of it was loaded again after each vector store (such
  // stores may alias anything).
  const Position c = in;
  double P = P0;
  int S = S0;
#if defined(__SSE2__)
  if constexpr (ts == kObserved || ts == kIgnored) {
#if defined(SIMD_AVX2)
    if (simd::has_avx512()) S = add_level_octs<ts>(c, regimes, emis, keep, dp, S, S1, P);
#endif
    const __m128d dp2 = _mm_set1_pd(dp);
    const __m128d keep2 = _mm_set1_pd(keep);
    for (; S + 2 <= S1; S += 2) {
      const __m128d f =
          _mm_div_pd(dp2, _mm_add_pd(_mm_mul_pd(keep2, simd::load2_pd(emis + S)), dp2));
      add_level_pair<ts>(c, regimes, S, f, P);
    }
  }
#endif
  // A level without posterior weight simply leaves its share unused.
  terms::outlier_shares(emis + S, S1 - S, keep, dp,
                        [&](int i, double f) __attribute__((always_inline)) {
                          add_level<ts>(c, regimes, S + i, f, P);
                        });
  return P;
}

// The levels S0 .. of a position of status ts, after levels below S0 whose
// outlier weight was P0; returns the position's outlier weight.
template <int ts, class Regimes>
double add_levels(const Position& c, Regimes regimes, const float* emis, double keep, double dp,
                  int S0, double P0) {
  return add_level_range<ts>(c, regimes, emis, keep, dp, S0, c.nS, P0);
}

}  // namespace

// Splits the posterior weight of each level between the outlier component
// and the normal emission and adds both to the accumulators; `emis` holds the
// position's non-outlier emissions.
void Data::count_sum_sd(Params& params, int pos, const float* post, const float* emis) {
  count_sum_sd_from(params, pos, post, emis, 0, 0.0);
}

void Data::count_sum_sd_from(Params& params, int pos, const float* post, const float* emis,
                             int S0, double P0) {
  const int t = _status[pos];
  const Mixture mx = mixture_of(*this, params, pos);
  const Position c = position(*this, params, pos, post);
  auto with_status = [&](auto regimes) {
    switch (t) {
      case kIgnored: return add_levels<kIgnored>(c, regimes, emis, mx.keep, mx.dp, S0, P0);
      case kObserved: return add_levels<kObserved>(c, regimes, emis, mx.keep, mx.dp, S0, P0);
      case kBelow: return add_levels<kBelow>(c, regimes, emis, mx.keep, mx.dp, S0, P0);
      case kAbove: return add_levels<kAbove>(c, regimes, emis, mx.keep, mx.dp, S0, P0);
      default: return 0.0;
    }
  };
  const double P = terms::with_regimes(_nR, with_status);
  _Poutl[pos] = static_cast<float>(P);
  add_outlier(params, pos, P, params._count_outlier);
}

void Data::add_outlier(Params& params, int pos, double P, double& total) const {
  total += P;
  if (params._outlier_type == 2) {
    const int k = params.logit_bin(_rx[pos]);
    params.count_logit(k, 0) += P;
    params.count_logit(k, 1) += 1.0 - P;
  }
}
