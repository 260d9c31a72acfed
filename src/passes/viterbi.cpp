// Viterbi decoding: the windowed run over a record (VIT) and the decoding of
// one window. Scores are natural logs in single precision; every arg-max
// keeps the earliest candidate (only a strictly greater score replaces).
#include <cmath>
#include <cstddef>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"

void Data::VIT(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int writeFrom, int writeTo) {
    viterbi(params, fbvar, first, last, writeFrom, writeTo);
  });
}

namespace {

// Logs of the move parameters of one regime.
struct RegimeLogs {
  float stay, up, down;          // log alpha(R, m) of the moves n, u, d
  float lambda_up, lambda_down;  // log lambda: a drift goes one level further
  float end_up, end_down;        // log(1 - lambda): a drift ends
};

// Logs of the parameters, taken once per window.
struct ViterbiLogs {
  std::vector<float> b;            // nR x nR: log b(R2, R) at [R2 * nR + R]
  std::vector<float> jump;         // nR x nS: log(alpha(R, 1) * eta[S]), the s move into S
  std::vector<RegimeLogs> regime;  // nR
};

ViterbiLogs take_logs(const Params& params, int nS, int nR) {
  ViterbiLogs L;
  L.b.resize(static_cast<std::size_t>(nR) * nR);
  for (int R2 = 0; R2 < nR; ++R2)
    for (int R = 0; R < nR; ++R) L.b[static_cast<std::size_t>(R2) * nR + R] = logf(params.b(R2, R));
  L.jump.resize(static_cast<std::size_t>(nR) * nS);
  L.regime.resize(nR);
  for (int R = 0; R < nR; ++R) {
    const float lu = params._lambda_up[R], ld = params._lambda_down[R];
    L.regime[R] = {logf(params.alpha(R, 0)), logf(params.alpha(R, 2)), logf(params.alpha(R, 3)),
                   logf(lu),                 logf(ld),                 logf(1.0f - lu),
                   logf(1.0f - ld)};
    const float a1 = params.alpha(R, 1);
    for (int S = 0; S < nS; ++S) {
      const float prod = a1 * params._eta[S];
      L.jump[static_cast<std::size_t>(R) * nS + S] = logf(prod);
    }
  }
  return L;
}

// Window position 0: no back pointers, entry scores 0 and the scores after
// the switch. Without a `start` state (the first window of a sequence) the
// window starts from the start distribution and the emission at `first`,
// whose floored logs are `le`; a later window starts from the state decoded
// at `first` (score 0, every other state -1000), and no emission is added
// there.
void start_scores(const Params& params, FbVar& fb, const VitState* start, const float* le) {
  const int nS = fb._nS, nR = fb._nR;
  const std::size_t n = static_cast<std::size_t>(nR) * nS;
  const std::size_t o = fb.at(0);
  for (std::size_t i = 0; i < n; ++i) {
    fb._bpM[o + i] = -1;
    fb._bpS[o + i] = -1;
    fb._bpR[o + i] = -1;
    fb._vit[fb.one_at(0) + i] = 0.0f;
  }
  float* vb = &fb._vit_b[fb.two_at(0)];
  if (start == nullptr) {
    for (int R = 0; R < nR; ++R)
      for (int S = 0; S < nS; ++S) {
        const float prod = params._pinitR[R] * params._pinitS[S];
        vb[static_cast<std::size_t>(R) * nS + S] = logf(prod) + le[S];
      }
  } else {
    for (std::size_t i = 0; i < n; ++i) vb[i] = -1000.0f;
    vb[static_cast<std::size_t>(start->R) * nS + start->S] = 0.0f;
  }
}

// Best drift sources of one regime at one window position, per level S:
// the best score of a u drift arriving at S from below and of a d drift
// arriving from above (without the move and end weights), with the source
// level (-1 where there is none).
struct DriftSources {
  std::vector<float> up, down;
  std::vector<int> up_from, down_from;
  explicit DriftSources(int nS) : up(nS), down(nS), up_from(nS), down_from(nS) {}
};

// The best level of a score row (the lowest among ties).
struct BestLevel {
  float score;
  int S;
};

// Fills the drift sources from the scores V after the switch at the
// previous position (ties keep the farther source) and finds the best level
// of V. The three scans are fused (the first and last climb the levels, the
// second descends).
__attribute__((always_inline)) inline BestLevel scan_sources(const float* V, int top,
                                                             const RegimeLogs& a,
                                                             DriftSources& src) {
  float* Q = src.up.data();
  int* QS = src.up_from.data();
  float* Dn = src.down.data();
  int* DS = src.down_from.data();
  float qv = -1000.0f, dv = -1000.0f, bestv = V[0];
  int qs = -1, dsrc = -1, best = 0;
  Q[0] = qv;
  QS[0] = qs;
  Dn[top] = dv;
  DS[top] = dsrc;
  for (int i = 0; i < top; ++i) {
    {
      const int k = i;
      const float cand = a.lambda_up + qv;
      if (V[k] > cand || qs < 0) {
        qv = V[k];
        qs = k;
      } else {
        qv = cand;
      }
      Q[k + 1] = qv;
      QS[k + 1] = qs;
    }
    {
      const int k = top - 1 - i;
      const float cand = a.lambda_down + dv;
      if (V[k + 1] > cand || dsrc < 0) {
        dv = V[k + 1];
        dsrc = k + 1;
      } else {
        dv = cand;
      }
      Dn[k] = dv;
      DS[k] = dsrc;
    }
    {
      const int k = i + 1;
      if (V[k] > bestv) {
        bestv = V[k];
        best = k;
      }
    }
  }
  return {bestv, best};
}

#if defined(__SSE2__)
// Where the mask m is set, b; elsewhere a.
__attribute__((always_inline)) inline __m128 pick(__m128 m, __m128 b, __m128 a) {
  return _mm_or_ps(_mm_and_ps(m, b), _mm_andnot_ps(m, a));
}
__attribute__((always_inline)) inline __m128i pick(__m128 m, __m128i b, __m128i a) {
  const __m128i mi = _mm_castps_si128(m);
  return _mm_or_si128(_mm_and_si128(mi, b), _mm_andnot_si128(mi, a));
}

// The levels k .. k + 3 of best_moves below, all four strictly inside the
// grid (both drift sources exist), side by side: each lane makes the scalar
// level's single-precision sums and strict comparisons in the same order, so
// a lane's score, source and move are the scalar ones (a NaN compares false
// in both, and keeps the earlier candidate).
__attribute__((always_inline)) inline void middle_levels4(const RegimeLogs& a, const float* lj,
                                                          const float* V,
                                                          const DriftSources& src,
                                                          BestLevel best, const float* le, int k,
                                                          float* vit, int* bS, int* bM) {
  __m128 score = _mm_add_ps(_mm_set1_ps(a.stay), _mm_loadu_ps(V + k));
  __m128i from = _mm_add_epi32(_mm_set1_epi32(k), _mm_setr_epi32(0, 1, 2, 3));
  __m128i mv = _mm_setzero_si128();
  const __m128 cs = _mm_add_ps(_mm_loadu_ps(lj + k), _mm_set1_ps(best.score));
  __m128 m = _mm_cmpgt_ps(cs, score);
  score = pick(m, cs, score);
  from = pick(m, _mm_set1_epi32(best.S), from);
  mv = pick(m, _mm_set1_epi32(1), mv);
  const __m128 cu = _mm_add_ps(_mm_set1_ps(a.up + a.end_up), _mm_loadu_ps(src.up.data() + k));
  m = _mm_cmpgt_ps(cu, score);
  score = pick(m, cu, score);
  from = pick(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.up_from.data() + k)), from);
  mv = pick(m, _mm_set1_epi32(2), mv);
  const __m128 cd =
      _mm_add_ps(_mm_set1_ps(a.down + a.end_down), _mm_loadu_ps(src.down.data() + k));
  m = _mm_cmpgt_ps(cd, score);
  score = pick(m, cd, score);
  from =
      pick(m, _mm_loadu_si128(reinterpret_cast<const __m128i*>(src.down_from.data() + k)), from);
  mv = pick(m, _mm_set1_epi32(3), mv);
  _mm_storeu_ps(vit + k, _mm_add_ps(score, _mm_loadu_ps(le + k)));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bS + k), from);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(bM + k), mv);
}
#endif

