// Fuzz target: the parameter-file reader on any text. A refusal is a
// Failure; a file that is taken must be writable by `print`, what `print`
// writes must be taken again with the same trailer (the move floors, and the
// drift amplitude of a capped set), and the set must take its outlier table.
// The first byte also sets the bound on tokens (32 to 95 bytes), so that
// the refusal of a token too long is reached at every place.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/report.h"
#include "fuzz_util.h"
#include "model/params.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_streams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  const std::size_t bound = 32 + (size == 0 ? 0 : bytes[0] % 64);
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes), size));
  try {
    Params p(in, bound);
    std::ostringstream out;
    p.print(out);
    std::istringstream back(out.str());
    try {
      Params q(back, bound);
      if ((q._maxdriftamplitude >= 0.0f) != (p._maxdriftamplitude >= 0.0f)) __builtin_trap();
      if (q._nS != p._nS || q._nR != p._nR) __builtin_trap();
    } catch (const Failure&) {
      __builtin_trap();  // a file the program writes must read back
    }
    p.alloclogit(300);
  } catch (const Failure&) {
  }
  return 0;
}
