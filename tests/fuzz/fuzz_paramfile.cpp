// Fuzz target: the parameter-file reader on any text. A refusal is a
// Failure; a file that is taken must be writable by `print`, and the set must
// take its outlier table.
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
  std::istringstream in(std::string(reinterpret_cast<const char*>(bytes), size));
  try {
    Params p(in);
    std::ostringstream out;
    p.print(out);
    p.alloclogit(300);
  } catch (const Failure&) {
  }
  return 0;
}
