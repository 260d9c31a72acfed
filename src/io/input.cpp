// Byte sources of the data reader: a file descriptor, a memory buffer, and
// the gzip decoder that can sit on either.
#include "io/input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

#include "base/report.h"

namespace {

const unsigned char kGzipMagic[2] = {0x1f, 0x8b};

// A file opened for reading. The first bytes, read to recognise the format,
// are handed out again before the rest of the file.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, std::string name, bool regular)
      : _fd(fd), _name(std::move(name)), _regular(regular) {}
  ~FileSource() override { ::close(_fd); }
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;

  // Reads the first (up to) two bytes ahead; true when they are the gzip magic.
  bool starts_gzip() {
    while (_nhead < 2) {
      const std::size_t got = raw_read(_head + _nhead, 2 - _nhead);
      if (got == 0) break;
      _nhead += got;
    }
    return _nhead == 2 && std::memcmp(_head, kGzipMagic, 2) == 0;
  }

  std::size_t read(char* buf, std::size_t n) override {
    if (_given < _nhead) {
      const std::size_t k = std::min(n, _nhead - _given);
      std::memcpy(buf, reinterpret_cast<const char*>(_head) + _given, k);
      _given += k;
      return k;
    }
    return raw_read(buf, n);
  }

  int plain_file() const override { return _regular ? _fd : -1; }

 private:
  std::size_t raw_read(void* buf, std::size_t n) {
    for (;;) {
      const ssize_t got = ::read(_fd, buf, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno != EINTR)
        abort_run("cannot read data file '" + _name + "': " + std::strerror(errno));
    }
  }

  int _fd;                      // open for reading, closed by the destructor
  std::string _name;            // the path as given, for messages
  bool _regular;                // a regular file (not a pipe or a device)
  unsigned char _head[2] = {};  // the first bytes, read ahead
  std::size_t _nhead = 0;       // how many of them the file has (0 .. 2)
  std::size_t _given = 0;       // how many of them read() has handed out
};

// Bytes in memory, handed out at most `block` at a time.
class MemorySource : public ByteSource {
 public:
  MemorySource(std::string_view bytes, std::size_t block) : _bytes(bytes), _block(block) {}
  std::size_t read(char* buf, std::size_t n) override {
    const std::size_t k = std::min({n, _block, _bytes.size() - _at});
    std::memcpy(buf, _bytes.data() + _at, k);
    _at += k;
    return k;
  }

 private:
  std::string_view _bytes;  // the whole input
  std::size_t _block;       // largest read
  std::size_t _at = 0;      // bytes handed out so far
};

// Decompresses a gzip stream of one or more members read from `in`.
class GzipSource : public ByteSource {
 public:
  GzipSource(std::unique_ptr<ByteSource> in, std::string name)
      : _in(std::move(in)), _name(std::move(name)), _inbuf(1 << 16) {
    std::memset(&_z, 0, sizeof _z);
    // 16 + 15: a gzip wrapper (only), the largest window.
    if (inflateInit2(&_z, 16 + MAX_WBITS) != Z_OK)
      abort_run("not enough memory to decompress data file '" + _name + "'");
  }
  ~GzipSource() override { inflateEnd(&_z); }
  GzipSource(const GzipSource&) = delete;
  GzipSource& operator=(const GzipSource&) = delete;

  std::size_t read(char* buf, std::size_t n) override {
    n = std::min<std::size_t>(n, UINT_MAX);
    _z.next_out = reinterpret_cast<Bytef*>(buf);
    _z.avail_out = static_cast<uInt>(n);
    while (!_done && _z.avail_out == n) step();
    return n - _z.avail_out;
  }

 private:
  // One call of inflate, with more input first when it has none left. The end
  // of the input is the end of the stream only between two members.
  void step() {
    if (_z.avail_in == 0) {
      const std::size_t got = _in->read(reinterpret_cast<char*>(_inbuf.data()), _inbuf.size());
      if (got == 0) {
        if (!_between)
          abort_run("data file '" + _name + "' is cut short: its gzip stream ends early");
        _done = true;
        return;
      }
      _z.next_in = _inbuf.data();
      _z.avail_in = static_cast<uInt>(got);
    }
    if (_between) {
      inflateReset(&_z);  // more bytes after a member: the next member
      _between = false;
    }
    const int rc = inflate(&_z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) {
      _between = true;
    } else if (rc == Z_MEM_ERROR) {
      abort_run("not enough memory to decompress data file '" + _name + "'");
    } else if (rc != Z_OK && !(rc == Z_BUF_ERROR && _z.avail_in == 0)) {
      abort_run("data file '" + _name + "' is not a valid gzip stream: " +
                (_z.msg != nullptr ? _z.msg : "error " + std::to_string(rc)));
    }
  }

  std::unique_ptr<ByteSource> _in;  // the compressed bytes
  std::string _name;                // the data file, for messages
  std::vector<Bytef> _inbuf;        // compressed bytes read ahead
  z_stream _z;                      // the decoder; its next_in points into _inbuf
  bool _between = false;            // a member has ended and no other has begun
  bool _done = false;               // the input ended between two members
};

}  // namespace

std::unique_ptr<ByteSource> open_data_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) abort_run("cannot open data file '" + path + "': " + std::strerror(errno));
  struct stat st;
  const bool known = ::fstat(fd, &st) == 0;
  if (known && S_ISDIR(st.st_mode)) {
    ::close(fd);
    abort_run("cannot open data file '" + path + "': " + std::strerror(EISDIR));
  }
  auto file = std::make_unique<FileSource>(fd, path, known && S_ISREG(st.st_mode));
  if (!file->starts_gzip()) return file;
  return std::make_unique<GzipSource>(std::move(file), path);
}

std::unique_ptr<ByteSource> memory_data(std::string_view bytes, const std::string& name,
                                        std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  auto mem = std::make_unique<MemorySource>(bytes, block);
  if (bytes.size() < 2 || std::memcmp(bytes.data(), kGzipMagic, 2) != 0) return mem;
  return std::make_unique<GzipSource>(std::move(mem), name);
}
