// One data file as a sequence record: the record built from columns in
// memory, the status refinement with the allocation of the per-position
// results, the scans the set-up needs, and the path-file writer. Reading a
// data file lives in datafile.cpp, the passes over the record in forward.cpp,
// backward.cpp, counts.cpp and viterbi.cpp.
#include "model/data.h"

#include <charconv>
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/report.h"
#include "base/workers.h"
#include "model/params.h"

// A record starts with a status taken from the sign of x alone; allocalgovar refines it with the
// bounds of the run and sizes the result arrays that the passes fill. The scans range, absrxmax
// and nxinfmu read the columns as they stand, and nxinfmu also the current status, so its count
// can change once allocalgovar has run. For output, printPath builds one PathText from the
// parameters and lets it format rows block by block, reading columns, status and results together.
// The passes must therefore have run under the same model sizes before rows are printed.
Data::Data(std::string name, const std::vector<std::string>& pos, std::vector<float> x,
           std::vector<float> rx, std::vector<float> seqs)
    : _lseq(static_cast<int>(x.size())),
      _x(std::move(x)),
      _rx(std::move(rx)),
      _seqs(std::move(seqs)),
      _name(std::move(name)) {
  for (std::size_t i = 0; i < static_cast<std::size_t>(_lseq); ++i)
    _pos.push_back(i < pos.size() ? std::string_view(pos[i]) : std::string_view());
  // The length of x decides the number of records: shorter columns are padded with zeros, longer
  // ones are cut.
  _rx.resize(_lseq, 0.0f);
  _seqs.resize(_lseq, 0.0f);
  _status.resize(_lseq);
  for (int i = 0; i < _lseq; ++i) _status[i] = _x[i] < 0.0f ? kIgnored : kObserved;
}

// Takes the half-open range from .. to - 1. Only the columns and status are copied; model sizes
// and results stay unset, so the slice needs its own allocalgovar before a pass.
Data Data::slice(int from, int to) const {
  Data d;
  d._name = _name;
  // Offsets add up, so a slice of a slice still knows its file row: slice(100, 200) and then
  // slice(10, 20) starts at row 110.
  d._row0 = _row0 + from;
  d._lseq = to - from;
  for (int i = from; i < to; ++i) d._pos.push_back(_pos[static_cast<std::size_t>(i)]);
  d._status.assign(_status.begin() + from, _status.begin() + to);
  d._x.assign(_x.begin() + from, _x.begin() + to);
  d._rx.assign(_rx.begin() + from, _rx.begin() + to);
  d._seqs.assign(_seqs.begin() + from, _seqs.begin() + to);
  return d;
}

// Needs at least one record, since both bounds start from _x[0]. Status is not consulted, so the x
// of ignored positions counts too.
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

// Censored positions still count here, and an x equal to value does not.
int Data::nxinfmu(float value) const {
  int c = 0;
  for (int i = 0; i < _lseq; ++i)
    if (_status[i] != kIgnored && _x[i] < value) ++c;
  return c;
}

