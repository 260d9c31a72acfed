// The order of one run, shared by driftseg and driftseg-mpi (run/driver.h).
//
// The run is one pass, and this file holds its order and the checks of its
// outputs: settings, output checks and the trace lock, records and what they
// must offer, the outlier table, the memory estimate, starts, record set-up,
// the optional multi-start exploration, the main EM, then the results (the
// final parameter file, the path file and segment table of every record and
// the run summary), written whole and put in place together.

#include "run/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <iostream>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/cohort.h"
#include "base/format.h"
#include "base/report.h"
#include "fit/decode.h"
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
#include "run/budget.h"
#include "run/outdir.h"
#include "run/progress.h"
#include "run/run_warnings.h"
#include "run/settings.h"

namespace {

// ---- Output files

// The names of the run's files.
struct OutputNames {
  std::string trace;               // parameter trace of the main EM: oprefix + "_params.trace"
  std::string final;               // final parameters: oprefix + ".oparams"
  std::string explo;               // exploration trace: oprefix + "_params.explotrace"
  std::string summary;             // run summary: oprefix + ".summary.json"
  std::vector<std::string> paths;  // per data file: oprefix + file + ".path"
  std::vector<std::string> segs;   // per data file: oprefix + file + ".seg"
  std::string seg;                 // the segments of every data file: oprefix + ".seg"