// Best move into each level of one regime at the next window position, in
// the order stay, s jump, u drift, d drift: its score with the emission `le`
// into vit, its source level into bS and the move into bM. `lj` is the
// regime's row of jump logs. The bottom has no drift source below it and the
// top none above it; every other level has both. The end levels are peeled.
__attribute__((always_inline)) inline void best_moves(const RegimeLogs& a, const float* lj,
                                                      const float* V, const DriftSources& src,
                                                      BestLevel best, const float* le, int top,
                                                      float* vit, int* bS, int* bM) {
  const float* Q = src.up.data();
  const int* QS = src.up_from.data();
  const float* Dn = src.down.data();
  const int* DS = src.down_from.data();
  auto level = [&](int k, float G, float H, bool at_bottom, bool at_top)
                   __attribute__((always_inline)) {
    float score = a.stay + V[k];
    int from = k;
    int mv = 0;
    const float cs = lj[k] + best.score;
    if (cs > score) {
      score = cs;
      from = best.S;
      mv = 1;
    }
    if (!at_bottom) {
      const float cu = (a.up + G) + Q[k];
      if (cu > score) {
        score = cu;
        from = QS[k];
        mv = 2;
      }
    }
    if (!at_top) {
      const float cd = (a.down + H) + Dn[k];
      if (cd > score) {
        score = cd;
        from = DS[k];
        mv = 3;
      }
    }
    if (at_top) {
      const float c5 = a.up + V[top];
      if (c5 > score) {
        score = c5;
        from = top;
        mv = 2;
      }
    }
    if (at_bottom) {
      const float c6 = a.down + V[0];
      if (c6 > score) {
        score = c6;
        from = 0;
        mv = 3;
      }
    }
    vit[k] = score + le[k];
    bS[k] = from;
    bM[k] = mv;
  };
  level(0, a.end_up, 0.0f, true, false);
  int k = 1;
#if defined(__SSE2__)
  for (; k + 4 <= top; k += 4) middle_levels4(a, lj, V, src, best, le, k, vit, bS, bM);
#endif
  for (; k < top; ++k) level(k, a.end_up, a.end_down, false, false);
  level(top, 0.0f, a.end_down, false, true);
}

