// The level categories and the stationary density over data held by several
// processes (threads standing for them): the quantiles found by bisection
// are the sorted values themselves, and the categories and the kernel
// estimate's sums are the bits of the one-process forms over all the data,
// however it is shared out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "base/cohort.h"
#include "cohort_util.h"
#include "model/data.h"
#include "model/kernel_parts.h"
#include "model/params.h"
#include "model/sorted_values.h"
#include "model/spread_levels.h"
#include "params_fixture.h"

namespace {

using cohort_test::run_members;
using params_fixture::grid;

uint32_t bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, sizeof u);
  return u;
}

// A fixed generator (no dependency on the library).
struct Lcg {
  uint32_t s;
  float uni() {
    s = s * 1664525u + 1013904223u;
    return static_cast<float>(s >> 8) / 16777216.0f;
  }
};

// x values: a cluster on [lo, hi], families far outside it on both sides,
// repeated values, and negative values (missing x, which take part).
std::vector<float> values(int n, uint32_t seed, float lo, float hi, float spread) {
  std::vector<float> x;
  Lcg g{seed};
  for (int i = 0; i < n; ++i) {
    const float u = g.uni();
    if (u < 0.6f) x.push_back(lo + (hi - lo) * g.uni());
    else if (u < 0.7f) x.push_back(lo - spread * (1.0f + 100.0f * g.uni()));
    else if (u < 0.8f) x.push_back(hi + spread * (1.0f + 100.0f * g.uni()));
    else if (u < 0.83f) x.push_back(hi + 1.0e6f * g.uni());
    else if (u < 0.86f) x.push_back(-1.0f);
    else if (u < 0.88f) x.push_back(u < 0.87f ? 0.0f : -0.0f);
    else x.push_back(static_cast<float>(static_cast<int>(g.uni() * 8.0f)) * 0.5f + lo);  // ties
  }
  return x;
}

// The values cut into `members` records of unequal length, as files shared
// out in order.
std::vector<std::vector<Data>> shares(const std::vector<float>& x, int members) {
  std::vector<std::vector<Data>> out(static_cast<std::size_t>(members));
  std::size_t at = 0;
  for (int m = 0; m < members; ++m) {
    // Two records per member, the later members holding more.
    const std::size_t want = m + 1 == members ? x.size() - at
                                              : x.size() * static_cast<std::size_t>(m + 1) /
                                                    static_cast<std::size_t>(members * (members + 1) / 2 + 1);
    const std::size_t n = std::min(want, x.size() - at);
    const std::size_t half = n / 3;
    for (std::size_t part : {half, n - half}) {
      std::vector<float> xs(x.begin() + static_cast<std::ptrdiff_t>(at),
                            x.begin() + static_cast<std::ptrdiff_t>(at + part));
      if (!xs.empty()) out[static_cast<std::size_t>(m)].emplace_back("f", std::vector<std::string>{}, xs,
                                                                    std::vector<float>{},
                                                                    std::vector<float>{});
      at += part;
    }
  }
  return out;
}

TEST(SpreadLevels, OrderStatisticsAreTheSortedValues) {
  const std::vector<float> x = values(3001, 9, 0.5f, 3.0f, 0.2f);
  std::vector<float> sorted = x;
  levels::sort_floats(sorted);
  std::vector<int64_t> at;
  for (int64_t i = 0; i < static_cast<int64_t>(x.size()); i += 7) at.push_back(i);
  at.push_back(static_cast<int64_t>(x.size()) - 1);
  for (int members : {1, 2, 3, 4}) {
    const std::vector<std::vector<Data>> parts = shares(x, members);
    run_members(members, [&](Cohort& c) {
      std::vector<float> mine;
      for (const Data& d : parts[static_cast<std::size_t>(c.rank())])
        mine.insert(mine.end(), d._x.begin(), d._x.end());
      levels::sort_floats(mine);
      const std::vector<float> got = order_statistics(mine, at, c);
      for (std::size_t i = 0; i < at.size(); ++i)
        ASSERT_EQ(bits(got[i]), bits(sorted[static_cast<std::size_t>(at[i])]))
            << members << " members, index " << at[i];
    });
  }
}

