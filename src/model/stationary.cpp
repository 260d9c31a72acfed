// The stationary level density of a parameter set: the kernel estimate
// from the sorted values of the records (or the flat one).
#include "model/params.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_vector.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <vector>

#include "base/format.h"
#include "base/workers.h"
#include "model/data.h"
#include "model/normal_tail.h"
#include "model/kernel_parts.h"
#include "model/sorted_values.h"

namespace {

// A kernel width the normal distribution functions can work with.
bool usable_width(double h) { return h > 0.0 && std::isfinite(h); }

}  // namespace

namespace kernel {

// Scott's rule with the robust spread, min(IQR / 1.34, sd) 1.06 N^(-1/5).
// When that is not a usable width (a quartile range of 0 when most values
// are equal, a standard deviation lost to rounding), the other spread is
// taken alone, and when neither is usable the level spacing `step`: a kernel
// of width 0 would put no mass in any level cell.
double scott_width(double iqr, double sum, double sumsq, int64_t N, double step) {
  const double mean = sum / static_cast<double>(N);
  const double variance = sumsq / static_cast<double>(N) - mean * mean;
  const double sd = std::sqrt(variance);
  const double factor = 1.06 * std::pow(static_cast<double>(N), -0.2);
  const double h = std::min(iqr / 1.34, sd) * factor;
  if (usable_width(h)) return h;
  for (const double spread : {sd, iqr / 1.34})
    if (usable_width(spread * factor)) return spread * factor;
  return step;
}

Grid grid_of(const Params& p, int64_t N) {
  Grid g;
  const float delta = p._mus[1] - p._mus[0];
  g.w = 1.0 / static_cast<double>(N + 1);
  const double half = static_cast<double>(delta) * 0.5;
  // One pseudo-observation spread evenly over the grid keeps every level
  // reachable by an s move.
  const float share = delta / ((p._mus[p._nS - 1] - p._mus[0]) + delta);
  g.start = static_cast<float>(g.w * static_cast<double>(share));
  for (int i = 0; i < p._nS; ++i) {
    g.hi.push_back(static_cast<float>(static_cast<double>(p._mus[i]) + half));
    g.lo.push_back(static_cast<float>(static_cast<double>(p._mus[i]) - half));
  }
  return g;
}

double quarter_step(float v) {
  return (static_cast<double>(std::nextafter(v, INFINITY)) - static_cast<double>(v)) / 4.0;
}

double tail_bound(double z) {
  const double a = std::fabs(z);
  return 2.0 * std::exp(-0.5 * a * a) / (a * 2.5066282746310002);
}

void normalise(std::vector<float>& eta) {
  float T = 0.0f;
  for (const float e : eta) T = T + e;
  for (float& e : eta) e = e / T;
}

}  // namespace kernel

