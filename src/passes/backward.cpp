// Backward pass in posterior form: the smoothed posterior of a position is
// recovered from the next one through the ratios post/pred, pushed back
// through the transposed move kernel. The counted positions get their
// posterior summaries (CIpos), their move posteriors and their expected
// move, drift and switch counts.
#include <cmath>
#include <cstddef>
#include <type_traits>
#include <vector>

#include "base/simd.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/model.h"
#include "model/params.h"
#include "passes/backward_pairs.h"
#include "passes/backward_sums.h"
#include "passes/ci_walk.h"
#include "passes/level_counts.h"
#include "passes/switch_counts.h"

namespace {

using namespace backsums;

// The filtered values of window position j after the regime switch, formed
// again from the filtered values as the forward pass formed them (it keeps
// only the last two rows).
void switch_filtered(const Params& params, FbVar& fb, int j) {
  if (fb._switch_copies) return;
  terms::regime_switch(params._b.data(), fb._nR, fb._nS, &fb._filt[fb.at(j)],
                       &fb._filt_b[fb.two_at(j)]);
}

// Entry posterior of window position j, whose posterior after the switch is
// final.
void entry_posterior(const Params& params, FbVar& fb, int j) {
  terms::entry_posterior(params._b.data(), fb._nR, fb._nS, &fb._filt[fb.at(j)],
                         fb.filt_b_row(j), &fb._post_b[fb.two_at(j)], &fb._post[fb.two_at(j)]);
}

// The expected statistics of a counted position (count_t, count_sum_sd),
// which normalise_with_switches adds in its own loop where it can: with one
// regime and AVX-512F, at an observed or ignored position whose statistics
// go straight to the accumulators. `done` tells whether it did.
struct CountsAlong {
  Data& d;
  Params& params;
  int p;
  const float* emis;
  bool done = false;
};

#if defined(SIMD_AVX2)
// The one-regime switch sum of normalise_with_switches with AVX-512F, and the
// statistics of `along` where they can go with it.
double one_regime_switches_along(float bb, int nS, double total, float* postb, const float* pred,
                                 const float* predb, const FbVar& fb, CountsAlong* along) {
  const int t = along == nullptr || fb._ledger.on ? -1 : along->d._status[along->p];
  if (t != kObserved && t != kIgnored)
    return switchcounts::one_regime_switches_avx512(bb, nS, total, postb, pred, predb);
  Data& d = along->d;
  const levelcounts::Mixture mx = levelcounts::mixture_of(d, along->params, along->p);
  const levelcounts::Position c = levelcounts::position(d, along->params, along->p, postb);
  int rest = 0;
  double P = 0.0;
  using switchcounts::one_regime_switches_counted;
  const double s =
      t == kObserved
          ? one_regime_switches_counted<kObserved>(bb, nS, total, postb, pred, predb, c,
                                                   along->emis, mx, rest, P)
          : one_regime_switches_counted<kIgnored>(bb, nS, total, postb, pred, predb, c,
                                                  along->emis, mx, rest, P);
  d.count_t(along->params, along->p);
  d.count_sum_sd_from(along->params, along->p, postb, along->emis, rest, P);
  along->done = true;
  return s;
}
#endif

// Normalises the posterior after the switch of window position j by its sum
// `total` and, in the same pass over the levels, forms the expected regime
// switches at the position, entry regime R -> regime R2:
//   sb(R, R2) = sum over S of (pred(R, S) * b(R, R2)) * (post_b / pred_b)(R2, S)
// (the emission factor cancels in the quotient, so predicted values stand for
// filtered ones). Each sum runs over S in ascending order; the quotient, which
// does not depend on R, is formed once. With one regime and AVX-512F the
// expected statistics of `along` (null: none) may go with it.
void normalise_with_switches(const Params& params, FbVar& fb, int j, double total, double* sb,
                             CountsAlong* along) {
  (void)along;  // read on AVX-512 processors only
  const int nS = fb._nS, nR = fb._nR;
  float* postb = &fb._post_b[fb.two_at(j)];
  const float* pred = &fb._pred[fb.at(j)];
  // The predicted values after the switch, as the forward pass would switch
  // them: the predicted values themselves when the switch copies them.
  const float* predb = pred;
  if (!fb._switch_copies) {
    float* row = &fb._pred_b[fb.one_at(j)];
    terms::regime_switch(params._b.data(), nR, nS, pred, row);
    predb = row;
  }
  if (nR == 1) {
#if defined(SIMD_AVX2)
    if (simd::has_avx512()) {
      sb[0] = one_regime_switches_along(params.b(0, 0), nS, total, postb, pred, predb, fb, along);
      return;
    }
    if (simd::has_avx2()) {
      sb[0] =
          switchcounts::one_regime_switches_avx2(params.b(0, 0), nS, total, postb, pred, predb);
      return;
    }
#endif
    sb[0] = switchcounts::one_regime_switches(params.b(0, 0), nS, total, postb, pred, predb);
    return;
  }
  const float* b = params._b.data();
  if (nR == 2)
#if defined(__SSE2__)
    switchcounts::normalise_and_count_two(b, nS, total, postb, pred, predb, sb);
#else
    switchcounts::normalise_and_count_fixed<2>(b, nS, total, postb, pred, predb, sb);
#endif
  else if (nR == 3)
    switchcounts::normalise_and_count_fixed<3>(b, nS, total, postb, pred, predb, sb);
  else
    switchcounts::normalise_and_count(nR, b, nS, total, postb, pred, predb, sb);
}

// Move posteriors of counted position p (summed over the regimes in their
// stored single precision) and the move, drift-stop and drift-length counts
// of regime R. Drift stops are u moves ending below the top and d moves
// ending above the bottom (the ones reaching an end stop there by the
// boundary rule); sy is the sum of drift_steps. The counts go to the
// accumulators, or to the window's ledger when it runs beside others.
// The switched filtered values and the ratios of regime R at the two end
// levels, where the drift stops are counted.
struct Ends {
  float q0, qtop;
  double r0, rtop;
};

void add_move_counts(Data& d, Params& params, Ledger& ledger, int p, int R, const Ends& e,
                     const terms::RegimeMoves& m, const MoveShares& sh, const DriftStops& st,
                     double sy) {
  d._PM1up[p] = static_cast<float>(static_cast<double>(d._PM1up[p]) + sh.jump_up);
  d._PM1down[p] = static_cast<float>(static_cast<double>(d._PM1down[p]) + sh.jump_down);
  d._PM2[p] = static_cast<float>(static_cast<double>(d._PM2[p]) + sh.up);
  d._PM3[p] = static_cast<float>(static_cast<double>(d._PM3[p]) + sh.down);
  const double terms[8] = {sh.stay,
                           sh.jump_up + sh.jump_down,
                           sh.up,
                           sh.down,
                           sh.up - static_cast<double>(m.up) * (st.Aup + e.qtop) * e.rtop,
                           sh.down - static_cast<double>(m.down) * (st.Adn + e.q0) * e.r0,
                           static_cast<double>(m.up) * sh.sx,
                           static_cast<double>(m.down) * sy};
  if (ledger.on) {
    ledger.moves.insert(ledger.moves.end(), terms, terms + 8);
    return;
  }
  terms::add_regime_counts(params, R, terms);
}

// A counted position: its move posteriors start from 0.
void clear_moves(Data& d, int p) {
  d._PM1up[p] = 0.0f;
  d._PM1down[p] = 0.0f;
  d._PM2[p] = 0.0f;
  d._PM3[p] = 0.0f;
}

// A counted position whose posterior after the switch (postb) is final: its
// expected statistics (held back in the ledger, apart from its outlier
// weight, while the window runs beside others). Its posterior summaries
// (CIpos) come later, see regimes().
void add_statistics(Data& d, Params& params, Ledger& ledger, int p, const float* postb,
                    const float* emis) {
  if (ledger.on) {
    ledger.outlier.push_back(d.hold_levels(params, p, postb, emis, ledger));
    return;
  }
  d.count_t(params, p);
  d.count_sum_sd(params, p, postb, emis);
}

// The switch counts of a counted position below the window's last.
void add_switch_counts(Params& params, Ledger& ledger, const double* sb) {
  const std::size_t n = static_cast<std::size_t>(params._nR) * params._nR;
  if (ledger.on) {
    ledger.moves.insert(ledger.moves.end(), sb, sb + n);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) params._count_b[i] += sb[i];
}

// The level recurrences' values at one position: per level of one regime,
// or interleaved per level for two (backward_pairs.h).
struct Scratch {
  explicit Scratch(int nS)
      : r(nS), E(nS), Us(nS), Ds(nS), X(nS), q2(2 * nS), r2(2 * nS), E2(2 * nS), Us2(2 * nS),
        Ds2(2 * nS), X2(2 * nS) {}
  std::vector<double> r, E, Us, Ds, X;
  std::vector<double> q2, r2, E2, Us2, Ds2, X2;
};

// Regime R at window position j below the last: the ratios of the next
// position, the level recurrences, the unnormalised posterior after the
// switch (its sum added to `total`) and, at a counted position, the move
// counts.
template <class Each>
void one_regime(Data& d, Params& params, FbVar& fb, Scratch& sc, int j, int p, int R,
                bool counted, double& total, Each&& each) {
  const int nS = fb._nS, top = nS - 1;
  const terms::RegimeMoves m = terms::regime_moves(params, R);
  const Recurrence c{fb.filt_b_row(j) + static_cast<std::size_t>(R) * nS,
                     sc.r.data(),
                     top,
                     m.lambda_up,
                     m.lambda_down,
                     static_cast<double>(1.0f - m.lambda_up),
                     static_cast<double>(1.0f - m.lambda_down)};
  simd::ratios(&fb._post[fb.two_at(j + 1) + static_cast<std::size_t>(R) * nS],
               &fb._pred[fb.idx(j + 1, R, 0)], sc.r.data(), nS);
  // The drift stops and lengths only feed the counts of counted positions;
  // computing them for the few uncounted ones as well keeps the loops
  // simple.
  double sy;
  const DriftStops st =
      level_sums(c, params._eta.data(), sc.E.data(), sc.Ds.data(), sc.Us.data(), sc.X.data(), sy,
                 each);
  float* postb = &fb._post_b[fb.two_at(j) + static_cast<std::size_t>(R) * nS];
  const MoveShares sh = regime_posterior(c, m, sc.E.data(), sc.Us.data(), sc.Ds.data(),
                                         sc.X.data(), postb, total);
  if (counted)
    add_move_counts(d, params, fb._ledger, p, R,
                    Ends{c.q[0], c.q[top], c.r[0], c.r[top]}, m, sh, st, sy);
}


#if defined(__SSE2__)
// Regimes R and R + 1 at window position j, side by side: what one_regime
// does for each, with the bits it gives (backward_pairs.h).
template <class Each>
void two_regimes(Data& d, Params& params, FbVar& fb, Scratch& sc, int j, int p, int R,
                 bool counted, double& total, Each&& each) {
  using namespace backpairs;
  const int nS = fb._nS, top = nS - 1;
  const terms::RegimeMoves ma = terms::regime_moves(params, R);
  const terms::RegimeMoves mb = terms::regime_moves(params, R + 1);
  const float* qa = fb.filt_b_row(j) + static_cast<std::size_t>(R) * nS;
  const float* qb = qa + nS;
  const float* post = &fb._post[fb.two_at(j + 1) + static_cast<std::size_t>(R) * nS];
  const float* pred = &fb._pred[fb.idx(j + 1, R, 0)];
  ratios_pair(post, pred, post + nS, pred + nS, nS, sc.r2.data());
  simd::interleave_widened(qa, qb, nS, sc.q2.data());
  const PairRecurrence c{qa,
                         qb,
                         sc.q2.data(),
                         sc.r2.data(),
                         top,
                         _mm_setr_pd(ma.lambda_up, mb.lambda_up),
                         _mm_setr_pd(ma.lambda_down, mb.lambda_down),
                         _mm_setr_pd(1.0f - ma.lambda_up, 1.0f - mb.lambda_up),
                         _mm_setr_pd(1.0f - ma.lambda_down, 1.0f - mb.lambda_down)};
  const PairStops st = level_sums_pair(c, params._eta.data(), sc.E2.data(), sc.Ds2.data(),
                                       sc.Us2.data(), sc.X2.data(), each);
  const PairShares sh = regime_posterior_pair(
      c, ma, mb, sc.E2.data(), sc.Us2.data(), sc.Ds2.data(), sc.X2.data(),
      &fb._post_b[fb.two_at(j) + static_cast<std::size_t>(R) * nS],
      &fb._post_b[fb.two_at(j) + static_cast<std::size_t>(R + 1) * nS], total);
  if (!counted) return;
  const Lanes Aup = lanes(st.Aup), Adn = lanes(st.Adn), sy = lanes(st.sy);
  const Lanes stay = lanes(sh.stay), jup = lanes(sh.jump_up), jdown = lanes(sh.jump_down),
              up = lanes(sh.up), down = lanes(sh.down), sx = lanes(sh.sx);
  const double* r2 = sc.r2.data();
  add_move_counts(d, params, fb._ledger, p, R, Ends{qa[0], qa[top], r2[0], r2[2 * top]}, ma,
                  MoveShares{stay.a, jup.a, jdown.a, up.a, down.a, sx.a},
                  DriftStops{Aup.a, Adn.a}, sy.a);
  add_move_counts(d, params, fb._ledger, p, R + 1, Ends{qb[0], qb[top], r2[1], r2[2 * top + 1]},
                  mb, MoveShares{stay.b, jup.b, jdown.b, up.b, down.b, sx.b},
                  DriftStops{Aup.b, Adn.b}, sy.b);
}
#endif

void no_walk(int) {}

// Regimes 0 .. nR - 1 at window position j, whose total they add to.
//
// The posterior summaries of the counted position after j (CIpos), whose
// posterior is final, walk along in the level loop of the first regime (or
// the first pair): they run over the levels in ascending order with short
// chains of their own (float sums), and the level recurrences of a position
// have long ones, each link waiting on the one before, which leave the
// processor room beside them. The summaries only write that position's own
// results, so nothing else changes. `post` is that position's posterior
// after the switch, or null.
void regimes(Data& d, Params& params, FbVar& fb, Scratch& sc, int j, int p, bool counted,
             double& total, int next, const float* post) {
  const int nR = fb._nR;
  auto run = [&](auto&& each) __attribute__((always_inline)) {
    int R = 0;
#if defined(__SSE2__)
    if (nR >= 2) {
      two_regimes(d, params, fb, sc, j, p, 0, counted, total, each);
      for (R = 2; R + 2 <= nR; R += 2)
        two_regimes(d, params, fb, sc, j, p, R, counted, total, no_walk);
    }
#endif
    if (R == 0) one_regime(d, params, fb, sc, j, p, R++, counted, total, each);
    for (; R < nR; ++R) one_regime(d, params, fb, sc, j, p, R, counted, total, no_walk);
  };
  if (post == nullptr) {
    run(no_walk);
    return;
  }
  terms::with_regimes(nR, [&](auto regs) {
    CiWalk<decltype(regs)> ci(post, fb._nS, regs, params._mus.data(), d._cilevel);
    run([&](int S) __attribute__((always_inline)) { ci.level(S); });
    ci.store(d, next);
  });
}

}  // namespace

