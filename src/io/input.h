// Where the bytes of a data file come from, read in blocks: a file (or any
// path that opens for reading, a pipe included) or bytes already in memory;
// either one decompressed on the way when it is in gzip format.
//
// Input whose first two bytes are 0x1f 0x8b is gzip, whatever its name. Its
// members are decompressed one after the other, as gzip does; a stream that
// is corrupt or ends early is refused.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Reads up to n (> 0) bytes into buf; returns how many, 0 only at the end.
  // A fault throws a Failure naming the data file.
  virtual std::size_t read(char* buf, std::size_t n) = 0;
  // A plain (not compressed) regular file's descriptor, which can also be
  // read at any offset, whatever read() has taken; -1 for any other source.
  virtual int plain_file() const { return -1; }
};

// ---- input.cpp

// Opens the data file `path`; one that cannot be opened, or is a directory,
// ends the run with "cannot open data file '<path>': <reason>".
std::unique_ptr<ByteSource> open_data_file(const std::string& path);

// The bytes in memory (they must outlive the source), read as the data file
// `name` would be; `block` bounds each read, so that a test can make fields
// cross block edges.
std::unique_ptr<ByteSource> memory_data(std::string_view bytes, const std::string& name,
                                        std::size_t block = 1 << 20);
