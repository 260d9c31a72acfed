// Fuzz target: the data reader on any bytes (plain text, or gzip when the
// bytes begin with its magic). A refusal is a Failure; anything else that
// goes wrong (a crash, a leak, undefined behaviour, a large allocation) is a
// finding, and so is a plain record that differs from the fields split out
// of the same bytes independently, and a field whose float conversion is not
// strtof's, bit for bit. The first byte also sets the size of the
// reads, so that fields cross block edges at every place, and the second the
// bound on the header line, so that its refusal is reached at every length.
// The same bytes read over three workers, in pieces of a size the third byte
// sets, must give the same records, the same lines and the same refusal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/decimal_float.h"
#include "base/numbers.h"
#include "base/report.h"
#include "base/workers.h"
#include "fuzz_util.h"
#include "model/data.h"

namespace {

bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The fields after the header line, split at whitespace.
std::vector<std::string> fields_of(std::string_view text) {
  std::vector<std::string> f;
  std::size_t i = text.find('\n');
  if (i == std::string_view::npos) return f;
  for (++i; i < text.size();) {
    if (is_space(text[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < text.size() && !is_space(text[j])) ++j;
    f.emplace_back(text.substr(i, j - i));
    i = j;
  }
  return f;
}

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

// Every field through the reader's float conversion on its own: taken
// exactly when it is a decimal, and then with strtof's bits.
void check_numbers(const std::vector<std::string>& fields) {
  for (const std::string& f : fields) {
    float v = 0.0f;
    const bool taken = read_decimal_float(f.data(), f.size(), v);
    if (taken != is_decimal(f.data(), f.size())) __builtin_trap();
    if (taken && bits_of(v) != bits_of(std::strtof(f.c_str(), nullptr))) __builtin_trap();
  }
}

void check_against_split(const Data& d, const std::vector<std::string>& f) {
  if (f.size() != 4 * static_cast<std::size_t>(d._lseq)) __builtin_trap();
  for (std::size_t r = 0; r < static_cast<std::size_t>(d._lseq); ++r) {
    if (d._pos[r] != f[4 * r]) __builtin_trap();
    if (d._x[r] != std::strtof(f[4 * r + 1].c_str(), nullptr)) __builtin_trap();
    if (d._rx[r] != std::strtof(f[4 * r + 2].c_str(), nullptr)) __builtin_trap();
    if (d._seqs[r] != std::strtof(f[4 * r + 3].c_str(), nullptr)) __builtin_trap();
    if (d._status[r] != (d._x[r] < 0.0f ? kIgnored : kObserved)) __builtin_trap();
  }
}

// Everything a read gives: the columns, what it printed, or its refusal.
std::string outcome(std::string_view text, const ReadLimits& limits, Workers* crew) {
  std::ostringstream out, err;
  ThreadStreams& streams = thread_streams();
  const ThreadStreams kept = streams;
  streams.out = &out;
  streams.err = &err;
  std::string all;
  try {
    const Data d = Data::from_bytes("fuzz.txt", text, limits, false, crew);
    for (int r = 0; r < d._lseq; ++r) {
      all.append(d._pos[static_cast<std::size_t>(r)]);
      all += '\0';
      for (float v : {d._x[r], d._rx[r], d._seqs[r]})
        all.append(reinterpret_cast<const char*>(&v), sizeof v);
      all += static_cast<char>(d._status[r]);
    }
  } catch (const Failure& f) {
    all = "refused: " + f.line();
  }
  streams = kept;
  return all + "\nout:\n" + out.str() + "err:\n" + err.str();
}

void check_pieces(std::string_view text, ReadLimits limits, std::size_t piece) {
  static Workers crew(3);
  const std::string alone = outcome(text, limits, nullptr);
  limits.piece = piece;
  if (outcome(text, limits, &crew) != alone) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_streams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(bytes), size);
  ReadLimits limits;
  limits.block = size == 0 ? 1 : 1 + bytes[0] % 64;
  // The bound on the header line (1 to 256 bytes, its line end included),
  // from the second byte.
  limits.header_bytes = 1 + (size < 2 ? 255 : bytes[1]);
  const bool gzip = size >= 2 && bytes[0] == 0x1f && bytes[1] == 0x8b;
  const std::size_t header = text.find('\n');  // the header line is [0, header]
  const std::vector<std::string> fields = gzip ? std::vector<std::string>() : fields_of(text);
  check_numbers(fields);
  try {
    Data d = Data::from_bytes("fuzz.txt", text, limits);
    if (d._lseq < 1) __builtin_trap();
    if (!gzip) {
      if (header == std::string_view::npos || header + 1 > limits.header_bytes) __builtin_trap();
      check_against_split(d, fields);
    }
    (void)d.range();
    (void)d.absrxmax();
  } catch (const Failure& f) {
    // Refused for its header's length only when the header is that long.
    if (!gzip && f.line().find("has a header line longer than") != std::string::npos &&
        header != std::string_view::npos && header + 1 <= limits.header_bytes)
      __builtin_trap();
  }
  check_pieces(text, limits, size < 3 ? 1 : 1 + bytes[2] % 64);
  return 0;
}
