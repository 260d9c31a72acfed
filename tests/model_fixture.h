// Shared fixtures of the inference tests: a small parameter set with distinct
// values everywhere (so a wrong index or a swapped parameter shows), records
// built in memory, and the independent double-precision model terms the
// references are written with.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "model/data.h"
#include "model/params.h"

namespace fixture {

const float kNoFloors[4] = {0.0f, 0.0f, 0.0f, 0.0f};
constexpr float kXmin = 0.25f, kXmax = 3.5f;

// Levels over [0, 4]; sigma > 0 gives every level that standard deviation.
// Up to three regimes get distinct move, drift and switch values.
inline std::unique_ptr<Params> model(int nS, int nR, int outlier_type = 1, float sigma = -1.0f) {
  testing::internal::CaptureStdout();
  auto P = std::make_unique<Params>(nS, nR, kXmin, kXmax, 0.0f, 4.0f, kNoFloors, -1.0f);
  P->initdeterministic(1, 1, outlier_type);
  P->alloclogit(300);
  testing::internal::GetCapturedStdout();
  float etasum = 0.0f;
  for (int S = 0; S < nS; ++S) etasum += static_cast<float>(1 + (S * 7) % 5);
  for (int S = 0; S < nS; ++S) {
    P->_eta[S] = static_cast<float>(1 + (S * 7) % 5) / etasum;
    P->_pinitS[S] = static_cast<float>(nS - S) / static_cast<float>(nS * (nS + 1) / 2);
    P->_rho_val[S] = 0.1f + 0.05f * static_cast<float>(S);
    P->_sigma_val[S] = sigma > 0.0f ? sigma : 0.5f + 0.1f * static_cast<float>(S);
    P->_sigma2[S] = P->_sigma_val[S] * P->_sigma_val[S];
  }
  for (int k = 0; k < P->_nlogit; ++k) P->_poutlier[k] = 0.01 + 0.0005 * k;
  const float alpha[3][4] = {
      {0.55f, 0.2f, 0.15f, 0.1f}, {0.4f, 0.2f, 0.1f, 0.3f}, {0.5f, 0.25f, 0.05f, 0.2f}};
  const float lu[3] = {0.3f, 0.65f, 0.45f}, ld[3] = {0.5f, 0.2f, 0.35f};
  for (int R = 0; R < nR; ++R) {
    for (int m = 0; m < 4; ++m) P->alpha(R, m) = alpha[R % 3][m];
    P->_lambda_up[R] = lu[R % 3];
    P->_lambda_down[R] = ld[R % 3];
  }
  if (nR == 2) {
    P->b(0, 0) = 0.85f, P->b(0, 1) = 0.15f, P->b(1, 0) = 0.3f, P->b(1, 1) = 0.7f;
    P->_pinitR[0] = 0.35f, P->_pinitR[1] = 0.65f;
  }
  if (nR == 3) {
    const float b[3][3] = {{0.8f, 0.15f, 0.05f}, {0.1f, 0.7f, 0.2f}, {0.25f, 0.15f, 0.6f}};
    for (int R = 0; R < 3; ++R)
      for (int R2 = 0; R2 < 3; ++R2) P->b(R, R2) = b[R][R2];
    P->_pinitR[0] = 0.2f, P->_pinitR[1] = 0.5f, P->_pinitR[2] = 0.3f;
  }
  if (nR >= 4) {
    // A sticky switch with unequal off-diagonal weights, and unequal starts.
    float rsum = 0.0f;
    for (int R = 0; R < nR; ++R) rsum += static_cast<float>(R + 1);
    for (int R = 0; R < nR; ++R) {
      float off = 0.0f;
      for (int R2 = 0; R2 < nR; ++R2)
        if (R2 != R) off += static_cast<float>(1 + (R + 2 * R2) % 3);
      for (int R2 = 0; R2 < nR; ++R2)
        P->b(R, R2) = R2 == R ? 0.75f : 0.25f * static_cast<float>(1 + (R + 2 * R2) % 3) / off;
      P->_pinitR[R] = static_cast<float>(R + 1) / rsum;
    }
  }
  P->reset_counts();
  return P;
}

inline Data record(const std::vector<float>& x, const std::vector<float>& rx,
                   const std::vector<float>& seqs, const Params& P, float xmin = kXmin) {
  Data d("mem", {}, x, rx, seqs);
  d.allocalgovar(P._nS, P._nR, xmin, kXmax, 200.0f, 1.9f);
  return d;
}

// A short record and the model it is decoded or filtered with.
struct RecordCase {
  const char* name;
  int nS, nR;
  std::vector<float> x, rx, seqs;
  float lambda_up0;  // lambda_up of regime 0
};

// Model sizes the bit-exact checks of the passes run at: one regime with
// fewer levels than a four-wide block (scalar tails only), with one block and
// a tail, with whole blocks only; two and three regimes with blocks and tails;
// four regimes (two pairs of regimes side by side, and the regime loops of
// any number of regimes), and two regimes on the smallest grid; then one and
// two regimes with eight-wide blocks, a four-wide block and scalar tails.
struct PassShape {
  int nS, nR;
};
inline const PassShape kPassShapes[] = {{3, 1}, {5, 1},  {8, 1},  {9, 2}, {5, 3},
                                        {6, 4}, {2, 2}, {23, 1}, {22, 2}};
inline void PrintTo(const PassShape& s, std::ostream* os) { *os << "nS " << s.nS << " nR " << s.nR; }
inline std::string shape_name(const testing::TestParamInfo<PassShape>& info) {
  return "nS" + std::to_string(info.param.nS) + "_nR" + std::to_string(info.param.nR);
}

// Deterministic pseudo-random record of length L (all four statuses occur).
inline Data random_record(int L, const Params& P, std::uint32_t seed) {
  std::vector<float> x(L), rx(L), seqs(L);
  std::uint32_t s = seed;
  auto next = [&s]() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  for (int i = 0; i < L; ++i) {
    x[i] = 4.0f * next();
    rx[i] = next() - 0.5f;
    seqs[i] = next() < 0.05f ? 5.0f : 0.0f;
  }
  return record(x, rx, seqs, P);
}

// ---- Independent model terms (double precision) ---------------------------

inline double ref_emission(int t, double x, double rx, double mu, double rho, double sigma,
                           double xmin, double xmax) {
  if (t == 0) return 1.0;
  const double xv = t == 2 ? xmin : (t == 3 ? xmax : x);
  const double r = xv - mu - rho * rx;
  if (t == 1) return std::exp(-r * r / (2.0 * sigma * sigma)) / (sigma * std::sqrt(2.0 * M_PI));
  if (t == 2) return 0.5 * std::erfc(-r / (sigma * std::sqrt(2.0)));
  return 0.5 * std::erfc(r / (sigma * std::sqrt(2.0)));
}

// Outlier probability of position p: the bin of |rx| is taken in single
// precision, as the table is indexed.
inline double ref_pi(const Params& P, const Data& d, int p) {
  return P._poutlier[static_cast<int>(std::fabs(d._rx[p]) * 100.0f)];
}

// Emission with the outlier mixture.
inline double ref_mix(const Params& P, const Data& d, int p, int S) {
  const int t = d._status[p];
  const double pi = ref_pi(P, d, p);
  const double e = ref_emission(t, d._x[p], d._rx[p], P._mus[S], P._rho_val[S], P._sigma_val[S],
                                d._xmin, d._xmax);
  return (1.0 - pi) * e + pi * P._outlier_density[t];
}

// Weight of reaching level S2 from S with move m in regime R, from the
// definition of the move kernel.
inline double kernel(const Params& P, int R, int m, int S, int S2) {
  const int top = P._nS - 1;
  if (m == 0) return S2 == S ? 1.0 : 0.0;
  if (m == 1) return P._eta[S2];
  if (m == 2) {
    const double l = P._lambda_up[R];
    if (S == top) return S2 == top ? 1.0 : 0.0;
    if (S2 <= S) return 0.0;
    if (S2 < top) return (1.0 - l) * std::pow(l, S2 - S - 1);
    return std::pow(l, top - 1 - S);
  }
  const double l = P._lambda_down[R];
  if (S == 0) return S2 == 0 ? 1.0 : 0.0;
  if (S2 >= S) return 0.0;
  if (S2 > 0) return (1.0 - l) * std::pow(l, S - S2 - 1);
  return std::pow(l, S - 1);
}

}  // namespace fixture
