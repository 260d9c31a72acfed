// The results of a run: the names of its files, and the writing of the
// final parameters, the path files, the segment tables and the summary,
// put in place together (over several processes, each its own share).
#pragma once

#include <string>
#include <vector>

#include "io/segments.h"
#include "io/summary.h"
#include "model/run_settings.h"
#include "run/spread.h"

class Cohort;
class Data;
class FbVar;
class Params;
class RunOutputs;
struct FileRecords;

// The names of the run's files.
struct OutputNames {
  std::string trace;               // parameter trace of the main EM: oprefix + "_params.trace"
  std::string final;               // final parameters: oprefix + ".oparams"
  std::string explo;               // exploration trace: oprefix + "_params.explotrace"
  std::string summary;             // run summary: oprefix + ".summary.json"
  std::vector<std::string> paths;  // per data file: oprefix + file + ".path"
  std::vector<std::string> segs;   // per data file: oprefix + file + ".seg"
  std::string seg;                 // the segments of every data file: oprefix + ".seg"
  bool root = true;                // this process writes the run-wide results

  // The results this process writes whole: the final parameters, the path
  // files and segment tables of its data files, the segments of all files,
  // the summary (over several processes, the root alone writes the
  // run-wide ones).
  std::vector<std::string> whole() const {
    std::vector<std::string> w;
    if (root) w.push_back(final);
    w.insert(w.end(), paths.begin(), paths.end());
    w.insert(w.end(), segs.begin(), segs.end());
    if (root) {
      w.push_back(seg);
      w.push_back(summary);
    }
    return w;
  }
};

// ---- results.cpp

// The names of the run's files; the path files and segment tables of this
// process's share of the data files.
OutputNames output_names(const RunSettings& s, const Share& share, bool root);

// The results: the final parameters; the Viterbi decoding of every record
// with, per data file, its path file (the rows of its records in file order)
// and its segment table, written as the windows are decoded (over the
// workers; the posterior summaries come from the last E-step, the path from
// the same final parameters); then the segments of all files in one table,
// then the summary; all put in place once every one is complete. Over
// several processes each writes the files of its share, the root the final
// parameters, the segments of all files and the summary, from what the
// others send it.
void write_results(std::vector<Data>& records, const FileRecords& files, Params& P, FbVar& fbvar,
                   const OutputNames& names, const SegmentRules& rules, RunSummary& summary,
                   RunOutputs& outputs, Cohort& cohort);
