// Vector kernels and model terms: every element-wise kernel of simd.h and
// every vector path of model.h gives, for every length 0 .. 9 (whole
// four-wide blocks, pairs and scalar tails), bit for bit what its scalar
// loop gives, written here from the definition. The inputs are awkward on
// purpose: zeros of both signs, denormals, values on both sides of the 1e-30
// threshold of the ratios, huge and tiny magnitudes, an infinity and a NaN.
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "base/simd.h"
#include "model/gauss_float.h"
#include "model/model.h"
#include "model_fixture.h"

namespace {

std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}
std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The smallest float whose widening lies above 1e-30, and the largest at or
// below it.
const float kAbove30 = [] {
  float f = static_cast<float>(1e-30);
  while (static_cast<double>(f) <= 1e-30) f = std::nextafter(f, 1.0f);
  return f;
}();
const float kAtOrBelow30 = std::nextafter(kAbove30, 0.0f);

// Awkward single-precision values; kernels read them at every offset, so
// each value reaches every lane of a block and the scalar tail.
const std::vector<float> kFloats = {
    0.0f,        -0.0f,     std::numeric_limits<float>::denorm_min(),
    1e-40f,      FLT_MIN,   kAtOrBelow30,
    kAbove30,    1e-30f,    0.3f,
    1.0f,        0.999999f, 7.25f,
    -2.5f,       1e30f,     FLT_MAX,
    1e-20f,      std::numeric_limits<float>::infinity(),
    std::numeric_limits<float>::quiet_NaN(),
};

// Non-negative ones, for probabilities and emissions.
const std::vector<float> kProbs = {
    0.0f,  std::numeric_limits<float>::denorm_min(), 1e-40f, FLT_MIN, kAtOrBelow30, kAbove30,
    0.05f, 0.3f, 0.5f, 0.999999f, 1.0f, 1e-20f, 3.5f, 1e30f,
};

// Double-precision scalars the kernels take besides their arrays.
const std::vector<double> kScalars = {1.0, 3.0, 0.7, 1e-300, 1e300, 4.9e-324, -2.5, 0.95, 0.0125};

std::vector<float> take(const std::vector<float>& from, int n, int offset) {
  std::vector<float> v(n);
  for (int i = 0; i < n; ++i) v[i] = from[(offset + i) % from.size()];
  return v;
}

// First element where two arrays differ in their bits; -1 when none does.
template <class T>
int first_difference(const std::vector<T>& a, const std::vector<T>& b) {
  for (std::size_t i = 0; i < a.size(); ++i)
    if (bits(a[i]) != bits(b[i])) return static_cast<int>(i);
  return a.size() == b.size() ? -1 : static_cast<int>(a.size());
}

// A kernel checked at length n with inputs read at `offset` and scalar
// choice k: an empty string when the vector and scalar results agree bit for
// bit, otherwise what differs.
struct Kernel {
  const char* name;
  std::function<std::string(int n, int offset, int k)> mismatch;
};

void PrintTo(const Kernel& k, std::ostream* os) { *os << k.name; }

template <class T>
std::string report(const std::vector<T>& got, const std::vector<T>& want) {
  const int i = first_difference(got, want);
  if (i < 0) return "";
  std::ostringstream s;
  s.precision(17);
  s << "element " << i << ": " << got[i] << " instead of " << want[i];
  return s.str();
}

std::string divide_by(int n, int offset, int k) {
  std::vector<float> got = take(kFloats, n, offset), want = got;
  const double c = kScalars[k % kScalars.size()];
  simd::divide_by(got.data(), got.size(), c);
  for (float& v : want) v = static_cast<float>(static_cast<double>(v) / c);
  return report(got, want);
}

std::string ratios(int n, int offset, int k) {
  const std::vector<float> post = take(kFloats, n, offset), pred = take(kFloats, n, offset + 3 + k);
  std::vector<double> got(n, -1.0), want(n);
  simd::ratios(post.data(), pred.data(), got.data(), n);
  for (int i = 0; i < n; ++i) {
    const float q = post[i] / pred[i];
    want[i] = static_cast<double>(pred[i]) > 1e-30 ? static_cast<double>(q) : 0.0;
  }
  return report(got, want);
}

std::string affine(int n, int offset, int k) {
  const std::vector<float> x = take(kFloats, n, offset);
  const double a = kScalars[k % kScalars.size()], b = kScalars[(k + 4) % kScalars.size()];
  std::vector<double> got(n, -1.0), want(n);
  simd::affine(x.data(), n, a, b, got.data());
  for (int i = 0; i < n; ++i) want[i] = a * static_cast<double>(x[i]) + b;
  return report(got, want);
}

