// One data file as a sequence record: reading it, the status refinement, the
// path-file writer, and the inference passes over it (windowed
// forward-backward with its expected statistics, windowed Viterbi).
#include "data.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <type_traits>
#include <utility>
#include <vector>

#include "fbvar.h"
#include "format.h"
#include "model.h"
#include "params.h"
#include "report.h"

namespace {

[[noreturn]] void data_error(const std::string& message) { abort_run(message); }

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A decimal number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent. Nothing else (no hex, nan or inf).
bool is_decimal(const char* s, std::size_t n) {
  std::size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t edigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++edigits;
    if (edigits == 0) return false;
  }
  return i == n;
}

}  // namespace

Data::Data(std::string path) : _name(std::move(path)) {
  std::ifstream in(_name, std::ios::binary);
  if (!in) data_error("cannot open data file '" + _name + "': " + std::strerror(errno));
  std::string buf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) data_error("cannot read data file '" + _name + "'");
  in.close();

  // The header is everything up to and including the first newline.
  std::size_t at = buf.find('\n');
  if (at == std::string::npos) data_error("data file '" + _name + "' has no header line");
  ++at;
  const std::size_t n = buf.size();

  // Records are the next four whitespace-separated fields, whatever the line
  // layout. A field that runs into the end of the file ends the reading, and
  // its record is not stored: the last record needs a line end after it.
  auto next_field = [&](std::size_t& begin, std::size_t& len) {
    while (at < n && is_space(buf[at])) ++at;
    begin = at;
    while (at < n && !is_space(buf[at])) ++at;
    len = at - begin;
    return len > 0;
  };
  std::string number;
  for (;;) {
    std::size_t b[4], l[4];
    bool complete = true;
    for (int f = 0; f < 4 && complete; ++f) {
      if (!next_field(b[f], l[f])) {
        complete = false;
        break;
      }
      if (f > 0 && !is_decimal(&buf[b[f]], l[f])) {
        std::ostringstream msg;
        msg << "data file '" << _name << "', record " << (_lseq + 1) << ": '"
            << buf.substr(b[f], l[f]) << "' is not a number";
        data_error(msg.str());
      }
      if (at >= n) complete = false;
    }
    if (!complete) break;
    float v[3];
    for (int f = 1; f < 4; ++f) {
      number.assign(buf, b[f], l[f]);
      v[f - 1] = std::strtof(number.c_str(), nullptr);
      if (std::isinf(v[f - 1])) {
        std::ostringstream msg;
        msg << "data file '" << _name << "', record " << (_lseq + 1) << ": '" << number
            << "' is out of range";
        data_error(msg.str());
      }
    }
    _pos.emplace_back(buf, b[0], l[0]);
    _x.push_back(v[0]);
    _rx.push_back(v[1]);
    _seqs.push_back(v[2]);
    ++_lseq;
  }
  if (_lseq == 0) data_error("data file '" + _name + "' holds no record after its header");

  std::cout << "lseq " << _lseq << eol;
  for (int i : {0, _lseq - 1})
    std::cout << "pos " << _pos[i] << " x " << num(_x[i]) << " rx " << num(_rx[i]) << " seqs "
              << num(_seqs[i]) << eol;

  // A negative x marks a missing observation.
  _status.resize(_lseq);
  for (int i = 0; i < _lseq; ++i) _status[i] = _x[i] < 0.0f ? kIgnored : kObserved;
}

Data::Data(std::string name, std::vector<std::string> pos, std::vector<float> x,
           std::vector<float> rx, std::vector<float> seqs)
    : _lseq(static_cast<int>(x.size())),
      _pos(std::move(pos)),
      _x(std::move(x)),
      _rx(std::move(rx)),
      _seqs(std::move(seqs)),
      _name(std::move(name)) {
  _pos.resize(_lseq);
  _rx.resize(_lseq, 0.0f);
  _seqs.resize(_lseq, 0.0f);
  _status.resize(_lseq);
  for (int i = 0; i < _lseq; ++i) _status[i] = _x[i] < 0.0f ? kIgnored : kObserved;
}

std::vector<float> Data::range() const {
  float lo = _x[0], hi = _x[0];
  for (int i = 0; i < _lseq; ++i) {
    if (lo > _x[i]) lo = _x[i];
    if (_x[i] > hi) hi = _x[i];
  }
  return {lo, hi};
}

float Data::absrxmax() const {
  float m = std::fabs(_rx[0]);
  for (int i = 1; i < _lseq; ++i)
    if (std::fabs(_rx[i]) > m) m = std::fabs(_rx[i]);
  return m;
}

int Data::nxinfmu(float value) const {
  int c = 0;
  for (int i = 0; i < _lseq; ++i)
    if (_status[i] != kIgnored && _x[i] < value) ++c;
  return c;
}

