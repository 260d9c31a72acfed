// The level categories and the stationary density from data held by several
// processes: the values a process holds, exact quantiles by bisection, and
// the two parameter-set operations over them.
#include "model/spread_levels.h"

#include <algorithm>
#include <cstring>
#include <iostream>
#include <string>

#include "base/cohort.h"
#include "base/format.h"
#include "model/data.h"
#include "model/params.h"
#include "model/sorted_values.h"

namespace {

// Doubles as bytes and back, for the exchanges.
std::string bytes_of(const std::vector<double>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}
std::vector<double> doubles_of(const std::string& b) {
  std::vector<double> v(b.size() / sizeof(double));
  if (!v.empty()) std::memcpy(v.data(), b.data(), v.size() * sizeof(double));
  return v;
}

// The values of `sorted` whose key is at most k.
int64_t count_to(const std::vector<float>& sorted, uint32_t k) {
  return std::upper_bound(sorted.begin(), sorted.end(), k,
                          [](uint32_t key, float v) { return key < levels::float_key(v); }) -
         sorted.begin();
}

}  // namespace

SpreadValues spread_values(const std::vector<Data>& records, Cohort& cohort) {
  SpreadValues v;
  // Per file, its sum and sum of squares over its values in ascending order.
  std::vector<double> sums;
  for (const Data& d : records) {
    std::vector<float> xs(d._x.begin(), d._x.end());
    levels::sort_floats(xs);
    double sum = 0.0, sumsq = 0.0;
    for (const float f : xs) {
      const double x = f;
      sum += x;
      sumsq += x * x;
    }
    sums.push_back(sum);
    sums.push_back(sumsq);
    v.all.insert(v.all.end(), xs.begin(), xs.end());
    for (int i = 0; i < d._lseq; ++i)
      if (d._status[i] != kIgnored) v.counted.push_back(d._x[i]);
  }
  levels::sort_floats(v.all);
  levels::sort_floats(v.counted);
  v.N = cohort.sum(static_cast<int64_t>(v.all.size()));

  // The files in file order on the root, whose totals every process gets.
  const std::vector<std::string> all = cohort.gather(bytes_of(sums));
  std::vector<double> total = {0.0, 0.0};
  for (const std::string& b : all) {
    const std::vector<double> f = doubles_of(b);
    for (std::size_t k = 0; k + 1 < f.size(); k += 2) {
      total[0] += f[k];
      total[1] += f[k + 1];
    }
  }
  std::string t = bytes_of(total);
  cohort.broadcast(t);
  total = doubles_of(t);
  v.sum = total[0];
  v.sumsq = total[1];
  return v;
}

// Each value is the smallest key k whose count of values up to k (over every
// process) exceeds its index: a bisection on the 32-bit keys, all indices at
// once, one sum of counts per step.
std::vector<float> order_statistics(const std::vector<float>& sorted,
                                    const std::vector<int64_t>& at, Cohort& cohort) {
  const std::size_t n = at.size();
  std::vector<uint64_t> lo(n, 0), hi(n, 0xffffffffu);
  std::vector<int64_t> counts(n);
  for (int step = 0; step < 33; ++step) {
    for (std::size_t i = 0; i < n; ++i)
      counts[i] = lo[i] < hi[i] ? count_to(sorted, static_cast<uint32_t>((lo[i] + hi[i]) / 2)) : 0;
    cohort.sum(counts.data(), n);
    for (std::size_t i = 0; i < n; ++i) {
      if (!(lo[i] < hi[i])) continue;
      const uint64_t mid = (lo[i] + hi[i]) / 2;
      if (counts[i] > at[i]) hi[i] = mid;
      else lo[i] = mid + 1;
    }
  }
  std::vector<float> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(levels::key_float(static_cast<uint32_t>(lo[i])));
  return values;
}

void define_categories_across(Params& p, double fraccat, const SpreadValues& v, Cohort& cohort) {
  std::vector<double> q;
  for (const float f : order_statistics(v.all, Params::category_quantiles(fraccat, v.N), cohort))
    q.push_back(f);
  std::vector<int64_t> below;
  for (const float mid : p.category_bounds())
    below.push_back(std::lower_bound(v.counted.begin(), v.counted.end(), mid) - v.counted.begin());
  cohort.sum(below.data(), below.size());
  p.categories_from(fraccat, v.N, q, below);
}

void define_kernel_across(Params& p, bool flat, const SpreadValues& v, Cohort& cohort,
                          int threads) {
  p._eta.resize(static_cast<std::size_t>(p._nS));
  if (flat) {
    for (int i = 0; i < p._nS; ++i) p._eta[i] = static_cast<float>(1.0 / p._nS);
    return;
  }
  const double N = static_cast<double>(v.N);
  const std::vector<float> quartiles = order_statistics(
      v.all, {static_cast<int64_t>(0.75 * N), static_cast<int64_t>(N * 0.25)}, cohort);
  const double iqr = static_cast<double>(quartiles[0]) - static_cast<double>(quartiles[1]);
  const double h = kernel::scott_width(iqr, v.sum, v.sumsq, v.N,
                                       static_cast<double>(p._mus[1] - p._mus[0]));
  std::cout << "bwscott " << num(h) << eol;
  p._eta = kernel_chain(v.all, kernel::grid_of(p, v.N), h, cohort, threads);
  kernel::normalise(p._eta);
}