#if defined(__SSE2__)
// widen, narrow and load2_pd on the n values, one block (or pair) at a time.
std::string lanes(int n, int offset, int k) {
  const std::vector<float> x = take(kFloats, n + 4, offset);
  std::vector<double> wide, wide_want, pair, pair_want;
  std::vector<float> narrow, narrow_want;
  for (int i = 0; i + 4 <= n; i += 4) {
    __m128d lo, hi;
    simd::widen(_mm_loadu_ps(&x[i]), lo, hi);
    double w[4];
    _mm_storeu_pd(w, lo);
    _mm_storeu_pd(w + 2, hi);
    float s[4];
    const double d[4] = {x[i] * kScalars[k % kScalars.size()], x[i + 1] / 3.0, x[i + 2] * 1e-10,
                         static_cast<double>(x[i + 3]) + 1e-12};
    _mm_storeu_ps(s, simd::narrow(_mm_loadu_pd(d), _mm_loadu_pd(d + 2)));
    for (int l = 0; l < 4; ++l) {
      wide.push_back(w[l]), wide_want.push_back(static_cast<double>(x[i + l]));
      narrow.push_back(s[l]), narrow_want.push_back(static_cast<float>(d[l]));
    }
  }
  for (int i = 0; i + 2 <= n; i += 2) {
    double w[2];
    _mm_storeu_pd(w, simd::load2_pd(&x[i]));
    pair.push_back(w[0]), pair.push_back(w[1]);
    pair_want.push_back(x[i]), pair_want.push_back(x[i + 1]);
  }
  std::string r = report(wide, wide_want);
  if (r.empty()) r = report(narrow, narrow_want);
  if (r.empty()) r = report(pair, pair_want);
  return r;
}
#endif

std::string outlier_shares(int n, int offset, int k) {
  const std::vector<float> emis = take(kProbs, n, offset);
  const double keep = 1.0 - kProbs[k % kProbs.size()], dp = kScalars[k % kScalars.size()] * 0.25;
  std::vector<double> got, want(n);
  std::vector<int> order;
  terms::outlier_shares(emis.data(), n, keep, dp, [&](int S, double f) {
    order.push_back(S);
    got.push_back(f);
  });
  for (int i = 0; i < n; ++i) {
    want[i] = dp / (keep * static_cast<double>(emis[i]) + dp);
    if (i >= static_cast<int>(order.size()) || order[i] != i) return "levels out of order";
  }
  return report(got, want);
}

// nR = 1 + k % 3 regimes of n levels.
std::string regime_switch(int n, int offset, int k) {
  const int nR = 1 + k % 3;
  const std::vector<float> b = take(kProbs, nR * nR, offset + k);
  const std::vector<float> src = take(kFloats, nR * n, offset);
  std::vector<float> got(static_cast<std::size_t>(nR) * n, -1.0f), want(got.size());
  terms::regime_switch(b.data(), nR, n, src.data(), got.data());
  for (int R = 0; R < nR; ++R)
    for (int S = 0; S < n; ++S) {
      double acc = 0.0;
      for (int R2 = 0; R2 < nR; ++R2) {
        const float prod = b[R2 * nR + R] * src[R2 * n + S];
        acc += static_cast<double>(prod);
      }
      want[R * n + S] = static_cast<float>(acc);
    }
  return report(got, want);
}

std::string entry_posterior(int n, int offset, int k) {
  const int nR = 1 + k % 3;
  const std::size_t cell = static_cast<std::size_t>(nR) * n;
  const std::vector<float> b = take(kProbs, nR * nR, offset + k);
  const std::vector<float> filt = take(kProbs, cell, offset), filtb = take(kProbs, cell, offset + 5);
  const std::vector<float> postb = take(kProbs, cell, offset + 2 + k);
  std::vector<float> got(cell, -1.0f), want(cell);
  terms::entry_posterior(b.data(), nR, n, filt.data(), filtb.data(), postb.data(), got.data());
  for (int R = 0; R < nR; ++R)
    for (int S = 0; S < n; ++S) {
      float acc = 0.0f;
      for (int R2 = 0; R2 < nR; ++R2)
        acc = acc + ((filt[R * n + S] * b[R * nR + R2]) * postb[R2 * n + S]) / filtb[R2 * n + S];
      want[R * n + S] = std::isnan(acc) ? 0.0f : acc;
    }
  return report(got, want);
}