TEST(SpreadLevels, CategoriesAreThoseOfAllTheData) {
  const std::vector<float> x = values(5000, 21, 1.0f, 4.0f, 0.3f);
  const std::vector<Data> all = {Data("f", {}, x, {}, {})};
  for (double fraccat : {0.13, 0.2, 0.05, 1.0}) {
    Params one = grid(40, -0.5f, 5.5f);
    one.definecatmu(fraccat, all);
    for (int members : {1, 3, 4}) {
      const std::vector<std::vector<Data>> parts = shares(x, members);
      std::vector<Params> sets;  // made here: the constructor prints
      for (int m = 0; m < members; ++m) sets.push_back(grid(40, -0.5f, 5.5f));
      run_members(members, [&](Cohort& c) {
        Params& p = sets[static_cast<std::size_t>(c.rank())];
        const SpreadValues v = spread_values(parts[static_cast<std::size_t>(c.rank())], c);
        EXPECT_EQ(v.N, static_cast<int64_t>(x.size()));
        define_categories_across(p, fraccat, v, c);
        EXPECT_EQ(p._cat_mu, one._cat_mu) << fraccat << ", " << members << " members";
      });
    }
  }
}

// The one-process bandwidth of x: the sums over all of it in ascending order.
double one_process_width(const std::vector<float>& x, const Params& p) {
  std::vector<float> s = x;
  levels::sort_floats(s);
  const int64_t N = static_cast<int64_t>(s.size());
  double sum = 0.0, sumsq = 0.0;
  for (const float f : s) {
    const double v = f;
    sum += v;
    sumsq += v * v;
  }
  const double iqr = static_cast<double>(s[static_cast<std::size_t>(0.75 * static_cast<double>(N))]) -
                     static_cast<double>(s[static_cast<std::size_t>(static_cast<double>(N) * 0.25)]);
  return kernel::scott_width(iqr, sum, sumsq, N, static_cast<double>(p._mus[1] - p._mus[0]));
}

struct ChainCase {
  const char* name;
  int nS;
  float smin, smax;
  std::vector<float> x;
};

TEST(SpreadLevels, KernelSumsAreTheBitsOfOneProcess) {
  std::vector<float> two = values(3000, 6, 1.0f, 2.0f, 0.05f);
  {
    const std::vector<float> y = values(3000, 7, 13.0f, 14.0f, 0.05f);
    two.insert(two.end(), y.begin(), y.end());
  }
  std::vector<float> coarse;  // values on a coarse lattice: many equal values
  {
    Lcg g{17};
    for (int i = 0; i < 6000; ++i)
      coarse.push_back(static_cast<float>(static_cast<int>(g.uni() * 40.0f)) * 0.1f);
  }
  const ChainCase cases[] = {
      {"binary steps, far-out values", 33, 0.0f, 8.0f, values(3000, 1, 0.0f, 8.0f, 2.0f)},
      {"decimal steps", 41, 0.3f, 4.3f, values(2500, 2, 0.3f, 4.3f, 0.5f)},
      {"narrow cluster", 20, -1.0f, 1.0f, values(4000, 3, -0.01f, 0.01f, 0.001f)},
      {"far tails", 400, 0.0f, 10.0f, values(2000, 4, 0.0f, 0.1f, 1.0e-4f)},
      {"many values", 100, 0.0f, 10.0f, values(20000, 5, 0.0f, 10.0f, 1.0f)},
      {"two clusters", 64, 0.0f, 16.0f, two},
      {"a lattice of values", 50, -0.2f, 4.2f, coarse},
      {"a few values", 10, 0.0f, 1.0f, std::vector<float>{0.2f, 0.5f, 0.5f, 0.9f, 3.0f}},
      {"small, with repeats", 12, 0.0f, 3.0f, values(700, 8, 0.5f, 2.5f, 0.3f)},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    Params one = grid(c.nS, c.smin, c.smax);
    testing::internal::CaptureStdout();
    one.definefstatkdens({Data("f", {}, c.x, {}, {})}, false);
    testing::internal::GetCapturedStdout();
    const double h = one_process_width(c.x, one);
    const kernel::Grid g = kernel::grid_of(one, static_cast<int64_t>(c.x.size()));
    for (int members : {1, 2, 3, 4}) {
      const std::vector<std::vector<Data>> parts = shares(c.x, members);
      run_members(members, [&](Cohort& co) {
        std::vector<float> mine;
        for (const Data& d : parts[static_cast<std::size_t>(co.rank())])
          mine.insert(mine.end(), d._x.begin(), d._x.end());
        levels::sort_floats(mine);
        // Over the workers, and with every term an event where that is quick.
        const bool small = c.x.size() * static_cast<std::size_t>(c.nS) < 10000;
        for (const bool apart : {false, small}) {
          std::vector<float> eta = kernel_chain(mine, g, h, co, 3, apart);
          kernel::normalise(eta);
          ASSERT_EQ(eta.size(), one._eta.size());
          for (std::size_t i = 0; i < eta.size(); ++i)
            ASSERT_EQ(bits(eta[i]), bits(one._eta[i]))
                << members << " members, level " << i << (apart ? ", terms apart" : "");
        }
      });
    }
  }
}

}  // namespace
