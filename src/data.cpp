// One data file as a sequence record: reading it, the status refinement, the
// path-file writer, and the inference passes over it (windowed
// forward-backward with its expected statistics, windowed Viterbi).
#include "data.h"

#include <gsl/gsl_cdf.h>
#include <gsl/gsl_randist.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "fbvar.h"
#include "format.h"
#include "params.h"

namespace {

[[noreturn]] void data_error(const std::string& message) {
  std::cerr << "Aborted: " << message << eol;
  std::exit(1);
}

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

// Non-outlier emission of one observation at a level. A censored position
// evaluates the normal tail at its censoring bound.
float emission(int t, float x, float rx, float mu, float rho, float sigma, float xmin,
               float xmax) {
  if (t == kIgnored) return 1.0f;
  const float xv = t == kBelow ? xmin : (t == kAbove ? xmax : x);
  const float rhorx = rho * rx;
  const float r = (xv - mu) - rhorx;
  const double rd = r;
  const double sd = sigma;
  double e = 1.0;
  if (t == kObserved)
    e = gsl_ran_gaussian_pdf(rd, sd);
  else if (t == kBelow)
    e = gsl_cdf_gaussian_P(rd, sd);
  else if (t == kAbove)
    e = gsl_cdf_gaussian_Q(rd, sd);
  return static_cast<float>(e);
}

// Fills the emission buffer for the window positions 0 .. last-first.
void fill_emissions(const Data& d, const Params& params, FbVar& fb, int first, int last) {
  const int nS = d._nS;
  for (int p = first; p <= last; ++p) {
    float* e = &fb._emis[fb.emis_at(p - first)];
    const int t = d._status[p];
    const float x = d._x[p];
    const float rx = d._rx[p];
    for (int S = 0; S < nS; ++S)
      e[S] = emission(t, x, rx, params._mus[S], params._rho_val[S], params._sigma_val[S], d._xmin,
                      d._xmax);
  }
}

// Emission with the outlier mixture, per level, for position p whose
// non-outlier emissions are `emis`.
void mixture(const Data& d, const Params& params, int p, const float* emis, double* f) {
  const int t = d._status[p];
  const double pi = params._poutlier[params.logit_bin(d._rx[p])];
  const double od = params._outlier_density[t];
  const double keep = 1.0 - pi;
  const double out = pi * od;
  for (int S = 0; S < d._nS; ++S) f[S] = keep * static_cast<double>(emis[S]) + out;
}

// Regime switch of one window position: dst[R][S] = sum over R2 of
// b(R2, R) * src[R2][S], each product in single precision, the sum in double
// over R2 in ascending order.
void regime_switch(const Params& params, int nR, int nS, const float* src, float* dst,
                   double* acc) {
  for (int R = 0; R < nR; ++R) {
    for (int S = 0; S < nS; ++S) acc[S] = 0.0;
    for (int R2 = 0; R2 < nR; ++R2) {
      const float bb = params.b(R2, R);
      const float* s = src + static_cast<std::size_t>(R2) * nS;
      for (int S = 0; S < nS; ++S) {
        const float prod = bb * s[S];
        acc[S] += static_cast<double>(prod);
      }
    }
    float* o = dst + static_cast<std::size_t>(R) * nS;
    for (int S = 0; S < nS; ++S) o[S] = static_cast<float>(acc[S]);
  }
}

// Posterior of (entry regime, level) at window position j from the posterior
// after the switch: the switch R -> R2 is weighted by its share of the
// filtered mass that reached (R2, S). Single precision throughout; a 0/0
// (no filtered mass) gives 0.
void entry_posterior(const Params& params, FbVar& fb, int j, float* acc) {
  const int nS = fb._nS, nR = fb._nR;
  const float* filt = &fb._filt[fb.at(j)];
  const float* filtb = &fb._filt_b[fb.at(j)];
  const float* postb = &fb._post_b[fb.at(j)];
  float* post = &fb._post[fb.at(j)];
  for (int R = 0; R < nR; ++R) {
    const float* fr = filt + static_cast<std::size_t>(R) * nS;
    for (int S = 0; S < nS; ++S) acc[S] = 0.0f;
    for (int R2 = 0; R2 < nR; ++R2) {
      const float bb = params.b(R, R2);
      const float* pb = postb + static_cast<std::size_t>(R2) * nS;
      const float* fb2 = filtb + static_cast<std::size_t>(R2) * nS;
      for (int S = 0; S < nS; ++S) {
        const float a = fr[S] * bb;
        const float c = a * pb[S];
        const float term = c / fb2[S];
        acc[S] = acc[S] + term;
      }
    }
    float* o = post + static_cast<std::size_t>(R) * nS;
    for (int S = 0; S < nS; ++S) o[S] = std::isnan(acc[S]) ? 0.0f : acc[S];
  }
}

// Log emission with the outlier mixture, floored at -1000 (also for -inf and
// NaN), for Viterbi scores.
float floored_log(double od, double pi, float e) {
  const double v = std::log(od * pi + static_cast<double>(e) * (1.0 - pi));
  const float vf = static_cast<float>(v);
  if (std::fabs(vf) <= FLT_MAX && vf > -1000.0f) return vf;
  return -1000.0f;
}

void floored_logs(const Data& d, const Params& params, int p, const float* emis, float* out) {
  const int t = d._status[p];
  const double pi = params._poutlier[params.logit_bin(d._rx[p])];
  const double od = params._outlier_density[t];
  for (int S = 0; S < d._nS; ++S) out[S] = floored_log(od, pi, emis[S]);
}

// Window schedule. Windows of lwin positions start every lwin - overlap
// positions; the position overlap/2 into each overlap separates what one
// window counts (or writes) from what the next does, so every position is
// counted exactly once, with a run-in before it and a look-ahead after it
// (except at the sequence ends). Calls pass(first, last, countFrom, countTo)
// for every window of a sequence of L >= 1 positions, in order.
template <class Pass>
void for_each_window(int L, int lwin, int overlap, Pass pass) {
  const int h = overlap / 2;
  const int step = lwin - overlap;
  int prev_split = -1;
  for (int k = 0;; ++k) {
    const int e = lwin - 1 + k * step;
    const int first = k * step;
    const int split = e - h;
    const int last = e < L - 1 ? e : L - 1;
    const int countFrom = k == 0 ? 0 : prev_split + 1;
    if (split >= L) {
      pass(first, last, countFrom, L - 1);
      return;
    }
    pass(first, last, countFrom, split);
    if (split >= L - 1) return;
    prev_split = split;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Windowed passes over a whole record.

double Data::FB(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return 0.0;
  double sum = 0.0;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int countFrom, int countTo) {
    const double ll = forward(params, fbvar, first, last, countFrom, countTo);
    backward(params, fbvar, first, last, countFrom, countTo);
    sum += ll;
  });
  return sum;
}

void Data::VIT(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int writeFrom, int writeTo) {
    viterbi(params, fbvar, first, last, writeFrom, writeTo);
  });
}

