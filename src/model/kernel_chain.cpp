// The running sums of the kernel estimate over values held by several
// processes, bit for bit as one process forms them.
//
// One process forms each cell's sum over every x in ascending order,
//   e = (float)(d(x) + (double)e),  d(x) = w (P(hi - x) - P(lo - x)),
// rounding to single precision after every term, so the result depends on
// the order of the terms and cannot be had by adding up sums formed
// elsewhere. But within one binade of e (e in [2^(E-1), 2^E), float step u,
// double step s = u 2^-29) adding d moves e by a whole number of float
// steps that depends on d alone: the double sum is e plus d rounded to a
// multiple of s (e is a multiple of u, an even multiple of s, so the tie
// rule of that rounding does not look at e), and rounding that to a multiple
// of u gives e + k u with k from d alone, unless d lands exactly half a
// float step from a multiple of u, where the tie goes to the even float and
// so depends on e. While e stays in its binade the steps of the terms simply
// add up, in any order.
//
// So each cell's sum is followed event by event, where an event is a term
// that takes e out of its binade (into the next, or further) or a tie (or
// a term below 0, which no cell should have): the first event after the
// terms taken so far is found by a search on the values, in which every
// process counts the steps of its own values up to a candidate value and the
// counts are summed (integers: the order does not matter); the terms before
// it are added as their summed steps, the event itself is added as one
// process would add it (every process can form d of one value), and the
// next binade begins. Equal values have equal terms and are taken together.
//
// Terms that cannot move e at all are left out as the one-process sum
// leaves them out (stationary.cpp, cell_span): those where the library's
// distribution function is exactly 1 or 0 at both bounds, and those below a
// quarter of the float step of the running value, by tail bounds that fall
// monotonically away from the cell.
//
// A term is formed from the normal tails of normal_tail.h, within 2e-14 of
// the library's; where an interval around it much wider than that gives two
// step counts (about one term in a thousand), the library's term is formed
// instead, exactly as the one-process sum falls back on it.
#include <gsl/gsl_cdf.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/cohort.h"
#include "base/workers.h"
#include "model/normal_tail.h"
#include "model/sorted_values.h"
#include "model/kernel_steps.h"
#include "model/spread_levels.h"

