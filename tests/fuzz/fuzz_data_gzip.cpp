// Fuzz target: the data reader through its gzip decoder. Each input is read
// twice: compressed whole by zlib (the records must be those of the plain
// bytes, or both refused), and behind the gzip magic bytes as it stands, so
// that corrupt and cut streams reach the decoder.
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "base/report.h"
#include "fuzz_util.h"
#include "model/data.h"

namespace {

std::string compress(const std::uint8_t* bytes, std::size_t size) {
  z_stream z;
  std::memset(&z, 0, sizeof z);
  if (deflateInit2(&z, 6, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    __builtin_trap();
  std::string out(deflateBound(&z, static_cast<uLong>(size)) + 64, '\0');
  z.next_in = const_cast<Bytef*>(bytes);
  z.avail_in = static_cast<uInt>(size);
  z.next_out = reinterpret_cast<Bytef*>(&out[0]);
  z.avail_out = static_cast<uInt>(out.size());
  if (deflate(&z, Z_FINISH) != Z_STREAM_END) __builtin_trap();
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// The record read from `bytes`, or false when they are refused.
bool read(const std::string& bytes, std::size_t block, Data* out) {
  ReadLimits limits;
  limits.block = block;
  try {
    Data d = Data::from_bytes("fuzz.txt.gz", bytes, limits);
    if (out != nullptr) *out = std::move(d);
    return true;
  } catch (const Failure&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_streams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string plain(reinterpret_cast<const char*>(bytes), size);
  const std::size_t block = size == 0 ? 1 : 1 + bytes[0] % 64;
  Data a("", {}, {}, {}, {}), b("", {}, {}, {}, {});
  const bool read_plain = read(plain, 1 << 20, &a);
  const bool read_gzip = read(compress(bytes, size), block, &b);
  // Plain bytes that happen to begin with the magic are gzip themselves.
  const bool magic = size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
  if (!magic && (read_plain != read_gzip ||
                 (read_plain && (a._x != b._x || a._rx != b._rx || a._seqs != b._seqs ||
                                 a._pos.bytes() != b._pos.bytes()))))
    __builtin_trap();
  read("\x1f\x8b" + plain, block, nullptr);
  return 0;
}