// Regime switch at window position j: the best entry regime for each
// (regime after the switch, level).
void switch_regimes(const ViterbiLogs& L, FbVar& fb, int j) {
  const int nS = fb._nS, nR = fb._nR;
  for (int R = 0; R < nR; ++R) {
    float* vb = &fb._vit_b[fb.two_at(j) + static_cast<std::size_t>(R) * nS];
    int* bR = &fb._bpR[fb.idx(j, R, 0)];
    {
      const float l0 = L.b[R];
      const float* v0 = &fb._vit[fb.one_at(j)];
      for (int k = 0; k < nS; ++k) {
        vb[k] = l0 + v0[k];
        bR[k] = 0;
      }
    }
    for (int R2 = 1; R2 < nR; ++R2) {
      const float l = L.b[static_cast<std::size_t>(R2) * nR + R];
      const float* v2 = &fb._vit[fb.one_at(j) + static_cast<std::size_t>(R2) * nS];
      for (int k = 0; k < nS; ++k) {
        const float cand = l + v2[k];
        if (cand > vb[k]) {
          vb[k] = cand;
          bR[k] = R2;
        }
      }
    }
  }
}

// Follows the back pointers from the best final state (lowest regime, then
// lowest level, among the best) to the window's first position, handing
// put(p, R, S, M) every position from `last` down to `first`; put returns
// false to stop there. With `one_regime` the entry regime is 0 throughout and
// _bpR is not read.
template <class Put>
void trace_back(const FbVar& fb, int first, int last, bool one_regime, Put put) {
  const int nS = fb._nS, nR = fb._nR;
  int R = 0, S = 0;
  {
    const float* vb = &fb._vit_b[fb.two_at(last - first)];
    float bestv = vb[0];
    for (int r = 0; r < nR; ++r)
      for (int s = 0; s < nS; ++s) {
        const float v = vb[static_cast<std::size_t>(r) * nS + s];
        if (v > bestv) {
          bestv = v;
          R = r;
          S = s;
        }
      }
  }
  int M = 0;
  for (int p = last; p > first; --p) {
    if (!put(p, R, S, M)) return;
    const int j = p - first;
    const int R2 = one_regime ? 0 : fb._bpR[fb.idx(j, R, S)];
    const int S2 = fb._bpS[fb.idx(j, R2, S)];
    const int M2 = fb._bpM[fb.idx(j, R2, S)];
    R = R2;
    S = S2;
    M = M2;
  }
  put(first, R, S, M);
}

