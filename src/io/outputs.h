// The run's output files: the results written whole or not at all, the trace
// that is written as it goes and keeps other runs off the same prefix, and
// the removal of unfinished files when the run fails or is interrupted.
//
// A result (the parameter file, every path file, every segment table, the
// summary) is written under a temporary name in the directory of its final
// name (`<name>.tmp.<pid>`), flushed, synced to disk and checked, and only
// when every result is complete are they all renamed over their final names.
// A run that fails or is killed therefore leaves the previous run's results
// as they were: never a short file under a final name, never new parameters
// beside old path files. A final name that is (or links to) something other
// than a regular file, such as a device, cannot be replaced and is written
// in place.
//
// On SIGINT, SIGTERM and SIGHUP the temporary files are removed (by an
// async-signal-safe handler: it unlinks the registered names, then the
// signal is raised again with its default action). SIGXFSZ is ignored, so
// that a file-size limit shows as a write error naming the file.
#pragma once

#include <signal.h>

#include <functional>
#include <memory>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

// A stream buffer writing to a file descriptor. A log writes each flush
// through (so the file follows the run line by line); a result holds its
// bytes until `finish` (the writers' per-line flushes cost no system call).
// The first failed write is kept: the stream goes bad and `finish` fails.
class FdBuf : public std::streambuf {
 public:
  FdBuf(int fd, bool log);
  // Writes out what is held; false (errno in error()) if any write failed.
  bool finish();
  int error() const { return _error; }

 protected:
  int_type overflow(int_type c) override;
  int sync() override;

 private:
  bool drain();
  int _fd;                 // not owned
  bool _log;               // flush writes through
  int _error = 0;          // errno of the first failed write, 0 if none
  std::vector<char> _buf;  // the put area
};

// A log file: created or emptied when opened, written as it goes, closed
// when destroyed. An open that fails ends the run naming the file.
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

// ---- outputs.cpp ------------------------------------------------------------

class RunOutputs {
 public:
  // Before any work: opens the trace without emptying it and locks it
  // (flock, exclusive, without waiting), so that a second run on the same
  // prefix is refused at once and leaves this run's trace alone; names the
  // results (`whole`) so that their temporary files can be removed on a
  // signal; installs the signal handlers. A trace that cannot be created ends
  // the run naming the file.
  RunOutputs(const std::string& trace, const std::vector<std::string>& whole);
  // Without commit: removes the temporary files, and the trace if this run
  // created it and never started it. Releases the lock.
  ~RunOutputs();
  RunOutputs(const RunOutputs&) = delete;
  RunOutputs& operator=(const RunOutputs&) = delete;

  // Empties the trace and returns the stream that writes it as the run goes.
  std::ostream& start_trace();

  // Writes one result whole under its temporary name: `fill`, then the held
  // bytes, a sync to disk and the close, each checked; a fault ends the run
  // naming the final name. `name` must be one of `whole`.
  void write_whole(const std::string& name, const std::function<void(std::ostream&)>& fill);

  // Renames every result written over its final name, then syncs the
  // directories that hold them.
  void commit();

  // The temporary name of a result of this process.
  static std::string temp_name(const std::string& name);

  // One result: its final name, the file its writing replaces (the final
  // name, or what a symbolic link there points to), the temporary name next
  // to it, and whether it is written in place.
  struct Result {
    std::string name;
    std::string target;
    std::string temp;
    bool direct = false;   // the target is not a regular file: written in place
    bool written = false;  // complete under its temporary name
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
  struct sigaction _old[4];  // handlers replaced, restored by the destructor

  Result& find(const std::string& name);
  void discard();
};
