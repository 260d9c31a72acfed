// Messages that end the run, and warnings: the one place that writes them.
//
// Code that finds a fault it cannot go on from throws a Failure; only `main`
// catches it, writes its line and ends the process with its status (the
// settings scan catches its own at its boundary and returns the status).
// Nothing calls exit, so a test (or a library user) sees the fault as a value.
// Every error line of the program is written by `report`.
#pragma once

#include <exception>
#include <iostream>
#include <ostream>
#include <string>
#include <utility>

#include "base/format.h"

// Writes one message line (newline, flush) and returns `status`.
inline int message_line(std::ostream& os, const std::string& line, int status = 1) {
  os << line << eol;
  return status;
}

// A fault that ends the run: the line to print, where it goes and the exit
// status. Most go to standard error; a malformed parameter file is reported
// on standard output, where its reader's other lines go.
class Failure : public std::exception {
 public:
  enum Stream { kStderr, kStdout };
  Failure(std::string line, Stream stream = kStderr, int status = 1)
      : _line(std::move(line)), _stream(stream), _status(status) {}
  const char* what() const noexcept override { return _line.c_str(); }
  const std::string& line() const { return _line; }
  Stream stream() const { return _stream; }
  int status() const { return _status; }

 private:
  std::string _line;
  Stream _stream;
  int _status;
};

// The run driver's own input errors: "Aborted: " and the message, on
// standard error, status 1.
[[noreturn]] inline void abort_run(const std::string& message) {
  throw Failure("Aborted: " + message);
}

// Writes the line of a failure to `out` or `err`, as its stream says;
// returns its exit status. The line often quotes what the user gave (names,
// fields, tokens): its bytes outside printable ASCII are shown escaped.
// (The settings scan writes to the streams it is given, so that it can be
// checked without a process.)
inline int report(const Failure& f, std::ostream& out, std::ostream& err) {
  return message_line(f.stream() == Failure::kStdout ? out : err, printable(f.line()), f.status());
}

// Writes the line of a failure where it belongs; returns its exit status.
inline int report(const Failure& f) { return report(f, std::cout, std::cerr); }

// Where the lines a thread prints as it reads go: standard output and error,
// unless the thread holds them apart (driftseg-mpi reads a process's data
// files side by side and passes on what each printed, in file order).
struct ThreadStreams {
  std::ostream* out = &std::cout;
  std::ostream* err = &std::cerr;
};
inline ThreadStreams& thread_streams() {
  thread_local ThreadStreams s;
  return s;
}

// A fault the run goes on from: one line on standard error (this thread's,
// see thread_streams) beginning with "warning: ", with the bytes of what it
// quotes escaped. A warning changes no result.
inline void warn(const std::string& message, std::ostream& err = *thread_streams().err) {
  message_line(err, "warning: " + printable(message));
}