// No rule here sets a position back to kObserved, so a second call with wider bounds does not undo
// the exclusions of the first.
void Data::allocalgovar(int nS, int nR, float xmin, float xmax, float absrxtrunc, float seqsmax) {
  _nS = nS;
  _nR = nR;
  _xmin = xmin;
  _xmax = xmax;
  // Later rules win: censoring looks at x alone, then an out-of-range
  // covariate or a poor quality value makes the position carry no information.
  for (int i = 0; i < _lseq; ++i) {
    // The comparisons are strict: values exactly on a bound keep their status.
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
  // The product is formed in size_t, so many positions times regimes cannot overflow an int.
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

// Texts looked up by index, kept in one block.
struct Texts {
  std::string chars;
  std::vector<std::size_t> ends;  // end of text i in chars
  void add_num(double v) {
    append_num(chars, v);
    ends.push_back(chars.size());
  }
  // Text i runs from the end of text i - 1 to its own end: after "ab" and "cde", ends holds 2 and
  // 5, and text 1 is the 3 characters from offset 2.
  void append(std::string& out, std::size_t i) const {
    const std::size_t b = i == 0 ? 0 : ends[i - 1];
    out.append(chars, b, ends[i] - b);
  }
};

// A move probability is written with four decimals, truncated toward zero:
// the number k * 0.0001 for the whole k below v * 10000. Those of 0 <= k <=
// 10000 are formatted once for the process.
const Texts& fourths() {
  // Initialisation of a local static is thread-safe, so blocks formatted side by side can share
  // the table.
  static const Texts t = [] {
    Texts f;
    for (int k = 0; k <= 10000; ++k) f.add_num(static_cast<double>(k) * 0.0001);
    return f;
  }();
  return t;
}

void append_trunc4(std::string& line, const Texts& four, float v) {
  const float scaled = v * 10000.0f;
  // Tested before the cast, because converting an infinity or NaN to int is undefined.
  if (!std::isfinite(scaled)) {
    append_num(line, v);
    return;
  }
  const int k = static_cast<int>(scaled);
  // For v = 0.12345, scaled is about 1234.5 and k is 1234, found in the table. A sum of posteriors
  // rounded well above 1 can pass 10000 and is formatted directly.
  if (k >= 0 && k <= 10000)
    four.append(line, static_cast<std::size_t>(k));
  else
    append_num(line, static_cast<double>(k) * 0.0001);
}

// A 32-bit int takes at most 11 characters with its sign, so the buffer always suffices.
void append_int(std::string& line, int v) {
  char buf[16];
  line.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
}

}  // namespace

// Only a reference to the parameters is kept, so they must outlive this object. Level texts are
// fixed here, while rows reads _rho_val afresh; changing _mus afterwards would not show.
PathText::PathText(const Params& params) : _params(params) {
  _header = "Xstatus\tt\tSeqS\tX\tXrX\tXrrX\tPoutl\tES\tMLS\tCIminS\tCImaxS";
  // The regime columns are counted from the parameters, but rows counts them from the record; the
  // two must agree for values to stand under their headings.
  for (int r = 0; r < params._nR; ++r) _header += "\tPR" + std::to_string(r);
  _header += "\tPM1\tPM2\tPM3\tVitR\tVitM\tVitS\tPM1up\tPM1down\n";
  for (int S = 0; S < params._nS; ++S) {
    append_num(_levels, params._mus[S]);
    _ends.push_back(_levels.size());
  }
}

void Data::release_results(int from, int to) const {
  const std::size_t a = static_cast<std::size_t>(from), b = static_cast<std::size_t>(to);
  for (const PerPosition<float>* f : {&_ES, &_Poutl, &_PM1up, &_PM1down, &_PM2, &_PM3})
    f->release(a, b);
  for (const PerPosition<int>* i : {&_MLS, &_MLR, &_CIminS, &_CImaxS, &_VitR, &_VitM, &_VitS})
    i->release(a, b);
  const std::size_t nR = static_cast<std::size_t>(_nR);
  // _PR holds nR values per position, so the bounds scale: positions 10 to 20 with 3 regimes are
  // entries 30 to 60.
  _PR.release(a * nR, b * nR);
}

void Data::give_back_results(const std::vector<Data>& records, Workers& crew) {
  std::vector<std::function<void()>> arrays;
  for (const Data& d : records) {
    for (const PerPosition<float>* f :
         {&d._ES, &d._Poutl, &d._PR, &d._PM1up, &d._PM1down, &d._PM2, &d._PM3})
      arrays.emplace_back([f] { f->give_back_pages(); });
    for (const PerPosition<int>* i :
         {&d._MLS, &d._MLR, &d._CIminS, &d._CImaxS, &d._VitR, &d._VitM, &d._VitS})
      arrays.emplace_back([i] { i->give_back_pages(); });
  }
  // Each array is one job holding a pointer into records, which must stay in place until this call
  // returns.
  crew.each(arrays.size(), [&](std::size_t k) { arrays[k](); });
}

void PathText::rows(const Data& d, int from, int to, std::string& buf) const {
  const Texts& four = fourths();
  const Params& params = _params;
  auto level = [this, &buf](int S) {
    const std::size_t i = static_cast<std::size_t>(S);
    const std::size_t b = i == 0 ? 0 : _ends[i - 1];
    buf.append(_levels, b, _ends[i] - b);
  };
  for (int i = from; i < to; ++i) {
    append_int(buf, d._status[i]);
    buf += '\t';
    append_int(buf, d._row0 + i);
    buf += '\t';
    append_num(buf, d._seqs[i]);
    buf += '\t';
    append_num(buf, d._x[i]);
    buf += '\t';
    append_num(buf, d._x[i] - d._rx[i]);
    buf += '\t';
    // Unlike the column before, the covariate is scaled by the rho of the most likely level.
    append_num(buf, d._x[i] - params._rho_val[d._MLS[i]] * d._rx[i]);
    buf += '\t';
    append_num(buf, d._Poutl[i]);
    buf += '\t';
    append_num(buf, d._ES[i]);
    buf += '\t';
    level(d._MLS[i]);
    buf += '\t';
    level(d._CIminS[i]);
    buf += '\t';
    level(d._CImaxS[i]);
    for (int r = 0; r < d._nR; ++r) {
      buf += '\t';
      append_num(buf, d._PR[static_cast<std::size_t>(i) * d._nR + r]);
    }
    buf += '\t';
    // The sum is taken before truncation, so it can exceed the two printed parts: 0.00016 and
    // 0.00016 give 3 units of 0.0001 here but 1 each in their own columns.
    append_trunc4(buf, four, d._PM1up[i] + d._PM1down[i]);
    buf += '\t';
    append_trunc4(buf, four, d._PM2[i]);
    buf += '\t';
    append_trunc4(buf, four, d._PM3[i]);
    buf += '\t';
    append_int(buf, d._VitR[i]);
    buf += '\t';
    append_int(buf, d._VitM[i]);
    buf += '\t';
    level(d._VitS[i]);
    buf += '\t';
    append_trunc4(buf, four, d._PM1up[i]);
    buf += '\t';
    append_trunc4(buf, four, d._PM1down[i]);
    buf += '\n';
  }
  d.release_results(from, to);  // written out: back to the file, when they are in one
}

namespace {

void write_block(std::ostream& out, const std::string& buf) {
  out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
}

}  // namespace

// Lines are built in blocks of a few thousand rows, each written whole.
void Data::printPath(Params& params, std::ostream& out, bool header) {
  constexpr int kRows = 4096;
  const PathText text(params);
  if (header) write_block(out, text.header());
  std::string buf;
  // 10000 records make blocks of 4096, 4096 and 1808 rows; an empty record writes no rows.
  for (int from = 0; from < _lseq; from += kRows) {
    buf.clear();
    text.rows(*this, from, std::min(_lseq, from + kRows), buf);
    write_block(out, buf);
  }
  // Flushing hands the rest to the file now, so a failed write shows in the stream's state when
  // the caller checks it.
  out.flush();
}