  // The results, written whole: the final parameters, the path files and
  // segment tables, the summary.
  std::vector<std::string> whole() const {
    std::vector<std::string> w = {final};
    w.insert(w.end(), paths.begin(), paths.end());
    w.insert(w.end(), segs.begin(), segs.end());
    w.push_back(seg);
    w.push_back(summary);
    return w;
  }
};

OutputNames output_names(const RunSettings& s) {
  const std::string base = output_base(s);  // the prefix, after -outdir when given
  OutputNames n{base + "_params.trace",
                base + ".oparams",
                base + "_params.explotrace",
                base + ".summary.json",
                {},
                {},
                base + ".seg"};
  for (const std::string& f : s.datafilev) {
    n.paths.push_back(base + output_stem(s, f) + ".path");
    n.segs.push_back(base + output_stem(s, f) + ".seg");
  }
  return n;
}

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

// One record per data file, or with -bychrom T one per chromosome of each
// (`files` says which records are whose).
std::vector<Data> read_records(const RunSettings& s, FileRecords& files) {
  std::vector<Data> records;
  records.reserve(s.datafilev.size());
  for (const std::string& f : s.datafilev) {
    struct stat st;
    stage.what = "data file '" + f + "'";
    stage.size = ::stat(f.c_str(), &st) == 0
                     ? "a file of " + human_bytes(static_cast<double>(st.st_size))
                     : "size unknown";
    records.emplace_back(f, s.log2);
    if (!s.bychrom) {
      files.add_file(1);
      continue;
    }
    std::vector<Data> parts = split_by_chromosome(records.back());
    records.pop_back();
    files.add_file(parts.size());
    for (Data& d : parts) records.push_back(std::move(d));
  }
  return records;
}

// The workers the run is given: no more than it can use (its windows) and
// than the machine can run; a cap is said once, on standard error and in the
// summary. No result depends on it.
void cap_threads(RunSettings& s, const std::vector<Data>& records, RunSummary& summary) {
  std::string why;
  const int asked = s.threads;
  s.threads = usable_threads(asked, records, processors_available(), why);
  if (s.threads == asked) return;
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
MemoryEstimate check_run_memory(const RunSettings& s, const std::vector<Data>& records,
                                const OutlierBins& bins) {
  const MemoryEstimate estimate =
      estimate_memory(shape_of_run(s, records, bins, window_positions(records)));
  check_memory(estimate, memory_limit());
  share_heap_under_address_limit();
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
void check_counted_positions(const RunSettings& s, const std::vector<Data>& records) {
  int64_t rows = 0, negative = 0, rx_out = 0, seqs_out = 0;
  bool counted = false;
  for (const Data& d : records)
    for (int i = 0; i < d._lseq; ++i) {
      ++rows;
      counted = counted || d._status[i] != kIgnored;
      negative += !s.log2 && d._x[i] < 0.0f && !(d._xmin > d._x[i]) && !(d._x[i] > d._xmax);
      rx_out += -s.absrxtrunc > d._rx[i] || d._rx[i] > s.absrxtrunc;
      seqs_out += d._seqs[i] > s.seqsmax;
    }
  if (counted) return;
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
  return !fit.esteps.empty() && fit.esteps.back() >= itermax ? EmStop::kItermax : EmStop::kConverged;
}

// The results: the final parameters; the Viterbi decoding of every record
// with, per data file, its path file (the rows of its records in file order)
// and its segment table, written as the windows are decoded (over the
// workers; the posterior summaries come from the last E-step, the path from
// the same final parameters); then the segments of all files in one table,
// then the summary; all put in place once every one is complete.
void write_results(std::vector<Data>& records, const FileRecords& files, Params& P, FbVar& fbvar,
                   const OutputNames& names, const SegmentRules& rules, RunSummary& summary,
                   RunOutputs& outputs) {
  outputs.write_whole(names.final, [&](std::ostream& out) { P.print(out); });
  const std::vector<DecodedFile> decoded =
      decode_and_write(records, P, fbvar, {outputs, files, names.paths, names.segs, rules});
  std::set<std::string> listed;  // a data file given twice is listed once
  outputs.write_whole(names.seg, [&](std::ostream& out) {
    out << kSegmentHeader;
    for (std::size_t k = 0; k < files.files(); ++k)
      if (listed.insert(records[files.first[k]]._name).second) out << decoded[k].segments.text;
  });
  summary.seg = names.seg;
  for (std::size_t k = 0; k < files.files(); ++k) {
    FileSummary f = summarize_file(records.data() + files.first[k], files.count(k),
                                   decoded[k].segments.count, names.paths[k], names.segs[k]);
    f.guesses_made = decoded[k].guessed;
    f.guesses_held = decoded[k].held;
    summary.files.push_back(std::move(f));
  }
  outputs.write_whole(names.summary, [&](std::ostream& out) { write_summary(summary, out); });
  outputs.commit();
}

int run(int argc, char** argv, Cohort& cohort) {
  RunSettings s;
  const int rc = parse_settings(argc, argv, static_cast<int64_t>(std::time(nullptr)), s, std::cout,
                                std::cerr);
  if (rc >= 0) return rc;
  // The files are not shared out among several processes yet.
  if (cohort.size() > 1) abort_run("driftseg-mpi runs on one process so far (mpirun -np 1)");
  echo_settings(s, std::cout);

  RunSummary summary;
  summary.settings = s;
  if (s.randompar == 'F') s.nexplo = 1;
  const bool explore = s.nexplo >= 2;
  check_output_stems(s);
  const OutputNames names = output_names(s);
  check_seg_ids(s.datafilev);
  OutputDir outdir(s);
  check_output_dirs(s, names.paths);
  // Every output is checked (and the results' temporary files made) before
  // hours of work start.
  RunOutputs outputs(names.trace, names.whole(),
                     explore ? std::vector<std::string>{names.explo} : std::vector<std::string>{});

  warn_repeated_files(s.datafilev);
  FileRecords files;
  std::vector<Data> records = read_records(s, files);
  cap_threads(s, records, summary);
  const OutlierBins bins = outlier_bins(records, s.absrxtrunc);
  const MemoryEstimate estimate = check_run_memory(s, records, bins);
  at_stage("the starting parameter sets", part_bytes(estimate, "parameter sets"));
  std::vector<Params> starts = build_starts(s, records, bins);
  report_floors_used(s, starts[0], summary);
  at_stage("the per-position results", part_bytes(estimate, "records"));
  set_up_records(records, starts[0], s);
  check_counted_positions(s, records);
  at_stage("the window buffers", part_bytes(estimate, "window buffers"));
  FbVar fbvar(starts[0], window_positions(records), s.threads);
  fbvar._cohort = &cohort;
  at_stage("the run", estimate.total());

  // Exploration: a short EM from every start; the best one goes on.
  Progress progress = Progress::for_terminal(cohort.root());
  int best = 0;
  if (explore) {
    LogFile explo(names.explo);
    best = explore_starts(starts, records, fbvar, s.niterexplo, static_cast<double>(s.epsexplo),
                          std::cout, explo.stream(), names.explo, &summary.explo_loglik,
                          &progress, s.accel);
    summary.explo_chosen = best;
    summary.explotrace = names.explo;
  }

  // Main EM, from the best start as the exploration left it.
  Params& P = starts[static_cast<std::size_t>(best)];
  EmLoop how = main_fit(s, names.trace);
  how.watch = &progress;
  const EmResult fit = em_loop(P, records, fbvar, how, std::cout, outputs.start_trace());
  summary.loglik = fit.loglik;
  summary.esteps = fit.esteps;
  summary.stop = stop_reason(fit, s.itermax);
  summary.trace = names.trace;
  summary.oparams = names.final;

  progress.results();
  write_results(records, files, P, fbvar, names, SegmentRules{s.log2, s.segmerge}, summary,
                outputs);
  progress.erase();
  outdir.keep();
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
  cohort.explain = explain;
  try {
    return run(argc, argv, cohort);
  } catch (...) {
    return report(explain(std::current_exception()));
  }
}
