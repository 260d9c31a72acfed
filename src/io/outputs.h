// The run's output files: the results written whole or not at all, the trace
// that is written as it goes and keeps other runs off the same prefix, and
// the removal of unfinished files when the run fails or is interrupted.
//
// A result (the parameter file, every path file, every segment table, the
// summary) is written under a temporary name in the directory of its final
// name (`<name>.tmp.` and eight random letters and digits), flushed, synced
// to disk and checked, and only when every result is complete are they all
// renamed over their final names. A run that fails or is killed therefore
// leaves the previous run's results as they were: never a short file under a
// final name, never new parameters beside old path files.
//
// The temporary files are created, empty, before any work, with O_EXCL and
// O_NOFOLLOW: a name that cannot be created (a directory that does not take
// files, a name too long once the suffix is added) ends the run at once, and
// nothing planted at a temporary name (which cannot be guessed) is followed.
// Before any work nothing else is created, followed or removed: a final name
// is looked at (lstat), an existing one opened without O_CREAT to see that it
// can be written. A final name that is a symbolic link to a regular file
// keeps pointing at the new file; a dangling link is replaced by the file. A
// final name that is (or links to) a character device, such as /dev/null, is
// written in place. Anything else that is not a regular file (a FIFO, which
// would block the run until a reader comes, a socket, a block device, a
// directory) is refused before any work.
//
// The logs (the trace and the exploration trace) are written as the run
// goes, and only to a regular file of their own: a name that is a symbolic
// link, or not a regular file, is refused before any work.
//
// Putting the results in place (commit) runs with SIGINT, SIGTERM and SIGHUP
// blocked, and is journalled: before the first rename, the file
// `<trace>.commit` lists every temporary name and its final name
// ("driftseg commit\n", then per result the absolute temporary name and the
// absolute final name, each followed by a NUL byte, then "end\n"); it is
// synced to disk, and removed once every rename is on disk. A run killed in
// between leaves the journal: the next run on the same trace, once it holds
// the lock, puts the results that are still under their temporary names in
// place and says so in a warning, so that the results are again all of one
// run.
//
// On SIGINT, SIGTERM and SIGHUP outside the commit, the temporary files are
// removed (by an async-signal-safe handler: it unlinks the registered names,
// then the signal is raised again with its default action). SIGXFSZ is
// ignored, so that a file-size limit shows as a write error naming the file.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <exception>
#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// ---- output_checks.cpp ------------------------------------------------------

// A stream buffer writing to a file descriptor. A log writes each flush
// through (so the file follows the run line by line); a result holds its
// bytes until `finish` (the writers' per-line flushes cost no system call).
// A write of a large block goes straight to the descriptor, after what is
// held, without a copy. The first failed write is kept: the stream goes bad
// and `finish` fails.
class FdBuf : public std::streambuf {
 public:
  FdBuf(int fd, bool log);
  // Writes out what is held; false (errno in error()) if any write failed.
  bool finish();
  int error() const { return _error; }

  // From here on the bytes bypass the system's cache of the file (direct
  // I/O), where the file takes it: for a large result that is written once
  // and synced, so that its bytes are not kept a second time in memory and
  // reach the disk at its own speed. They go out in whole blocks of
  // kDirectAlign bytes from an aligned buffer, the last few the ordinary way;
  // a write the file refuses so goes again the ordinary way. Only before
  // anything has been written out, on a result that is a regular file.
  // Returns whether the file takes it; the bytes are the same either way.
  bool go_direct();
  // The same for the stream buffer behind `out`, if it is an FdBuf.
  static bool go_direct(std::ostream& out);
  static constexpr std::size_t kDirectAlign = 4096;

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();
  bool write_all(const char* p, std::size_t n);
  void stop_direct();
  int _fd;                 // not owned
  bool _log;               // flush writes through
  bool _direct = false;    // go_direct took: writes of whole aligned blocks
  int _error = 0;          // errno of the first failed write, 0 if none
  std::vector<char> _buf;  // holds the put area (and room to align it)
  char* _area;             // the put area: _buf's start, or its first aligned byte
  std::size_t _cap;        // bytes of the put area
};

// A log file: created or emptied when opened, written as it goes, closed
// when destroyed. An open that fails, a symbolic link and a name that is not
// a regular file end the run naming the file.
class LogFile {
 public:
  explicit LogFile(const std::string& name);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  std::ostream& stream() { return *_out; }

 private:
  int _fd = -1;
  std::unique_ptr<FdBuf> _buf;
  std::unique_ptr<std::ostream> _out;
};

// Makes sure descriptors 0, 1 and 2 are open (to /dev/null when they were
// closed), so that no file the run opens takes one of them and receives
// what is meant for standard output or standard error. First thing in main.
void open_standard_descriptors();

