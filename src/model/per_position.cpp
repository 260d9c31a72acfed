// The temporary file of the per-position results: regions mapped from it,
// handed back with their disk space, and pages given back to it.
#include "model/per_position.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/report.h"

ResultsFile* ResultsFile::current = nullptr;

namespace {

std::size_t page() {
  static const std::size_t p = static_cast<std::size_t>(::sysconf(_SC_PAGE_SIZE));
  return p;
}

std::size_t pages_of(std::size_t bytes) { return (bytes + page() - 1) / page() * page(); }

}  // namespace

ResultsFile::ResultsFile() {
  const char* t = std::getenv("TMPDIR");
  _dir = t != nullptr && *t != '\0' ? t : "/tmp";
  std::string name = _dir + "/driftseg-results.XXXXXX";
  _fd = ::mkstemp(&name[0]);
  if (_fd < 0)
    abort_run("cannot create the file of the per-position results in '" + _dir +
              "' (TMPDIR): " + std::strerror(errno));
  ::unlink(name.c_str());  // it lives while it is open
  ::fcntl(_fd, F_SETFD, FD_CLOEXEC);
}

ResultsFile::~ResultsFile() {
  if (_fd >= 0) ::close(_fd);
}

void* ResultsFile::map(std::size_t bytes, std::size_t& at) {
  const std::size_t size = pages_of(bytes);
  std::lock_guard<std::mutex> lock(_m);
  at = _end;
  // The disk space is taken now, so that a full disk is a refusal here and
  // not a fault of the process at the first write of a page; a file system
  // that cannot reserve space only grows the file.
  int err = ::posix_fallocate(_fd, static_cast<off_t>(at), static_cast<off_t>(size));
  if (err == EOPNOTSUPP || err == EINVAL)
    err = ::ftruncate(_fd, static_cast<off_t>(at + size)) == 0 ? 0 : errno;
  if (err != 0)
    abort_run("cannot grow the file of the per-position results in '" + _dir +
              "' (TMPDIR) to " + std::to_string(at + size) + " bytes: " + std::strerror(err));
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, _fd, static_cast<off_t>(at));
  if (p == MAP_FAILED) throw std::bad_alloc();
  _end = at + size;
  return p;
}

void ResultsFile::unmap(void* p, std::size_t bytes, std::size_t at) {
  const std::size_t size = pages_of(bytes);
  ::munmap(p, size);
  // The region's disk space goes back (the file keeps its size; a file
  // system that cannot punch holes keeps the space until the file closes).
  ::fallocate(_fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(at),
              static_cast<off_t>(size));
}

void release_pages(const void* p, std::size_t bytes) {
  const std::size_t ps = page();
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t from = (a + ps - 1) / ps * ps, to = (a + bytes) / ps * ps;
  if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

void* zeroed_pages(std::size_t bytes) {
  void* p = ::mmap(nullptr, pages_of(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  return p;
}

void free_zeroed_pages(void* p, std::size_t bytes) { ::munmap(p, pages_of(bytes)); }
