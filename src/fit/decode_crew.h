// The schedule of decoding over several workers (decode_crew.cpp says how it
// goes): the decoding of the windows from their guesses (decode_crew.cpp)
// and the writing of the files as the windows become final
// (decode_files.cpp), one schedule under one lock. Private to those two
// files.
#pragma once

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "fit/decode.h"
#include "model/crew.h"

enum class DecodeKind { kDecode, kRedecode, kWrite, kSegments, kFormat, kPath, kGiveBack };

// One task of the schedule.
struct DecodeTask {
  DecodeKind kind;
  int w = -1;  // window (decodings, formats)
  int f = -1;  // data file (writes, segment tables, path files)
  int k = -1;  // slot (decodings); ledger (give-backs)
};

// Per data file: the latest earlier file of the same output name, or -1
// (decode_files.cpp).
std::vector<int> earlier_same(const std::vector<std::string>* names);

class DecodeCrew {
 public:
  DecodeCrew(std::vector<Data>& records, Params& P, FbVar& owner, const DecodeOutputs* to,
             std::vector<Ledger> ledgers);
  // Per record what it gave; with outputs, per data file into `files`.
  std::vector<Decoded> run(std::vector<DecodedFile>* files);

 private:
  using Task = DecodeTask;
  using Kind = DecodeKind;

  // ---- decode_crew.cpp: the loop and the windows

  int end_of(int r) const { return _begin[static_cast<std::size_t>(r) + 1]; }
  bool record_final(int r) const { return _frontier[static_cast<std::size_t>(r)] == end_of(r); }
  bool all_done() const {
    if (_final_count < static_cast<int>(_ws.size())) return false;
    const int F = static_cast<int>(_files.size());
    return _paths_done == F && _segs_done == F;
  }
  // The worker's loop: takes tasks until everything is done, or, for the
  // worker that holds the path file of data file `mine` open, until that
  // file is written. Holds the lock except while a task runs.
  void work(std::unique_lock<std::mutex>& lock, int mine);
  // The next task (under the lock): a ledger to give back (when nobody
  // else is giving one back), a re-decoding, the next blocks of an
  // open path file, a segment table, a block to format, a path file to open
  // (not for a worker holding one open already), a window to decode.
  bool take(Task& t, bool holding);
  // Runs a task without the lock, then records its end.
  void execute(std::unique_lock<std::mutex>& lock, const Task& t);
  // A window decoded in its slot: from its guess (first guessed here), from
  // the true state, or, the first of its record, from the start
  // distribution.
  void decode(const Task& t);
  // Under the lock: the windows of record r that are final now, in order. A
  // decoded window whose window before is final is final itself if it is
  // the first of the record, was decoded from the true state, or its guess
  // is that state; otherwise it goes to be decoded again.
  void advance(int r);

  // ---- decode_files.cpp: the files

  // The file tasks of take (under the lock): a turn to write an open path
  // file's next blocks, a segment table, a block to format, a path file to
  // open (unless `holding`).
  bool take_write(Task& t);
  bool take_file(Task& t, bool holding);
  // Whether every record of data file f is final (under the lock).
  bool file_final(int f);
  int file_of(int r) const;  // the data file of record r
  // Whether the file of data file f may be written now: no earlier data
  // file's file of the same name is still being written.
  static bool written(const std::vector<int>& state, const std::vector<int>& same, int f);
  // The file tasks, run without the lock and recorded under it.
  void format(std::unique_lock<std::mutex>& lock, const Task& t);
  void segments(std::unique_lock<std::mutex>& lock, const Task& t);
  void hold_path(std::unique_lock<std::mutex>& lock, const Task& t);
  // The blocks of the path file of data file f that are formatted, in
  // order from its next, by the worker that took the file's turn to write
  // (any worker: the file's stream stays open in the frame of the one that
  // holds it open). Each buffer is kept for another block.
  void write_blocks(std::unique_lock<std::mutex>& lock, int f);

  // What the crew keeps of one data file until it is done.
  struct FileState {
    SegmentRows segments;  // its segment rows, once made
  };

  Params& _P;
  std::vector<Data>& _records;
  Crew& _crew;
  const DecodeOutputs* _to;                    // null: decoding only
  const std::vector<DecodeWindow> _ws;         // every window, records in order
  const PathText _text;                        // the path files' text
  const std::vector<int> _same_path, _same_seg;  // per data file: earlier_same
  std::vector<int> _begin;                     // per record: its first window; then the end
  std::vector<int> _wend;                      // per data file: the end of its windows
  std::vector<int> _rec_end;                   // per data file: the end of its records
  std::vector<FbVar*> _slots;                  // window buffers, the owner's first
  int _max_open = 1;                           // path files written at once
  int _max_blocks = 2;                         // blocks formatted and not yet written
  // Written by a window's own decoding, read under the lock once it is done:
  std::vector<VitState> _guess;  // per window: its guessed start
  // Guarded by the crew's lock:
  std::vector<Decoded> _result;        // per record
  std::vector<FileState> _files;       // per data file
  std::vector<int> _free;              // slots free
  std::vector<int> _redo;              // windows to decode again from the true state
  std::vector<VitState> _truth;        // per window to decode again: the true start
  std::vector<char> _done;             // per window: decoded (and not waiting to be again)
  std::vector<char> _redone;           // per window: decoded from the true state
  std::vector<char> _final;            // per window: its decoded range is the one-thread one
  std::vector<char> _formatted;        // per window: its block holds its rows' text
  std::vector<std::string> _block;     // per window: its rows' text until written
  std::vector<std::string> _spare;     // buffers of blocks written, kept for new ones
  std::vector<int> _frontier;          // per record: its first window not final
  std::vector<int> _next_check;        // per data file: its first record not seen final
  std::vector<int> _next_format;       // per data file: its next window to format
  std::vector<int> _next_write;        // per data file: its next window to write
  std::vector<int> _path_state;        // per data file: path file 0 not begun, 1 open, 2 written
  std::vector<std::ostream*> _out;     // per data file: its open path file's stream, or null
  std::vector<char> _writing;          // per data file: a worker is writing its blocks
  std::vector<int> _seg_state;         // per data file: segments 0 not begun, 1 begun, 2 written
  int _next = 0;                       // next window to decode
  int _final_count = 0;                // windows final
  std::vector<Ledger> _ledgers;        // the E-step's, given back one at a time
  std::size_t _next_ledger = 0;        // the next to give back
  bool _giving_back = false;           // a worker is giving one back
  int _blocks = 0;                     // blocks being formatted or waiting to be written
  int _open = 0;                       // path files open
  int _next_open = 0;                  // next data file whose path file to open
  int _path_low = 0;                   // lowest data file whose path file is not written
  int _seg_low = 0;                    // lowest data file whose segments are not begun
  int _paths_done = 0, _segs_done = 0;  // files written
  bool _failed = false;                // a worker threw: the others stop
};
