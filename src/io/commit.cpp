// The journal of a commit: written before the results are renamed into
// place, removed once the renames are on disk, and followed by the next run
// when a run was stopped in between.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "base/report.h"
#include "io/outputs.h"

namespace {

const char kHeader[] = "driftseg commit\n";
const char kEnd[] = "end\n";
constexpr std::size_t kMaxJournal = std::size_t(1) << 26;  // far more than any run lists

[[noreturn]] void journal_fault(const std::string& path, const std::string& what) {
  abort_run("cannot write the commit journal '" + path + "': " + what);
}

bool write_all(int fd, const std::string& text) {
  const char* p = text.data();
  std::size_t left = text.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// The journal's bytes, or false when it is not there; a journal that is not
// a regular file (or is far too large to be one) ends the run.
bool read_journal(const std::string& path, std::string& text) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    // None there, or none could be (a name too long is the results' to report).
    if (errno == ENOENT || errno == ENAMETOOLONG || errno == ENOTDIR) return false;
    abort_run("cannot read the commit journal '" + path + "' of an earlier run: " +
              std::strerror(errno) + "; remove it");
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::size_t>(st.st_size) > kMaxJournal) {
    ::close(fd);
    abort_run("the commit journal '" + path +
              "' of an earlier run is not a file this program wrote; remove it");
  }
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return true;
}

// The pairs of a whole journal; false for one cut short (or not a journal).
bool parse_journal(const std::string& text, RenamePairs& pairs) {
  const std::size_t header = sizeof kHeader - 1, end = sizeof kEnd - 1;
  if (text.compare(0, header, kHeader) != 0 || text.size() < header + end ||
      text.compare(text.size() - end, end, kEnd) != 0)
    return false;
  std::size_t at = header;
  const std::size_t stop = text.size() - end;
  while (at < stop) {
    const std::size_t a = text.find('\0', at);
    if (a == std::string::npos || a >= stop) return false;
    const std::size_t b = text.find('\0', a + 1);
    if (b == std::string::npos || b >= stop) return false;
    pairs.emplace_back(text.substr(at, a - at), text.substr(a + 1, b - a - 1));
    at = b + 1;
  }
  return at == stop && !pairs.empty();
}

}  // namespace

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

void sync_directory(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

std::string absolute_path(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  char* dir = ::realpath(directory_of(path).c_str(), nullptr);
  if (dir == nullptr) return path;
  std::string abs = dir;
  std::free(dir);
  return (abs == "/" ? abs : abs + "/") + base;
}

void write_journal(const std::string& path, const RenamePairs& pairs) {
  std::string text = kHeader;
  for (const auto& p : pairs) {
    text += p.first;
    text += '\0';
    text += p.second;
    text += '\0';
  }
  text += kEnd;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) journal_fault(path, std::strerror(errno));
  const bool ok = write_all(fd, text) && ::fsync(fd) == 0;
  const int err = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(path.c_str());
    journal_fault(path, std::strerror(ok ? errno : err));
  }
  sync_directory(directory_of(path));
}

void remove_journal(const std::string& path) {
  ::unlink(path.c_str());
  sync_directory(directory_of(path));
}

void finish_interrupted_commit(const std::string& path) {
  std::string text;
  if (!read_journal(path, text)) return;
  RenamePairs pairs;
  if (!parse_journal(text, pairs)) {
    // Cut short while it was written: no rename had been made.
    remove_journal(path);
    return;
  }
  int done = 0;
  std::set<std::string> dirs;
  for (const auto& p : pairs) {
    struct stat st;
    if (::lstat(p.first.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // in place
    if (::rename(p.first.c_str(), p.second.c_str()) != 0)
      abort_run("cannot put '" + p.first + "', a result of an earlier run that was stopped "
                "while putting its results in place, at '" + p.second + "': " +
                std::strerror(errno));
    ++done;
    dirs.insert(directory_of(p.second));
  }
  for (const std::string& d : dirs) sync_directory(d);
  remove_journal(path);
  if (done > 0)
    warn("the run before this one on the same -oprefix was stopped while it put its results in "
         "place; the " + std::to_string(done) + " of its " + std::to_string(pairs.size()) +
         " results still under temporary names are now in place, so that all are of that run");
}