const Kernel kKernels[] = {
    {"divide_by", divide_by},
    {"ratios", ratios},
    {"affine", affine},
#if defined(__SSE2__)
    {"widen_narrow_load2", lanes},
#endif
    {"outlier_shares", outlier_shares},
    {"regime_switch", regime_switch},
    {"entry_posterior", entry_posterior},
};

class VectorKernel : public testing::TestWithParam<Kernel> {};

TEST_P(VectorKernel, BitEqualToTheScalarLoop) {
  const Kernel& kernel = GetParam();
  for (int n = 0; n <= 9; ++n)
    for (int offset = 0; offset < static_cast<int>(kFloats.size()); ++offset)
      for (int k = 0; k < static_cast<int>(kScalars.size()); ++k) {
        const std::string m = kernel.mismatch(n, offset, k);
        ASSERT_EQ(m, "") << kernel.name << " n " << n << " offset " << offset << " k " << k;
      }
}

INSTANTIATE_TEST_SUITE_P(Kernels, VectorKernel, testing::ValuesIn(kKernels),
                         [](const testing::TestParamInfo<Kernel>& info) {
                           return std::string(info.param.name);
                         });

// The floored log emission of Viterbi decoding: log(od * pi + e * (1 - pi))
// in double, rounded to single; -1000 where that is not a finite score.
TEST(FlooredLog, FloorsInfiniteAndUndefinedLogs) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float tiny = std::numeric_limits<float>::denorm_min();
  struct Case {
    double od, pi;
    float e, want;
  };
  const Case cases[] = {
      {0.25, 0.05, 0.4f, static_cast<float>(std::log(0.25 * 0.05 + static_cast<double>(0.4f) * 0.95))},
      {0.25, 0.0, 1.0f, 0.0f},
      {0.0, 0.0, tiny, static_cast<float>(std::log(static_cast<double>(tiny)))},  // about -103
      {4.9e-324, 1.0, 0.0f, static_cast<float>(std::log(4.9e-324))},             // about -744
      {0.25, 0.0, 0.0f, -1000.0f},                                               // log 0
      {0.25, 0.05, nan, -1000.0f},
      {0.25, 0.05, inf, -1000.0f},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bits(terms::floored_log(c.od, c.pi, c.e)), bits(c.want))
        << c.od << " " << c.pi << " " << c.e;
}

