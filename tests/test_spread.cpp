// Who holds which data files, and what the processes send the root: the
// shares of files balanced by size (against every contiguous split), and the
// file summaries and texts gathered in file order over a thread cohort.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/cohort.h"
#include "cohort_util.h"
#include "run/spread.h"

namespace {

using cohort_test::run_members;

struct ShareCase {
  std::vector<double> sizes;
  int parts;
  std::vector<std::size_t> want;
};

TEST(Spread, SharesAreContiguousBalancedAndNoneEmptyWhileFilesLast) {
  const ShareCase cases[] = {
      {{}, 3, {0, 0, 0, 0}},
      {{5}, 1, {0, 1}},
      {{1, 1, 1, 1}, 2, {0, 2, 4}},
      {{10, 1, 1, 1, 1}, 2, {0, 1, 5}},
      {{1, 1, 1, 1, 10}, 2, {0, 4, 5}},
      // The largest file alone; the shares before and after it as full as
      // that allows, one file left for each later share.
      {{1500, 12500, 700, 21000, 900, 400, 4500}, 4, {0, 3, 4, 6, 7}},
      {{1500, 12500, 700, 21000, 900, 400, 4500}, 7, {0, 1, 2, 3, 4, 5, 6, 7}},
      {{3, 2, 1}, 5, {0, 1, 2, 3, 3, 3}},
      {{0, 0, 0, 0}, 2, {0, 3, 4}},
  };
  for (const ShareCase& c : cases)
    EXPECT_EQ(balanced_shares(c.sizes, c.parts), c.want) << c.sizes.size() << " files, " << c.parts;
}

// The largest share is the smallest any contiguous split into that many
// shares can have, for every small set of sizes tried.
TEST(Spread, TheLargestShareIsAsSmallAsAnySplitAllows) {
  uint32_t s = 7;
  auto next = [&s] {
    s = s * 1664525u + 1013904223u;
    return static_cast<double>((s >> 8) % 50);
  };
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = 1 + trial % 7;
    const int parts = 1 + trial % 4;
    std::vector<double> sizes;
    for (std::size_t k = 0; k < n; ++k) sizes.push_back(next());
    const std::vector<std::size_t> got = balanced_shares(sizes, parts);
    ASSERT_EQ(got.size(), static_cast<std::size_t>(parts) + 1);
    auto largest = [&](const std::vector<std::size_t>& at) {
      double m = 0.0;
      for (std::size_t p = 0; p + 1 < at.size(); ++p) {
        double load = 0.0;
        for (std::size_t k = at[p]; k < at[p + 1]; ++k) load += sizes[k];
        m = std::max(m, load);
      }
      return m;
    };
    // Every split: parts - 1 cuts among the n + 1 places, in order.
    double best = 1e300;
    std::vector<std::size_t> at(static_cast<std::size_t>(parts) + 1, 0);
    at.back() = n;
    std::function<void(int, std::size_t)> cut = [&](int p, std::size_t from) {
      if (p == parts) {
        best = std::min(best, largest(at));
        return;
      }
      for (std::size_t k = from; k <= n; ++k) {
        at[static_cast<std::size_t>(p)] = k;
        cut(p + 1, k);
      }
    };
    cut(1, 0);
    EXPECT_EQ(largest(got), best) << "trial " << trial;
    if (n >= static_cast<std::size_t>(parts)) {
      for (int p = 0; p < parts; ++p) EXPECT_LT(got[p], got[p + 1]) << "trial " << trial;
    }
  }
}

TEST(Spread, TheRootGetsEveryFilesSummaryAndTextInFileOrder) {
  run_members(3, [](Cohort& c) {
    std::vector<FileSummary> mine;
    std::vector<NamedText> texts;
    for (int k = 0; k < c.rank(); ++k) {  // members hold 0, 1 and 2 files
      FileSummary f;
      f.name = "m" + std::to_string(c.rank()) + "f" + std::to_string(k);
      f.rows = 10 * c.rank() + k;
      f.status[2] = k;
      f.segments = 7;
      f.path_file = f.name + ".path";
      f.seg_file = f.name + ".seg";
      f.guesses_made = 3 + k;
      f.guesses_held = 2;
      mine.push_back(f);
      texts.emplace_back(f.name, std::string("rows\t\n") + f.name);
    }
    const std::vector<FileSummary> all = summaries_on_root(mine, c);
    const std::vector<NamedText> t = texts_on_root(texts, c);
    if (!c.root()) return;
    const std::vector<std::string> want = {"m1f0", "m2f0", "m2f1"};
    ASSERT_EQ(all.size(), 3u);
    ASSERT_EQ(t.size(), 3u);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(all[k].name, want[k]);
      EXPECT_EQ(all[k].seg_file, want[k] + ".seg");
      EXPECT_EQ(t[k].second, "rows\t\n" + want[k]);
    }
    EXPECT_EQ(all[2].rows, 21);
    EXPECT_EQ(all[2].guesses_made, 4);
    EXPECT_EQ(all[1].guesses_held, 2);
    EXPECT_EQ(all[2].status[2], 1);
  });
}

}  // namespace
