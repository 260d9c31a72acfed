// Decoding on one thread: the windows of every record one after the other,
// each from the state the window before it decoded, with the guess of that
// state formed and checked beside it; then per data file its path file and
// its segment table. The pieces the schedule over several workers shares.
#include "fit/decode.h"

#include <algorithm>
#include <ostream>

#include "io/outputs.h"
#include "model/fbvar.h"
#include "model/params.h"

std::vector<DecodeWindow> decode_windows(const std::vector<Data>& records) {
  std::vector<DecodeWindow> ws;
  for (std::size_t r = 0; r < records.size(); ++r) {
    if (records[r]._lseq == 0) continue;
    for_each_window(records[r]._lseq, kWindow, kOverlap,
                    [&](int first, int last, int from, int to) {
                      ws.push_back({static_cast<int>(r), first, last, from, to, first == from});
                    });
  }
  return ws;
}

VitState guess_start(Data& d, Params& P, FbVar& fb, const DecodeWindow& prev,
                     const DecodeWindow& w) {
  const int from = std::max(prev.first, w.first - kOverlap);
  return d.viterbi_state(P, fb, from, prev.last, w.first);
}

namespace {

// Every window of every record in order, each from the true state; the
// guesses are formed only to be counted.
std::vector<Decoded> decode_in_turn(std::vector<Data>& records, Params& P, FbVar& fb) {
  std::vector<Decoded> out(records.size());
  const std::vector<DecodeWindow> ws = decode_windows(records);
  for (std::size_t k = 0; k < ws.size(); ++k) {
    const DecodeWindow& w = ws[k];
    Data& d = records[static_cast<std::size_t>(w.rec)];
    Decoded& c = out[static_cast<std::size_t>(w.rec)];
    if (!w.head) {
      const VitState guess = guess_start(d, P, fb, ws[k - 1], w);
      ++c.guessed;
      c.held += guess == VitState{d._VitR[w.first], d._VitS[w.first]};
    }
    d.viterbi(P, fb, w.first, w.last, w.from, w.to);
  }
  return out;
}

}  // namespace

// Over a crew, the E-step's ledgers are given back while decoding goes on,
// by one worker at a time: unmapped before it, they kept every worker idle
// (the kernel unmaps one block of a process with threads at a time; 30 to
// 40 ms at 14 threads).
std::vector<Decoded> decode_records(std::vector<Data>& records, Params& P, FbVar& fbvar) {
  if (fbvar._threads > 1) {
    std::vector<Ledger> ledgers = fbvar.take_ledgers();
    fbvar.release_fb();
    return decode_in_crew(records, P, fbvar, nullptr, nullptr, std::move(ledgers));
  }
  fbvar.release_fb();
  return decode_in_turn(records, P, fbvar);
}

std::vector<DecodedFile> decode_and_write(std::vector<Data>& records, Params& P, FbVar& fbvar,
                                          const DecodeOutputs& to) {
  std::vector<DecodedFile> files(to.files.files());
  if (fbvar._threads > 1) {
    std::vector<Ledger> ledgers = fbvar.take_ledgers();
    fbvar.release_fb();
    decode_in_crew(records, P, fbvar, &to, &files, std::move(ledgers));
    return files;
  }
  fbvar.release_fb();
  const std::vector<Decoded> decoded = decode_in_turn(records, P, fbvar);
  for (std::size_t k = 0; k < files.size(); ++k) {
    const std::size_t first = to.files.first[k], n = to.files.count(k);
    Data* recs = records.data() + first;
    for (std::size_t r = 0; r < n; ++r) files[k].add(decoded[first + r]);
    to.outputs.write_whole(to.paths[k], [&](std::ostream& out) {
      FdBuf::go_direct(out);  // a large file written once: straight to the disk
      for (std::size_t r = 0; r < n; ++r) recs[r].printPath(P, out, r == 0);
    });
    files[k].segments = segment_rows(recs, n, P, to.rules);
    to.outputs.write_whole(to.segs[k], [&](std::ostream& out) {
      out << kSegmentHeader << files[k].segments.text;
    });
  }
  return files;
}
