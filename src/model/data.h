// One data file as a sequence record: its rows, their status, the model sizes
// it was given and the per-position results of inference and decoding.
//
// Per-position arrays have _lseq entries indexed by position (0 the first
// record of the file); _PR has _lseq rows of _nR values. Regime results refer
// to the regime after the switch at the position, move results to the move
// from the position to the next one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/labels.h"
#include "model/per_position.h"

class ByteSource;
class DataChecks;
class Params;
class FbVar;
class Workers;
struct Ledger;

// Bounds of the data reader; the defaults are what every run uses, and a test
// can lower them to reach a bound with a small input.
struct ReadLimits {
  std::size_t block = 1 << 20;                    // largest read of in-memory bytes
  std::uint64_t label_bytes = Labels::kMaxBytes;  // bytes of all labels of a file
  std::size_t header_bytes = 1 << 20;             // bytes of the header line, its line end included
  std::size_t piece = 1 << 18;  // bytes of a piece read over several workers (then to a line end)
};

// Position status.
enum : int { kIgnored = 0, kObserved = 1, kBelow = 2, kAbove = 3 };

// A decoded state of one position: the regime after the switch and the level.
struct VitState {
  int R = 0;
  int S = 0;
  bool operator==(const VitState& o) const { return R == o.R && S == o.S; }
};

class Data;

// ---- The path file in pieces: data.cpp ----------------------------------

// The text of path files with one parameter set: the header line, and the
// lines of any range of rows, so that blocks of rows can be formatted side
// by side and written in order (the bytes of printPath). The level columns
// print grid values only, formatted once.
class PathText {
 public:
  explicit PathText(const Params& params);
  const std::string& header() const { return _header; }
  // The lines of rows from .. to - 1 of `d`, appended to `buf`.
  void rows(const Data& d, int from, int to, std::string& buf) const;

 private:
  const Params& _params;
  std::string _header;
  std::string _levels;              // the level values as text, one after another
  std::vector<std::size_t> _ends;   // end of level S in _levels
};

class Data {
 public:
  // Model sizes and censoring bounds, copied from the parameter set by allocalgovar.
  int _nS = 0;         // levels
  int _nR = 0;         // regimes
  float _xmin = 0.0f;  // x below this is censored below (status kBelow)
  float _xmax = 0.0f;  // x above this is censored above (status kAbove)

  // The rows, filled by the reader (or the in-memory constructor).
  std::vector<int> _status;       // kIgnored .. kAbove: reader (x < 0 ignored), allocalgovar
  int _lseq = 0;                  // number of records (positions)
  Labels _pos;                    // position label, the first field of a record (compact)
  std::vector<float> _x;          // observed signal; negative marks a missing value
  std::vector<float> _rx;         // covariate; its |rx| picks the outlier bin
  std::vector<float> _seqs;       // quality value; above seqsmax the position is ignored
  std::string _name;              // the file path as given
  int _row0 = 0;                  // row of the data file that is row 0 here; slice
  float _cilevel = 0.95f;         // level of the credible interval of levels; set by allocalgovar

  // Per-position results, sized by allocalgovar; each counted (or written)
  // position is set once per pass.
  PerPosition<float> _ES;       // posterior mean level value; CIpos
  PerPosition<float> _Poutl;    // posterior outlier probability; count_sum_sd
  PerPosition<int> _MLS;        // most likely level (index into _mus); CIpos
  PerPosition<int> _MLR;        // most likely regime; CIpos
  PerPosition<float> _PR;       // _lseq x _nR regime probabilities; CIpos
  PerPosition<int> _CIminS;     // lowest level of the credible interval; CIpos
  PerPosition<int> _CImaxS;     // highest level of the credible interval; CIpos
  PerPosition<int> _VitR;       // decoded regime; viterbi
  PerPosition<int> _VitM;       // decoded move to the next position, 0 n .. 3 d; viterbi
  PerPosition<int> _VitS;       // decoded level (index into _mus); viterbi
  PerPosition<float> _PM1up;    // posterior of an s jump to a higher level; backward
  PerPosition<float> _PM1down;  // posterior of an s jump to the same or a lower level; backward
  PerPosition<float> _PM2;      // posterior of a u drift; backward
  PerPosition<float> _PM3;      // posterior of a d drift; backward