namespace {

using levels::float_key;
using levels::key_float;
using namespace kernelsteps;

constexpr uint32_t kLastKey = 0xffffffffu;
// The first index of the sorted floats at which pred fails, pred holding on
// a prefix.
template <class Pred>
std::size_t prefix_end(const std::vector<float>& x, Pred pred) {
  std::size_t lo = 0, hi = x.size();
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (pred(static_cast<double>(x[mid]))) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

std::size_t upper(const std::vector<float>& x, uint32_t k) {
  return std::upper_bound(x.begin(), x.end(), k,
                          [](uint32_t key, float v) { return key < float_key(v); }) -
         x.begin();
}
std::size_t lower(const std::vector<float>& x, uint32_t k) {
  return std::lower_bound(x.begin(), x.end(), k,
                          [](float v, uint32_t key) { return float_key(v) < key; }) -
         x.begin();
}

// One process's values of one cell: the range that can move the sum at all,
// and, in the current binade, the summed steps of its values from the cursor
// on. Those sums are kept only every kStride values (the anchors) and formed
// again in between when asked for, so a cell holds next to nothing per
// value; they are formed up to the first value at which they reach the end
// of the binade or meet an exact term (the saturation), beyond which the
// event cannot lie.
class Local {
 public:
  static constexpr std::size_t kStride = 64;

  Local(const std::vector<float>& x, const Cell& c, bool apart) : _x(&x), _c(c), _apart(apart) {
    const double lo = c.lo, hi = c.hi, h = c.h;
    const std::size_t b = prefix_end(x, [&](double v) {
      return (lo - v) / h > kernel::kTailOne && (hi - v) / h > kernel::kTailOne;
    });
    const std::size_t e = prefix_end(x, [&](double v) {
      return !((lo - v) / h < kernel::kTailZero && (hi - v) / h < kernel::kTailZero);
    });
    const double small = kernel::quarter_step(c.start);
    _begin = std::max(b, prefix_end(x, [&](double v) {
                        const double z = (lo - v) / h;
                        return z >= 1.0 && c.w * (kernel::tail_bound(z) + 0x1p-52) <= small;
                      }));
    _end = std::max(_begin, std::min(e, right_cut(c.start)));
  }

  // A new binade from the values above key `after` (every value when
  // `none`), up to the cut of e.
  void start(const Binade& b, bool none, uint32_t after, float e) {
    _b = b;
    _need = kTop - b.M;
    _cursor = std::max(_begin, std::min(none ? _begin : upper(*_x, after), _end));
    _right = std::max(_cursor, std::min(_end, right_cut(e)));
    _anchors.assign(1, Sums{});
    _saturated = false;
    _stop = _right;
  }

  std::size_t clip(std::size_t i) const { return std::max(_cursor, std::min(i, _right)); }

  // Up to 20 keys of this process's values in (a, b) (b open: up to the
  // cut): at growing distances from a when b is open, as far as the
  // saturation; evenly spread when b is closed.
  void propose(bool from_none, uint32_t a, bool open, uint32_t b, std::vector<uint32_t>& out) {
    const std::size_t i0 = from_none ? _cursor : clip(upper(*_x, a));
    const std::size_t i1 = open ? _right : clip(lower(*_x, b));
    if (i1 <= i0) return;
    const std::size_t n = i1 - i0;
    if (open) {
      for (std::size_t step = 1; step <= n; step *= 2) {
        const std::size_t i = i0 + step - 1;
        out.push_back(float_key((*_x)[i]));
        if (!prefix(i + 1).below) break;  // the steps reach the binade's end by value i
      }
    } else if (n <= 20) {
      for (std::size_t i = i0; i < i1; ++i) out.push_back(float_key((*_x)[i]));
    } else {
      for (std::size_t j = 1; j <= 20; ++j) out.push_back(float_key((*_x)[i0 + (n * j) / 21]));
    }
  }

  // At key t: the summed steps and the exact terms of the values from the
  // cursor up to t (past the saturation: enough to reach the binade's end),
  // their number, and the number equal to t.
  void answer(uint32_t t, int64_t* a) {
    const std::size_t i = clip(upper(*_x, t));
    const Sums p = prefix(i);
    a[0] = p.below ? p.k : kTop;
    a[1] = p.t;
    a[2] = static_cast<int64_t>(i - _cursor);
    a[3] = static_cast<int64_t>(i - clip(lower(*_x, t)));
  }

 private:
  struct Sums {
    int64_t k = 0, t = 0;
    bool below = true;  // short of the saturation
  };

  // The sums of the values _cursor .. i - 1.
  Sums prefix(std::size_t i) {
    const std::size_t m = (i - _cursor) / kStride;
    // Anchors up to m, unless the saturation comes first.
    while (_anchors.size() <= m && !_saturated) {
      const std::size_t from = _cursor + (_anchors.size() - 1) * kStride;
      Sums s = _anchors.back();
      const std::size_t to = std::min(from + kStride, _right);
      add(from, to, s, true);
      if (_saturated) break;
      _anchors.push_back(s);
    }
    if (_saturated && i > _stop) return Sums{0, 1, false};
    Sums s = _anchors[std::min(m, _anchors.size() - 1)];
    add(_cursor + std::min(m, _anchors.size() - 1) * kStride, i, s, false);
    return s;
  }

  // Adds the steps of the values from .. to - 1 to s; `watch`: notes the
  // first value at which the sums saturate.
  void add(std::size_t from, std::size_t to, Sums& s, bool watch) {
    for (std::size_t j0 = from; j0 < to; j0 += kStride) {
      const std::size_t n = std::min(kStride, to - j0);
      double x[kStride], ph[kStride], pl[kStride];
      for (std::size_t i = 0; i < n; ++i) x[i] = (*_x)[j0 + i];
      normaltail::lower_tails(x, static_cast<int>(n), _c.hi, _c.h, ph);
      normaltail::lower_tails(x, static_cast<int>(n), _c.lo, _c.h, pl);
      for (std::size_t i = 0; i < n; ++i) {
        const Steps st = steps(_c.w * (ph[i] - pl[i]), x[i]);
        s.k = std::min(s.k + st.k, kTop);
        s.t += st.exact ? 1 : 0;
        if (watch && (s.k >= _need || s.t > 0)) {
          _saturated = true;
          _stop = j0 + i;
          return;
        }
      }
    }
  }

  // The step count of a term in the current binade: from the fast term d
  // when an interval around it gives one count, else from the library's.
  Steps steps(double d, double x) const {
    if (_apart) return {steps_of(_c.library_term(x), _b).k, true};
    const double m = _c.w * 4e-12 + std::fabs(d) * 0x1p-50;
    const Steps a = steps_of(d - m, _b), c = steps_of(d + m, _b);
    if (a.k == c.k && !a.exact && !c.exact) return a;
    return steps_of(_c.library_term(x), _b);
  }

  // The end of the values that may still move a sum at e: those beyond are
  // too small, and so are those of every later value (the bound falls).
  std::size_t right_cut(float e) const {
    const double hi = _c.hi, h = _c.h, w = _c.w, small = kernel::quarter_step(e);
    return prefix_end(*_x, [&](double v) {
      const double z = (hi - v) / h;
      return !(z <= -1.0 && w * kernel::tail_bound(z) <= small);
    });
  }

  const std::vector<float>* _x;
  Cell _c;
  bool _apart;                          // every term an event (kernel_chain)
  std::size_t _begin = 0, _end = 0;     // the values that may move the sum at all
  Binade _b;
  int64_t _need = 0;                    // steps that take e to the next binade
  std::size_t _cursor = 0, _right = 0;  // the values of the current binade
  std::vector<Sums> _anchors;           // sums of _cursor .. _cursor + kStride i - 1
  bool _saturated = false;
  std::size_t _stop = 0;                // the value at which they saturate
};

// One cell's sum as every process follows it (the same state everywhere),
// with this process's values.
struct Chain {
  Cell c;
  Local local;
  float e;
  bool none = true;  // no value taken yet; else the last value taken, `at`,
  uint32_t at = 0;   // of which `left` copies are still to be added
  int64_t left = 0;
  bool done = false;
  // The bracket (a, b] of the search for the next event: from the cursor
  // when from_none, up to the last value when open.
  bool from_none = true, open = true;
  uint32_t a = 0, b = kLastKey;
  std::vector<uint32_t> cand;  // this round's candidate keys

  Chain(const std::vector<float>& x, const Cell& cell, bool apart)
      : c(cell), local(x, cell, apart), e(cell.start) {
    next_binade();
  }

  // The copies left of the last value taken (their steps together while
  // they stay in the binade, exactly where they do not), then the search
  // for the next event from there.
  void next_binade() {
    const float x = key_float(at);
    while (left > 0) {
      const Binade b = binade_of(e);
      const Steps st = steps_of(c.library_term(static_cast<double>(x)), b);
      if (st.exact) {
        e = c.add(e, x);
        --left;
      } else if (b.M + st.k * left < kTop) {
        e = of_steps(b, b.M + st.k * left);
        left = 0;
      } else {
        const int64_t n = (kTop - 1 - b.M) / st.k;
        e = c.add(of_steps(b, b.M + st.k * n), x);
        left -= n + 1;
      }
    }
    local.start(binade_of(e), none, at, e);
    from_none = none;
    open = true;
    a = at;
    b = kLastKey;
  }

  // The round's answers (four per candidate, summed over every process):
  // the event is found, or the bracket narrows.
  void decide(const int64_t* ans) {
    const int64_t M = binade_of(e).M;
    std::size_t k = 0;
    while (k < cand.size() && ans[k * 4 + 1] == 0 && M + ans[k * 4] < kTop) ++k;
    if (k == cand.size()) {  // b is the last key: no event among the values left
      e = of_steps(binade_of(e), M + ans[(cand.size() - 1) * 4]);
      done = true;
      return;
    }
    const int64_t before = k > 0 ? ans[(k - 1) * 4 + 2] : 0;
    const int64_t copies = ans[k * 4 + 3];
    if (ans[k * 4 + 2] - copies - before == 0) {
      // No value lies strictly between cand[k - 1] (or the cursor) and
      // cand[k]: the event is at cand[k], after the steps up to cand[k - 1].
      e = of_steps(binade_of(e), M + (k > 0 ? ans[(k - 1) * 4] : 0));
      none = false;
      at = cand[k];
      left = copies;
      next_binade();
      return;
    }
    if (k > 0) {
      a = cand[k - 1];
      from_none = false;
    }
    b = cand[k];
    open = false;
  }
};

std::string bytes_of(const std::vector<uint32_t>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(uint32_t));
}
std::vector<uint32_t> keys_of(const std::string& b, std::size_t at, std::size_t n) {
  std::vector<uint32_t> v(n);
  if (n > 0) std::memcpy(v.data(), b.data() + at, n * sizeof(uint32_t));
  return v;
}

}  // namespace

