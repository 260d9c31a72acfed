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

// ---------------------------------------------------------------------------
// Windowed passes over a whole record.

void Data::VIT(Params& params, FbVar& fbvar, int lwin, int overlap) {
  if (_lseq == 0) return;
  for_each_window(_lseq, lwin, overlap, [&](int first, int last, int writeFrom, int writeTo) {
    viterbi(params, fbvar, first, last, writeFrom, writeTo);
  });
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
