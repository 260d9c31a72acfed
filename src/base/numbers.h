// Strict text-to-number conversion shared by the data reader and the option
// scan: a text is taken only when all of it is a number of the wanted type.
//
// The values themselves come from the standard library's strtol and strtod
// (data fields: strtof's value, read by decimal_float.h), so an accepted text
// gives exactly the value those give; what is added is the refusal of
// everything else: trailing characters, blanks, hexadecimal, inf and nan, and
// values the type cannot hold.
#pragma once

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

// A decimal number: optional sign, digits with an optional fraction (or a
// fraction alone), optional exponent. Nothing else (no blank, hex, nan or inf).
inline bool is_decimal(const char* s, std::size_t n) {
  std::size_t i = 0;
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::size_t digits = 0;
  while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t edigits = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++edigits;
    if (edigits == 0) return false;
  }
  return i == n;
}

// Optional sign and decimal digits, nothing else.
inline bool is_integer(const std::string& s) {
  std::size_t i = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Why a text was not taken as a number.
enum class NumberFault { kNone, kNotNumber, kOutOfRange };

// A base-10 integer that fits 64 bits.
inline NumberFault parse_int64(const std::string& s, int64_t& v) {
  if (!is_integer(s)) return NumberFault::kNotNumber;
  errno = 0;
  const long long r = std::strtoll(s.c_str(), nullptr, 10);
  if (errno == ERANGE) return NumberFault::kOutOfRange;
  v = static_cast<int64_t>(r);
  return NumberFault::kNone;
}

// A base-10 integer in the 32-bit range.
inline NumberFault parse_int32(const std::string& s, int& v) {
  int64_t w = 0;
  const NumberFault f = parse_int64(s, w);
  if (f != NumberFault::kNone) return f;
  if (w < INT32_MIN || w > INT32_MAX) return NumberFault::kOutOfRange;
  v = static_cast<int>(w);
  return NumberFault::kNone;
}

// A decimal number that is finite in double precision (strtod's value).
inline NumberFault parse_double(const std::string& s, double& v) {
  if (!is_decimal(s.data(), s.size())) return NumberFault::kNotNumber;
  const double r = std::strtod(s.c_str(), nullptr);
  if (!std::isfinite(r)) return NumberFault::kOutOfRange;
  v = r;
  return NumberFault::kNone;
}

// A decimal number within the single-precision range (strtod's value
// narrowed, as the settings have always been read).
inline NumberFault parse_float(const std::string& s, float& v) {
  double d = 0.0;
  const NumberFault f = parse_double(s, d);
  if (f != NumberFault::kNone) return f;
  if (std::fabs(d) > static_cast<double>(FLT_MAX)) return NumberFault::kOutOfRange;
  v = static_cast<float>(d);
  return NumberFault::kNone;
}
