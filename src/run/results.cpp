// The names of a run's files and the writing of its results.
#include "run/results.h"

#include <exception>
#include <set>

#include "base/cohort.h"
#include "base/workers.h"
#include "fit/decode.h"
#include "io/chromosomes.h"
#include "io/outputs.h"
#include "model/crew.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "run/outdir.h"

OutputNames output_names(const RunSettings& s, const Share& share, bool root) {
  const std::string base = output_base(s);  // the prefix, after -outdir when given
  OutputNames n{base + "_params.trace",
                base + ".oparams",
                base + "_params.explotrace",
                base + ".summary.json",
                {},
                {},
                base + ".seg",
                root};
  // k counts over all data files of the run, while paths and segs start at 0 for this share: with
  // first = 3, file 3 has its names at index 0.
  for (std::size_t k = share.first; k < share.end; ++k) {
    const std::string& f = s.datafilev[k];
    n.paths.push_back(base + output_stem(s, f) + ".path");
    n.segs.push_back(base + output_stem(s, f) + ".seg");
  }
  return n;
}

// Works in two stages, each closed by cohort.settle: first every process writes its own files,
// then the root writes the run-wide ones from the gathered rows and summaries. The commit comes
// last, after both stages have settled.
void write_results(std::vector<Data>& records, const FileRecords& files, Params& P, FbVar& fbvar,
                   const OutputNames& names, const SegmentRules& rules, RunSummary& summary,
                   RunOutputs& outputs, Cohort& cohort) {
  std::vector<NamedText> segments;  // per data file of this process: its segment rows
  std::vector<FileSummary> mine;
  std::exception_ptr failed;
  try {
    if (cohort.root()) outputs.write_whole(names.final, [&](std::ostream& out) { P.print(out); });
    const std::vector<DecodedFile> decoded =
        decode_and_write(records, P, fbvar, {outputs, files, names.paths, names.segs, rules});
    // k is the index within this process's share, common to files, decoded, names.paths and
    // names.segs; files.first[k] is the file's first record.
    for (std::size_t k = 0; k < files.files(); ++k) {
      segments.emplace_back(records[files.first[k]]._name, decoded[k].segments.text);
      FileSummary f = summarize_file(records.data() + files.first[k], files.count(k),
                                     decoded[k].segments.count, names.paths[k], names.segs[k]);
      f.guesses_made = decoded[k].guessed;
      f.guesses_held = decoded[k].held;
      mine.push_back(std::move(f));
    }
  } catch (...) {
    // Held rather than thrown on: settle is a collective call, and a process that left here would
    // keep the others waiting in it.
    failed = std::current_exception();
  }
  // Must come before the gathering below, which every process has to join; a failure in any one of
  // them ends the run here for all.
  cohort.settle(failed);
  segments = texts_on_root(segments, cohort);
  summary.files = summaries_on_root(mine, cohort);
  try {
    if (cohort.root()) {
      std::set<std::string> listed;  // a data file given twice is listed once
      outputs.write_whole(names.seg, [&](std::ostream& out) {
        out << kSegmentHeader;
        for (const NamedText& f : segments)
          if (listed.insert(f.first).second) out << f.second;
      });
      // Set before write_summary runs, so that the summary can name the segment table.
      summary.seg = names.seg;
      outputs.write_whole(names.summary, [&](std::ostream& out) { write_summary(summary, out); });
    }
  } catch (...) {
    failed = std::current_exception();
  }
  cohort.settle(failed);
  // With a process per share of the files, the commit is made jointly, with a journal named after
  // the trace file; otherwise this process commits its own outputs.
  if (cohort.per_file()) commit_together(outputs, RunOutputs::journal_name(names.trace), cohort);
  else outputs.commit();
}