// Positions first .. last, after the forward pass over the same window;
// counts the positions countFrom .. countTo. A position's posterior after the
// switch follows from the next position's posterior, and its entry posterior
// from that.
void Data::backward(Params& params, FbVar& fbvar, int first, int last, int countFrom,
                    int countTo) {
  const int nS = _nS, nR = _nR;
  const int J = last - first;
  if (J < 0) return;
  FbVar& fb = fbvar;
  const std::size_t cell = static_cast<std::size_t>(nR) * nS;
  Scratch sc(nS);
  std::vector<double> sb(static_cast<std::size_t>(nR) * nR);
  // The posterior after the switch of the counted position after j, whose
  // summaries are still to come (see regimes), or null.
  const float* summary = nullptr;

  // Last window position: the filtered values already see the whole window.
  {
    switch_filtered(params, fb, J);
    const float* src = fb.filt_b_row(J);
    float* dst = &fb._post_b[fb.two_at(J)];
    for (std::size_t i = 0; i < cell; ++i) dst[i] = src[i];
    entry_posterior(params, fb, J);
    if (countFrom <= last && last <= countTo) {
      clear_moves(*this, last);
      add_statistics(*this, params, fb._ledger, last, dst, &fb._emis[fb.emis_at(J)]);
      summary = dst;
    }
  }

  constexpr int kAhead = 4;
  for (int j = J - 1; j >= 0; --j) {
    const int p = first + j;
    const bool counted = countFrom <= p && p <= countTo;
    if (counted) clear_moves(*this, p);
    if (j >= kAhead) {
      // The rows this loop reads and writes kAhead positions from now.
      const std::size_t bytes = cell * sizeof(float);
      simd::prefetch(&fb._filt[fb.at(j - kAhead)], bytes);
      simd::prefetch(&fb._pred[fb.at(j - kAhead)], bytes);
      simd::prefetch(&fb._emis[fb.emis_at(j - kAhead)],
                     static_cast<std::size_t>(nS) * sizeof(float));
    }
    switch_filtered(params, fb, j);
    double total = 0.0;
    regimes(*this, params, fb, sc, j, p, counted, total, p + 1, summary);
    summary = nullptr;

    // Normalise (a counted position also takes its regime switch counts).
    float* pbj = &fb._post_b[fb.two_at(j)];
    const float* emis = &fb._emis[fb.emis_at(j)];
    CountsAlong along{*this, params, p, emis};
    if (counted)
      normalise_with_switches(params, fb, j, total, sb.data(), &along);
    else
      simd::divide_by(pbj, cell, total);
    entry_posterior(params, fb, j);

    if (!counted) continue;
    if (!along.done) add_statistics(*this, params, fb._ledger, p, pbj, emis);
    add_switch_counts(params, fb._ledger, sb.data());
    summary = pbj;
  }
  if (summary != nullptr) CIpos(first, summary, params);
}

// Posterior summaries of one counted position: mean level value, most
// likely level and regime, regime probabilities and the central credible
// interval of levels.
void Data::CIpos(int pos, const float* post, Params& params) {
  terms::with_regimes(_nR, [&](auto regimes) {
    CiWalk<decltype(regimes)> walk(post, _nS, regimes, params._mus.data(), _cilevel);
    for (int S = 0; S < _nS; ++S) walk.level(S);
    walk.store(*this, pos);
  });
}
