// The bins of the outlier table that the records need (fit/starts.h): the
// nominal size from the largest |rx|, the dense part, the bins of the other
// rows; over several processes, those of all of them.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/cohort.h"
#include "base/format.h"
#include "base/report.h"
#include "base/workers.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/params.h"

namespace {

// The bins of every process, ascending and distinct.
std::vector<int> union_of(const std::vector<int>& mine, Cohort& cohort) {
  const std::vector<std::string> all = cohort.all_gather(
      std::string(reinterpret_cast<const char*>(mine.data()), mine.size() * sizeof(int)));
  std::vector<int> u;
  for (const std::string& b : all) {
    std::vector<int> v(b.size() / sizeof(int));
    if (!v.empty()) std::memcpy(v.data(), b.data(), b.size());
    u.insert(u.end(), v.begin(), v.end());
  }
  std::sort(u.begin(), u.end());
  u.erase(std::unique(u.begin(), u.end()), u.end());
  return u;
}

// Bins below this many always have their own slot: at 0.01 per bin, every
// |rx| up to 655 (the default -rtrunc is 200).
constexpr int64_t kDenseBins = 1 << 16;

// The largest |rx| of all records and the nominal table size from it: one
// bin per 0.01 up to the next whole number above it.
int nominal_bins(const std::vector<Data>& records, Cohort& cohort) {
  float M = records.empty() ? 0.0f : records[0].absrxmax();
  for (std::size_t k = 1; k < records.size(); ++k)
    if (records[k].absrxmax() > M) M = records[k].absrxmax();
  M = static_cast<float>(cohort.max(M));
  const float top = 1.0f + M;
  if (!(top < 2.0e7f)) {
    std::string value;
    append_num(value, M);
    abort_run("the largest |rx| of the data, " + value +
              ", is too large for the outlier table (it must be below 19999999)");
  }
  return static_cast<int>(top) * 100;
}

}  // namespace

OutlierBins outlier_bins(const std::vector<Data>& records, float absrxtrunc, Cohort& cohort,
                         int threads) {
  OutlierBins bins;
  bins.nominal = nominal_bins(records, cohort);

  // The dense part reaches the largest bin of a row that -rtrunc keeps (or
  // a bound that grows with the rows, if lower).
  // A maximum and a set of bins, whatever order the rows are taken in: over
  // several workers each takes a block of every record's rows.
  int64_t rows = 0;
  for (const Data& d : records) rows += d._lseq;
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int T = rows >= (int64_t{1} << 16) ? std::max(1, std::min(threads, cores)) : 1;
  std::unique_ptr<Workers> team = T > 1 ? std::make_unique<Workers>(T) : nullptr;
  auto blocks = [&](const std::function<void(int, const float*, const float*)>& f) {
    auto mine = [&](int t) {
      for (const Data& d : records) {
        const std::size_t n = d._rx.size();
        f(t, d._rx.data() + n * t / T, d._rx.data() + n * (t + 1) / T);
      }
    };
    if (team) team->run(mine);
    else mine(0);
  };
  std::vector<int> tops(static_cast<std::size_t>(T), -1);
  blocks([&](int t, const float* b, const float* e) {
    int top = tops[t];
    for (const float* rx = b; rx != e; ++rx)
      if (!(-absrxtrunc > *rx) && !(*rx > absrxtrunc))
        top = std::max(top, outlier_bin(*rx, bins.nominal));
    tops[t] = top;
  });
  rows = cohort.sum(rows);
  const int kept_top = static_cast<int>(cohort.max(*std::max_element(tops.begin(), tops.end())));
  const int64_t cap = kDenseBins + 2 * rows;
  bins.dense = static_cast<int>(std::min<int64_t>({bins.nominal, kept_top + 1, cap}));

  // Every other row's bin, once each.
  std::vector<std::vector<int>> tails(static_cast<std::size_t>(T));
  blocks([&](int t, const float* b, const float* e) {
    for (const float* rx = b; rx != e; ++rx) {
      const int k = outlier_bin(*rx, bins.nominal);
      if (k >= bins.dense) tails[t].push_back(k);
    }
  });
  for (const std::vector<int>& t : tails) bins.tail.insert(bins.tail.end(), t.begin(), t.end());
  std::sort(bins.tail.begin(), bins.tail.end());
  bins.tail.erase(std::unique(bins.tail.begin(), bins.tail.end()), bins.tail.end());
  if (cohort.size() > 1) bins.tail = union_of(bins.tail, cohort);
  return bins;
}

