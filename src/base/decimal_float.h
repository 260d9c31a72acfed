// A decimal field read into a float with exactly the bits strtof gives it,
// the library's correctly rounded value, at a fraction of its cost.
//
// A data file is millions of short decimals (8.93047, -0.313928): reading
// them through strtof took most of the reader's time. The short ones are read
// here exactly without it. Their digits form an integer w (at most 2^53, so a
// double holds it exactly) and the decimal point and exponent a power of ten
// 10^e with |e| <= 22 (a double holds those exactly too), so w * 10^e, or
// w / 10^-e, is one correctly rounded double operation: the double d nearest
// the decimal value v. Narrowing d to a float gives the float nearest v, as
// strtof does, unless d lies exactly halfway between two floats: the
// halfway points are themselves doubles, and rounding to the nearest double
// never carries a value across one, so a d that is not a halfway point
// lies strictly between the same two halfway points as v and rounds to the
// same float. A d exactly halfway (v itself halfway, or within half a double
// step of it) goes to strtof, and so does everything else: more than 19
// significant digits, w above 2^53, exponents beyond 22 (huge, tiny and
// subnormal values, overflow to infinity). Within those bounds every value is
// a normal float (at least 1e-22, below 2^53 * 1e22 < FLT_MAX), so the
// halfway test is one look at the bits below a float's precision.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

// The text [s, s + n) as a float, exactly as strtof reads it, when it is a
// decimal number in the sense of is_decimal (numbers.h): optional sign,
// digits with an optional fraction (or a fraction alone), optional exponent,
// nothing else. False, with `out` untouched, when it is not one.
inline bool read_decimal_float(const char* s, std::size_t n, float& out) {
  static constexpr double kPow10[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  std::size_t i = 0;
  const bool negative = i < n && s[i] == '-';
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  std::uint64_t w = 0;   // the significant digits, while there are at most 19
  int significant = 0;   // digits from the first nonzero one on
  long long scale = 0;   // the power of ten of w's last digit, from the point
  std::size_t digits = 0;
  for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    if (w == 0 && s[i] == '0') continue;
    if (significant < 19) w = 10 * w + static_cast<unsigned>(s[i] - '0');
    else ++scale;
    ++significant;
  }
  if (i < n && s[i] == '.') {
    for (++i; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
      --scale;
      if (w == 0 && s[i] == '0') continue;
      if (significant < 19) w = 10 * w + static_cast<unsigned>(s[i] - '0');
      ++significant;
    }
  }
  if (digits == 0) return false;
  long long exponent = 0;
  bool far = false;  // an exponent of more than 9 digits: strtof's
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    const bool down = i < n && s[i] == '-';
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t edigits = 0;
    for (; i < n && s[i] >= '0' && s[i] <= '9'; ++i, ++edigits) {
      if (exponent >= 100000000) far = true;
      else exponent = 10 * exponent + (s[i] - '0');
    }
    if (edigits == 0) return false;
    if (down) exponent = -exponent;
  }
  if (i != n) return false;

  if (w == 0) {  // zero, whatever the exponent
    out = negative ? -0.0f : 0.0f;
    return true;
  }
  const long long e = exponent + scale;
  if (!far && significant <= 19 && w <= (std::uint64_t{1} << 53) && e >= -22 && e <= 22) {
    const double d = e >= 0 ? static_cast<double>(w) * kPow10[e]
                            : static_cast<double>(w) / kPow10[-e];
    std::uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    // The 29 bits of a double's fraction below a float's 23: exactly
    // 1000...0 is halfway between two floats.
    if ((bits & ((std::uint64_t{1} << 29) - 1)) != (std::uint64_t{1} << 28)) {
      const float f = static_cast<float>(d);
      out = negative ? -f : f;
      return true;
    }
  }
  // The library's conversion, on a terminated copy.
  char small[64];
  if (n < sizeof small) {
    std::memcpy(small, s, n);
    small[n] = '\0';
    out = std::strtof(small, nullptr);
  } else {
    out = std::strtof(std::string(s, n).c_str(), nullptr);
  }
  return true;
}