// The scores and back pointers of positions first .. last, from `start` (see
// start_scores). Returns whether the regime pointers were left out (one
// regime whose switch keeps every score).
bool fill_scores(Data& d, Params& params, FbVar& fb, int first, int last,
                 const VitState* start) {
  const int nS = d._nS, nR = d._nR, top = nS - 1;
  const int J = last - first;
  fb.ensure_viterbi();
  // The floored log emissions of window position j, formed position by
  // position from the emission buffer.
  std::vector<float> le(nS);
  terms::fill_emissions(d, params, fb, first, last);
  auto logs = [&](int j) -> const float* {
    terms::floored_logs(d, params, first + j, &fb._emis[fb.emis_at(j)], le.data());
    return le.data();
  };
  const ViterbiLogs L = take_logs(params, nS, nR);
  DriftSources src(nS);
  // One regime whose switch weight is exactly 1 (log 0): the switch adds 0
  // to every score (never -0) and always keeps regime 0, so the best moves
  // go straight into the scores after the switch and no regime pointer is
  // written (kept when every row is inspected).
  const bool one_regime = nR == 1 && L.b[0] == 0.0f && !fb._every_row;

  start_scores(params, fb, start, start == nullptr ? logs(0) : nullptr);
  for (int j = 0; j < J; ++j) {
    const float* lej = logs(j + 1);
    for (int R = 0; R < nR; ++R) {
      const float* V = &fb._vit_b[fb.two_at(j) + static_cast<std::size_t>(R) * nS];
      const RegimeLogs& a = L.regime[R];
      const BestLevel best = scan_sources(V, top, a, src);
      float* out = one_regime ? &fb._vit_b[fb.two_at(j + 1)]
                              : &fb._vit[fb.one_at(j + 1) + static_cast<std::size_t>(R) * nS];
      best_moves(a, &L.jump[static_cast<std::size_t>(R) * nS], V, src, best, lej, top, out,
                 &fb._bpS[fb.idx(j + 1, R, 0)], &fb._bpM[fb.idx(j + 1, R, 0)]);
    }
    if (!one_regime) switch_regimes(L, fb, j + 1);
  }
  return one_regime;
}

}  // namespace

// Positions first .. last, writing writeFrom .. writeTo.
void Data::viterbi(Params& params, FbVar& fbvar, int first, int last, int writeFrom,
                   int writeTo) {
  if (last < first) return;
  if (first == writeFrom)
    return viterbi_from(params, fbvar, first, last, writeFrom, writeTo, nullptr);
  const VitState start{_VitR[first], _VitS[first]};
  viterbi_from(params, fbvar, first, last, writeFrom, writeTo, &start);
}

void Data::viterbi_from(Params& params, FbVar& fbvar, int first, int last, int writeFrom,
                        int writeTo, const VitState* start) {
  if (last < first) return;
  const bool one_regime = fill_scores(*this, params, fbvar, first, last, start);
  trace_back(fbvar, first, last, one_regime, [&](int p, int R, int S, int M) {
    if (writeFrom <= p && p <= writeTo) {
      _VitR[p] = R;
      _VitS[p] = S;
      _VitM[p] = M;
    }
    return p > writeFrom;
  });
}

VitState Data::viterbi_state(Params& params, FbVar& fbvar, int first, int last, int at) {
  VitState s;
  if (last < first) return s;
  const bool one_regime = fill_scores(*this, params, fbvar, first, last, nullptr);
  trace_back(fbvar, first, last, one_regime, [&](int p, int R, int S, int) {
    if (p == at) s = {R, S};
    return p > at;
  });
  return s;
}
