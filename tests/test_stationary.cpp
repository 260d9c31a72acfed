// The kernel estimate of the stationary density skips the terms that are
// exactly zero, shares the tail values of neighbouring cells, forms its
// terms with the fast tails of normal_tail.h (the library's where a term's
// float is in doubt) and splits the levels over workers: each must give the
// bits of the straightforward loop, which evaluates both library tails of
// every cell at every x. Data with values far
// outside the grid make most terms exactly 0 (tails exactly 0.0 or 1.0).
#include <gtest/gtest.h>

#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "model/data.h"
#include "model/normal_tail.h"
#include "model/params.h"
#include "params_fixture.h"

namespace {

using params_fixture::grid;

// The straightforward loop: Scott's bandwidth of the sorted x, then every
// cell from every x, the running value rounded to single precision after
// each term, and the normalisation by the single-precision total.
std::vector<float> straightforward(const std::vector<float>& xs, const std::vector<float>& mus) {
  std::vector<double> x(xs.begin(), xs.end());
  std::sort(x.begin(), x.end());
  const int N = static_cast<int>(x.size());
  const double iqr = x[static_cast<std::size_t>(0.75 * N)] - x[static_cast<std::size_t>(N * 0.25)];
  double sum = 0.0, sumsq = 0.0;
  for (int j = 0; j < N; ++j) sum += x[j], sumsq += x[j] * x[j];
  const double mean = sum / N;
  const double h = std::min(iqr / 1.34, std::sqrt(sumsq / N - mean * mean)) * 1.06 *
                   std::pow(static_cast<double>(N), -0.2);
  const int nS = static_cast<int>(mus.size());
  const float delta = mus[1] - mus[0];
  const double w = 1.0 / static_cast<double>(N + 1);
  const double half = static_cast<double>(delta) * 0.5;
  const float g = delta / ((mus[nS - 1] - mus[0]) + delta);
  std::vector<float> eta(mus.size());
  float T = 0.0f;
  for (int i = 0; i < nS; ++i) {
    const double hi = static_cast<float>(static_cast<double>(mus[i]) + half);
    const double lo = static_cast<float>(static_cast<double>(mus[i]) - half);
    float e = static_cast<float>(w * static_cast<double>(g));
    for (int j = 0; j < N; ++j)
      e = static_cast<float>(
          w * (gsl_cdf_gaussian_P(hi - x[j], h) - gsl_cdf_gaussian_P(lo - x[j], h)) +
          static_cast<double>(e));
    eta[i] = e;
    T = T + e;
  }
  for (float& e : eta) e = e / T;
  return eta;
}

// x values: a cluster on the grid and families far outside it on both sides.
std::vector<float> far_out(int n, std::uint32_t seed, float lo, float hi, float spread) {
  std::vector<float> x;
  std::uint32_t s = seed;
  auto uni = [&s]() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  };
  for (int i = 0; i < n; ++i) {
    const float u = uni();
    if (u < 0.6f) x.push_back(lo + (hi - lo) * uni());
    else if (u < 0.7f) x.push_back(lo - spread * (1.0f + 100.0f * uni()));
    else if (u < 0.8f) x.push_back(hi + spread * (1.0f + 100.0f * uni()));
    else if (u < 0.85f) x.push_back(hi + 1.0e6f * uni());
    else if (u < 0.9f) x.push_back(lo - 3.0e4f);
    else x.push_back(static_cast<float>(static_cast<int>(uni() * 8.0f)) * 0.5f + lo);  // ties
  }
  return x;
}

struct StatCase {
  const char* name;
  int nS;
  float smin, smax;
  std::vector<float> x;
};

// Cells whose hi bound is the next cell's lo bound, as the loop forms them.
int shared_bounds(const std::vector<float>& mus) {
  const double half = static_cast<double>(mus[1] - mus[0]) * 0.5;
  int n = 0;
  for (std::size_t i = 0; i + 1 < mus.size(); ++i)
    n += static_cast<double>(static_cast<float>(static_cast<double>(mus[i]) + half)) ==
         static_cast<double>(static_cast<float>(static_cast<double>(mus[i + 1]) - half));
  return n;
}