// ---------------------------------------------------------------------------
// Forward pass over positions first .. last. Every window starts from
// _pinitR x _eta. Returns the sum of the log normalising sums of the counted
// positions.

double Data::forward(Params& params, FbVar& fbvar, int first, int last, int countFrom,
                     int countTo) {
  const int nS = _nS, nR = _nR, top = nS - 1;
  const int J = last - first;
  if (J < 0) return 0.0;
  FbVar& fb = fbvar;
  fill_emissions(*this, params, fb, first, last);

  std::vector<double> f(nS), U(nS), D(nS), acc(nS);

  // First window position: start distribution, emission, normalisation.
  mixture(*this, params, first, &fb._emis[fb.emis_at(0)], f.data());
  double c = 0.0;
  for (int R = 0; R < nR; ++R) {
    float* pred = &fb._pred[fb.idx(0, R, 0)];
    float* filt = &fb._filt[fb.idx(0, R, 0)];
    const float piR = params._pinitR[R];
    double rs = 0.0;
    for (int S = 0; S < nS; ++S) {
      pred[S] = piR * params._eta[S];
      filt[S] = static_cast<float>(static_cast<double>(pred[S]) * f[S]);
      rs += filt[S];
    }
    c += rs;
  }
  {
    float* filt = &fb._filt[fb.at(0)];
    const std::size_t n = static_cast<std::size_t>(nR) * nS;
    for (std::size_t i = 0; i < n; ++i) filt[i] = static_cast<float>(filt[i] / c);
  }
  double ll = first >= countFrom ? std::log(c) : 0.0;
  regime_switch(params, nR, nS, &fb._filt[fb.at(0)], &fb._filt_b[fb.at(0)], acc.data());
  regime_switch(params, nR, nS, &fb._pred[fb.at(0)], &fb._pred_b[fb.at(0)], acc.data());

  for (int j = 1; j <= J; ++j) {
    const int p = first + j;
    mixture(*this, params, p, &fb._emis[fb.emis_at(j)], f.data());
    c = 0.0;
    for (int R = 0; R < nR; ++R) {
      const float* q = &fb._filt_b[fb.idx(j - 1, R, 0)];
      float* pred = &fb._pred[fb.idx(j, R, 0)];
      float* filt = &fb._filt[fb.idx(j, R, 0)];
      const float a0 = params.alpha(R, 0), a1 = params.alpha(R, 1);
      const float a2 = params.alpha(R, 2), a3 = params.alpha(R, 3);
      const float lu = params._lambda_up[R], ld = params._lambda_down[R];
      const double lud = lu, ldd = ld;

      // T: total mass; U[S]: geometric sum of the mass below S; D[S]: above S.
      double T = 0.0;
      for (int S = 0; S < nS; ++S) T += q[S];
      U[0] = 0.0;
      for (int k = 0; k + 1 < nS; ++k) U[k + 1] = lud * U[k] + q[k];
      D[nS - 1] = 0.0;
      for (int k = nS - 2; k >= 0; --k) D[k] = ldd * D[k + 1] + q[k + 1];

      const float cu_in = 1.0f - lu;
      const float cd_in = 1.0f - ld;
      double rs = 0.0;
      for (int S = 0; S < nS; ++S) {
        const float cu = S == top ? 1.0f : cu_in;
        const float cd = S == 0 ? 1.0f : cd_in;
        const float a1eta = a1 * params._eta[S];
        const float a0q = a0 * q[S];
        const double v = static_cast<double>(a3) * static_cast<double>(cd) * D[S] +
                         (static_cast<double>(a2) * static_cast<double>(cu) * U[S] +
                          (static_cast<double>(a1eta) * T + static_cast<double>(a0q)));
        float pr = static_cast<float>(v);
        if (S == top) {
          const float stay = a2 * q[top];
          pr = pr + stay;
        }
        if (S == 0) {
          const float stay = a3 * q[0];
          pr = pr + stay;
        }
        pred[S] = pr;
        filt[S] = static_cast<float>(static_cast<double>(pr) * f[S]);
        rs += filt[S];
      }
      c += rs;
    }
    float* filt = &fb._filt[fb.at(j)];
    const std::size_t n = static_cast<std::size_t>(nR) * nS;
    for (std::size_t i = 0; i < n; ++i) filt[i] = static_cast<float>(filt[i] / c);
    if (countFrom <= p && p <= countTo) ll += std::log(c);
    regime_switch(params, nR, nS, &fb._filt[fb.at(j)], &fb._filt_b[fb.at(j)], acc.data());
    regime_switch(params, nR, nS, &fb._pred[fb.at(j)], &fb._pred_b[fb.at(j)], acc.data());
  }
  return ll;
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

  std::vector<double> r(nS), E(nS), Us(nS), Ds(nS), X(nS), Xp(nS), Y(nS), Yp(nS);
  std::vector<float> facc(nS);

  // Last window position: the filtered values already see the whole window.
  {
    const float* src = &fb._filt_b[fb.at(J)];
    float* dst = &fb._post_b[fb.at(J)];
    for (std::size_t i = 0; i < cell; ++i) dst[i] = src[i];
    entry_posterior(params, fb, J, facc.data());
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

      // Ratio of the next position's posterior to its prediction.
      for (int S = 0; S < nS; ++S) {
        if (static_cast<double>(predn[S]) > 1e-30) {
          const float ratio = postn[S] / predn[S];
          r[S] = ratio;
        } else {
          r[S] = 0.0;
        }
      }
      // E: cumulative stationary weight of the ratios, from the bottom.
      double e = 0.0;
      for (int S = 0; S < nS; ++S) {
        e = e + static_cast<double>(params._eta[S]) * r[S];
        E[S] = e;
      }
      const double Etot = E[nS - 1];
      // U*[S]: up-kernel weighted ratios above S; D*[S]: down-kernel below S.
      Us[nS - 1] = 0.0;
      for (int k = nS - 2; k >= 0; --k) {
        const double c = k + 1 == top ? 1.0 : cu_in;
        Us[k] = c * r[k + 1] + lud * Us[k + 1];
      }
      Ds[0] = 0.0;
      Ds[1] = ldd * Ds[0] + r[0];
      for (int k = 2; k < nS; ++k) Ds[k] = cd_in * r[k - 1] + ldd * Ds[k - 1];

      double N = 0.0, Sgt = 0.0, Sle = 0.0, Uu = 0.0, Dd = 0.0;
      for (int S = 0; S < nS; ++S) {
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
        if (S == top) {
          const double stay = static_cast<double>(au) * r[top];
          v = static_cast<float>(static_cast<double>(v) + stay);
          u += stay;
        }
        if (S == 0) {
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
      }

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
      double Aup = 0.0;
      for (int S = 0; S <= nS - 2; ++S) Aup = lud * Aup + q[S];
      params._count_up2[R] += Uu - static_cast<double>(a2) * (Aup + q[top]) * r[top];
      double Adn = 0.0;
      for (int S = nS - 1; S >= 1; --S) Adn = ldd * Adn + q[S];
      params._count_down2[R] += Dd - static_cast<double>(a3) * (Adn + q[0]) * r[0];

      // Drift extra steps: X[S] (Y[S]) is the expected number of steps beyond
      // the first of an up (down) move from S, weighted by the ratios.
      X[nS - 1] = 0.0;
      Xp[nS - 1] = 0.0;
      X[nS - 2] = 0.0;
      Xp[nS - 2] = 0.0;
      for (int k = nS - 3; k >= 0; --k) {
        const double c = k + 2 == top ? 1.0 : cu_in;
        const double w = lud * c * r[k + 2];
        Xp[k] = lud * Xp[k + 1] + w;
        X[k] = lud * (X[k + 1] + Xp[k + 1]) + w;
      }
      double sx = 0.0;
      for (int S = 0; S < nS; ++S) sx += static_cast<double>(q[S]) * X[S];
      params._count_up1[R] += static_cast<double>(a2) * sx;

      Y[0] = 0.0;
      Yp[0] = 0.0;
      Y[1] = 0.0;
      Yp[1] = 0.0;
      for (int k = 2; k < nS; ++k) {
        const double c = k - 2 == 0 ? 1.0 : cd_in;
        const double w = ldd * c * r[k - 2];
        Yp[k] = ldd * Yp[k - 1] + w;
        Y[k] = ldd * (Y[k - 1] + Yp[k - 1]) + w;
      }
      double sy = 0.0;
      for (int S = 0; S < nS; ++S) sy += static_cast<double>(q[S]) * Y[S];
      params._count_down1[R] += static_cast<double>(a3) * sy;
    }

    float* pbj = &fb._post_b[fb.at(j)];
    for (std::size_t i = 0; i < cell; ++i) pbj[i] = static_cast<float>(pbj[i] / total);
    entry_posterior(params, fb, j, facc.data());

    if (!counted) continue;
    CIpos(p, pbj, params);
    count_t(params, p);
    count_sum_sd(params, p, pbj, &fb._emis[fb.emis_at(j)]);

    // Regime switches at p: entry regime R -> regime R2. The emission factor
    // cancels in the quotient, so predicted values stand for filtered ones.
    for (int R = 0; R < nR; ++R) {
      const float* pr = &fb._pred[fb.idx(j, R, 0)];
      for (int R2 = 0; R2 < nR; ++R2) {
        const float bb = params.b(R, R2);
        const float* pb2 = &fb._post_b[fb.idx(j, R2, 0)];
        const float* prb2 = &fb._pred_b[fb.idx(j, R2, 0)];
        double s = 0.0;
        for (int S = 0; S < nS; ++S) {
          const float a = pr[S] * bb;
          const float quo = pb2[S] / prb2[S];
          const float prod = a * quo;
          s += static_cast<double>(prod);
        }
        params.count_b(R, R2) += s;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Per-position posterior summaries: mean level value, most likely level and
// regime, regime probabilities and the central credible interval of levels.

void Data::CIpos(int pos, const float* post, Params& params) {
  const int nS = _nS, nR = _nR;
  _CIminS[pos] = -1;
  _CImaxS[pos] = -1;
  _ES[pos] = 0.0f;
  const float lo = (1.0f - _cilevel) * 0.5f;
  const float hi = (_cilevel + 1.0f) * 0.5f;
  float tot = 0.0f;
  float best = -1.0f;
  _MLS[pos] = 0;
  for (int S = 0; S < nS; ++S) {
    float m = 0.0f;
    for (int R = 0; R < nR; ++R) m = m + post[static_cast<std::size_t>(R) * nS + S];
    const float contrib = params._mus[S] * m;
    _ES[pos] = _ES[pos] + contrib;
    tot = tot + m;
    if (_CIminS[pos] == -1 && tot >= lo) _CIminS[pos] = S;
    if (_CImaxS[pos] == -1 && tot >= hi) _CImaxS[pos] = S;
    if (m > best) {
      best = m;
      _MLS[pos] = S;
    }
  }
  if (_CIminS[pos] == -1) _CIminS[pos] = nS - 1;
  if (_CImaxS[pos] == -1) _CImaxS[pos] = nS - 1;

  float bestR = 0.0f;
  _MLR[pos] = 0;
  for (int R = 0; R < nR; ++R) {
    const float* row = post + static_cast<std::size_t>(R) * nS;
    float s = 0.0f;
    for (int S = 0; S < nS; ++S) s = s + row[S];
    PR(pos, R) = s;
    if (s > bestR) {
      bestR = s;
      _MLR[pos] = R;
    }
  }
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
  const float rx2 = rx * rx;
  double P = 0.0;
  for (int S = 0; S < nS; ++S) {
    float w = 0.0f;
    for (int R = 0; R < nR; ++R) w = w + post[static_cast<std::size_t>(R) * nS + S];
    if (!(static_cast<double>(w) > 1e-30)) continue;
    const double f = dp / ((1.0 - pout) * static_cast<double>(emis[S]) + dp);
    P += static_cast<double>(w) * f;
    const double g = (1.0 - f) * static_cast<double>(w);
    if (!(g > 1e-30)) continue;
    params._count_w[S] += g;
    params._count_rx2[S] += static_cast<double>(rx2) * g;

    const float mu = params._mus[S];
    const float rho = params._rho_val[S];
    const float sigma = params._sigma_val[S];
    const double s2 = params._sigma2[S];
    const float A = rx * rho;
    const double Ad = A;
    const double rxd = rx;
    if (t == kIgnored) {
      params._count_xrx[S] += rxd * g * Ad;
      const double rho2 = static_cast<double>(rho) * static_cast<double>(rho);
      const double rxsq = rxd * rxd;
      params._count_x2[S] += (rho2 * rxsq + s2) * g;
    } else if (t == kObserved) {
      const float d = x - mu;
      const double dd = d;
      params._count_xrx[S] += rxd * g * dd;
      params._count_x2[S] += dd * dd * g;
    } else if (t == kBelow || t == kAbove) {
      const float bound = t == kBelow ? _xmin : _xmax;
      const float zn = (bound - mu) - A;
      const float z = zn / sigma;
      const double zd = z;
      const double phi = gsl_ran_gaussian_pdf(zd, 1.0);
      const double tail = t == kBelow ? gsl_cdf_gaussian_P(zd, 1.0) : gsl_cdf_gaussian_Q(zd, 1.0);
      const double lam = phi / tail;
      if (std::isnan(lam)) continue;
      const float twice = rx + rx;
      const float B1 = twice * rho;
      const float B = B1 * sigma;
      const double Bd = B;
      const double sd = sigma;
      if (t == kBelow) {
        params._count_xrx[S] += (Ad - sd * lam) * rxd * g;
        params._count_x2[S] += (Ad * Ad - Bd * lam + s2 * (1.0 - zd * lam)) * g;
      } else {
        params._count_xrx[S] += (Ad + sd * lam) * rxd * g;
        params._count_x2[S] += (Bd * lam + Ad * Ad + s2 * (1.0 + zd * lam)) * g;
      }
    }
  }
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
  fill_emissions(*this, params, fb, first, last);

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
      floored_logs(*this, params, first, &fb._emis[fb.emis_at(0)], le.data());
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
    floored_logs(*this, params, p, &fb._emis[fb.emis_at(j + 1)], le.data());
    for (int R = 0; R < nR; ++R) {
      const float* V = &fb._vit_b[fb.idx(j, R, 0)];
      const float* a = &la[static_cast<std::size_t>(R) * 7];
      const float la0 = a[0], la2 = a[1], la3 = a[2], llu = a[3], lld = a[4];
      const float* lj = &ljump[static_cast<std::size_t>(R) * nS];

      // Best drift source below each level (ties keep the farther source).
      Q[0] = -1000.0f;
      QS[0] = -1;
      for (int k = 0; k + 1 < nS; ++k) {
        const float cand = llu + Q[k];
        if (V[k] > cand || QS[k] < 0) {
          Q[k + 1] = V[k];
          QS[k + 1] = k;
        } else {
          Q[k + 1] = cand;
          QS[k + 1] = QS[k];
        }
      }
      // Best drift source above each level.
      Dn[nS - 1] = -1000.0f;
      DS[nS - 1] = -1;
      for (int k = nS - 2; k >= 0; --k) {
        const float cand = lld + Dn[k + 1];
        if (V[k + 1] > cand || DS[k + 1] < 0) {
          Dn[k] = V[k + 1];
          DS[k] = k + 1;
        } else {
          Dn[k] = cand;
          DS[k] = DS[k + 1];
        }
      }
      int best = 0;
      for (int k = 1; k < nS; ++k)
        if (V[k] > V[best]) best = k;

      float* vit = &fb._vit[fb.idx(j + 1, R, 0)];
      int* bS = &fb._bpS[fb.idx(j + 1, R, 0)];
      int* bM = &fb._bpM[fb.idx(j + 1, R, 0)];
      for (int k = 0; k < nS; ++k) {
        const float G = k == top ? 0.0f : a[5];
        const float H = k == 0 ? 0.0f : a[6];
        float score = la0 + V[k];
        int src = k;
        int mv = 0;
        const float cs = lj[k] + V[best];
        if (cs > score) {
          score = cs;
          src = best;
          mv = 1;
        }
        const float cu = (la2 + G) + Q[k];
        if (QS[k] != -1 && cu > score) {
          score = cu;
          src = QS[k];
          mv = 2;
        }
        const float cd = (la3 + H) + Dn[k];
        if (DS[k] != -1 && cd > score) {
          score = cd;
          src = DS[k];
          mv = 3;
        }
        if (k == top) {
          const float c5 = la2 + V[top];
          if (c5 > score) {
            score = c5;
            src = top;
            mv = 2;
          }
        }
        if (k == 0) {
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
      }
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
