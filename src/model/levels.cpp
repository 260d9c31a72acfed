// Level categories of a parameter set from the records, the sorted values
// they and the stationary density (stationary.cpp) are taken from, and the
// copy of both to a further start. With stationary.cpp, the only part of the
// parameter set that reads records.
#include "model/params.h"

#include <gsl/gsl_sort_vector.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "base/workers.h"
#include "model/data.h"
#include "model/sorted_values.h"

namespace {

// Fewer values than this are sorted on one thread.
constexpr std::size_t kSortAlone = std::size_t(1) << 16;

// Block t of [0, n) in `blocks` equal ones.
std::size_t block_at(std::size_t n, int t, int blocks) {
  return n / static_cast<std::size_t>(blocks) * static_cast<std::size_t>(t) +
         std::min(n % static_cast<std::size_t>(blocks), static_cast<std::size_t>(t));
}

// f(t, b, e) for the blocks t of [0, n), one per worker of `team` (one
// block on the calling thread without a team).
template <class F>
void in_blocks(Workers* team, std::size_t n, F f) {
  if (team == nullptr) return f(std::size_t{0}, std::size_t{0}, n);
  const int T = team->size();
  team->run([&](int t) {
    f(static_cast<std::size_t>(t), block_at(n, t, T), block_at(n, t + 1, T));
  });
}

// Sorts the keys a[0 .. n) ascending, b the same size: four stable counting
// passes of 8 bits. Over a team, each worker counts the digits of its own
// block of the keys, then places them: the places of one digit go to the
// blocks in block order, which is where the pass on one thread puts them,
// so every pass moves every key to the same place.
void sort_keys(uint32_t* a, uint32_t* b, std::size_t n, Workers* team) {
  const int T = team != nullptr ? team->size() : 1;
  // Where digit d of block t goes next: at[256 t + d].
  std::vector<std::size_t> at(256 * static_cast<std::size_t>(T));
  for (int shift = 0; shift < 32; shift += 8) {
    auto digit = [shift](uint32_t k) { return (k >> shift) & 255u; };
    in_blocks(team, n, [&](std::size_t t, std::size_t b0, std::size_t e0) {
      std::size_t* c = &at[256 * t];
      std::fill(c, c + 256, std::size_t{0});
      for (std::size_t i = b0; i < e0; ++i) ++c[digit(a[i])];
    });
    std::size_t next = 0;
    for (std::size_t d = 0; d < 256; ++d)
      for (std::size_t t = 0; t < static_cast<std::size_t>(T); ++t) {
        const std::size_t count = at[256 * t + d];
        at[256 * t + d] = next;
        next += count;
      }
    in_blocks(team, n, [&](std::size_t t, std::size_t b0, std::size_t e0) {
      std::size_t* c = &at[256 * t];
      for (std::size_t i = b0; i < e0; ++i) b[c[digit(a[i])]++] = a[i];
    });
    std::swap(a, b);
  }
}

// A team for sorting n values over `threads` workers, or none.
std::unique_ptr<Workers> sorting_team(std::size_t n, int threads) {
  const int cores = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const int T = std::min(threads, cores);
  if (n < kSortAlone || T < 2) return nullptr;
  return std::make_unique<Workers>(T);
}

void sort_over(std::vector<float>& v, Workers* team) {
  const std::size_t n = v.size();
  // Not zeroed: the workers touch their own blocks first.
  std::unique_ptr<uint32_t[]> a(new uint32_t[n]), b(new uint32_t[n]);
  in_blocks(team, n, [&](std::size_t, std::size_t b0, std::size_t e0) {
    for (std::size_t i = b0; i < e0; ++i) a[i] = levels::float_key(v[i]);
  });
  sort_keys(a.get(), b.get(), n, team);
  in_blocks(team, n, [&](std::size_t, std::size_t b0, std::size_t e0) {
    for (std::size_t i = b0; i < e0; ++i) v[i] = levels::key_float(a[i]);
  });
}

}  // namespace