void Data::allocalgovar(int nS, int nR, float xmin, float xmax, float absrxtrunc, float seqsmax) {
  _nS = nS;
  _nR = nR;
  _xmin = xmin;
  _xmax = xmax;
  // Later rules win: censoring looks at x alone, then an out-of-range
  // covariate or a poor quality value makes the position carry no information.
  for (int i = 0; i < _lseq; ++i) {
    if (xmin > _x[i]) _status[i] = kBelow;
    if (_x[i] > xmax) _status[i] = kAbove;
    if (-absrxtrunc > _rx[i]) _status[i] = kIgnored;
    if (_rx[i] > absrxtrunc) _status[i] = kIgnored;
    if (_seqs[i] > seqsmax) _status[i] = kIgnored;
  }
  _cilevel = 0.95f;
  const std::size_t n = static_cast<std::size_t>(_lseq);
  _ES.assign(n, 0.0f);
  _Poutl.assign(n, 0.0f);
  _MLS.assign(n, 0);
  _MLR.assign(n, 0);
  _PR.assign(n * static_cast<std::size_t>(_nR), 0.0f);
  _CIminS.assign(n, 0);
  _CImaxS.assign(n, 0);
  _VitR.assign(n, 0);
  _VitM.assign(n, 0);
  _VitS.assign(n, 0);
  _PM1up.assign(n, 0.0f);
  _PM1down.assign(n, 0.0f);
  _PM2.assign(n, 0.0f);
  _PM3.assign(n, 0.0f);
}

namespace {

// A move probability written with four decimals, truncated toward zero.
void append_trunc4(std::string& line, float v) {
  const float scaled = v * 10000.0f;
  if (!std::isfinite(scaled)) {
    append_num(line, v);
    return;
  }
  append_num(line, static_cast<double>(static_cast<int>(scaled)) * 0.0001);
}

}  // namespace

void Data::printPath(Params& params, std::ostream& out) {
  std::string line = "Xstatus\tt\tSeqS\tX\tXrX\tXrrX\tPoutl\tES\tMLS\tCIminS\tCImaxS";
  for (int r = 0; r < _nR; ++r) line += "\tPR" + std::to_string(r);
  line += "\tPM1\tPM2\tPM3\tVitR\tVitM\tVitS\tPM1up\tPM1down";
  out << line << eol;
  const float* mus = params._mus.data();
  for (int i = 0; i < _lseq; ++i) {
    line.clear();
    line += std::to_string(_status[i]);
    line += '\t';
    line += std::to_string(i);
    line += '\t';
    append_num(line, _seqs[i]);
    line += '\t';
    append_num(line, _x[i]);
    line += '\t';
    append_num(line, _x[i] - _rx[i]);
    line += '\t';
    append_num(line, _x[i] - params._rho_val[_MLS[i]] * _rx[i]);
    line += '\t';
    append_num(line, _Poutl[i]);
    line += '\t';
    append_num(line, _ES[i]);
    line += '\t';
    append_num(line, mus[_MLS[i]]);
    line += '\t';
    append_num(line, mus[_CIminS[i]]);
    line += '\t';
    append_num(line, mus[_CImaxS[i]]);
    for (int r = 0; r < _nR; ++r) {
      line += '\t';
      append_num(line, PR(i, r));
    }
    line += '\t';
    append_trunc4(line, _PM1up[i] + _PM1down[i]);
    line += '\t';
    append_trunc4(line, _PM2[i]);
    line += '\t';
    append_trunc4(line, _PM3[i]);
    line += '\t';
    line += std::to_string(_VitR[i]);
    line += '\t';
    line += std::to_string(_VitM[i]);
    line += '\t';
    append_num(line, mus[_VitS[i]]);
    line += '\t';
    append_trunc4(line, _PM1up[i]);
    line += '\t';
    append_trunc4(line, _PM1down[i]);
    out << line << eol;
  }
}

// Inference on one record: the windowed forward-backward pass with its
// posterior summaries and expected statistics, and windowed Viterbi decoding.
//
// The hidden state of a position is a level S with two regime labels: the
// entry regime (the one in force for the move that led into the position) and
// the regime after the switch at the position, which governs the next move.
// Between two positions the level emits, the regime switches through _b, a
// move (n stay, s jump to _eta, u drift up, d drift down) is drawn from the
// new regime's _alpha row, and the next level follows from the move kernel.
// Drifts have geometric lengths; a drift that would pass an end of the grid
// stops there, and a u move at the top (d move at the bottom) stays put.
//
// Everything held per window position is single precision; sums are double.
// The grouping of every expression below is part of the result: two builds
// must produce the same bits, so nothing here may be reassociated.