namespace {

// Kernel bandwidth for the sorted values v (kernel::scott_width).
double scott_bandwidth(const gsl_vector* v, double step) {
  const int N = static_cast<int>(v->size);
  const double* x = v->data;  // contiguous: the vector was allocated with stride 1
  const double iqr = gsl_vector_get(v, static_cast<std::size_t>(0.75 * N)) -
                     gsl_vector_get(v, static_cast<std::size_t>(N * 0.25));
  double sum = 0.0;
  double sumsq = 0.0;
  for (int j = 0; j < N; ++j) {
    sum += x[j];
    sumsq += x[j] * x[j];
  }
  return kernel::scott_width(iqr, sum, sumsq, N, step);
}

// ---------------------------------------------------------------------------
// The kernel estimate of one cell of the stationary density.
//
// The cell [lo, hi] of a level collects, from every x (sorted ascending) in
// order, the term w * (P(hi - x) - P(lo - x)) of a normal kernel of bandwidth
// h, rounded to single precision after every term:
//   eta = (float)(w * (P(hi - x[j]) - P(lo - x[j])) + eta).
// Most terms are exactly 0, and they are skipped:
//  - The normal distribution function of the library returns exactly 1.0
//    for a standardised argument above 8.572 and exactly 0.0 below -37.519
//    (its own cut-offs; gsl_cdf_gaussian_P(d, h) evaluates the standard one
//    at d / h). For x[j] with (lo - x[j]) / h > 8.572 both arguments are
//    above the cut-off (hi >= lo, and subtraction and division round
//    monotonically), so the difference is 1.0 - 1.0 = 0; for
//    (hi - x[j]) / h < -37.519 it is 0.0 - 0.0 = 0.
//  - A zero difference adds w * 0 = +0.0, and eta + 0.0 rounds back to eta
//    exactly (eta starts positive and never falls, as P rises with its
//    argument; a term is never -0.0).
// As x ascends the arguments fall, so the skipped terms are a prefix and a
// suffix of j, found by bisection with the same comparisons.
// Neighbouring cells share a bound where the float bounds coincide; the tail
// values at the previous cell's hi then serve as this cell's lo (outside the
// range where they were evaluated they are the exact 1.0 or 0.0 above). And
// equal values of x, neighbours once sorted, have equal tails.
//
// Further terms are too small to move eta, and they are skipped as well.
// eta never falls below its start, a positive float, so a term t with
// 0 <= t <= a quarter of the float step above the start leaves it as it is:
// t + eta, rounded to double, lies less than half a float step above eta and
// rounds back to it. Bounds of the tails show which terms are that small
// (phi the standard normal density, z a standardised argument):
//  - where (hi - x[j]) / h = z <= -1: the term is at most w P(z), and
//    P(z) < phi(z) / |z|; the library's value is within a few units in the
//    last place of P(z), so below twice the bound;
//  - where (lo - x[j]) / h = z >= 1: the term is at most w (1 - P(z)) (the
//    computed P never exceeds 1), and 1 - P(z) < phi(z) / z; the library's
//    1 - Q rounds to within 2^-53 of it.
// Both bounds fall as x moves away from the cell, so these terms too are a
// prefix and a suffix of j. The suffix is cut again while the terms are
// added: eta has grown by then, and once the bound of the next term is
// within a quarter of the float step above the current eta, so are those
// of every later term (eta does not fall, the bound does). The tails of the
// hi bound are then kept only for the terms evaluated; a later cell
// evaluates its lo tails wherever its own terms reach further.

struct Kernel {
  const double* x;  // sorted ascending
  int N;
  double h, w;      // bandwidth, weight of one observation
  float start;      // eta before the first term: w times the even share
};

using kernel::kTailOne;
using kernel::kTailZero;
using kernel::quarter_step;
using kernel::tail_bound;

// The tail values of a cell's hi bound: exactly 1.0 below b and exactly 0.0
// from e on; P(hi - x[j]) for cb <= j < ce (b <= cb <= ce <= e) in the array
// given with it.
struct Tails {
  double bound;
  int b, e;
  int cb, ce;
};

// The first j at which pred(j) fails, for a predicate that holds on a
// prefix of 0 .. N-1.
template <class Pred>
int prefix_end(int N, Pred pred) {
  int lo = 0, hi = N;
  while (lo < hi) {
    const int mid = lo + (hi - lo) / 2;
    if (pred(mid)) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

// The terms b <= j < e of the cell [lo, hi] that are not exactly 0, and
// among them cb <= j < ce, those that may move eta.
struct Span {
  int b, e;
  int cb, ce;
};

Span cell_span(const Kernel& k, double lo, double hi) {
  const double* x = k.x;
  const double h = k.h;
  const int b = prefix_end(k.N, [&](int j) {
    return (lo - x[j]) / h > kTailOne && (hi - x[j]) / h > kTailOne;
  });
  const int e = prefix_end(k.N, [&](int j) {
    return !((lo - x[j]) / h < kTailZero && (hi - x[j]) / h < kTailZero);
  });
  const double small = quarter_step(k.start);  // a term up to this leaves eta as it is
  const int cb = std::max(b, prefix_end(k.N, [&](int j) {
    const double z = (lo - x[j]) / h;
    return z >= 1.0 && k.w * (tail_bound(z) + 0x1p-52) <= small;
  }));
  const int ce = std::max(cb, std::min(e, prefix_end(k.N, [&](int j) {
    const double z = (hi - x[j]) / h;
    return !(z <= -1.0 && k.w * tail_bound(z) <= small);
  })));
  return {b, e, cb, ce};
}

// eta after one more term, (float)(w * (ph - pl) + eta) with the library's
// tails ph, pl. The tails given are those of normal_tail.h, within 2e-14 of
// the library's (which are that close to the exact ones), so the double sum
// lies within w * 4e-12 plus a few roundings of the library's; where that
// whole interval rounds to one float, the library's sum rounds to it too.
// Otherwise (about one term in a thousand) `library` gives the library's
// sum. A tail that is not a number fails the test as well.
template <class Library>
float next_eta(const Kernel& k, float eta, double ph, double pl, Library&& library) {
  const double y = k.w * (ph - pl) + static_cast<double>(eta);
  const double margin = k.w * 4e-12 + std::fabs(y) * 0x1p-50;
  const float lo = static_cast<float>(y - margin), hi = static_cast<float>(y + margin);
  // y lies between the two ends, so it rounds to the same float; taking it
  // keeps the test off the chain of running values.
  const float v = static_cast<float>(y);
  if (lo == hi) return v;
  return static_cast<float>(library());
}

// eta of the cell [lo, hi], whose terms span `span`. `before` (or null)
// holds the previous cell's hi tails, with their values in `prev`; this
// cell's go to `tails` and `cur`. Both arrays hold the tail of x[j] at
// j - base.
float kernel_cell(const Kernel& k, double lo, double hi, Span span, const Tails* before,
                  const double* prev, double* cur, int base, Tails& tails) {
  const double* x = k.x;
  const double h = k.h;
  const int b = span.cb;
  int e = span.ce;
  const bool shared = before && before->bound == lo;
  float eta = k.start;
  // Blocks of 64 terms: first the tails of the block, which do not depend
  // on one another (the hi tails straight into `cur`), then the running sum
  // term by term.
  constexpr int kBlock = 64;
  double lows[kBlock];
  for (int j0 = b; j0 < e; j0 += kBlock) {
    const int n = std::min(e - j0, kBlock);
    normaltail::lower_tails(x + j0, n, hi, h, cur + (j0 - base));
    if (!shared) normaltail::lower_tails(x + j0, n, lo, h, lows);
    for (int j = j0; j < j0 + n; ++j) {
      // At the last term of a block: is the rest too small for the eta
      // reached?
      if (j - j0 == kBlock - 1) {
        const double z = (hi - x[j]) / h;
        if (z <= -1.0 && k.w * tail_bound(z) <= quarter_step(eta)) {
          e = j;
          break;
        }
      }
      const double ph = cur[j - base];
      double pl;
      if (!shared) pl = lows[j - j0];
      else if (j < before->b) pl = 1.0;
      else if (j >= before->e) pl = 0.0;
      else if (before->cb <= j && j < before->ce) pl = prev[j - base];
      else pl = normaltail::lower_tail(lo, x[j], h);
      eta = next_eta(k, eta, ph, pl, [&] {
        // The library's tails of this term, which the ones above stand for.
        const double lph = gsl_cdf_gaussian_P(hi - x[j], h);
        double lpl = 0.0;
        if (!shared || (before->b <= j && j < before->e)) lpl = gsl_cdf_gaussian_P(lo - x[j], h);
        else if (j < before->b) lpl = 1.0;
        return k.w * (lph - lpl) + static_cast<double>(eta);
      });
    }
  }
  tails = Tails{hi, span.b, span.e, b, e};
  return eta;
}

// The first level of each of `workers` blocks of consecutive levels (and
// the end, the number of levels), the blocks holding about equal numbers of
// terms: the levels outside the data have few, those amid it many.
std::vector<int> block_starts(const std::vector<Span>& spans, int workers) {
  const int n = static_cast<int>(spans.size());
  auto cost = [&](int i) { return static_cast<double>(spans[i].ce - spans[i].cb) + 1.0; };
  double total = 0.0;
  for (int i = 0; i < n; ++i) total += cost(i);
  std::vector<int> starts(static_cast<std::size_t>(workers) + 1, n);
  starts[0] = 0;
  double run = 0.0;
  int t = 1;
  for (int i = 0; i < n && t < workers; ++i) {
    run += cost(i);
    while (t < workers && run >= total * t / workers) starts[t++] = i + 1;
  }
  return starts;
}


}  // namespace

void Params::definefstatkdens(const std::vector<Data>& data, bool flat, int threads) {
  _eta.resize(static_cast<std::size_t>(_nS));
  if (flat) {
    for (int i = 0; i < _nS; ++i) _eta[i] = static_cast<float>(1.0 / _nS);
    return;
  }

  gsl_vector* v = levels::sorted_x(data, threads);
  const int N = static_cast<int>(v->size);
  const double* x = v->data;  // contiguous: the vector was allocated with stride 1

  const double h = scott_bandwidth(v, static_cast<double>(_mus[1] - _mus[0]));
  std::cout << "bwscott " << num(h) << eol;

  // Share of each kernel that falls into the cell [lo, hi] of level i, over
  // the levels of a worker's block (kernel_cell above), the blocks holding
  // about equal numbers of terms. A block's tails fit in arrays from the
  // first term of its cells to the end of their last (on a rising grid, from
  // its first cell's first term to its last cell's end).
  const kernel::Grid grid = kernel::grid_of(*this, N);
  const Kernel k{x, N, h, grid.w, grid.start};
  const std::vector<double>& los = grid.lo;
  const std::vector<double>& his = grid.hi;
  std::vector<Span> spans(static_cast<std::size_t>(_nS));
  for (int i = 0; i < _nS; ++i) spans[i] = cell_span(k, los[i], his[i]);
  auto cells = [&](int b, int e) {
    if (b >= e) return;
    int base = spans[b].cb, end = spans[b].ce;
    for (int i = b; i < e; ++i) {
      base = std::min(base, spans[i].cb);
      end = std::max(end, spans[i].ce);
    }
    const std::size_t width = static_cast<std::size_t>(std::max(end - base, 0));
    std::vector<double> prev(width), cur(width);
    Tails before{}, tails{};
    for (int i = b; i < e; ++i) {
      _eta[i] = kernel_cell(k, los[i], his[i], spans[i], i > b ? &before : nullptr, prev.data(),
                            cur.data(), base, tails);
      before = tails;
      prev.swap(cur);
    }
  };
  const int workers = std::max(1, std::min(threads, _nS));
  if (workers == 1) {
    cells(0, _nS);
  } else {
    const std::vector<int> starts = block_starts(spans, workers);
    Workers team(workers);
    team.run([&](int t) { cells(starts[t], starts[t + 1]); });
  }
  kernel::normalise(_eta);
  gsl_vector_free(v);
}
