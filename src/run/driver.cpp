// The order of one run, shared by driftseg and driftseg-mpi (run/driver.h).
//
// The run is one pass, and this file holds its order and the checks of its
// outputs: settings, output checks and the trace lock, records and what they
// must offer, the outlier table, the memory estimate, starts, record set-up,
// the optional multi-start exploration, the main EM, then the results (the
// final parameter file, the path file and segment table of every record and
// the run summary), written whole and put in place together (results.cpp).
//
// Over several processes (driftseg-mpi) each runs this same order on its
// share of the data files; the cohort exchanges what the run needs from all
// of them, and a step that may fail on one process alone is settled, so
// that every process ends together with the one line of the first fault.

#include "run/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cohort.h"
#include "base/format.h"
#include "base/report.h"
#include "base/workers.h"
#include "fit/em.h"
#include "fit/starts.h"
#include "io/chromosomes.h"
#include "io/outputs.h"
#include "io/segments.h"
#include "io/summary.h"
#include "model/crew.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model/per_position.h"
#include "run/budget.h"
#include "run/outdir.h"
#include "run/progress.h"
#include "run/run_warnings.h"
#include "run/results.h"
#include "run/settings.h"
#include "run/spread.h"

namespace {

// ---- What a failed allocation names

// What the run is doing, for the line that a failed allocation ends it with.
struct Stage {
  std::string what = "the run";
  std::string size = "size unknown";
};
Stage stage;

void at_stage(const std::string& what, double bytes) {
  stage.what = what;
  stage.size = "about " + human_bytes(bytes);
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

// One record per data file of this process's share, or with -bychrom T one
// per chromosome of each (`files` says which records are whose). Over
// several processes, a process reads the files of its share side by side
// over its workers, what each file's reading prints reaches the root's
// standard output and error in file order, and a file that cannot be read
// ends every process (the first in file order is named).
std::vector<Data> read_records(const RunSettings& s, const Share& share, FileRecords& files,
                               Cohort& cohort) {
  // One data file's records.
  auto read = [&](const std::string& f, Workers* crew) {
    std::vector<Data> parts;
    parts.emplace_back(f, s.log2, crew);
    if (s.bychrom) parts = split_by_chromosome(parts.back());
    return parts;
  };
  std::vector<Data> records;
  records.reserve(share.size());
  if (!cohort.per_file()) {
    // Each file over all the workers in turn.
    const int readers = std::min(std::max(1, s.threads), processors_available());
    std::unique_ptr<Workers> crew = readers > 1 ? std::make_unique<Workers>(readers) : nullptr;
    for (std::size_t k = share.first; k < share.end; ++k) {
      const std::string& f = s.datafilev[k];
      struct stat st;
      stage.what = "data file '" + f + "'";
      stage.size = ::stat(f.c_str(), &st) == 0
                       ? "a file of " + human_bytes(static_cast<double>(st.st_size))
                       : "size unknown";
      std::vector<Data> parts = read(f, crew.get());
      files.add_file(parts.size());
      for (Data& d : parts) records.push_back(std::move(d));
    }
    return records;
  }
  // The files of the share side by side over the workers, each one's lines
  // held apart; then, in file order up to the first that failed, their
  // records and their lines.
  const std::size_t n = share.size();
  std::vector<std::vector<Data>> parts(n);
  std::vector<Printed> printed(n);
  std::vector<std::exception_ptr> failed(n);
  stage.what = "the data files";
  stage.size = "size unknown";
  {
    Workers team(static_cast<int>(std::max<std::size_t>(1, std::min<std::size_t>(
        static_cast<std::size_t>(std::max(1, s.threads)), n))));
    team.each(n, [&](std::size_t k) {
      try {
        holding_output(printed[k],
                       [&] { parts[k] = read(s.datafilev[share.first + k], nullptr); });
      } catch (...) {
        failed[k] = std::current_exception();
      }
    });
  }
  std::size_t upto = 0;
  while (upto < n && !failed[upto]) ++upto;
  printed.resize(std::min(n, upto + 1));
  relay_printed(printed, upto < n, cohort);
  cohort.settle(upto < n ? failed[upto] : nullptr);
  for (std::vector<Data>& p : parts) {
    files.add_file(p.size());
    for (Data& d : p) records.push_back(std::move(d));
  }
  return records;
}

// The workers the run is given: no more than it can use (its windows) and
// than the machine can run; a cap is said once, on standard error and in the
// summary. No result depends on it.
// Over several processes each caps its own, unsaid: the share of a process,
// and so its cap, depends on how many there are, and no output may.
void cap_threads(RunSettings& s, const std::vector<Data>& records, RunSummary& summary,
                 const Cohort& cohort) {
  std::string why;
  const int asked = s.threads;
  s.threads = usable_threads(asked, records, processors_available(), why);
  if (s.threads == asked || cohort.per_file()) return;
  summary.threads_used = s.threads;
  warn("-threads " + std::to_string(asked) + " is more than this run can use: it runs " +
       std::to_string(s.threads) + " workers, " + why);
}

// With -iparam the move floors and the drift cap the command line leaves out
// are the file's: the summary says which the fit uses.
void report_floors_used(const RunSettings& s, const Params& start, RunSummary& summary) {
  if (s.iparam == "none") return;
  if (!s.alphamin_given)
    for (int m = 0; m < 4; ++m) summary.settings.alphamin[m] = start._alphamin[m];
  if (s.maxdriftamplitude < 0.0) summary.settings.maxdriftamplitude = start._maxdriftamplitude;
}

// The run's memory from its sizes, before anything is sized by them; a run
// that cannot fit in the machine's memory is refused.
// Over several processes each makes its own, for its records, whose results
// go into a file.
MemoryEstimate check_run_memory(const RunSettings& s, const std::vector<Data>& records,
                                const OutlierBins& bins, const Cohort& cohort) {
  RunShape shape = shape_of_run(s, records, bins, window_positions(records));
  shape.results_in_file = cohort.per_file();
  const MemoryEstimate estimate = estimate_memory(shape);
  check_memory(estimate, memory_limit());
  return estimate;
}

double part_bytes(const MemoryEstimate& e, const std::string& what) {
  for (const MemoryPart& p : e.parts)
    if (p.what == what) return p.bytes;
  return 0.0;
}

// Every record gets the sizes and censoring bounds of the first start.
void set_up_records(std::vector<Data>& records, const Params& shape, const RunSettings& s) {
  for (Data& d : records)
    d.allocalgovar(shape._nS, shape._nR, shape._xmin, shape._xmax, s.absrxtrunc, s.seqsmax);
}

// A fit needs at least one counted position. Data in which the status rules
// (Data::allocalgovar) ignore every position of every record is refused,
// with the number of rows each rule removes: a negative x inside the
// censoring bounds (a missing value, unless x is a log ratio), |rx| above
// -rtrunc, seqs above -seqsmax.
void check_counted_positions(const RunSettings& s, const std::vector<Data>& records,
                             Cohort& cohort) {
  int64_t n[5] = {0, 0, 0, 0, 0};  // counted, rows, negative, rx_out, seqs_out
  for (const Data& d : records)
    for (int i = 0; i < d._lseq; ++i) {
      ++n[1];
      n[0] += d._status[i] != kIgnored;
      n[2] += !s.log2 && d._x[i] < 0.0f && !(d._xmin > d._x[i]) && !(d._x[i] > d._xmax);
      n[3] += -s.absrxtrunc > d._rx[i] || d._rx[i] > s.absrxtrunc;
      n[4] += d._seqs[i] > s.seqsmax;
    }
  cohort.sum(n, 5);  // of every process
  const int64_t rows = n[1], negative = n[2], rx_out = n[3], seqs_out = n[4];
  if (n[0] > 0) return;
  std::string rtrunc, seqsmax;
  append_num(rtrunc, s.absrxtrunc);
  append_num(seqsmax, s.seqsmax);
  abort_run("every position of every data file is ignored (" + std::to_string(rows) +
            " rows: " + std::to_string(negative) + " with a negative x, " + std::to_string(rx_out) +
            " with |rx| above -rtrunc " + rtrunc + ", " + std::to_string(seqs_out) +
            " with seqs above -seqsmax " + seqsmax + "): there is nothing to fit");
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
  fit.accel = s.accel;
  return fit;
}

// Why the main EM stopped, from how it ended (see em_stops: the limit is
// tested first).
EmStop stop_reason(const EmResult& fit, int itermax) {
  if (fit.diverged) return EmStop::kNotFinite;
  const bool at_limit = !fit.esteps.empty() && fit.esteps.back() >= itermax;
  return at_limit ? EmStop::kItermax : EmStop::kConverged;
}

// A step of the run that may fail on some processes: what it throws ends
// every process (Cohort::settle).
void step(Cohort& cohort, const std::function<void()>& f) {
  std::exception_ptr failed;
  try {
    f();
  } catch (...) {
    failed = std::current_exception();
  }
  cohort.settle(failed);
}

// Every process waits for the others when this goes: a process that made
// the output directory removes it (when empty) only after every process has
// removed its temporary files there.
struct Together {
  Cohort& cohort;
  ~Together() { cohort.barrier(); }
};

int run(int argc, char** argv, Cohort& cohort) {
  RunSettings s;
  // The default seed is the root's clock, on every process.
  std::string now = std::to_string(static_cast<int64_t>(std::time(nullptr)));
  cohort.broadcast(now);
  const int rc = parse_settings(argc, argv, std::stoll(now), s, std::cout, std::cerr);
  if (rc >= 0) return rc;
  echo_settings(s, std::cout);

  RunSummary summary;
  summary.settings = s;
  if (s.randompar == 'F') s.nexplo = 1;
  const bool explore = s.nexplo >= 2;
  check_output_stems(s);
  check_seg_ids(s.datafilev);
  // The data files this process holds (all of them for one process).
  const Share share = share_files(s.datafilev, cohort);
  const OutputNames names = output_names(s, share, cohort.root());
  // Every output is checked (and the results' temporary files made) before
  // hours of work start: first the root's, which makes the output directory
  // and holds the lock, then the others'.
  std::unique_ptr<OutputDir> outdir;
  Together together{cohort};
  std::unique_ptr<RunOutputs> outputs;
  step(cohort, [&] {
    if (!cohort.root()) return;
    outdir = std::make_unique<OutputDir>(s);
    check_output_dirs(s, names.paths);
    outputs = std::make_unique<RunOutputs>(
        names.trace, names.whole(),
        explore ? std::vector<std::string>{names.explo} : std::vector<std::string>{});
  });
  step(cohort, [&] {
    if (cohort.root()) return;
    check_output_dirs(s, names.paths);
    outputs = std::make_unique<RunOutputs>("", names.whole());
  });

  warn_repeated_files(s.datafilev);
  // Over several processes the per-position results go into a temporary
  // file (model/per_position.h), so that a process holds little more of its
  // records than their rows; made before the records, gone after them.
  std::unique_ptr<ResultsFile> results_file;
  struct Unset {
    ~Unset() { ResultsFile::current = nullptr; }
  } unset;
  FileRecords files;
  std::vector<Data> records = read_records(s, share, files, cohort);
  cap_threads(s, records, summary, cohort);
  const OutlierBins bins = outlier_bins(records, s.absrxtrunc, cohort, s.threads);
  MemoryEstimate estimate;
  step(cohort, [&] { estimate = check_run_memory(s, records, bins, cohort); });
  at_stage("the starting parameter sets", part_bytes(estimate, "parameter sets"));
  std::vector<Params> starts = build_starts(s, records, bins, cohort);
  report_floors_used(s, starts[0], summary);
  at_stage("the per-position results", part_bytes(estimate, "records"));
  step(cohort, [&] {
    if (cohort.per_file()) {
      results_file = std::make_unique<ResultsFile>();
      ResultsFile::current = results_file.get();
    }
    set_up_records(records, starts[0], s);
  });
  check_counted_positions(s, records, cohort);
  at_stage("the window buffers", part_bytes(estimate, "window buffers"));
  FbVar fbvar(starts[0], window_positions(records), s.threads);
  fbvar._cohort = &cohort;
  at_stage("the run", estimate.total());

  // Exploration: a short EM from every start; the best one goes on.
  Progress progress = Progress::for_terminal(cohort.root());
  int best = 0;
  if (explore) {
    std::unique_ptr<LogFile> explo;
    step(cohort, [&] {
      if (cohort.root()) explo = std::make_unique<LogFile>(names.explo);
    });
    best = explore_starts(starts, records, fbvar, s.niterexplo, static_cast<double>(s.epsexplo),
                          std::cout, explo ? explo->stream() : nowhere(), names.explo,
                          &summary.explo_loglik, &progress, s.accel);
    summary.explo_chosen = best;
    summary.explotrace = names.explo;
  }

  // Main EM, from the best start as the exploration left it.
  Params& P = starts[static_cast<std::size_t>(best)];
  EmLoop how = main_fit(s, names.trace);
  how.watch = &progress;
  const EmResult fit = em_loop(P, records, fbvar, how, std::cout,
                               cohort.root() ? outputs->start_trace() : nowhere());
  summary.loglik = fit.loglik;
  summary.esteps = fit.esteps;
  summary.stop = stop_reason(fit, s.itermax);
  summary.trace = names.trace;
  summary.oparams = names.final;

  progress.results();
  write_results(records, files, P, fbvar, names, SegmentRules{s.log2, s.segmerge}, summary,
                *outputs, cohort);
  progress.erase();
  // Every result is in place: the pages of the records' results go back
  // over the workers, before the records go one array after another.
  if (fbvar._threads > 1) Data::give_back_results(records, fbvar.crew().workers);
  if (outdir) outdir->keep();
  warn_unconverged(s, fit, names.final);
  return fit.diverged ? 1 : 0;
}

// Every way a run can end early becomes one line and a status: a Failure as
// it stands; a failed allocation, or a size beyond what a container can hold,
// names what was being done; anything else the library throws is reported
// in the same form rather than by the C++ runtime. The run's unfinished
// output files are gone by then (RunOutputs).
Failure explain(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const Failure& f) {
    return f;
  } catch (const std::bad_alloc&) {
    return Failure("Aborted: not enough memory for " + stage.what + " (" + stage.size + ")");
  } catch (const std::length_error&) {
    return Failure("Aborted: not enough memory for " + stage.what + " (" + stage.size +
                   "; a size beyond what one block can hold)");
  } catch (const std::exception& x) {
    return Failure(std::string("Aborted: unexpected error: ") + x.what());
  } catch (...) {
    return Failure("Aborted: unexpected error");
  }
}

}  // namespace

int drive(int argc, char** argv, Cohort& cohort) {
  open_standard_descriptors();
  // Before any worker thread allocates: the data files are read over the
  // workers, and the heap a thread would otherwise make for itself would
  // count against an address-space limit before the memory estimate.
  share_heap_under_address_limit();
  cohort.explain = explain;
  try {
    return run(argc, argv, cohort);
  } catch (...) {
    return report(explain(std::current_exception()));
  }
}
