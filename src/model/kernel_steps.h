// The arithmetic of the kernel estimate's running sums within one binade
// (kernel_chain.cpp): how many float steps a term moves a running value by,
// and the cell a sum is formed for.
#pragma once

#include <gsl/gsl_cdf.h>

#include <cmath>
#include <cstdint>

namespace kernelsteps {

inline constexpr int64_t kTop = int64_t(1) << 24;  // e / u reaching this is the next binade
inline constexpr int64_t kBig = int64_t(1) << 26;  // a step count at least this crosses any binade

// The binade of a positive float e: its float step u, the double step s,
// and M = e / u, from 2^23 to 2^24 - 1.
struct Binade {
  double u = 0.0, s = 0.0;
  int64_t M = 0;
};

inline Binade binade_of(float e) {
  int ex = 0;
  std::frexp(e, &ex);  // e in [2^(ex-1), 2^ex)
  Binade b;
  b.u = std::ldexp(1.0, ex - 24);
  b.s = std::ldexp(1.0, ex - 53);
  b.M = static_cast<int64_t>(static_cast<double>(e) / b.u);
  return b;
}

inline float of_steps(const Binade& b, int64_t M) {
  return static_cast<float>(static_cast<double>(M) * b.u);
}

// The float steps a term d moves a value of binade b by (while it stays in
// the binade); `exact` when that depends on the value (a tie, or d below 0).
struct Steps {
  int64_t k = 0;
  bool exact = false;
};

inline Steps steps_of(double d, const Binade& b) {
  if (!(d >= 0.0)) return {0, true};
  const double q = std::nearbyint(d / b.s);  // d rounded to double steps, ties to even
  if (!(q < 0x1p55)) return {kBig, false};
  const int64_t n = static_cast<int64_t>(q);
  const int64_t k = n >> 29, rem = n & ((int64_t(1) << 29) - 1), half = int64_t(1) << 28;
  if (rem == half) return {k, true};
  return {rem > half ? k + 1 : k, false};
}

// The cell and its constants.
struct Cell {
  double lo, hi, h, w;
  float start;
  // The library's term of x, as the one-process sum forms it.
  double library_term(double x) const {
    return w * (gsl_cdf_gaussian_P(hi - x, h) - gsl_cdf_gaussian_P(lo - x, h));
  }
  // e after the term of x, exactly as one process adds it.
  float add(float e, float x) const {
    return static_cast<float>(library_term(x) + static_cast<double>(e));
  }
};

}  // namespace kernelsteps
