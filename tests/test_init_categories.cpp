// Level categories from the quantiles of x, the kernel estimate of the
// stationary level distribution, and their copy to a further parameter set
// (init.cpp).
#include <gtest/gtest.h>

#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "model/data.h"
#include "model/params.h"
#include "model/sorted_values.h"
#include "params_fixture.h"

namespace {

using params_fixture::grid;
using params_fixture::records;
using params_fixture::six_digits;

// ---------------------------------------------------------------------------
// Categories. On the grid 0, 1, ..., 8 the level boundaries are 0.5, 1.5, ...,
// 7.5, all exact, so the expected tables below follow by hand from the rule:
// for each quantile q, scan the boundaries above the previous pick and move to
// one strictly closer to q, provided the observed rows below it exceed 0.9
// fraccat of all rows; start from the top boundary 7.5.

struct CatCase {
  const char* name;
  double fraccat;
  std::vector<std::vector<float>> files;
  std::vector<int> expected;
};

void PrintTo(const CatCase& c, std::ostream* os) { *os << c.name; }

class CategoryTable : public testing::TestWithParam<CatCase> {};

TEST_P(CategoryTable, BoundariesChosenFromQuantiles) {
  const CatCase& c = GetParam();
  Params p = grid(9, 0.0f, 8.0f);
  const std::vector<Data> data = records(c.files);
  testing::internal::CaptureStdout();
  p.definecatmu(c.fraccat, data);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(p._cat_mu, c.expected);
  EXPECT_EQ(p._ncat_mu, static_cast<int>(c.expected.size()));
}

const std::vector<float> kSpread = {0.2f, 1.2f, 2.0f, 3.2f, 4.0f, 5.2f, 6.0f, 7.2f, 7.6f, 7.8f};

INSTANTIATE_TEST_SUITE_P(
    Cases, CategoryTable,
    testing::Values(
        // A fraction of 1 or more asks for no quantile: one category.
        CatCase{"one", 1.0, {kSpread}, {9}},
        CatCase{"above_one", 1.5, {kSpread}, {9}},
        // Quantiles v[2]=2, v[4]=4, v[6]=6, v[8]=7.6 (c >= 2 rows needed).
        // q=2: 0.5 has 1 row below (rejected), 1.5 is taken; 2.5 is exactly
        // as far as 1.5 and does not replace it. Likewise 4 -> 4, 6 -> 6 (4.5
        // is as far from 6 as the top 7.5). q=7.6: nothing beats the top
        // boundary, so the top level alone forms the last category.
        CatCase{"fraccat_0_2_ties", 0.2, {kSpread}, {2, 4, 6, 8, 9}},
        // The same rows split over two files give the same table.
        CatCase{"two_files", 0.2,
                {{0.2f, 1.2f, 2.0f, 3.2f}, {4.0f, 5.2f, 6.0f, 7.2f, 7.6f, 7.8f}},
                {2, 4, 6, 8, 9}},
        // Negative rows enter the quantiles (v[2] = -1) but not the counts:
        // q=-1 would pick 0.5, which has one observed row below it (four if
        // the negative rows counted), so 1.5 is taken. Then q=0.2 -> 2.5,
        // q=2.2 -> 3.5, q=4.2 -> 4.5.
        CatCase{"negative_rows", 0.2,
                {{5.2f, -3.0f, 4.2f, -2.0f, 3.2f, -1.0f, 2.2f, -0.5f, 1.2f, 0.2f}},
                {2, 3, 4, 5, 9}},
        // A row on a boundary is not below it. q = v[2] = 0.6 is nearest
        // 0.5, but no row lies strictly below 0.5 (two lie on it), so 1.5 is
        // taken; were rows on the boundary counted, 0.5 would be. Then as in
        // fraccat_0_2_ties: 4 -> 4, 6 -> 6, 7.6 -> the top level alone.
        CatCase{"rows_on_a_boundary", 0.2,
                {{0.5f, 0.5f, 0.6f, 3.2f, 4.0f, 5.2f, 6.0f, 7.2f, 7.6f, 7.8f}},
                {2, 4, 6, 8, 9}},
        // The rows on the boundary in another file, ignored rows between
        // them: the counts add over the files and skip the ignored rows.
        CatCase{"rows_on_a_boundary_two_files", 0.2,
                {{3.2f, 0.5f, 4.0f, 5.2f}, {-1.0f, 0.6f, 6.0f, 0.5f, 7.2f, 7.6f, 7.8f}},
                {2, 4, 6, 8, 9}},
        // fraccat 0.13: quantile indices 1, 2, 3, 5, 6, 7, 9 of ten rows, so
        // q = 1.1, 2.3, 3.4, 5.6, 6.4, 7.0, 7.9 (c >= 2 rows needed).
        // 1.1 -> 1.5 (0.5 has one row), 2.3 -> 2.5, 3.4 -> 3.5, 5.6 -> 5.5,
        // 6.4 -> 6.5, 7.0: 7.5 is the only candidate left and equals the top
        // choice, which is appended; 7.9 adds nothing.
        CatCase{"fraccat_0_13", 0.13,
                {{0.2f, 1.1f, 2.3f, 3.4f, 4.4f, 5.6f, 6.4f, 7.0f, 7.3f, 7.9f}},
                {2, 3, 4, 6, 7, 8, 9}},
        // The largest fraction below 1 takes the quantile at the last sorted
        // value: q = 6 -> 5.5 (nine of ten rows below; 0.9 x fraccat just
        // below 0.9). The value before it (q = 1) would give 1.5.
        CatCase{"last_value", static_cast<double>(std::nextafter(1.0f, 0.0f)),
                {{0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 6.0f, 1.0f}},
                {6, 9}},
        // A fraction that cannot move e up ends after the first quantile
        // (v[0] = 0.2 -> 0.5) instead of looping.
        CatCase{"zero_fraction", 0.0, {kSpread}, {1, 9}},
        CatCase{"negative_fraction", -0.5, {kSpread}, {1, 9}}),
    [](const testing::TestParamInfo<CatCase>& info) { return std::string(info.param.name); });

TEST(Categories, RebuildReplacesThePreviousTable) {
  Params p = grid(9, 0.0f, 8.0f);
  const std::vector<Data> data = records({kSpread});
  p.definecatmu(0.2, data);
  p.definecatmu(1.0, data);
  EXPECT_EQ(p._cat_mu, std::vector<int>{9});
  EXPECT_EQ(p._ncat_mu, 1);
}

// ---------------------------------------------------------------------------
// Kernel estimate, against a double-precision reference written from the
// model: each x carries a normal kernel of Scott's bandwidth, level i owns the
// cell of width one grid step around it, one extra pseudo-observation is
// spread evenly, and the result is normalised over the grid.

struct KernelRef {
  double h;
  std::vector<double> eta;
};

double normal_cdf(double y, double sd) { return 0.5 * std::erfc(-y / (sd * std::sqrt(2.0))); }

KernelRef kernel_reference(const std::vector<float>& xs, const std::vector<float>& mus) {
  std::vector<double> v(xs.begin(), xs.end());
  std::sort(v.begin(), v.end());
  const double n = static_cast<double>(v.size());
  const double iqr = v[static_cast<std::size_t>(0.75 * n)] - v[static_cast<std::size_t>(0.25 * n)];
  double mean = 0.0;
  for (double x : v) mean += x;
  mean /= n;
  double var = 0.0;
  for (double x : v) var += (x - mean) * (x - mean);
  var /= n;
  KernelRef ref;
  const std::size_t nS = mus.size();
  const double step = static_cast<double>(mus[1]) - mus[0];
  // The robust spread, or the one of the two spreads that is a width when
  // the smaller is not (all quartiles equal), or one grid step without
  // either.
  const double factor = 1.06 * std::pow(n, -0.2);
  const double sd = std::sqrt(var);
  ref.h = std::min(iqr / 1.34, sd) * factor;
  if (!(ref.h > 0.0)) ref.h = sd > 0.0 ? sd * factor : (iqr > 0.0 ? iqr / 1.34 * factor : step);

  const double w = 1.0 / (n + 1.0);
  double total = 0.0;
  for (std::size_t i = 0; i < nS; ++i) {
    double e = w * step / ((static_cast<double>(mus[nS - 1]) - mus[0]) + step);
    for (double x : v) {
      e += w * (normal_cdf(mus[i] + step / 2 - x, ref.h) - normal_cdf(mus[i] - step / 2 - x, ref.h));
    }
    ref.eta.push_back(e);
    total += e;
  }
  for (double& e : ref.eta) e /= total;
  return ref;
}

struct KernelCase {
  const char* name;
  int nS;
  float smin, smax;
  std::vector<float> x;
};

void PrintTo(const KernelCase& c, std::ostream* os) { *os << c.name; }

class KernelDensity : public testing::TestWithParam<KernelCase> {};

TEST_P(KernelDensity, MatchesDoublePrecisionReference) {
  const KernelCase& c = GetParam();
  Params p = grid(c.nS, c.smin, c.smax);
  const std::vector<Data> data = records({c.x});
  testing::internal::CaptureStdout();
  p.definefstatkdens(data, false);
  const std::string out = testing::internal::GetCapturedStdout();

  const KernelRef ref = kernel_reference(c.x, p._mus);
  EXPECT_EQ(out, "bwscott " + six_digits(ref.h) + "\n");
  double sum = 0.0;
  for (int i = 0; i < c.nS; ++i) {
    EXPECT_NEAR(p._eta[i], ref.eta[i], 2e-6 * ref.eta[i]) << "level " << i;
    sum += p._eta[i];
  }
  EXPECT_NEAR(sum, 1.0, 1e-6);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KernelDensity,
    testing::Values(
        // N = 3 on the grid 0, 1, 2: IQR from v[2] - v[0], wide kernels.
        KernelCase{"tiny", 3, 0.0f, 2.0f, {1.6f, 0.3f, 0.9f}},
        // Most of the mass (negative rows included) lies outside the grid and
        // is dropped by the normalisation.
        KernelCase{"mass_outside_grid", 5, 0.0f, 1.0f,
                   {-3.0f, -2.5f, 0.1f, 0.45f, 0.5f, 0.52f, 2.0f, 3.5f, 4.0f, 7.0f, 0.8f}},
        // Every quartile the same value: a quartile range of 0 would give a
        // kernel of width 0 and a NaN density; the standard deviation is used.
        KernelCase{"quartiles_equal", 5, 1.9f, 3.1f, {2, 2, 2, 2, 2, 2, 2, 2, 2, 3}},
        // One value: neither spread is a width; one grid step is.
        KernelCase{"one_value", 3, 0.0f, 2.0f, {1.0f}}),
    [](const testing::TestParamInfo<KernelCase>& info) { return std::string(info.param.name); });

TEST(KernelDensity, FlatIsEvenAndSilent) {
  Params p = grid(100, 0.0f, 1.0f);
  const std::vector<Data> data = records({{0.1f, 0.2f, 0.9f}});
  testing::internal::CaptureStdout();
  p.definefstatkdens(data, true);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (float e : p._eta) EXPECT_EQ(e, 0.01f);
}

TEST(Categories, CopyTakesTableAndDensityOnly) {
  Params first = grid(9, 0.0f, 8.0f);
  const std::vector<Data> data = records({kSpread});
  testing::internal::CaptureStdout();
  first.definefstatkdens(data, false);
  first.definecatmu(0.2, data);
  testing::internal::GetCapturedStdout();

  Params other = grid(9, 0.0f, 8.0f);
  other._sigma_val.assign(9, 3.0f);
  other.copycatmufstat(first);
  EXPECT_EQ(other._ncat_mu, first._ncat_mu);
  EXPECT_EQ(other._cat_mu, first._cat_mu);
  EXPECT_EQ(other._eta, first._eta);
  EXPECT_EQ(other._sigma_val, std::vector<float>(9, 3.0f));
}

// The sort of the values over several workers: each worker counts and
// places its own block, so every key must land where the pass on one thread
// puts it. Values with many equal digits (repeats, -0 and 0, the extremes)
// and block edges at every place (sizes around the team's) show a misplaced
// one; the result is compared bit for bit with a plain sort by the keys.
TEST(SortedValues, TheSameSortOverAnyNumberOfWorkers) {
  std::mt19937 rng(11);
  const float specials[] = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(),
                            -std::numeric_limits<float>::infinity(),
                            std::numeric_limits<float>::denorm_min(),
                            std::numeric_limits<float>::max(), 1e-30f, 3.5f};
  auto bits = [](const std::vector<float>& v) {
    std::vector<uint32_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
  };
  for (std::size_t n : {std::size_t{65536}, std::size_t{65543}, std::size_t{200003}}) {
    std::vector<float> v(n);
    for (float& x : v) {
      const unsigned r = rng();
      x = r % 4 == 0 ? specials[r / 4 % 10] : std::uniform_real_distribution<float>(-50, 50)(rng);
    }
    std::vector<uint32_t> keys(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = levels::float_key(v[i]);
    std::sort(keys.begin(), keys.end());
    std::vector<float> expected(n);
    for (std::size_t i = 0; i < n; ++i) expected[i] = levels::key_float(keys[i]);
    for (int threads : {1, 2, 3, 7, 16}) {
      SCOPED_TRACE(std::to_string(n) + " values, " + std::to_string(threads) + " threads");
      std::vector<float> sorted = v;
      levels::sort_floats(sorted, threads);
      EXPECT_EQ(bits(sorted), bits(expected));
    }
  }
}

// The sorted values of several records over several workers: blocks of rows
// that cross from one record to the next, missing rows (negative x, not
// counted by the categories) and, in one case, a NaN, which leaves the sort
// to the library. The sorted x bit for bit, and the category table that also
// counts the rows below each level boundary, at every number of workers.
TEST(SortedValues, RecordsSortedOverAnyNumberOfWorkers) {
  std::mt19937 rng(5);
  for (bool with_nan : {false, true}) {
    std::vector<std::vector<float>> files;
    for (std::size_t n : {std::size_t{30011}, std::size_t{7}, std::size_t{41000}}) {
      std::vector<float> x(n);
      for (float& v : x)
        v = rng() % 10 == 0 ? -1.0f : std::uniform_real_distribution<float>(0.0f, 8.0f)(rng);
      files.push_back(x);
    }
    if (with_nan) files[2][100] = std::nanf("");
    const std::vector<Data> data = records(files);
    auto sorted = [&](int threads) {
      gsl_vector* v = levels::sorted_x(data, threads);
      std::vector<double> d(v->data, v->data + v->size);
      gsl_vector_free(v);
      return d;
    };
    auto table = [&](int threads) {
      Params p = grid(9, 0.0f, 8.0f);
      testing::internal::CaptureStdout();
      p.definecatmu(0.1, data, threads);
      testing::internal::GetCapturedStdout();
      return p._cat_mu;
    };
    const std::vector<double> alone = sorted(1);
    ASSERT_EQ(alone.size(), 71018u);
    EXPECT_TRUE(with_nan || std::is_sorted(alone.begin(), alone.end()));
    const std::vector<int> categories = table(1);
    for (int threads : {2, 3, 7}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (with_nan ? ", a NaN" : ""));
      const std::vector<double> v = sorted(threads);
      EXPECT_EQ(std::memcmp(v.data(), alone.data(), v.size() * sizeof(double)), 0);
      EXPECT_EQ(table(threads), categories);
    }
  }
}

}  // namespace
