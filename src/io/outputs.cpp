// Output files: the locked trace, results written whole and put in place
// together, and the removal of unfinished files on a failure or a signal.
#include "io/outputs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/report.h"
#include "io/output_checks.h"

namespace {

// ---- Removal on a signal ------------------------------------------------------

// The names the handler removes: the temporary files of the results and the
// trace while this run has created it but not started it. Filled before the
// handlers are installed and not resized while they are; `live` says which
// ones may exist now.
struct Removable {
  const char* name;
  volatile sig_atomic_t live;
};
Removable* g_removable = nullptr;
std::size_t g_count = 0;

const int kSignals[4] = {SIGINT, SIGTERM, SIGHUP, SIGXFSZ};

extern "C" void remove_and_reraise(int sig) {
  for (std::size_t i = 0; i < g_count; ++i)
    if (g_removable[i].live) ::unlink(g_removable[i].name);
  // The handler was reset to the default on entry and the signal is not
  // blocked in it: raising it again ends the process as the signal would
  // have.
  ::raise(sig);
}

void install_handlers(struct sigaction* old) {
  for (int k = 0; k < 4; ++k) {
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sigemptyset(&sa.sa_mask);
    if (kSignals[k] == SIGXFSZ) {
      sa.sa_handler = SIG_IGN;
    } else {
      sa.sa_handler = remove_and_reraise;
      sa.sa_flags = SA_RESETHAND | SA_NODEFER;
    }
    ::sigaction(kSignals[k], &sa, &old[k]);
  }
}

// Blocks the ending signals while it lives (the commit is not cut short by
// them: they are taken once it is over).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t set;
    sigemptyset(&set);
    for (int k = 0; k < 3; ++k) sigaddset(&set, kSignals[k]);
    ::pthread_sigmask(SIG_BLOCK, &set, &_old);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &_old, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t _old;
};

}  // namespace

// ---- The run's outputs ----------------------------------------------------------

RunOutputs::RunOutputs(const std::string& trace, const std::vector<std::string>& whole,
                       const std::vector<std::string>& logs)
    : _trace(trace) {
  if (!_trace.empty()) open_trace();
  try {
    prepare(whole, logs);
  } catch (...) {
    release();
    throw;
  }
}

void RunOutputs::open_trace() {
  // The trace: created here if it does not exist, emptied only once this run
  // holds its lock and starts writing.
  _trace_fd = open_log(_trace, O_RDWR | O_CREAT | O_EXCL);
  if (_trace_fd >= 0) _trace_created = true;
  else _trace_fd = open_log(_trace, O_RDWR);
  if (::flock(_trace_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK) {
      ::close(_trace_fd);
      _trace_fd = -1;
      abort_run("another run is writing to '" + _trace +
                "' (the same -oprefix); wait for it to end or choose another -oprefix");
    }
    // A file system without locks: the run goes on unguarded.
    warn("cannot lock '" + _trace + "': " + std::strerror(err) +
         "; runs on the same -oprefix are not kept apart");
  }
}

void RunOutputs::prepare(const std::vector<std::string>& whole,
                         const std::vector<std::string>& logs) {
  // Only the holder of the lock may finish an earlier commit.
  if (!_trace.empty()) {
    finish_interrupted_commit(journal_name(_trace));
    check_directory(journal_name(_trace));
  }
  for (const std::string& log : logs) check_log(log);

  std::set<std::string> seen;
  _results.reserve(whole.size());  // the handler reads their names in place
  for (const std::string& name : whole) {
    if (!seen.insert(name).second) continue;
    Result r;
    r.name = name;
    classify(r);
    _results.push_back(std::move(r));
  }

  g_count = 0;
  g_removable = new Removable[_results.size() + 1];
  g_removable[g_count++] = Removable{_trace.c_str(), _trace_created ? 1 : 0};
  for (std::size_t i = 0; i < _results.size(); ++i) g_removable[g_count++] = Removable{"", 0};
  install_handlers(_old);
  _handlers = true;

  // The temporary files, each under a name no other file has.
  for (std::size_t i = 0; i < _results.size(); ++i) {
    Result& r = _results[i];
    if (r.direct) continue;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
      r.temp = r.target + ".tmp." + random_suffix();
      fd = ::open(r.temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (fd >= 0 || (errno == EEXIST && attempt < 100)) continue;
      const int err = errno;
      const std::string why =
          err == ENAMETOOLONG
              ? "its temporary name, 13 bytes longer, is too long (" +
                    std::string(std::strerror(err)) + ")"
              : std::string(std::strerror(err));
      if (r.target == r.name) cannot_create(r.name, why);
      // A link's file is replaced in its own directory: that one is named.
      abort_run("cannot create output file '" + r.name + "' (a link to '" + r.target +
                "'): " + why);
    }
    g_removable[i + 1].name = r.temp.c_str();
    g_removable[i + 1].live = 1;
    struct stat st;
    if (::fstat(fd, &st) == 0) {
      r.dev = st.st_dev;
      r.ino = st.st_ino;
    }
    ::close(fd);
  }
}

