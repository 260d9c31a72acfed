// The parts of the output files below the run's outputs: the descriptor
// stream buffer, the checks of a name before any work, the temporary names,
// log files and the standard descriptors.
#include "io/output_checks.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/report.h"
#include "io/outputs.h"

// ---- Stream buffer ----------------------------------------------------------

namespace {
constexpr std::size_t kBufBytes = 1 << 20;
}  // namespace

[[noreturn]] void cannot_create(const std::string& name, const std::string& why) {
  abort_run("cannot create output file '" + name + "': " + why);
}

[[noreturn]] void cannot_create(const std::string& name, int err) {
  cannot_create(name, std::strerror(err));
}

[[noreturn]] void cannot_write(const std::string& name, int err) {
  abort_run("cannot write output file '" + name + "'" +
            (err != 0 ? std::string(": ") + std::strerror(err) : std::string()));
}


FdBuf::FdBuf(int fd, bool log)
    : _fd(fd), _log(log), _buf(kBufBytes + kDirectAlign), _area(_buf.data()), _cap(kBufBytes) {
  setp(_area, _area + _cap);
}

bool FdBuf::write_all(const char* p, std::size_t left) {
  while (left > 0 && _error == 0) {
    const ssize_t n = ::write(_fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL && _direct) {
      stop_direct();  // the file refuses direct writes after all
      continue;
    }
    if (n <= 0) {
      _error = n < 0 ? errno : EIO;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return _error == 0;
}

bool FdBuf::drain() {
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  // Direct writes take whole aligned blocks; the rest waits at the start.
  const std::size_t out = _direct ? held / kDirectAlign * kDirectAlign : held;
  write_all(pbase(), out);
  if (out < held) std::memmove(_area, pbase() + out, held - out);
  setp(_area, _area + _cap);
  pbump(static_cast<int>(held - out));
  return _error == 0;
}

std::streamsize FdBuf::xsputn(const char* s, std::streamsize n) {
  // A block of a quarter of the buffer or more: copying it in first would
  // only add a pass over its bytes (direct writes need the aligned copy).
  if (_direct || static_cast<std::size_t>(n) < _cap / 4) return std::streambuf::xsputn(s, n);
  if (!drain() || !write_all(s, static_cast<std::size_t>(n))) return 0;
  return n;
}

bool FdBuf::go_direct() {
  if (_direct || _log) return _direct;
  struct stat st;
  const int flags = ::fcntl(_fd, F_GETFL);
  if (flags < 0 || ::fstat(_fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ::lseek(_fd, 0, SEEK_CUR) != 0 || ::fcntl(_fd, F_SETFL, flags | O_DIRECT) != 0)
    return false;
  // The held bytes move to the aligned put area.
  const std::size_t held = static_cast<std::size_t>(pptr() - pbase());
  const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(_buf.data());
  char* aligned = _buf.data() + (kDirectAlign - at % kDirectAlign) % kDirectAlign;
  std::memmove(aligned, pbase(), held);
  _area = aligned;
  setp(_area, _area + _cap);
  pbump(static_cast<int>(held));
  _direct = true;
  return true;
}

bool FdBuf::go_direct(std::ostream& out) {
  FdBuf* b = dynamic_cast<FdBuf*>(out.rdbuf());
  return b != nullptr && b->go_direct();
}

void FdBuf::stop_direct() {
  const int flags = ::fcntl(_fd, F_GETFL);
  if (flags >= 0) ::fcntl(_fd, F_SETFL, flags & ~O_DIRECT);
  _direct = false;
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

bool FdBuf::finish() {
  if (!_direct) return drain();
  drain();  // the whole blocks, directly; then the rest the ordinary way
  stop_direct();
  return drain();
}

// ---- What a name is ---------------------------------------------------------


namespace {

// "a FIFO", "a directory", ... for a file that is not a regular one.
const char* kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISLNK(mode)) return "a symbolic link";
  return "not a regular file";
}

[[noreturn]] void not_regular(const std::string& name, mode_t mode) {
  if (S_ISDIR(mode)) cannot_create(name, EISDIR);  // as it has always been said
  cannot_create(name, std::string("it is ") + kind_of(mode) + ", not a regular file");
}

[[noreturn]] void log_is_link(const std::string& name) {
  cannot_create(name, "it is a symbolic link; a log is written only to a file of its own");
}

}  // namespace

// Opens a log without following a link and without waiting for a reader;
// it must be a regular file.
int open_log(const std::string& name, int flags) {
  const int fd = ::open(name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) {
    const int err = errno;
    struct stat st;
    if (err == ELOOP && ::lstat(name.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) log_is_link(name);
    if (err == ENXIO && ::lstat(name.c_str(), &st) == 0) not_regular(name, st.st_mode);
    if (err == EEXIST) return -1;  // the caller opens it without O_CREAT
    cannot_create(name, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const mode_t mode = st.st_mode;
    ::close(fd);
    not_regular(name, mode);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// Whether a file that does not exist yet can be made at `path`: its
// directory takes files. Nothing is created.
void check_directory(const std::string& path) {
  const std::string dir = directory_of(path);
  if (::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) != 0) cannot_create(path, errno);
}

// Whether an existing file can be written: opened without O_CREAT (and
// without waiting, without becoming a terminal's process), then closed.
void check_writable(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) cannot_create(path, errno);
  ::close(fd);
}

// A log opened later (LogFile): a regular file that can be written, or a
// name whose directory takes files.
void check_log(const std::string& name) {
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0) {
    if (errno != ENOENT) cannot_create(name, errno);
    check_directory(name);
    return;
  }
  if (S_ISLNK(st.st_mode)) log_is_link(name);
  if (!S_ISREG(st.st_mode)) not_regular(name, st.st_mode);
  check_writable(name);
}

// Eight letters and digits nobody can guess in advance.
std::string random_suffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[8];
  if (::getrandom(bytes, sizeof bytes, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bytes)) {
    // No entropy source: the clock, the process and a counter.
    static unsigned long long counter = 0;
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    unsigned long long v = static_cast<unsigned long long>(ts.tv_nsec) ^
                           (static_cast<unsigned long long>(ts.tv_sec) << 20) ^
                           (static_cast<unsigned long long>(::getpid()) << 40) ^ ++counter;
    for (unsigned char& b : bytes) {
      v = v * 6364136223846793005ULL + 1442695040888963407ULL;
      b = static_cast<unsigned char>(v >> 56);
    }
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % 36];
  return s;
}

// The final name of a result as found before any work: where its writing
// goes and whether it is written in place. Nothing is created or followed
// beyond what a stat does.
void classify(RunOutputs::Result& r) {
  struct stat st;
  r.target = r.name;
  if (::lstat(r.name.c_str(), &st) != 0) {
    if (errno != ENOENT) cannot_create(r.name, errno);
    return;  // absent: the temporary file shows that the directory takes files
  }
  if (S_ISLNK(st.st_mode)) {
    if (::stat(r.name.c_str(), &st) != 0) {
      if (errno != ENOENT) cannot_create(r.name, errno);
      return;  // a dangling link: replaced by the file
    }
    if (S_ISREG(st.st_mode)) {
      char* real = ::realpath(r.name.c_str(), nullptr);
      if (real == nullptr) cannot_create(r.name, errno);
      r.target = real;
      std::free(real);
      check_writable(r.target);
      return;
    }
  }
  if (S_ISCHR(st.st_mode)) {
    r.direct = true;
    check_writable(r.name);
    return;
  }
  if (!S_ISREG(st.st_mode)) not_regular(r.name, st.st_mode);
  check_writable(r.name);
}

// ---- Standard descriptors -------------------------------------------------------

void open_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free descriptor: this one, as those below it are open.
    const int got = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

// ---- Log files --------------------------------------------------------------

LogFile::LogFile(const std::string& name) {
  _fd = open_log(name, O_WRONLY | O_CREAT | O_TRUNC);
  _buf = std::make_unique<FdBuf>(_fd, true);
  _out = std::make_unique<std::ostream>(_buf.get());
}

LogFile::~LogFile() {
  _buf->finish();
  ::close(_fd);
}