// ---- outputs.cpp ------------------------------------------------------------

// The journal of one commit: (temporary, final) name pairs, absolute.
using RenamePairs = std::vector<std::pair<std::string, std::string>>;

class RunOutputs {
 public:
  // Before any work: opens the trace without emptying it and locks it
  // (flock, exclusive, without waiting), so that a second run on the same
  // prefix is refused at once and leaves this run's trace alone; finishes
  // the commit of an earlier run that was stopped in it; checks the other
  // logs (`logs`, opened later with LogFile) and the final names of the
  // results (`whole`), and creates the results' temporary files; installs
  // the signal handlers. A name that cannot be used ends the run naming it,
  // and leaves nothing behind.
  RunOutputs(const std::string& trace, const std::vector<std::string>& whole,
             const std::vector<std::string>& logs = {});
  // Without commit: removes the temporary files, and the trace if this run
  // created it and never started it. Releases the lock.
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // Empties the trace and returns the stream that writes it as the run goes.
  std::ostream& start_trace();

  // Writes one result whole under its temporary name: `fill` (which may
  // write as much as it likes, in as many pieces: the bytes go out a block
  // at a time), then the held bytes, a sync to disk and the close, each
  // checked; a fault ends the run naming the final name. `name` must be one
  // of `whole`. Results of different names may be written by several threads
  // at once (decoding writes several files side by side).
  void write_whole(const std::string& name, const std::function<void(std::ostream&)>& fill);

  // Renames every result written over its final name (journalled, with the
  // signals blocked), then syncs the directories that hold them.
  void commit();
  // The same for results spread over several processes (driftseg-mpi),
  // which meet at the hooks: `journal` gets this process's renames before
  // any is made and returns once the run's journal (of every process's) is
  // on disk; `settle` gets what the renames met and returns once every
  // process's are made, or throws; `finish` removes the journal once every
  // rename is on disk.
  struct CommitHooks;
  void commit(const CommitHooks& hooks);

  // The temporary name of a result ("" for one written in place).
  const std::string& temp_of(const std::string& name);

  // A RunOutputs made with no trace (the empty name) takes no lock, finishes
  // no earlier commit and writes no journal of its own: a process of
  // driftseg-mpi other than the root, whose commit goes with the root's.

  // The journal of the commit of the results of `trace`.
  static std::string journal_name(const std::string& trace) { return trace + ".commit"; }

  // One result: its final name, the file its writing replaces (the final
  // name, or what a symbolic link there points to), the temporary name next
  // to it, and whether it is written in place.
  struct Result {
    std::string name;
    std::string target;
    std::string temp;
    bool direct = false;   // the target is a character device: written in place
    bool written = false;  // complete under its temporary name
    dev_t dev = 0;         // the temporary file as created, so that a file
    ino_t ino = 0;         // put in its place is not written
  };

 private:
  std::string _trace;           // trace file name
  int _trace_fd = -1;           // open and locked from construction to the end
  bool _trace_created = false;  // this run created the trace file
  bool _trace_started = false;  // start_trace was called
  std::unique_ptr<FdBuf> _trace_buf;
  std::unique_ptr<std::ostream> _trace_out;
  std::vector<Result> _results;  // one per distinct name of `whole`, in order
  bool _committed = false;
  bool _handlers = false;    // the handlers below are installed
  struct sigaction _old[4];  // handlers replaced, restored by the destructor

  void open_trace();
  void prepare(const std::vector<std::string>& whole, const std::vector<std::string>& logs);
  Result& find(const std::string& name);
  void discard();
  void release();
};

struct RunOutputs::CommitHooks {
  std::function<void(const RenamePairs&)> journal;
  std::function<void(std::exception_ptr)> settle;
  std::function<void(const RenamePairs&)> finish;
};

// ---- commit.cpp ---------------------------------------------------------------

// Writes the journal `path` (created with O_EXCL, synced with its
// directory); a fault ends the run naming it.
void write_journal(const std::string& path, const RenamePairs& pairs);

// Removes the journal once its renames are on disk.
void remove_journal(const std::string& path);

// An earlier run's journal at `path`, if any: a whole one has the renames
// that were not yet made made now (a warning says how many); one cut short
// (its run was stopped before its first rename) is removed. A journal that
// is not a regular file ends the run.
void finish_interrupted_commit(const std::string& path);

// The absolute form of `path` (its directory resolved), for a journal that
// a run started elsewhere can follow.
std::string absolute_path(const std::string& path);

// The directory part of a path ("." for a bare name), and fsync of it.
std::string directory_of(const std::string& path);
void sync_directory(const std::string& dir);
