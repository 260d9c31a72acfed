// Fuzz target: the option scan and its checks on any argument vector (the
// input split at NUL bytes into arguments). Whatever it is given, the scan
// returns a status or settings that the echo can print.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_util.h"
#include "run/settings.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::silence_standard_streams();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::vector<std::string> args = {"driftseg"};
  std::string arg;
  for (std::size_t i = 0; i < size && args.size() < 64; ++i) {
    if (bytes[i] == 0) {
      args.push_back(arg);
      arg.clear();
    } else {
      arg += static_cast<char>(bytes[i]);
    }
  }
  if (!arg.empty() && args.size() < 64) args.push_back(arg);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  RunSettings s;
  std::ostringstream out, err;
  const int rc = parse_settings(static_cast<int>(args.size()), argv.data(), 1234567, s, out, err);
  if (rc == -1) {
    echo_settings(s, out);
    if (s.datafilev.empty()) __builtin_trap();  // a run always has a data file
  } else if (rc != 0 && rc != 1) {
    __builtin_trap();
  }
  return 0;
}