void RunOutputs::release() {
  if (!_committed) discard();
  if (_handlers)
    for (int k = 0; k < 4; ++k) ::sigaction(kSignals[k], &_old[k], nullptr);
  _handlers = false;
  g_count = 0;
  delete[] g_removable;
  g_removable = nullptr;
  if (_trace_buf) _trace_buf->finish();
  if (_trace_fd >= 0) ::close(_trace_fd);
  _trace_fd = -1;
}

RunOutputs::~RunOutputs() { release(); }

std::ostream& RunOutputs::start_trace() {
  // Once written, the trace is a log of this run and stays.
  g_removable[0].live = 0;
  _trace_started = true;
  if (::ftruncate(_trace_fd, 0) == 0) ::lseek(_trace_fd, 0, SEEK_SET);
  _trace_buf = std::make_unique<FdBuf>(_trace_fd, true);
  _trace_out = std::make_unique<std::ostream>(_trace_buf.get());
  return *_trace_out;
}

RunOutputs::Result& RunOutputs::find(const std::string& name) {
  for (Result& r : _results)
    if (r.name == name) return r;
  abort_run("output file '" + name + "' was not named before the run");
}

const std::string& RunOutputs::temp_of(const std::string& name) { return find(name).temp; }

void RunOutputs::write_whole(const std::string& name,
                             const std::function<void(std::ostream&)>& fill) {
  Result& r = find(name);
  // The temporary file made before the run, and no other: a file put at its
  // name since (or a link) is not written.
  const int flags = r.direct ? O_WRONLY | O_NOCTTY | O_CLOEXEC
                             : O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC;
  const int fd = ::open(r.direct ? r.target.c_str() : r.temp.c_str(), flags);
  if (fd < 0) cannot_create(name, errno);
  struct stat st;
  if (!r.direct && (::fstat(fd, &st) != 0 || st.st_dev != r.dev || st.st_ino != r.ino)) {
    ::close(fd);
    cannot_create(name, "its temporary file '" + r.temp + "' was replaced during the run");
  }
  FdBuf buf(fd, false);
  std::ostream out(&buf);
  try {
    fill(out);
  } catch (...) {
    ::close(fd);  // the temporary file itself goes with the others
    throw;
  }
  int err = 0;
  if (!buf.finish() || !out) err = buf.error();
  if (err == 0 && !r.direct && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0 || !out) cannot_write(name, err);
  r.written = true;
}

void RunOutputs::commit() {
  const std::string journal = journal_name(_trace);
  CommitHooks alone;
  alone.journal = [&](const RenamePairs& pairs) {
    if (!pairs.empty()) write_journal(journal, pairs);
  };
  alone.settle = [](std::exception_ptr failed) {
    if (failed) std::rethrow_exception(failed);
  };
  alone.finish = [&](const RenamePairs& pairs) {
    if (!pairs.empty()) remove_journal(journal);
  };
  commit(alone);
}

void RunOutputs::commit(const CommitHooks& hooks) {
  // Not cut short by a signal; a kill that nothing can hold (or a power
  // failure) leaves the journal, from which the next run finishes it.
  const SignalsHeld held;
  RenamePairs pairs;
  std::vector<std::size_t> moved;
  for (std::size_t i = 0; i < _results.size(); ++i) {
    const Result& r = _results[i];
    if (!r.written || r.direct) continue;
    pairs.emplace_back(absolute_path(r.temp), absolute_path(r.target));
    moved.push_back(i);
  }
  hooks.journal(pairs);
  std::set<std::string> dirs;
  std::exception_ptr failed;
  try {
    for (std::size_t k = 0; k < pairs.size(); ++k) {
      if (::rename(pairs[k].first.c_str(), pairs[k].second.c_str()) != 0) {
        const int err = errno;
        // The journal stays, and so do the files not yet in place: the next
        // run on this -oprefix puts them in place.
        for (std::size_t i = 0; i < g_count; ++i) g_removable[i].live = 0;
        _committed = true;
        abort_run("cannot put output file '" + _results[moved[k]].name +
                  "' in place: " + std::strerror(err) +
                  "; the next run on this -oprefix puts the rest of the results in place");
      }
      g_removable[moved[k] + 1].live = 0;
      dirs.insert(directory_of(pairs[k].second));
    }
  } catch (...) {
    failed = std::current_exception();
  }
  hooks.settle(failed);
  _committed = true;
  // The renames themselves reach the disk with their directories, then the
  // journal goes.
  for (const std::string& d : dirs) sync_directory(d);
  hooks.finish(pairs);
}

void RunOutputs::discard() {
  if (g_removable != nullptr) {
    for (std::size_t i = 0; i < _results.size(); ++i)
      if (g_removable[i + 1].live) {
        ::unlink(_results[i].temp.c_str());
        g_removable[i + 1].live = 0;
      }
    g_removable[0].live = 0;
  }
  if (_trace_created && !_trace_started) ::unlink(_trace.c_str());
}