// Sorts floats without NaN ascending by their keys (float_key), which
// order as the values do. Four counting passes of 8 bits, a few
// milliseconds for a million values on one thread; a sorted vector of keys
// is one and the same whatever sorts it.
void levels::sort_floats(std::vector<float>& v, int threads) {
  const std::unique_ptr<Workers> team = sorting_team(v.size(), threads);
  sort_over(v, team.get());
}

namespace {

// f(g, d, j) for the rows g = b .. e - 1 of the records taken one after
// another: row j of record d.
template <class F>
void rows_of(const std::vector<Data>& data, std::size_t b, std::size_t e, F f) {
  std::size_t at = 0;
  for (const Data& d : data) {
    const std::size_t n = d._x.size();
    for (std::size_t g = std::max(b, at); g < std::min(e, at + n); ++g) f(g, d, g - at);
    at += n;
    if (at >= e) return;
  }
}

// The x of every row counted by the level categories (status not ignored),
// sorted ascending, without NaN (a NaN x is below no value): the rows whose
// x is below a value are then the prefix std::lower_bound finds, the same
// count as Data::nxinfmu summed over the records. Over a team each worker
// takes the counted rows of a block of rows, placed after those of the
// blocks before it: the rows in file order, as one thread takes them.
std::vector<float> counted_x(const std::vector<Data>& data, int threads) {
  std::size_t n = 0;
  for (const Data& d : data) n += d._x.size();
  const std::unique_ptr<Workers> team = sorting_team(n, threads);
  const std::size_t T = team ? static_cast<std::size_t>(team->size()) : 1;
  auto counted = [](const Data& d, std::size_t j) {
    return d._status[j] != kIgnored && !std::isnan(d._x[j]);
  };
  std::vector<std::size_t> at(T + 1, 0);
  in_blocks(team.get(), n, [&](std::size_t t, std::size_t b0, std::size_t e0) {
    rows_of(data, b0, e0,
            [&](std::size_t, const Data& d, std::size_t j) { at[t + 1] += counted(d, j); });
  });
  for (std::size_t t = 0; t < T; ++t) at[t + 1] += at[t];
  const std::size_t m = at[T];
  std::unique_ptr<uint32_t[]> a(new uint32_t[m]), b(new uint32_t[m]);
  in_blocks(team.get(), n, [&](std::size_t t, std::size_t b0, std::size_t e0) {
    std::size_t k = at[t];
    rows_of(data, b0, e0, [&](std::size_t, const Data& d, std::size_t j) {
      if (counted(d, j)) a[k++] = levels::float_key(d._x[j]);
    });
  });
  sort_keys(a.get(), b.get(), m, team.get());
  std::vector<float> c(m);
  in_blocks(team.get(), m, [&](std::size_t, std::size_t b0, std::size_t e0) {
    for (std::size_t j = b0; j < e0; ++j) c[j] = levels::key_float(a[j]);
  });
  return c;
}

int count_below(const std::vector<float>& counted, float value) {
  return static_cast<int>(std::lower_bound(counted.begin(), counted.end(), value) -
                          counted.begin());
}

}  // namespace