// Every cell follows its own sum; the cells go in step, round by round, so
// that a round's exchanges serve all of them: the candidates of every cell
// still searching from every process, then their answers summed. A cell's
// local work (its terms) runs on the workers.
std::vector<float> kernel_chain(const std::vector<float>& sorted, const kernel::Grid& grid,
                                double h, Cohort& cohort, int threads, bool apart) {
  const std::size_t nS = grid.lo.size();
  std::vector<Chain> chains;
  chains.reserve(nS);
  for (std::size_t i = 0; i < nS; ++i)
    chains.emplace_back(sorted, Cell{grid.lo[i], grid.hi[i], h, grid.w, grid.start}, apart);
  Workers team(std::max(1, std::min<int>(threads, static_cast<int>(nS))));
  // The cells of a round, in a fixed order, spread over the workers.
  auto each = [&](const std::vector<std::size_t>& live, const std::function<void(std::size_t)>& f) {
    const int n = team.size();
    team.run([&](int w) {
      for (std::size_t k = static_cast<std::size_t>(w); k < live.size(); k += static_cast<std::size_t>(n))
        f(live[k]);
    });
  };
  for (;;) {
    std::vector<std::size_t> live;
    for (std::size_t i = 0; i < nS; ++i)
      if (!chains[i].done) live.push_back(i);
    if (live.empty()) break;

    // Candidates: per live cell its count, then its keys.
    std::vector<std::vector<uint32_t>> mine(live.size());
    std::vector<std::size_t> slot(nS);
    for (std::size_t k = 0; k < live.size(); ++k) slot[live[k]] = k;
    each(live, [&](std::size_t i) {
      Chain& ch = chains[i];
      ch.local.propose(ch.from_none, ch.a, ch.open, ch.b, mine[slot[i]]);
    });
    std::vector<uint32_t> flat;
    for (const std::vector<uint32_t>& m : mine) {
      flat.push_back(static_cast<uint32_t>(m.size()));
      flat.insert(flat.end(), m.begin(), m.end());
    }
    const std::vector<std::string> all = cohort.all_gather(bytes_of(flat));
    std::vector<std::size_t> at(all.size(), 0);
    std::size_t total = 0;
    for (const std::size_t i : live) {
      Chain& ch = chains[i];
      ch.cand.clear();
      for (std::size_t r = 0; r < all.size(); ++r) {
        const uint32_t n = keys_of(all[r], at[r], 1)[0];
        const std::vector<uint32_t> k = keys_of(all[r], at[r] + 4, n);
        ch.cand.insert(ch.cand.end(), k.begin(), k.end());
        at[r] += 4 * (1 + static_cast<std::size_t>(n));
      }
      ch.cand.push_back(ch.b);                   // the bracket's end, or the last key
      if (!ch.from_none) ch.cand.push_back(ch.a);  // and its start, where no event is
      std::sort(ch.cand.begin(), ch.cand.end());
      ch.cand.erase(std::unique(ch.cand.begin(), ch.cand.end()), ch.cand.end());
      total += ch.cand.size();
    }

    // Answers, summed over every process.
    std::vector<int64_t> ans(total * 4);
    std::vector<std::size_t> offset(nS);
    std::size_t o = 0;
    for (const std::size_t i : live) {
      offset[i] = o;
      o += chains[i].cand.size() * 4;
    }
    each(live, [&](std::size_t i) {
      Chain& ch = chains[i];
      for (std::size_t k = 0; k < ch.cand.size(); ++k)
        ch.local.answer(ch.cand[k], &ans[offset[i] + k * 4]);
    });
    cohort.sum(ans.data(), ans.size());
    each(live, [&](std::size_t i) { chains[i].decide(&ans[offset[i]]); });
  }
  std::vector<float> eta(nS);
  for (std::size_t i = 0; i < nS; ++i) eta[i] = chains[i].e;
  return eta;
}
