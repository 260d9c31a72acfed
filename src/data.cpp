// One data file as a sequence record: the record built from columns in
// memory, the status refinement with the allocation of the per-position
// results, the scans the set-up needs, and the path-file writer. Reading a
// data file lives in datafile.cpp, the passes over the record in forward.cpp,
// backward.cpp, counts.cpp and viterbi.cpp.
#include "data.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "format.h"
#include "params.h"
#include "report.h"

Data::Data(std::string name, const std::vector<std::string>& pos, std::vector<float> x,
           std::vector<float> rx, std::vector<float> seqs)
    : _lseq(static_cast<int>(x.size())),
      _x(std::move(x)),
      _rx(std::move(rx)),
      _seqs(std::move(seqs)),
      _name(std::move(name)) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(_lseq); ++i)
    _pos.push_back(i < pos.size() ? std::string_view(pos[i]) : std::string_view());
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