  // ---- Reading a data file: datafile.cpp ---------------------------------

  // Reads the data file at `path` (plain text or gzip), prints its three
  // summary lines on standard output, then its warnings on standard error. A
  // file that cannot be opened or read, has no header line, holds no record,
  // ends inside a record or has a field that is not a number throws a
  // Failure naming the file (and the record). With `log2`, x is a log ratio:
  // a negative x is a value like any other, not a missing one.
  // With `crew` (of two workers or more) a regular file is read over the
  // workers (data_pieces.cpp), with the same records, lines and failures.
  explicit Data(std::string path, bool log2 = false, Workers* crew = nullptr);
  // The same from a file's bytes already in memory (plain text or gzip),
  // named `name` in its messages.
  static Data from_bytes(std::string name, std::string_view bytes,
                         const ReadLimits& limits = ReadLimits(), bool log2 = false,
                         Workers* crew = nullptr);

  // ---- The record: data.cpp ----------------------------------------------

  // A record built from columns already in memory (no file, no output);
  // missing labels are empty.
  Data(std::string name, const std::vector<std::string>& pos, std::vector<float> x,
       std::vector<float> rx, std::vector<float> seqs);

  float& PR(int p, int r) { return _PR[static_cast<std::size_t>(p) * _nR + r]; }
  // The results of positions from .. to - 1 are written (by a pass, or
  // into a path file): when they are in a file (per_position.h), their
  // pages leave the process.
  void release_results(int from, int to) const;
  // The pages of every record's per-position results that are pages of
  // their own go back to the system, the arrays side by side over `crew`
  // (MADV_DONTNEED runs at once on several threads, unmapping does not);
  // for the end of a run, when nothing reads them again.
  static void give_back_results(const std::vector<Data>& records, Workers& crew);

  // The rows from .. to - 1 (with their status, before allocalgovar) as a
  // record of their own, which keeps the name of the file and knows where
  // in it the rows stand (_row0).
  Data slice(int from, int to) const;

  std::vector<float> range() const;  // {smallest x, largest x}
  float absrxmax() const;            // largest |rx|
  int nxinfmu(float value) const;    // positions not ignored whose x is below value

  // Allocates the per-position result arrays for nS levels and nR regimes
  // (all zero), copies the sizes and the censoring bounds, sets _cilevel to
  // 0.95 and refines the status: x below xmin or above xmax is censored; |rx| above absrxtrunc or
  // seqs above seqsmax makes the position ignored.
  void allocalgovar(int nS, int nR, float xmin, float xmax, float absrxtrunc, float seqsmax);

  // Writes the path file: a header line (unless `header` is false), then one
  // line per position, numbered by its row in the data file, in blocks of
  // rows (PathText).
  void printPath(Params& params, std::ostream& out, bool header = true);

  // ---- Forward pass: forward.cpp -----------------------------------------

  // Forward-backward over the windows of lwin positions overlapping by
  // `overlap` (for_each_window); returns the log-likelihood of the record and
  // adds its expected statistics to the accumulators of `params`.
  double FB(Params& params, FbVar& fbvar, int lwin, int overlap);
  // One window, positions first .. last, into the forward buffers of fbvar;
  // returns the log-likelihood of the positions countFrom .. countTo.
  double forward(Params& params, FbVar& fbvar, int first, int last, int countFrom, int countTo);

  // ---- Backward pass: backward.cpp ---------------------------------------

