// One data file: its rows, their status, the model sizes it was given and the
// per-position results of inference and decoding.
#pragma once

#include <ostream>
#include <string>
#include <vector>

class Params;
class FbVar;

// Position status.
enum : int { kIgnored = 0, kObserved = 1, kBelow = 2, kAbove = 3 };

class Data {
 public:
  int _nS = 0;
  int _nR = 0;
  float _xmin = 0.0f;
  float _xmax = 0.0f;
  std::vector<int> _status;
  int _lseq = 0;
  std::vector<std::string> _pos;
  std::vector<float> _x;
  std::vector<float> _rx;
  std::vector<float> _seqs;
  std::string _name;
  float _cilevel = 0.95f;

  // Per-position results (filled by the passes).
  std::vector<float> _ES;
  std::vector<float> _Poutl;
  std::vector<int> _MLS;
  std::vector<int> _MLR;
  std::vector<float> _PR;  // _lseq x _nR
  std::vector<int> _CIminS;
  std::vector<int> _CImaxS;
  std::vector<int> _VitR;
  std::vector<int> _VitM;
  std::vector<int> _VitS;
  std::vector<float> _PM1up;
  std::vector<float> _PM1down;
  std::vector<float> _PM2;
  std::vector<float> _PM3;

  // Reads the data file at `path` and prints its three summary lines. A file
  // that cannot be read, has no header line, holds no record or a field that
  // is not a number ends the process with one line on standard error.
  explicit Data(std::string path);
  // A record built from columns already in memory (no file, no output).
  Data(std::string name, std::vector<std::string> pos, std::vector<float> x,
       std::vector<float> rx, std::vector<float> seqs);

  float& PR(int p, int r) { return _PR[static_cast<std::size_t>(p) * _nR + r]; }

  std::vector<float> range() const;  // {smallest x, largest x}
  float absrxmax() const;
  int nxinfmu(float value) const;

  void allocalgovar(int nS, int nR, float xmin, float xmax, float absrxtrunc, float seqsmax);

  // Forward-backward over overlapping windows; returns the log-likelihood.
  double FB(Params& params, FbVar& fbvar, int lwin, int overlap);
  double forward(Params& params, FbVar& fbvar, int first, int last, int countFrom, int countTo);
  void backward(Params& params, FbVar& fbvar, int first, int last, int countFrom, int countTo);
  // post: _nR rows of _nS posterior values of one position.
  void CIpos(int pos, const float* post, Params& params);

  void count_t(Params& params, int pos);
  void count_sum_sd(Params& params, int pos, const float* post, const float* emis);

  // Viterbi decoding over the same windows.
  void VIT(Params& params, FbVar& fbvar, int lwin, int overlap);
  void viterbi(Params& params, FbVar& fbvar, int first, int last, int writeFrom, int writeTo);

  void printPath(Params& params, std::ostream& out);
};
