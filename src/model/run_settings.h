// The settings of a run, as the command line gave them: read by the fit, the
// summary and the driver, filled by the option scan (run/settings.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The scheme of the EM loops (-accel): plain EM, or the squared
// extrapolation of its iterates (fit/accel.h).
enum class Accel { kNone, kSquarem };

// The name of a scheme as the option and the settings echo write it.
inline const char* accel_name(Accel a) { return a == Accel::kSquarem ? "squarem" : "none"; }

// Everything a run is told, with its default; filled once by parse_settings
// and read by the driver for the whole run. The option of each field is given
// after its meaning.
struct RunSettings {
  std::vector<std::string> datafilev;  // data files, in command-line order; -data
  int nRstates = 1;                    // number of regimes; -nR
  int nSstates = 100;                  // number of levels of the grid; -nS
  float xrangefracX = 0.9f;   // censoring bounds: central fraction of the x range; -Xrange
  float xrangefracS = 1.1f;   // level grid: the x range widened by this factor; -Srange
  float absrxtrunc = 200.0f;  // positions with a larger |rx| are ignored; -rtrunc
  int itermax = 100;          // iteration limit of the main EM; -itermax
  std::string oprefix = "out";  // prefix of every output file name, no separator added; -oprefix
  std::string outdir;           // directory of every output ("" none: names as -oprefix gives); -outdir
  double fraccat = 0.13;        // fraction of the data per level category; -fraccat
  std::string iparam = "none";  // parameter file to start from, or "none"; -iparam
  char randompar = 'F';         // F fixed start, T random starts (first character); -randompar
  double eps = 0.01;            // gain below which the main EM stops; -eps
  float seqsmax = 1.9f;         // positions with a larger seqs are ignored; -seqsmax
  int nexplo = 1;               // number of starts (forced to 1 with F); -nexplo
  int niterexplo = 100;         // iteration limit of each exploration EM; -niterexplo
  float epsexplo = 0.1f;        // gain below which an exploration EM stops; -epsexplo
  double maxdriftamplitude = -1.0;  // drift cap, used only when above 0; -maxdriftamplitude
  float alphamin[4] = {0.0f, 0.0f, 0.0f, 0.0f};  // move floors n, s, u, d; -alphamin
  bool alphamin_given = false;  // -alphamin was given: it replaces a parameter file's floors
  int64_t seed = 0;       // seed of the random starts, default the start-up time; -seed
  bool etaflat = false;   // flat stationary level density instead of the kernel one; -eta
  int rhotype = 2;        // mode of the rx slopes (1 one, 2 per category, else fixed); -rhotype
  int sigmatype = 2;      // mode of the spreads (1 one, 2 per category, else fixed); -sigmatype
  int outliertype = 2;    // outlier model: 1 constant, 2 logistic in |rx|; -outliertype
  Accel accel = Accel::kNone;  // scheme of the exploration and the main EM; -accel
  int threads = 1;        // workers of the passes, the main thread included; no result depends on it; -threads
  bool log2 = false;      // x is a log ratio: a negative x is a value, not a missing one; -log2
  bool bychrom = false;   // every chromosome of a data file is a sequence of its own; -bychrom
  double segmerge = 1.0;  // neighbouring segments closer than this many noise sds are merged; -segmerge
};