namespace {

// One term of the entry posterior: the share of the switch R -> R2 in the
// posterior of (R2, S), single precision.
inline float entry_term(float filt, float bb, float postb, float filtb) {
  const float a = filt * bb;
  const float c = a * postb;
  return c / filtb;
}

// Posterior of (entry regime, level) from the posterior after the switch:
// the switch R -> R2 is weighted by its share of the filtered mass that
// reached (R2, S). Single precision throughout, summed over R2 in ascending
// order from 0; a 0/0 (no filtered mass) gives 0. The pointers are the
// window position's blocks of filtered values before and after the switch
// and of the posterior after it.
float entry_level(const Params& params, int nR, int nS, const float* filt, const float* filtb,
                  const float* postb, int R, int S) {
  const float fr = filt[static_cast<std::size_t>(R) * nS + S];
  float acc = 0.0f;
  for (int R2 = 0; R2 < nR; ++R2) {
    const std::size_t o2 = static_cast<std::size_t>(R2) * nS + S;
    acc = acc + entry_term(fr, params.b(R, R2), postb[o2], filtb[o2]);
  }
  return std::isnan(acc) ? 0.0f : acc;
}

#if defined(__SSE2__)
// The same for the four levels S .. S+3.
__m128 entry_levels4(const Params& params, int nR, int nS, const float* filt, const float* filtb,
                     const float* postb, int R, int S) {
  const __m128 fr = _mm_loadu_ps(filt + static_cast<std::size_t>(R) * nS + S);
  __m128 acc = _mm_setzero_ps();
  for (int R2 = 0; R2 < nR; ++R2) {
    const std::size_t o2 = static_cast<std::size_t>(R2) * nS + S;
    const __m128 a = _mm_mul_ps(fr, _mm_set1_ps(params.b(R, R2)));
    const __m128 c = _mm_mul_ps(a, _mm_loadu_ps(postb + o2));
    acc = _mm_add_ps(acc, _mm_div_ps(c, _mm_loadu_ps(filtb + o2)));
  }
  return _mm_andnot_ps(_mm_cmpunord_ps(acc, acc), acc);
}
#endif

// Entry posterior of window position j, whose posterior after the switch is
// final; four levels at a time.
void entry_posterior(const Params& params, FbVar& fb, int j) {
  const int nS = fb._nS, nR = fb._nR;
  const float* filt = &fb._filt[fb.at(j)];
  const float* filtb = &fb._filt_b[fb.at(j)];
  const float* postb = &fb._post_b[fb.at(j)];
  float* post = &fb._post[fb.at(j)];
  for (int R = 0; R < nR; ++R) {
    float* o = post + static_cast<std::size_t>(R) * nS;
    int S = 0;
#if defined(__SSE2__)
    for (; S + 4 <= nS; S += 4)
      _mm_storeu_ps(o + S, entry_levels4(params, nR, nS, filt, filtb, postb, R, S));
#endif
    for (; S < nS; ++S) o[S] = entry_level(params, nR, nS, filt, filtb, postb, R, S);
  }
}

// Normalises the posterior after the switch of window position j by its sum
// `total` and, in the same pass over the levels, forms the expected regime
// switches at the position, entry regime R -> regime R2:
//   sb(R, R2) = sum over S of (pred(R, S) * b(R, R2)) * (post_b / pred_b)(R2, S)
// (the emission factor cancels in the quotient, so predicted values stand for
// filtered ones). Each sum runs over S in ascending order; the quotient, which
// does not depend on R, is formed once. With one regime, four levels are
// normalised at a time and the sum's dependency chain overlaps with the
// divisions.
void normalise_with_switches(const Params& params, FbVar& fb, int j, double total, double* sb) {
  const int nS = fb._nS, nR = fb._nR;
  float* postb = &fb._post_b[fb.at(j)];
  const float* predb = &fb._pred_b[fb.at(j)];
  const float* pred = &fb._pred[fb.at(j)];
  if (nR == 1) {
    const float bb = params.b(0, 0);
    double s = 0.0;
    int S = 0;
#if defined(__SSE2__)
    const __m128d tot2 = _mm_set1_pd(total);
    const __m128 bb4 = _mm_set1_ps(bb);
    for (; S + 4 <= nS; S += 4) {
      __m128d lo, hi;
      simd::widen(_mm_loadu_ps(postb + S), lo, hi);
      const __m128 v = simd::narrow(_mm_div_pd(lo, tot2), _mm_div_pd(hi, tot2));
      _mm_storeu_ps(postb + S, v);
      const __m128 ratio = _mm_div_ps(v, _mm_loadu_ps(predb + S));
      const __m128 a = _mm_mul_ps(_mm_loadu_ps(pred + S), bb4);
      float prod[4];
      _mm_storeu_ps(prod, _mm_mul_ps(a, ratio));
      s += static_cast<double>(prod[0]);
      s += static_cast<double>(prod[1]);
      s += static_cast<double>(prod[2]);
      s += static_cast<double>(prod[3]);
    }
#endif
    for (; S < nS; ++S) {
      const float v = static_cast<float>(postb[S] / total);
      postb[S] = v;
      const float quo = v / predb[S];
      const float a = pred[S] * bb;
      const float prod = a * quo;
      s += static_cast<double>(prod);
    }
    sb[0] = s;
    return;
  }
  for (int i = 0; i < nR * nR; ++i) sb[i] = 0.0;
  for (int R2 = 0; R2 < nR; ++R2) {
    float* pb2 = postb + static_cast<std::size_t>(R2) * nS;
    const float* prb2 = predb + static_cast<std::size_t>(R2) * nS;
    for (int S = 0; S < nS; ++S) {
      const float v = static_cast<float>(pb2[S] / total);
      pb2[S] = v;
      const float quo = v / prb2[S];
      for (int R = 0; R < nR; ++R) {
        const float a = pred[static_cast<std::size_t>(R) * nS + S] * params.b(R, R2);
        const float prod = a * quo;
        sb[static_cast<std::size_t>(R) * nR + R2] += static_cast<double>(prod);
      }
    }
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Windowed passes over a whole record.

void Data::VIT(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int writeFrom, int writeTo) {
    viterbi(params, fbvar, first, last, writeFrom, writeTo);
  });
}

// ---------------------------------------------------------------------------
// Backward pass in posterior form: the smoothed posterior of a position is
// recovered from the next one through the ratios post/pred, pushed back
// through the transposed move kernel. The expected move, drift and switch
// counts of the counted positions go into the accumulators.

void Data::backward(Params& params, FbVar& fbvar, int first, int last, int countFrom,
                    int countTo) {
  const int nS = _nS, nR = _nR, top = nS - 1;
  const int J = last - first;
  if (J < 0) return;
  FbVar& fb = fbvar;
  const std::size_t cell = static_cast<std::size_t>(nR) * nS;

  std::vector<double> r(nS), E(nS), Us(nS), Ds(nS), X(nS);
  std::vector<double> sb(static_cast<std::size_t>(nR) * nR);

  // Last window position: the filtered values already see the whole window.
  {
    const float* src = &fb._filt_b[fb.at(J)];
    float* dst = &fb._post_b[fb.at(J)];
    for (std::size_t i = 0; i < cell; ++i) dst[i] = src[i];
    entry_posterior(params, fb, J);
    if (countFrom <= last && last <= countTo) {
      _PM1up[last] = 0.0f;
      _PM1down[last] = 0.0f;
      _PM2[last] = 0.0f;
      _PM3[last] = 0.0f;
      CIpos(last, dst, params);
      count_t(params, last);
      count_sum_sd(params, last, dst, &fb._emis[fb.emis_at(J)]);
    }
  }

  for (int j = J - 1; j >= 0; --j) {
    const int p = first + j;
    const bool counted = countFrom <= p && p <= countTo;
    if (counted) {
      _PM1up[p] = 0.0f;
      _PM1down[p] = 0.0f;
      _PM2[p] = 0.0f;
      _PM3[p] = 0.0f;
    }
    double total = 0.0;
    for (int R = 0; R < nR; ++R) {
      const float* q = &fb._filt_b[fb.idx(j, R, 0)];
      const float* postn = &fb._post[fb.idx(j + 1, R, 0)];
      const float* predn = &fb._pred[fb.idx(j + 1, R, 0)];
      float* pb = &fb._post_b[fb.idx(j, R, 0)];
      const float a0 = params.alpha(R, 0), a1 = params.alpha(R, 1);
      const float a2 = params.alpha(R, 2), a3 = params.alpha(R, 3);
      const float lu = params._lambda_up[R], ld = params._lambda_down[R];
      const double lud = lu, ldd = ld;
      const double cu_in = static_cast<double>(1.0f - lu);
      const double cd_in = static_cast<double>(1.0f - ld);

      const float* eta = params._eta.data();

      // Ratio of the next position's posterior to its prediction.
      simd::ratios(postn, predn, r.data(), nS);

      // The recurrences over the levels. Each loop below advances some that
      // climb from the bottom (at level S = i) together with some that
      // descend from the top (at level k = top - i): their dependency chains
      // are independent and overlap in the pipeline, while each chain keeps
      // exactly its own operations in its own order. Running values stay in
      // locals (a store and reload of the previous element would lengthen
      // every chain).
      // Climbing:
      //   E[S]   cumulative stationary weight of the ratios, from the bottom;
      //   D*[S]  down-kernel weighted ratios below S;
      //   Aup    Horner sum of q over the levels below the top (drift stops);
      //   Y[S]   expected number of steps beyond the first of a down move
      //          from S (Y' its companion), weighted by the ratios; sy sums
      //          q[S] * Y[S].
      // Descending:
      //   U*[k]  up-kernel weighted ratios above k;
      //   Adn    Horner sum of q over the levels above the bottom (drift stops);
      //   X[k]   expected number of steps beyond the first of an up move from
      //          k (X' its companion), weighted by the ratios.
      // Aup, Adn, sy and X only feed the counts of counted positions;
      // computing them for the few uncounted ones as well keeps the loop
      // simple.
      double e = 0.0, ds = 0.0, Aup = 0.0, y = 0.0, yp = 0.0, sy = 0.0;
      double us = 0.0, Adn = 0.0, x = 0.0, xp = 0.0;
      // The two end levels of each direction, where the recurrences start.
      e = e + static_cast<double>(eta[0]) * r[0];
      E[0] = e;
      Ds[0] = ds;
      sy += static_cast<double>(q[0]) * y;  // Y[0] = 0
      e = e + static_cast<double>(eta[1]) * r[1];
      E[1] = e;
      ds = ldd * ds + r[0];
      Ds[1] = ds;
      Aup = lud * Aup + q[0];
      sy += static_cast<double>(q[1]) * y;  // Y[1] = 0
      Us[top] = us;
      X[top] = x;
      X[top - 1] = x;
      us = 1.0 * r[top] + lud * us;
      Us[top - 1] = us;
      Adn = ldd * Adn + q[top];
      // Two loops rather than one: all ten running values at once would not
      // fit in the registers, and a spilled one pays a store and reload on
      // its chain. The first carries E, D*, Aup and U*, Adn; the second Y
      // and X.
      for (int i = 2; i < nS; ++i) {
        {
          const int S = i;
          e = e + static_cast<double>(eta[S]) * r[S];
          E[S] = e;
          ds = cd_in * r[S - 1] + ldd * ds;
          Ds[S] = ds;
          Aup = lud * Aup + q[S - 1];
        }
        {
          const int k = top - i;
          us = cu_in * r[k + 1] + lud * us;
          Us[k] = us;
          Adn = ldd * Adn + q[k + 1];
        }
      }
      for (int i = 2; i < nS; ++i) {
        {
          const int S = i;
          const double c = S - 2 == 0 ? 1.0 : cd_in;
          const double w = ldd * c * r[S - 2];
          const double yp_next = ldd * yp + w;
          y = ldd * (y + yp) + w;
          yp = yp_next;
          sy += static_cast<double>(q[S]) * y;
        }
        {
          const int k = top - i;
          const double c = k + 2 == top ? 1.0 : cu_in;
          const double w = lud * c * r[k + 2];
          const double xp_next = lud * xp + w;
          x = lud * (x + xp) + w;
          xp = xp_next;
          X[k] = x;
        }
      }
      const double Etot = E[nS - 1];

      // Posterior after the switch, level by level, with the move shares; sx
      // sums q[S] * X[S]. The end levels add the blocked drift that stays put;
      // they are peeled off so the inner levels run without tests.
      double N = 0.0, Sgt = 0.0, Sle = 0.0, Uu = 0.0, Dd = 0.0, sx = 0.0;
      auto level = [&](int S, bool at_bottom, bool at_top) __attribute__((always_inline)) {
        const float an = a0 * q[S];
        const float as = a1 * q[S];
        const float au = a2 * q[S];
        const float ad = a3 * q[S];
        const double n = static_cast<double>(an) * r[S];
        const double sle = static_cast<double>(as) * E[S];
        const double sgt = (Etot - E[S]) * static_cast<double>(as);
        double u = static_cast<double>(au) * Us[S];
        double d = static_cast<double>(ad) * Ds[S];
        float v = static_cast<float>(n + sle + sgt + u + d);
        if (at_top) {
          const double stay = static_cast<double>(au) * r[top];
          v = static_cast<float>(static_cast<double>(v) + stay);
          u += stay;
        }
        if (at_bottom) {
          const double stay = static_cast<double>(ad) * r[0];
          v = static_cast<float>(static_cast<double>(v) + stay);
          d += stay;
        }
        pb[S] = v;
        total += v;
        N += n;
        Sgt += sgt;
        Sle += sle;
        Uu += u;
        Dd += d;
        sx += static_cast<double>(q[S]) * X[S];
      };
      level(0, true, false);
      for (int S = 1; S < top; ++S) level(S, false, false);
      level(top, false, true);

      if (!counted) continue;

      // Move posteriors of the position and the move counts of regime R.
      _PM1up[p] = static_cast<float>(static_cast<double>(_PM1up[p]) + Sgt);
      _PM1down[p] = static_cast<float>(static_cast<double>(_PM1down[p]) + Sle);
      _PM2[p] = static_cast<float>(static_cast<double>(_PM2[p]) + Uu);
      _PM3[p] = static_cast<float>(static_cast<double>(_PM3[p]) + Dd);
      params.count_alpha(R, 0) += N;
      params.count_alpha(R, 1) += Sgt + Sle;
      params.count_alpha(R, 2) += Uu;
      params.count_alpha(R, 3) += Dd;

      // Drift stops: u moves ending below the top, d moves ending above the
      // bottom (the ones reaching an end stop there by the boundary rule).
      params._count_up2[R] += Uu - static_cast<double>(a2) * (Aup + q[top]) * r[top];
      params._count_down2[R] += Dd - static_cast<double>(a3) * (Adn + q[0]) * r[0];
      // Drift extra steps.
      params._count_up1[R] += static_cast<double>(a2) * sx;
      params._count_down1[R] += static_cast<double>(a3) * sy;
    }

    // Normalise (a counted position also takes its regime switch counts).
    float* pbj = &fb._post_b[fb.at(j)];
    if (counted)
      normalise_with_switches(params, fb, j, total, sb.data());
    else
      simd::divide_by(pbj, cell, total);
    entry_posterior(params, fb, j);

    if (!counted) continue;
    CIpos(p, pbj, params);
    count_t(params, p);
    count_sum_sd(params, p, pbj, &fb._emis[fb.emis_at(j)]);
    for (int R = 0; R < nR; ++R)
      for (int R2 = 0; R2 < nR; ++R2)
        params.count_b(R, R2) += sb[static_cast<std::size_t>(R) * nR + R2];
  }
}

// ---------------------------------------------------------------------------
// Per-position posterior summaries: mean level value, most likely level and
// regime, regime probabilities and the central credible interval of levels.

void Data::CIpos(int pos, const float* post, Params& params) {
  const int nS = _nS, nR = _nR;
  const float lo = (1.0f - _cilevel) * 0.5f;
  const float hi = (_cilevel + 1.0f) * 0.5f;
  const float* mus = params._mus.data();
  // Running values are kept in locals and stored once at the end. With few
  // regimes, the per-regime sums run in the same level loop (independent
  // chains, each in its own order); with many, in a loop of their own.
  constexpr int kFusedRegimes = 8;
  const bool fused = nR <= kFusedRegimes;
  float rowsum[kFusedRegimes] = {};
  float es = 0.0f;
  float tot = 0.0f;
  float best = -1.0f;
  int mls = 0, cimin = -1, cimax = -1;
  // `regimes` is nR, a compile-time 1 in the common one-regime case so that
  // the inner regime loops vanish.
  auto levels = [&](auto regimes) {
    const int nr = regimes;
    for (int S = 0; S < nS; ++S) {
      float m = 0.0f;
      for (int R = 0; R < nr; ++R) m = m + post[static_cast<std::size_t>(R) * nS + S];
      if (fused)
        for (int R = 0; R < nr; ++R)
          rowsum[R] = rowsum[R] + post[static_cast<std::size_t>(R) * nS + S];
      const float contrib = mus[S] * m;
      es = es + contrib;
      tot = tot + m;
      if (cimin == -1 && tot >= lo) cimin = S;
      if (cimax == -1 && tot >= hi) cimax = S;
      if (m > best) {
        best = m;
        mls = S;
      }
    }
  };
  if (nR == 1)
    levels(std::integral_constant<int, 1>());
  else
    levels(nR);
  _ES[pos] = es;
  _MLS[pos] = mls;
  _CIminS[pos] = cimin == -1 ? nS - 1 : cimin;
  _CImaxS[pos] = cimax == -1 ? nS - 1 : cimax;

  float bestR = 0.0f;
  int mlr = 0;
  for (int R = 0; R < nR; ++R) {
    float s = 0.0f;
    if (fused) {
      s = rowsum[R];
    } else {
      const float* row = post + static_cast<std::size_t>(R) * nS;
      for (int S = 0; S < nS; ++S) s = s + row[S];
    }
    PR(pos, R) = s;
    if (s > bestR) {
      bestR = s;
      mlr = R;
    }
  }
  _MLR[pos] = mlr;
}

// ---------------------------------------------------------------------------
// Expected statistics of one counted position.

void Data::count_t(Params& params, int /*pos*/) { params._count_pos += 1; }

// Splits the posterior weight of each level between the outlier component and
// the normal emission, and adds the weight and the first two moments of the
// deviation x - mu (truncated-normal moments at a censored position, the
// prior moments at an ignored one) to the level's accumulators.
void Data::count_sum_sd(Params& params, int pos, const float* post, const float* emis) {
  const int nS = _nS, nR = _nR;
  const int t = _status[pos];
  const float x = _x[pos];
  const float rx = _rx[pos];
  const int k = params.logit_bin(rx);
  const double pout = params._poutlier[k];
  const double dp = static_cast<double>(params._outlier_density[t]) * pout;
  const double keep = 1.0 - pout;
  const float rx2 = rx * rx;
  const double rx2d = rx2;
  const double rxd = rx;
  const float bound = t == kBelow ? _xmin : _xmax;
  const float* mus = params._mus.data();
  const float* rhos = params._rho_val.data();
  const float* sigmas = params._sigma_val.data();
  const float* sigma2 = params._sigma2.data();
  double* cw = params._count_w.data();
  double* crx2 = params._count_rx2.data();
  double* cxrx = params._count_xrx.data();
  double* cx2 = params._count_x2.data();
  double P = 0.0;

  // The status is the same for every level: the level loop is instantiated
  // once per status so the per-level work carries no status tests.
  // `regimes` is nR, a compile-time 1 in the common one-regime case so that
  // the inner regime loop vanishes.
  auto levels = [&](auto status, auto regimes) {
    constexpr int ts = decltype(status)::value;
    const int nr = regimes;
    // Level S, whose outlier share is f.
    auto level = [&](int S, double f) __attribute__((always_inline)) {
      float w = 0.0f;
      for (int R = 0; R < nr; ++R) w = w + post[static_cast<std::size_t>(R) * nS + S];
      if (!(static_cast<double>(w) > 1e-30)) return;
      P += static_cast<double>(w) * f;
      const double g = (1.0 - f) * static_cast<double>(w);
      if (!(g > 1e-30)) return;
      cw[S] += g;
      crx2[S] += rx2d * g;

      const float mu = mus[S];
      const float rho = rhos[S];
      const float A = rx * rho;
      const double Ad = A;
      if constexpr (ts == kIgnored) {
        cxrx[S] += rxd * g * Ad;
        const double rho2 = static_cast<double>(rho) * static_cast<double>(rho);
        const double rxsq = rxd * rxd;
        const double s2 = sigma2[S];
        cx2[S] += (rho2 * rxsq + s2) * g;
      } else if constexpr (ts == kObserved) {
        const float d = x - mu;
        const double dd = d;
        cxrx[S] += rxd * g * dd;
        cx2[S] += dd * dd * g;
      } else {
        const float sigma = sigmas[S];
        const double s2 = sigma2[S];
        const float zn = (bound - mu) - A;
        const float z = zn / sigma;
        const double zd = z;
        const double phi = gsl_ran_gaussian_pdf(zd, 1.0);
        const double tail =
            ts == kBelow ? gsl_cdf_gaussian_P(zd, 1.0) : gsl_cdf_gaussian_Q(zd, 1.0);
        const double lam = phi / tail;
        if (std::isnan(lam)) return;
        const float twice = rx + rx;
        const float B1 = twice * rho;
        const float B = B1 * sigma;
        const double Bd = B;
        const double sd = sigma;
        if constexpr (ts == kBelow) {
          cxrx[S] += (Ad - sd * lam) * rxd * g;
          cx2[S] += (Ad * Ad - Bd * lam + s2 * (1.0 - zd * lam)) * g;
        } else {
          cxrx[S] += (Ad + sd * lam) * rxd * g;
          cx2[S] += (Bd * lam + Ad * Ad + s2 * (1.0 + zd * lam)) * g;
        }
      }
    };
    // A level without posterior weight simply leaves its share unused.
    terms::outlier_shares(emis, nS, keep, dp, level);
  };
  auto with_status = [&](auto regimes) {
    switch (t) {
      case kIgnored: levels(std::integral_constant<int, kIgnored>(), regimes); break;
      case kObserved: levels(std::integral_constant<int, kObserved>(), regimes); break;
      case kBelow: levels(std::integral_constant<int, kBelow>(), regimes); break;
      case kAbove: levels(std::integral_constant<int, kAbove>(), regimes); break;
      default: break;
    }
  };
  if (nR == 1)
    with_status(std::integral_constant<int, 1>());
  else
    with_status(nR);
  params._count_outlier += P;
  _Poutl[pos] = static_cast<float>(P);
  if (params._outlier_type == 2) {
    params.count_logit(k, 0) += P;
    params.count_logit(k, 1) += 1.0 - P;
  }
}

// ---------------------------------------------------------------------------
// Viterbi decoding of positions first .. last, writing writeFrom .. writeTo.
// Scores are natural logs in single precision. A later window starts from
// the state the previous window decoded at `first`.

void Data::viterbi(Params& params, FbVar& fbvar, int first, int last, int writeFrom,
                   int writeTo) {
  const int nS = _nS, nR = _nR, top = nS - 1;
  const int J = last - first;
  if (J < 0) return;
  FbVar& fb = fbvar;
  terms::fill_emissions(*this, params, fb, first, last);

  std::vector<float> Q(nS), Dn(nS), le(nS);
  std::vector<int> QS(nS), DS(nS);
  // Logs of the parameters, taken once per call.
  std::vector<float> lb(static_cast<std::size_t>(nR) * nR);
  for (int R2 = 0; R2 < nR; ++R2)
    for (int R = 0; R < nR; ++R) lb[static_cast<std::size_t>(R2) * nR + R] = logf(params.b(R2, R));
  std::vector<float> ljump(static_cast<std::size_t>(nR) * nS);
  std::vector<float> la(static_cast<std::size_t>(nR) * 7);
  for (int R = 0; R < nR; ++R) {
    const float lu = params._lambda_up[R], ld = params._lambda_down[R];
    float* a = &la[static_cast<std::size_t>(R) * 7];
    a[0] = logf(params.alpha(R, 0));
    a[1] = logf(params.alpha(R, 2));
    a[2] = logf(params.alpha(R, 3));
    a[3] = logf(lu);
    a[4] = logf(ld);
    a[5] = logf(1.0f - lu);
    a[6] = logf(1.0f - ld);
    const float a1 = params.alpha(R, 1);
    for (int S = 0; S < nS; ++S) {
      const float prod = a1 * params._eta[S];
      ljump[static_cast<std::size_t>(R) * nS + S] = logf(prod);
    }
  }

  // Start.
  {
    const std::size_t n = static_cast<std::size_t>(nR) * nS;
    const std::size_t o = fb.at(0);
    for (std::size_t i = 0; i < n; ++i) {
      fb._bpM[o + i] = -1;
      fb._bpS[o + i] = -1;
      fb._bpR[o + i] = -1;
      fb._vit[o + i] = 0.0f;
    }
    float* vb = &fb._vit_b[o];
    if (first == writeFrom) {
      terms::floored_logs(*this, params, first, &fb._emis[fb.emis_at(0)], le.data());
      for (int R = 0; R < nR; ++R)
        for (int S = 0; S < nS; ++S) {
          const float prod = params._pinitR[R] * params._pinitS[S];
          vb[static_cast<std::size_t>(R) * nS + S] = logf(prod) + le[S];
        }
    } else {
      for (std::size_t i = 0; i < n; ++i) vb[i] = -1000.0f;
      vb[static_cast<std::size_t>(_VitR[first]) * nS + _VitS[first]] = 0.0f;
    }
  }

  for (int j = 0; j < J; ++j) {
    const int p = first + j + 1;
    terms::floored_logs(*this, params, p, &fb._emis[fb.emis_at(j + 1)], le.data());
    for (int R = 0; R < nR; ++R) {
      const float* V = &fb._vit_b[fb.idx(j, R, 0)];
      const float* a = &la[static_cast<std::size_t>(R) * 7];
      const float la0 = a[0], la2 = a[1], la3 = a[2], llu = a[3], lld = a[4];
      const float* lj = &ljump[static_cast<std::size_t>(R) * nS];

      // Best drift source below each level (Q, QS; ties keep the farther
      // source), best drift source above each level (Dn, DS) and the best
      // level overall. The three scans share one loop (the first and last
      // climb the levels, the second descends): their dependency chains are
      // independent and overlap in the pipeline, while each keeps its own
      // comparisons in its own order. Running values stay in locals.
      float qv = -1000.0f, dv = -1000.0f, bestv = V[0];
      int qs = -1, dsrc = -1, best = 0;
      Q[0] = qv;
      QS[0] = qs;
      Dn[top] = dv;
      DS[top] = dsrc;
      for (int i = 0; i < top; ++i) {
        {
          const int k = i;
          const float cand = llu + qv;
          if (V[k] > cand || qs < 0) {
            qv = V[k];
            qs = k;
          } else {
            qv = cand;
          }
          Q[k + 1] = qv;
          QS[k + 1] = qs;
        }
        {
          const int k = top - 1 - i;
          const float cand = lld + dv;
          if (V[k + 1] > cand || dsrc < 0) {
            dv = V[k + 1];
            dsrc = k + 1;
          } else {
            dv = cand;
          }
          Dn[k] = dv;
          DS[k] = dsrc;
        }
        {
          const int k = i + 1;
          if (V[k] > bestv) {
            bestv = V[k];
            best = k;
          }
        }
      }

      // Best move into each level. The bottom has no drift source below it
      // (QS[0] = -1) and the top none above it (DS[top] = -1); every other
      // level has both. The end levels also take the blocked drift that stays
      // put and a full drift weight; they are peeled off so the inner levels
      // run without tests.
      float* vit = &fb._vit[fb.idx(j + 1, R, 0)];
      int* bS = &fb._bpS[fb.idx(j + 1, R, 0)];
      int* bM = &fb._bpM[fb.idx(j + 1, R, 0)];
      auto level = [&](int k, float G, float H, bool at_bottom, bool at_top)
                       __attribute__((always_inline)) {
        float score = la0 + V[k];
        int src = k;
        int mv = 0;
        const float cs = lj[k] + bestv;
        if (cs > score) {
          score = cs;
          src = best;
          mv = 1;
        }
        if (!at_bottom) {
          const float cu = (la2 + G) + Q[k];
          if (cu > score) {
            score = cu;
            src = QS[k];
            mv = 2;
          }
        }
        if (!at_top) {
          const float cd = (la3 + H) + Dn[k];
          if (cd > score) {
            score = cd;
            src = DS[k];
            mv = 3;
          }
        }
        if (at_top) {
          const float c5 = la2 + V[top];
          if (c5 > score) {
            score = c5;
            src = top;
            mv = 2;
          }
        }
        if (at_bottom) {
          const float c6 = la3 + V[0];
          if (c6 > score) {
            score = c6;
            src = 0;
            mv = 3;
          }
        }
        vit[k] = score + le[k];
        bS[k] = src;
        bM[k] = mv;
      };
      level(0, a[5], 0.0f, true, false);
      for (int k = 1; k < top; ++k) level(k, a[5], a[6], false, false);
      level(top, 0.0f, a[6], false, true);
    }
    // Regime switch: best entry regime for each (regime after the switch, level).
    for (int R = 0; R < nR; ++R) {
      float* vb = &fb._vit_b[fb.idx(j + 1, R, 0)];
      int* bR = &fb._bpR[fb.idx(j + 1, R, 0)];
      {
        const float l0 = lb[R];
        const float* v0 = &fb._vit[fb.idx(j + 1, 0, 0)];
        for (int k = 0; k < nS; ++k) {
          vb[k] = l0 + v0[k];
          bR[k] = 0;
        }
      }
      for (int R2 = 1; R2 < nR; ++R2) {
        const float l = lb[static_cast<std::size_t>(R2) * nR + R];
        const float* v2 = &fb._vit[fb.idx(j + 1, R2, 0)];
        for (int k = 0; k < nS; ++k) {
          const float cand = l + v2[k];
          if (cand > vb[k]) {
            vb[k] = cand;
            bR[k] = R2;
          }
        }
      }
    }
  }

  // Final state: lowest regime, then lowest level, among the best.
  int R = 0, S = 0;
  {
    const float* vb = &fb._vit_b[fb.at(J)];
    float bestv = vb[0];
    for (int r = 0; r < nR; ++r)
      for (int s = 0; s < nS; ++s) {
        const float v = vb[static_cast<std::size_t>(r) * nS + s];
        if (v > bestv) {
          bestv = v;
          R = r;
          S = s;
        }
      }
  }
  int M = 0;
  for (int p = last; p > first; --p) {
    const int j = p - first;
    if (writeFrom <= p && p <= writeTo) {
      _VitR[p] = R;
      _VitS[p] = S;
      _VitM[p] = M;
    }
    const int R2 = fb._bpR[fb.idx(j, R, S)];
    const int S2 = fb._bpS[fb.idx(j, R2, S)];
    const int M2 = fb._bpM[fb.idx(j, R2, S)];
    R = R2;
    S = S2;
    M = M2;
  }
  if (writeFrom <= first && first <= writeTo) {
    _VitR[first] = R;
    _VitS[first] = S;
    _VitM[first] = M;
  }
}