namespace levels {

// Values that compare equal are the same number (or 0 and -0, which every
// use below treats alike), so any sort gives the same vector: the library's
// heap sort is many times slower than sorting the floats by their bits and
// widening them afterwards (widening keeps the order). Only a NaN, which
// compares with nothing, would make the order depend on the algorithm; then
// the library's sort is kept.
gsl_vector* sorted_x(const std::vector<Data>& data, int threads) {
  std::size_t n = 0;
  for (const Data& d : data) n += d._x.size();
  const std::unique_ptr<Workers> team = sorting_team(n, threads);
  const std::size_t T = team ? static_cast<std::size_t>(team->size()) : 1;
  // Not zeroed: the workers touch their own blocks first.
  std::unique_ptr<uint32_t[]> a(new uint32_t[n]), b(new uint32_t[n]);
  std::vector<char> nan(T, 0);
  in_blocks(team.get(), n, [&](std::size_t t, std::size_t b0, std::size_t e0) {
    rows_of(data, b0, e0, [&](std::size_t g, const Data& d, std::size_t j) {
      nan[t] = nan[t] || std::isnan(d._x[j]);
      a[g] = float_key(d._x[j]);
    });
  });
  gsl_vector* v = gsl_vector_alloc(n);
  double* out = v->data;  // contiguous: allocated with stride 1
  if (std::find(nan.begin(), nan.end(), 1) != nan.end()) {
    rows_of(data, 0, n, [&](std::size_t g, const Data& d, std::size_t j) {
      out[g] = static_cast<double>(d._x[j]);
    });
    gsl_sort_vector(v);
    return v;
  }
  sort_keys(a.get(), b.get(), n, team.get());
  in_blocks(team.get(), n, [&](std::size_t, std::size_t b0, std::size_t e0) {
    for (std::size_t j = b0; j < e0; ++j) out[j] = static_cast<double>(key_float(a[j]));
  });
  return v;
}

}  // namespace levels

// ---------------------------------------------------------------------------
// Level categories

std::vector<int64_t> Params::category_quantiles(double fraccat, int64_t N) {
  std::vector<int64_t> at;
  float e = static_cast<float>(fraccat);
  // The quantiles fraccat, 2 fraccat, ... below 1.
  while (1 > e) {
    int64_t idx = static_cast<int64_t>(e * static_cast<float>(N));
    if (idx >= N) idx = N - 1;
    if (idx < 0) idx = 0;
    at.push_back(idx);
    const float next = static_cast<float>(static_cast<double>(e) + fraccat);
    // A step that does not move e up in single precision would never
    // reach 1.
    if (!(next > e)) break;
    e = next;
  }
  return at;
}

void Params::categories_from(double fraccat, int64_t N, const std::vector<double>& quantiles,
                             const std::vector<int64_t>& below) {
  // Boundary between level i-1 and level i.
  auto boundary = [this](int i) { return static_cast<double>(_mus[i - 1] + _mus[i]) * 0.5; };

  std::vector<int> ends;
  int prev = 0;
  // For each quantile, pick the level boundary nearest to it among those
  // above the previous pick that leave enough observed rows below them.
  for (const double q : quantiles) {
    int best = _nS - 1;
    for (int i = prev + 1; i <= _nS - 1; ++i) {
      if (std::fabs(q - boundary(best)) > std::fabs(q - boundary(i))) {
        const int64_t c = below[static_cast<std::size_t>(i - 1)];
        if (static_cast<double>(c) / static_cast<double>(N) > 0.9 * fraccat) best = i;
      }
    }
    if (best > prev) {
      ends.push_back(best);
      prev = best;
    }
  }
  ends.push_back(_nS);

  _ncat_mu = static_cast<int>(ends.size());
  _cat_mu = ends;
}

std::vector<float> Params::category_bounds() const {
  std::vector<float> mids;
  for (int i = 1; i < _nS; ++i) mids.push_back((_mus[i - 1] + _mus[i]) * 0.5f);
  return mids;
}

void Params::definecatmu(double fraccat, const std::vector<Data>& data, int threads) {
  gsl_vector* v = levels::sorted_x(data, threads);
  const int64_t N = static_cast<int64_t>(v->size);
  std::vector<double> q;
  for (const int64_t idx : category_quantiles(fraccat, N))
    q.push_back(gsl_vector_get(v, static_cast<std::size_t>(idx)));
  gsl_vector_free(v);
  const std::vector<float> counted = counted_x(data, threads);
  std::vector<int64_t> below;
  for (const float mid : category_bounds()) below.push_back(count_below(counted, mid));
  categories_from(fraccat, N, q, below);
}

void Params::copycatmufstat(const Params& other) {
  _ncat_mu = other._ncat_mu;
  _cat_mu = other._cat_mu;
  _eta.resize(static_cast<std::size_t>(_nS));
  std::copy(other._eta.begin(), other._eta.begin() + _nS, _eta.begin());
}