#if defined(__SSE2__)
// The normal density of gauss_float.h, two-, four- and eight-lane: for every
// deviation and sigma, the float of the library's density. The deviations
// sweep the whole range of the density (from its top down through the float
// denormals to 0), include the awkward floats, and include ones whose
// density lies within 1e-13 of a float rounding boundary, where the interval
// test must hand the value to the library (counted, so that path is known to
// run).
TEST(GaussFloat, BitEqualToTheLibraryDensity) {
  const float sigmas[] = {std::numeric_limits<float>::denorm_min(), 1e-30f, 1e-6f, 0.01f, 0.3f,
                          1.0f, 7.25f, 1e10f, FLT_MAX};
  const int nS = sizeof sigmas / sizeof sigmas[0];
  std::vector<float> sig;  // eight levels per sigma
  for (int S = 0; S < nS; ++S) sig.insert(sig.end(), 8, sigmas[S]);
  const gaussfloat::Levels lv(sig.data(), 8 * nS);
  ASSERT_TRUE(lv.all_fast);
#if defined(GAUSSFLOAT_AVX2)
  const bool avx2 = simd::has_avx2(), avx512 = simd::has_avx512();
#endif
  long checked = 0, library_calls = 0, near_boundary = 0;
  // r and -r at the two-lane path; with AVX2 also r, -r and the next float
  // and its negative at the four-lane path; with AVX-512 these and the two
  // next floats and their negatives at the eight-lane path.
  auto check = [&](float r, int S) {
    const float r2 = std::nextafter(r, FLT_MAX);
    const float r3 = std::nextafter(r2, FLT_MAX);
    const float r4 = std::nextafter(r3, FLT_MAX);
    const double rd[8] = {r,  -static_cast<double>(r),  r2, -static_cast<double>(r2),
                          r3, -static_cast<double>(r3), r4, -static_cast<double>(r4)};
    auto library = [&](int L) {
      ++library_calls;
      return static_cast<float>(gsl_ran_gaussian_pdf(rd[L - 8 * S], sig[L]));
    };
    float got[8];
    gaussfloat::density2(_mm_loadu_pd(rd), lv, 8 * S, got, library);
    int lanes = 2;
#if defined(GAUSSFLOAT_AVX2)
    if (avx2) {
      float got4[4];
      gaussfloat::density4_of(rd, lv, 8 * S, got4, library);
      for (int i = 0; i < 2; ++i) ASSERT_EQ(bits(got4[i]), bits(got[i])) << "r " << rd[i];
      got[2] = got4[2], got[3] = got4[3];
      lanes = 4;
    }
    if (avx512) {
      float got8[8];
      gaussfloat::density8_of(rd, lv, 8 * S, got8, library);
      for (int i = 0; i < 4; ++i) ASSERT_EQ(bits(got8[i]), bits(got[i])) << "r " << rd[i];
      for (int i = 4; i < 8; ++i) got[i] = got8[i];
      lanes = 8;
    }
#endif
    for (int i = 0; i < lanes; ++i) {
      const float want = static_cast<float>(gsl_ran_gaussian_pdf(rd[i], sigmas[S]));
      ASSERT_EQ(bits(got[i]), bits(want)) << "r " << rd[i] << " sigma " << sigmas[S];
    }
    checked += lanes;
  };
  std::uint64_t state = 12345;
  auto uniform = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (int S = 0; S < nS; ++S) {
    const double sd = sigmas[S];
    for (float v : kFloats) check(v, S);
    // u = r / sigma over [0, 40]: densities from 1 / (sqrt(2 pi) sigma) to 0.
    for (int i = 0; i < 20000; ++i) check(static_cast<float>(sd * 40.0 * uniform()), S);
    // Deviations whose density is close to a float boundary (the midpoint
    // between two neighbouring floats); the nearest floats r are tried.
    const double norm = 1.0 / (std::sqrt(2.0 * M_PI) * sd);
    for (int i = 0; i < 400; ++i) {
      const float f = static_cast<float>(norm * std::exp(-30.0 * uniform()));
      const double mid = 0.5 * (static_cast<double>(f) + std::nextafter(f, 0.0f));
      const float r = static_cast<float>(sd * std::sqrt(-2.0 * std::log(mid / norm)));
      if (!(std::isfinite(r) && r > 0.0f)) continue;
      ++near_boundary;
      for (float q = std::nextafter(r, 0.0f), k = 0; k < 3; ++k, q = std::nextafter(q, FLT_MAX))
        check(q, S);
    }
  }
  EXPECT_GT(near_boundary, 1000);
  EXPECT_GT(library_calls, 0);           // the interval test hands values on
  EXPECT_LT(library_calls, checked / 4);  // but only the awkward ones
#if defined(GAUSSFLOAT_AVX2)
  if (!avx2) std::printf("note: this processor has no AVX2; its path was not run\n");
  if (!avx512) std::printf("note: AVX-512 is off or absent; its path was not run\n");
#endif
}
#endif

// The emission table filled four levels at a time (by the widest path the
// processor runs, and by the two-lane path) equals the library calls level
// by level, for every status, level count (the scalar tail) and a level
// whose sigma is 0 (the library then gives NaN, for every position).
TEST(FillEmissions, EqualsTheLibraryLevelByLevel) {
  for (int nS : {2, 3, 4, 5, 8, 9, 13}) {
    for (bool zero_sigma : {false, true}) {
      auto P = fixture::model(nS, 1);
      if (zero_sigma) P->_sigma_val[nS / 2] = 0.0f;
      std::vector<float> x, rx, seqs;
      for (int i = 0; i < 60; ++i) {
        x.push_back(i % 11 == 3 ? -1.0f : 0.07f * static_cast<float>(i * 7 % 61) - 0.3f);
        rx.push_back(0.02f * static_cast<float>(i % 9) - 0.08f);
        seqs.push_back(i % 13 == 5 ? 5.0f : 0.5f);
      }
      x[7] = 1e30f, x[8] = 0.25f, x[9] = 3.5f;  // far off, and on the bounds
      Data d = fixture::record(x, rx, seqs, *P);
      FbVar got(*P, 64), want(*P, 64);
      got._emis.assign(static_cast<std::size_t>(64) * nS, -1.0f);
      want._emis = got._emis;
      terms::fill_emissions_by_library(d, *P, want, 0, 59);
      const std::vector<float> w(want._emis.begin(), want._emis.end());
      for (bool wide : {true, false}) {
        terms::fill_emissions(d, *P, got, 0, 59, wide);
        const std::vector<float> g(got._emis.begin(), got._emis.end());
        EXPECT_EQ(first_difference(g, w), -1)
            << "nS " << nS << " zero " << zero_sigma << " wide " << wide;
      }
    }
  }
}

}  // namespace
