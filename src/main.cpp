// driftseg: fits the drift/jump hidden Markov model to one or more sequences
// by EM over windowed forward-backward passes, then decodes every sequence.
//
// The run is one pass, and this file holds its order and the checks of its
// outputs: settings, output checks, records, outlier table size, starts,
// record set-up, the optional multi-start exploration, the main EM, the final
// parameter file and the decoding of every record into its path file.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <iostream>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "budget.h"
#include "data.h"
#include "em.h"
#include "fbvar.h"
#include "params.h"
#include "report.h"
#include "settings.h"
#include "starts.h"

namespace {

// ---- Output files

// Whether a file can be created (or an existing one rewritten) at `path`,
// without disturbing anything: a file that did not exist is removed again.
bool can_create(const std::string& path, std::string& reason) {
  struct stat st;
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (existed && S_ISDIR(st.st_mode)) {
    reason = "Is a directory";
    return false;
  }
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (!f) {
    reason = std::strerror(errno);
    return false;
  }
  std::fclose(f);
  if (!existed) std::remove(path.c_str());
  return true;
}

// The names of the run's files besides the path files.
struct OutputNames {
  std::string trace;  // parameter trace of the main EM: oprefix + "_params.trace"
  std::string final;  // final parameters: oprefix + ".oparams"
  std::string explo;  // exploration trace: oprefix + "_params.explotrace"
};

// Every output of the run must be creatable before hours of work start.
void check_outputs(const RunSettings& s, const OutputNames& names, bool explore) {
  std::vector<std::string> outputs = {names.trace, names.final};
  if (explore) outputs.push_back(names.explo);
  for (const std::string& f : s.datafilev) outputs.push_back(s.oprefix + f + ".path");
  for (const std::string& f : outputs) {
    std::string reason;
    if (!can_create(f, reason)) abort_run("cannot create output file '" + f + "': " + reason);
  }
}

[[noreturn]] void write_fault(const std::string& name) {
  abort_run("cannot write output file '" + name + "'");
}

// Writes one output file: opens (truncating) `name`, lets `fill` write to it
// and closes it; a file that cannot be opened or written ends the run. A path
// file that cannot be opened names the system's reason (it was creatable at
// the start, so something changed since); the others report a write fault.
template <class Fill>
void write_output(const std::string& name, bool open_reason, Fill fill) {
  std::ofstream out(name, std::ios::out | std::ios::trunc);
  if (!out) {
    if (open_reason) abort_run("cannot create output file '" + name + "': " + std::strerror(errno));
    write_fault(name);
  }
  fill(out);
  out.close();
  if (out.fail()) write_fault(name);
}

// ---- Steps of the run

// The window buffers need hold no more positions than the longest record:
// a window never runs past the end of its sequence, so shorter buffers give
// the same passes.
int window_positions(const std::vector<Data>& records) {
  int longest = 0;
  for (const Data& d : records) longest = std::max(longest, d._lseq);
  return std::min(kWindow, longest);
}

// What the run is doing, for the line that a failed allocation ends it with.
struct Stage {
  std::string what = "the run";
  std::string size = "size unknown";
};
Stage stage;

std::vector<Data> read_records(const RunSettings& s) {
  std::vector<Data> records;
  records.reserve(s.datafilev.size());
  for (const std::string& f : s.datafilev) {
    struct stat st;
    stage.what = "data file '" + f + "'";
    stage.size = ::stat(f.c_str(), &st) == 0 ? "a file of " + human_bytes(static_cast<double>(st.st_size))
                                              : "size unknown";
    records.emplace_back(f);
  }
  return records;
}

// The run's memory from its sizes, before anything is sized by them; a run
// that cannot fit in the machine's memory is refused.
void check_run_memory(const RunSettings& s, const std::vector<Data>& records, const OutlierBins& bins) {
  const MemoryEstimate estimate =
      estimate_memory(shape_of_run(s, records, bins, window_positions(records)));
  check_memory(estimate, memory_limit());
  stage.what = "the run";
  stage.size = "about " + human_bytes(estimate.total()) + " estimated";
}

// Every record gets the sizes and censoring bounds of the first start.
void set_up_records(std::vector<Data>& records, const Params& shape, const RunSettings& s) {
  for (Data& d : records)
    d.allocalgovar(shape._nS, shape._nR, shape._xmin, shape._xmax, s.absrxtrunc, s.seqsmax);
}

// The main EM: unprefixed lines, the run's limit and threshold; a divergence
// is reported, and a trace line that cannot be written ends the run at once.
EmLoop main_fit(const RunSettings& s, const std::string& trace_name) {
  EmLoop fit;
  fit.line_prefix = "";
  fit.trace_prefix = "#";
  fit.limit = s.itermax;
  fit.eps = s.eps;
  fit.report_divergence = true;
  fit.check_each_line = true;
  fit.trace_name = trace_name;
  return fit;
}

// Decoding: the posterior summaries come from the last E-step, the path from
// Viterbi decoding under the same final parameters.
void decode(std::vector<Data>& records, Params& P, FbVar& fbvar, const std::string& oprefix) {
  for (Data& d : records) {
    d.VIT(P, fbvar, kWindow, kOverlap);
    write_output(oprefix + d._name + ".path", true, [&](std::ostream& out) { d.printPath(P, out); });
  }
}

int run(int argc, char** argv) {
  RunSettings s;
  const int rc = parse_settings(argc, argv, static_cast<int64_t>(std::time(nullptr)), s, std::cout,
                                std::cerr);
  if (rc >= 0) return rc;
  echo_settings(s, std::cout);

  if (s.randompar == 'F') s.nexplo = 1;
  const bool explore = s.nexplo >= 2;
  const OutputNames names{s.oprefix + "_params.trace", s.oprefix + ".oparams",
                          s.oprefix + "_params.explotrace"};
  check_outputs(s, names, explore);

  std::vector<Data> records = read_records(s);
  check_counted_positions(s, records);
  const OutlierBins bins = outlier_bins(records, s.absrxtrunc);
  check_run_memory(s, records, bins);
  std::vector<Params> starts = build_starts(s, records, bins);
  set_up_records(records, starts[0], s);
  FbVar fbvar(starts[0], window_positions(records));

  // Exploration: a short EM from every start; the best one goes on.
  int best = 0;
  if (explore)
    write_output(names.explo, false, [&](std::ostream& trace) {
      best = explore_starts(starts, records, fbvar, s.niterexplo, static_cast<double>(s.epsexplo),
                            std::cout, trace, names.explo);
    });

  // Main EM, from the best start as the exploration left it.
  Params& P = starts[static_cast<std::size_t>(best)];
  bool diverged = false;
  write_output(names.trace, false, [&](std::ostream& trace) {
    diverged = em_loop(P, records, fbvar, main_fit(s, names.trace), std::cout, trace).diverged;
  });

  write_output(names.final, false, [&](std::ostream& out) { P.print(out); });
  decode(records, P, fbvar, s.oprefix);
  return diverged ? 1 : 0;
}

}  // namespace

// Every way a run can end early becomes one line and a status: a Failure as
// it stands; a failed allocation, or a size beyond what a container can hold,
// names what was being done; anything else the library throws is reported
// in the same form rather than by the C++ runtime.
int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Failure& f) {
    return report(f);
  } catch (const std::bad_alloc&) {
    return report(Failure("Aborted: not enough memory for " + stage.what + " (" + stage.size + ")"));
  } catch (const std::length_error&) {
    return report(Failure("Aborted: not enough memory for " + stage.what + " (" + stage.size +
                          "; a size beyond what one block can hold)"));
  } catch (const std::exception& e) {
    return report(Failure(std::string("Aborted: unexpected error: ") + e.what()));
  }
}
