// Output files: the descriptor stream buffer, log files, the locked trace,
// results written whole and put in place together, and the removal of
// unfinished files on a failure or a signal.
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

// ---- Stream buffer ----------------------------------------------------------

namespace {

constexpr std::size_t kBufBytes = 1 << 20;

[[noreturn]] void cannot_create(const std::string& name, int err) {
  abort_run("cannot create output file '" + name + "': " + std::strerror(err));
}

[[noreturn]] void cannot_write(const std::string& name, int err) {
  abort_run("cannot write output file '" + name + "'" +
            (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
}

}  // namespace

FdBuf::FdBuf(int fd, bool log) : _fd(fd), _log(log), _buf(kBufBytes) {
  setp(_buf.data(), _buf.data() + _buf.size());
}

bool FdBuf::drain() {
  const char* p = pbase();
  std::size_t left = static_cast<std::size_t>(pptr() - pbase());
  while (left > 0 && _error == 0) {
    const ssize_t n = ::write(_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      _error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  setp(_buf.data(), _buf.data() + _buf.size());
  return _error == 0;
}

FdBuf::int_type FdBuf::overflow(int_type c) {
  if (!drain()) return traits_type::eof();
  if (!traits_type::eq_int_type(c, traits_type::eof())) {
    *pptr() = traits_type::to_char_type(c);
    pbump(1);
  }
  return traits_type::not_eof(c);
}

int FdBuf::sync() {
  if (!_log) return _error == 0 ? 0 : -1;
  return drain() ? 0 : -1;
}

bool FdBuf::finish() { return drain(); }

// ---- Log files --------------------------------------------------------------

LogFile::LogFile(const std::string& name) {
  _fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (_fd < 0) cannot_create(name, errno);
  _buf = std::make_unique<FdBuf>(_fd, true);
  _out = std::make_unique<std::ostream>(_buf.get());
}

LogFile::~LogFile() {
  _buf->finish();
  ::close(_fd);
}

// ---- Removal on a signal ------------------------------------------------------

namespace {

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

// The file a write to `name` replaces: what a symbolic link there points to
// (when it resolves), else the name itself.
std::string replaced_file(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return name;
  char* real = ::realpath(name.c_str(), nullptr);
  if (real == nullptr) return name;
  std::string t = real;
  std::free(real);
  return t;
}

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

// ---- The run's outputs ----------------------------------------------------------

std::string RunOutputs::temp_name(const std::string& name) {
  return name + ".tmp." + std::to_string(static_cast<long>(::getpid()));
}

RunOutputs::RunOutputs(const std::string& trace, const std::vector<std::string>& whole)
    : _trace(trace) {
  // The trace: created here if it does not exist, emptied only once this run
  // holds its lock and starts writing.
  _trace_fd = ::open(trace.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (_trace_fd >= 0) {
    _trace_created = true;
  } else if (errno == EEXIST) {
    _trace_fd = ::open(trace.c_str(), O_RDWR | O_CLOEXEC);
  }
  if (_trace_fd < 0) cannot_create(trace, errno);
  if (::flock(_trace_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(_trace_fd);
    _trace_fd = -1;
    if (err == EWOULDBLOCK)
      abort_run("another run is writing to '" + trace +
                "' (the same -oprefix); wait for it to end or choose another -oprefix");
    // A file system without locks: the run goes on unguarded.
    report(Failure("warning: cannot lock '" + trace + "': " + std::strerror(err) +
                       "; runs on the same -oprefix are not kept apart",
                   Failure::kStderr, 0));
    _trace_fd = ::open(trace.c_str(), O_RDWR | O_CLOEXEC);
    if (_trace_fd < 0) cannot_create(trace, errno);
  }

  std::set<std::string> seen;
  for (const std::string& name : whole) {
    if (!seen.insert(name).second) continue;
    Result r;
    r.name = name;
    r.target = replaced_file(name);
    struct stat st;
    r.direct = ::stat(r.target.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
    r.temp = r.direct ? r.target : temp_name(r.target);
    _results.push_back(std::move(r));
  }

  g_count = 0;
  g_removable = new Removable[_results.size() + 1];
  g_removable[g_count++] = Removable{_trace.c_str(), _trace_created ? 1 : 0};
  for (const Result& r : _results) g_removable[g_count++] = Removable{r.temp.c_str(), 0};
  install_handlers(_old);
}

RunOutputs::~RunOutputs() {
  if (!_committed) discard();
  for (int k = 0; k < 4; ++k) ::sigaction(kSignals[k], &_old[k], nullptr);
  g_count = 0;
  delete[] g_removable;
  g_removable = nullptr;
  if (_trace_buf) _trace_buf->finish();
  if (_trace_fd >= 0) ::close(_trace_fd);
}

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

void RunOutputs::write_whole(const std::string& name,
                             const std::function<void(std::ostream&)>& fill) {
  Result& r = find(name);
  const std::size_t slot = static_cast<std::size_t>(&r - _results.data()) + 1;
  // Marked before it exists, so that a signal at any point removes it.
  if (!r.direct) g_removable[slot].live = 1;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  const int fd = ::open(r.temp.c_str(), flags, 0666);
  if (fd < 0) cannot_create(name, errno);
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
  std::set<std::string> dirs;
  for (std::size_t i = 0; i < _results.size(); ++i) {
    Result& r = _results[i];
    if (!r.written || r.direct) continue;
    if (::rename(r.temp.c_str(), r.target.c_str()) != 0)
      abort_run("cannot put output file '" + r.name + "' in place: " + std::strerror(errno));
    g_removable[i + 1].live = 0;
    dirs.insert(directory_of(r.target));
  }
  _committed = true;
  // The renames themselves reach the disk with their directories.
  for (const std::string& d : dirs) {
    const int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fsync(fd);
    ::close(fd);
  }
}

void RunOutputs::discard() {
  for (std::size_t i = 0; i < _results.size(); ++i)
    if (g_removable[i + 1].live) {
      ::unlink(_results[i].temp.c_str());
      g_removable[i + 1].live = 0;
    }
  if (_trace_created && !_trace_started) ::unlink(_trace.c_str());
  g_removable[0].live = 0;
}