  // The same window after `forward`: smoothed posteriors into fbvar; the
  // positions countFrom .. countTo get their summaries, move posteriors and
  // expected statistics.
  void backward(Params& params, FbVar& fbvar, int first, int last, int countFrom, int countTo);
  // Posterior summaries of position pos; post: _nR rows of _nS posterior
  // values after the switch.
  void CIpos(int pos, const float* post, Params& params);

  // ---- Expected statistics of one counted position: counts.cpp -----------

  void count_t(Params& params, int pos);  // one more counted position
  // Outlier weight and per-level deviation moments of position pos, from its
  // posterior `post` (_nR x _nS, after the switch) and non-outlier emissions
  // `emis` (_nS); sets _Poutl[pos].
  void count_sum_sd(Params& params, int pos, const float* post, const float* emis);
  // count_sum_sd whose levels below S0 have been added already, with outlier
  // weight P0 (the backward pass adds blocks of levels as it normalises them).
  void count_sum_sd_from(Params& params, int pos, const float* post, const float* emis, int S0,
                         double P0);
  // add_outlier adds a weight P to the outlier total (_count_outlier, or a
  // worker's running copy) and the logistic bins.
  void add_outlier(Params& params, int pos, double P, double& total) const;

  // ---- count_sum_sd in two halves, for windows that run beside others:
  // held_counts.cpp ---------------------------------------------------------

  // hold_levels returns the outlier weight of position pos, sets _Poutl[pos]
  // and writes what its levels will add into the ledger (the next counted
  // position of its window), adding nothing; fold_levels adds the deviation
  // moments of the levels S0 .. S1 - 1 of a held position to `into`, from
  // its row of non-outlier weights `g` (indexed by level) and, at a censored
  // position, its row of inverse Mills ratios `lam` (null: not held, formed
  // here). Together they add what count_sum_sd adds, bit for bit.
  double hold_levels(const Params& params, int pos, const float* post, const float* emis,
                     Ledger& ledger);
  // The four level accumulators fold_levels adds to (_nS each, indexed by
  // level): those of the parameter set, or a worker's private copy.
  struct LevelSums {
    double *w, *rx2, *xrx, *x2;
  };
  void fold_levels(const Params& params, int pos, const double* g, const double* lam, int S0,
                   int S1, const LevelSums& into) const;

  // ---- Viterbi decoding: viterbi.cpp -------------------------------------

  // Viterbi decoding over the same windows as FB; sets _VitR, _VitM, _VitS.
  void VIT(Params& params, FbVar& fbvar, int lwin, int overlap);
  // One window, positions first .. last, writing writeFrom .. writeTo. A
  // window whose first position is not written starts from the state already
  // decoded there.
  void viterbi(Params& params, FbVar& fbvar, int first, int last, int writeFrom, int writeTo);
  // The same window from a given state at `first` (score 0, every other
  // state -1000), or from the start distribution when `start` is null; only
  // writeFrom .. writeTo of the record are touched (read or written).
  void viterbi_from(Params& params, FbVar& fbvar, int first, int last, int writeFrom, int writeTo,
                    const VitState* start);
  // The state at position `at` of the best path over positions first ..
  // last decoded alone, from the start distribution; writes nothing.
  VitState viterbi_state(Params& params, FbVar& fbvar, int first, int last, int at);

 private:
  Data() = default;
  // Reads the records of the data file `_name` from `in`, then prints its
  // summary lines and warnings (datafile.cpp).
  void read(ByteSource& in, const ReadLimits& limits, bool log2);
  // The same over the workers of `crew` (data_pieces.cpp). False, with
  // nothing read, kept or printed, for a file that the reader in sequence
  // must read again from its start: one it refuses (so that the refusal is
  // its own, the first one in the file), or one whose lines do not fit the
  // pieces.
  bool read_pieces(ByteSource& in, const ReadLimits& limits, Workers& crew, bool log2);
  // The summary lines and warnings of a file read (datafile.cpp).
  void finish_read(const DataChecks& checks, bool log2);
};
