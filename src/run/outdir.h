// Where the outputs of a run go. Without -outdir an output name is the
// -oprefix value glued to the data path as given (prefix "out" and data
// "data/a.txt" give "outdata/a.txt.path"), so data in another directory
// needs a directory tree of the same shape beside the run. With -outdir DIR
// every output goes into DIR, made when missing: DIR/<prefix>.oparams, the
// traces and the summary, and per data file DIR/<prefix><name>.path and
// .seg, where name is the data file's name without its directories.
#pragma once

#include <string>
#include <vector>

#include "model/run_settings.h"

// ---- outdir.cpp

// What every output name starts with: DIR/ and the prefix, or the prefix.
std::string output_base(const RunSettings& s);

// The part of a data file's output names that follows output_base: the path
// as given, or with -outdir its name alone ("../d/a.txt" gives "a.txt").
std::string output_stem(const RunSettings& s, const std::string& datafile);

// With -outdir, two data files of one name would write the same outputs:
// such a run is refused before any work, naming both.
void check_output_stems(const RunSettings& s);

// Without -outdir, an output named after a data path with directories
// (`outputs`, one per data file) needs a directory of that name: when it is
// missing the run is refused before any work, saying how the name was
// formed and naming -outdir as the fix. Nothing is created.
void check_output_dirs(const RunSettings& s, const std::vector<std::string>& outputs);

// The -outdir directory, with its parents, made when missing; a directory
// that cannot be made ends the run naming it. The directories this run made
// are removed again (when empty) unless the run keeps them, so that a run
// that fails before writing anything leaves nothing behind.
class OutputDir {
 public:
  explicit OutputDir(const RunSettings& s);
  ~OutputDir();
  OutputDir(const OutputDir&) = delete;
  OutputDir& operator=(const OutputDir&) = delete;
  void keep() { _keep = true; }  // the results are in place

 private:
  void remove_made();  // those that are empty
  std::vector<std::string> _made;  // directories made, parents first
  bool _keep = false;
};
