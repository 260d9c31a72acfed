// Viterbi decoding of every record after estimation, and the writing of its
// path file and segment table, over the workers of the window buffers.
//
// A Viterbi window depends on the windows before it only through the state
// decoded at its first position, which the window before it writes. Each
// later window is given a guess of that state, known before the window
// before it is decoded: the state that the last 2 x overlap positions of the
// window before, decoded alone from the start distribution, give at the
// window's first position (the first half is a run-in that forgets its
// start; the second half ends where the window before ends, so the guess
// sees the same look-ahead). With several workers the windows are decoded
// side by side from their guesses and the guesses checked in window order
// against the states actually decoded; a window whose guess was wrong is
// decoded again from the true state, and the check goes on down the record.
// Every record therefore gets the path of the one-thread run, which decodes
// the windows one after the other from the true states. The guesses are
// formed and checked on one thread as well, so that their count is the same
// at every thread count.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "io/chromosomes.h"
#include "io/segments.h"
#include "model/data.h"

class FbVar;
class Params;
class RunOutputs;

// What decoding gave beside the paths, for one record or one data file.
struct Decoded {
  int64_t guessed = 0;  // windows started from a guess: every window but a record's first
  int64_t held = 0;     // of those, the windows whose guess was the state decoded before them
  // Windows decoded a second time, from the true state (the guessed - held
  // windows with several workers; none on one thread, which decodes from the
  // true states only).
  int64_t redecoded = 0;
  void add(const Decoded& o) {
    guessed += o.guessed;
    held += o.held;
    redecoded += o.redecoded;
  }
};

// One data file: the above over its records, and its segment rows (which the
// table of every file lists again).
struct DecodedFile : Decoded {
  SegmentRows segments;
};

// Where decoding writes: per data file k, whose records are those of
// `files`, its path file paths[k] (the rows of its records in file order)
// and its segment table segs[k] (by `rules`), each written whole through
// `outputs`.
struct DecodeOutputs {
  RunOutputs& outputs;
  const FileRecords& files;
  const std::vector<std::string>& paths;
  const std::vector<std::string>& segs;
  SegmentRules rules;
};

// One Viterbi window of a run: its record, its positions, the positions it
// writes, and whether it is the first window of its record (which starts
// from the start distribution).
struct DecodeWindow {
  int rec, first, last, from, to;
  bool head;
};

// What the schedule over n workers (n > 1) holds of the files it writes: the
// path files open at once, each written by one worker, and the blocks of
// formatted rows (a window's written rows each) formatted and not yet
// written. Segment tables are written beside them, one per worker at most.
inline int decode_open_paths(int n) { return 1 + n / 4; }
inline int decode_blocks(int n) { return 2 * n; }

// ---- decode.cpp ---------------------------------------------------------------

// The Viterbi windows of every record, in record order, then window order.
std::vector<DecodeWindow> decode_windows(const std::vector<Data>& records);

// The guess of the state at the first position of window `w` (not a head),
// whose window before is `prev`, decoded in `fb`.
VitState guess_start(Data& d, Params& P, FbVar& fb, const DecodeWindow& prev,
                     const DecodeWindow& w);

// Decodes every record with the final parameters `P` (Data::VIT's paths);
// per record what it gave. Estimation is over: the forward-backward buffers
// are handed back first.
std::vector<Decoded> decode_records(std::vector<Data>& records, Params& P, FbVar& fbvar);

// The same, and every data file's path file and segment table written as
// `to` says; per data file what it gave. With several workers the rows of a
// file are formatted by the workers, window by window as the windows become
// final, and written in order while later windows are still being decoded;
// a segment table is written as soon as its file's records are decoded, and
// several files are written at once.
std::vector<DecodedFile> decode_and_write(std::vector<Data>& records, Params& P, FbVar& fbvar,
                                          const DecodeOutputs& to);

// ---- decode_crew.cpp ------------------------------------------------------------

// The schedule over the workers of `fbvar` (threads > 1): decodes every
// record, and with `to` writes every file. Returns per record what it gave,
// and with `to` fills `files` (one per data file). The E-step's `ledgers`
// are given back meanwhile, one at a time.
std::vector<Decoded> decode_in_crew(std::vector<Data>& records, Params& P, FbVar& fbvar,
                                    const DecodeOutputs* to, std::vector<DecodedFile>* files,
                                    std::vector<Ledger> ledgers);