TEST(StationaryDensity, SkipsAndSharingKeepTheBitsOfTheStraightforwardLoop) {
  const StatCase cases[] = {
      // Steps of a power of two: every pair of neighbouring bounds coincides.
      {"binary steps, far-out values", 33, 0.0f, 8.0f, far_out(3000, 1, 0.0f, 8.0f, 2.0f)},
      // Steps of 0.1: only some float bounds coincide.
      {"decimal steps", 41, 0.3f, 4.3f, far_out(2500, 2, 0.3f, 4.3f, 0.5f)},
      // A narrow cluster: a tiny bandwidth, so nearly every term is skipped.
      {"narrow cluster", 20, -1.0f, 1.0f, far_out(4000, 3, -0.01f, 0.01f, 0.001f)},
      // A cluster at the bottom of a fine grid with a bandwidth of a
      // fraction of a step: the cells above it receive only the far tails
      // of the kernels (tiny but not zero), which must all be added.
      {"far tails", 400, 0.0f, 10.0f, far_out(2000, 4, 0.0f, 0.1f, 1.0e-4f)},
      // Many values over the whole grid: the bandwidth is a fraction of the
      // range, so most cells skip the terms of x several bandwidths away,
      // which are not 0 but too small to move eta.
      {"many values", 100, 0.0f, 10.0f, far_out(20000, 5, 0.0f, 10.0f, 1.0f)},
      // Two clusters far apart with a bandwidth of a few steps: between
      // them, cells whose terms are all too small, and neighbours that
      // share a bound while reaching further into x than the cell before.
      {"two clusters", 64, 0.0f, 16.0f,
       [] {
         std::vector<float> x = far_out(6000, 6, 1.0f, 2.0f, 0.05f);
         const std::vector<float> y = far_out(6000, 7, 13.0f, 14.0f, 0.05f);
         x.insert(x.end(), y.begin(), y.end());
         return x;
       }()},
      // Every x far above the grid, then every x far below.
      {"all above", 10, 0.0f, 1.0f, std::vector<float>{500.0f, 501.0f, 502.5f, 800.0f, 1.0e5f}},
      {"all below", 10, 0.0f, 1.0f, std::vector<float>{-500.0f, -501.0f, -502.5f, -800.0f, -7.0f}},
  };
  int with_shared = 0, with_unshared = 0;
  for (const StatCase& c : cases) {
    SCOPED_TRACE(c.name);
    Params p = grid(c.nS, c.smin, c.smax);
    const int shared = shared_bounds(p._mus);
    with_shared += shared > 0;
    with_unshared += shared < c.nS - 1;
    const std::vector<float> ref = straightforward(c.x, p._mus);
    const std::vector<Data> data = {Data("x", {}, c.x, {}, {})};
    for (int threads : {1, 2, 5, 64}) {
      testing::internal::CaptureStdout();
      p.definefstatkdens(data, false, threads);
      testing::internal::GetCapturedStdout();
      ASSERT_EQ(p._eta.size(), ref.size());
      for (int i = 0; i < c.nS; ++i)
        EXPECT_EQ(p._eta[i], ref[i]) << threads << " threads, level " << i;
    }
  }
  EXPECT_GT(with_shared, 0);
  EXPECT_GT(with_unshared, 0);
}

// The fast lower tails the loop forms its terms with: within 2e-14 of the
// library's at every deviation, from the far lower tail through the middle
// to the far upper one and past the end of the fit (|z| = 8.5), at
// bandwidths from tiny to huge, on every path (the widest the processor
// runs, two lanes, one at a time); NaN where the deviation is not finite.
TEST(NormalTail, WithinItsBoundOfTheLibrary) {
  std::vector<double> x;
  for (int i = -200000; i <= 200000; ++i) x.push_back(i * 5e-5);  // z from 10 down to -10
  for (double v : {0.0, -0.0, 8.5, -8.5, 8.4999999999, 1e300, -1e300}) x.push_back(v);
  const int n = static_cast<int>(x.size());
  double worst = 0.0;
  for (double h : {1e-6, 0.07, 0.3, 1.0, 2.5, 1e5}) {
    std::vector<double> xs(x), wide(n), narrow(n);
    for (double& v : xs) v *= h;
    const double bound = 0.0;
    normaltail::lower_tails(xs.data(), n, bound, h, wide.data(), true);
    normaltail::lower_tails(xs.data(), n, bound, h, narrow.data(), false);
    for (int i = 0; i < n; ++i) {
      const double want = gsl_cdf_gaussian_P(bound - xs[i], h);
      const double one = normaltail::lower_tail(bound, xs[i], h);
      for (double got : {wide[i], narrow[i], one}) {
        const double diff = std::fabs(got - want);
        worst = std::max(worst, diff);
        ASSERT_LE(diff, 2e-14) << "x " << xs[i] << " h " << h;
      }
    }
  }
  EXPECT_GT(worst, 0.0);  // the comparison is not with the library itself
  const double odd[4] = {std::nan(""), INFINITY, -INFINITY, std::nan("")};
  double out[4];
  for (bool wide : {true, false}) {
    normaltail::lower_tails(odd, 4, 0.0, 1.0, out, wide);
    for (double v : out) EXPECT_TRUE(std::isnan(v)) << wide;
  }
}

}  // namespace
