// Number output shared by every writer of the program.
//
// Numbers are written in the general notation of a default text stream: six
// significant digits, trailing zeros dropped, scientific notation when the
// decimal exponent is below -4 or at least 6. Single-precision values are
// widened to double before formatting. Writing `num(v)` instead of `v` keeps
// this independent of whatever state a stream was left in.
#pragma once

#include <charconv>
#include <ostream>
#include <string>
#include <string_view>

// Formats v into buf (at least 32 bytes); returns the length. The general
// format with precision 6 gives the same characters as printf's "%.6g" (and a
// default stream), several times faster, which matters for path files of
// millions of rows.
inline int format_num(char* buf, double v) {
  return static_cast<int>(std::to_chars(buf, buf + 32, v, std::chars_format::general, 6).ptr - buf);
}

inline void append_num(std::string& s, double v) {
  char buf[32];
  s.append(buf, static_cast<std::size_t>(format_num(buf, v)));
}

struct Num {
  double v;
};

inline Num num(double v) { return Num{v}; }

inline std::ostream& operator<<(std::ostream& os, Num n) {
  char buf[32];
  os.write(buf, format_num(buf, n.v));
  return os;
}

// End of a line: a newline, then the stream is flushed.
inline std::ostream& eol(std::ostream& os) {
  os.put('\n');
  os.flush();
  return os;
}

// Text that came from outside (file names, labels, fields of a file, option
// values) as a line shows it: printable ASCII unchanged, every other byte
// (control bytes, DEL, and 0x80 and up) as \xHH in lower-case hex. A line
// then stays one line and a terminal is never sent raw control sequences;
// ordinary names and labels keep their bytes.
inline std::string printable(std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7f) {
      shown += ch;
    } else {
      shown += "\\x";
      shown += kHex[c >> 4];
      shown += kHex[c & 15];
    }
  }
  return shown;
}

// At most `max` bytes of text from outside, then "..." when there was more:
// a message quotes the start of a field or a token, not megabytes of it.
inline std::string excerpt(std::string_view text, std::size_t max = 60) {
  if (text.size() <= max) return std::string(text);
  return std::string(text.substr(0, max)) + "...";
}
