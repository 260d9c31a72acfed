// Shared by the fuzz targets: the readers' progress lines (summary lines,
// trailer messages, warnings) go nowhere, so that the fuzzer's own log stays
// readable and no time goes into writing them.
#pragma once

#include <iostream>
#include <streambuf>

namespace fuzz {

class NullBuffer : public std::streambuf {
 protected:
  int overflow(int c) override { return traits_type::not_eof(c); }
  std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

inline void silence_standard_streams() {
  static NullBuffer null;
  std::cout.rdbuf(&null);
  std::cerr.rdbuf(&null);
}

}  // namespace fuzz
