// The data reader's float conversion (base/decimal_float.h) against strtof,
// bit for bit, on millions of texts: random short decimals, every kind of
// halfway case and its near neighbours, long mantissas, leading and trailing
// zeros, exponents of every size, subnormals, overflow, signs; and the texts
// it must refuse, exactly those is_decimal refuses.
//
// DECIMAL_FLOAT_ROUNDS=K in the environment runs K times as many random
// cases (a longer differential run by hand).
#include <gtest/gtest.h>

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/decimal_float.h"
#include "base/numbers.h"

namespace {

std::uint32_t bits_of(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, sizeof b);
  return b;
}

long rounds() {
  const char* k = std::getenv("DECIMAL_FLOAT_ROUNDS");
  return k != nullptr && std::atol(k) > 0 ? std::atol(k) : 1;
}

// Counts the texts checked and stops at the first that differs from strtof,
// naming it.
struct Checker {
  long checked = 0;
  // Short texts whose nearest double, narrowed to a float, is not strtof's
  // float: the nearest double is a halfway point between two floats that the
  // text itself is not on. Reading them by way of the double alone would be
  // wrong.
  long traps = 0;
  bool failed = false;

  void operator()(const std::string& t) {
    if (failed) return;
    ++checked;
    float got = 12345.0f;
    const bool ok = read_decimal_float(t.data(), t.size(), got);
    if (ok != is_decimal(t.data(), t.size())) {
      ADD_FAILURE() << "'" << t << "': taken " << ok << ", is_decimal says otherwise";
      failed = true;
      return;
    }
    if (!ok) {
      if (got != 12345.0f) {
        ADD_FAILURE() << "'" << t << "': refused but the value was written";
        failed = true;
      }
      return;
    }
    const float want = std::strtof(t.c_str(), nullptr);
    if (bits_of(got) != bits_of(want)) {
      ADD_FAILURE() << "'" << t << "': " << std::hexfloat << got << " where strtof gives "
                    << want;
      failed = true;
      return;
    }
    const double d = std::strtod(t.c_str(), nullptr);
    if (short_form(t) && bits_of(static_cast<float>(d)) != bits_of(want)) ++traps;
  }

  // A text of at most 15 significant digits whose power of ten (its
  // exponent less its fraction digits) is within 22 of 0: the form that is
  // read without strtof. Worked out here on its own, from the text.
  static bool short_form(const std::string& t) {
    int significant = 0, fraction = 0;
    bool point = false, nonzero = false;
    std::size_t i = t[0] == '-' || t[0] == '+' ? 1 : 0;
    for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i) {
      if (t[i] == '.') {
        point = true;
        continue;
      }
      if (t[i] != '0') nonzero = true;
      if (nonzero) ++significant;
      if (point) ++fraction;
    }
    if (!nonzero || significant > 15) return false;
    long e = i < t.size() && t.size() - i < 8 ? std::atol(t.c_str() + i + 1) : 0;
    if (i < t.size() && t.size() - i >= 8) return false;
    e -= fraction;
    return e >= -22 && e <= 22;
  }
};

std::string printed(const char* format, int digits, double v) {
  char t[512];
  std::snprintf(t, sizeof t, format, digits, v);
  return t;
}

// The last significant digit of a printed mantissa moved by +1 or -1 (when
// it is not a 9 or a 0 that would carry or borrow).
std::string nudged(std::string t, int by) {
  std::size_t e = t.find_first_of("eE");
  std::size_t last = (e == std::string::npos ? t.size() : e) - 1;
  if (t[last] < '0' || t[last] > '9') return t;
  if ((by > 0 && t[last] == '9') || (by < 0 && t[last] == '0')) return t;
  t[last] = static_cast<char>(t[last] + by);
  return t;
}

TEST(DecimalFloat, HandPickedTextsAndRefusals) {
  struct Case {
    const char* text;
    bool number;
  };
  const Case cases[] = {
      {"0", true}, {"-0", true}, {"+0", true}, {"-0.0e-999", true}, {"0e99999999999999999999", true},
      {"1", true}, {"-1", true}, {"+.5", true}, {"5.", true}, {".000", true}, {"8.93047", true},
      {"-0.313928", true}, {"0.1", true}, {"1e22", true}, {"1e23", true}, {"1e-22", true},
      {"1e-23", true}, {"9007199254740992", true}, {"9007199254740993", true},
      {"9007199254740993e-22", true}, {"1234567890123456789", true},
      {"12345678901234567890", true}, {"0.00000000000000000000000001", true},
      {"000000000000000000000000000000000001.5", true}, {"1.50000000000000000000000000", true},
      {"3.4028234663852886e38", true}, {"3.4028235e38", true}, {"3.4028236e38", true},
      {"3.40282356779733661637539395458142568448e38", true},  // halfway to 2^128: infinity
      {"3.40282356779733661637539395458142568447e38", true},  // just below: FLT_MAX
      {"1e39", true}, {"-1e39", true}, {"1e2147483648", true}, {"1e-2147483649", true},
      {"1.17549435e-38", true}, {"1.4e-45", true}, {"7e-46", true}, {"7.1e-46", true},
      {"1e-46", true}, {"-1e-50", true}, {"1.00000005960464477539062", true},
      {"1.000000059604644775390625", true}, {"1.000000059604644775390626", true},
      {"16777217", true}, {"16777219", true}, {"33554434e0", true}, {"1E5", true},
      {"1e+05", true}, {"1e-0", true},
      {"", false}, {"+", false}, {"-", false}, {".", false}, {"+.", false}, {"e5", false},
      {".e5", false}, {"1e", false}, {"1e+", false}, {"1e-", false}, {"1e5.5", false},
      {"1.2.3", false}, {"nan", false}, {"NaN", false}, {"inf", false}, {"-Infinity", false},
      {"0x10", false}, {"0x1p3", false}, {" 1", false}, {"1 ", false}, {"1,5", false},
      {"--1", false}, {"+-1", false}, {"1e--5", false}, {"NA", false}, {"1d5", false},
      {"1f", false}, {"\xff", false}};
  Checker check;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(is_decimal(c.text, std::strlen(c.text)), c.number);
    check(c.text);
  }
  // What the table states about a few of them, independently of strtof.
  float f = 0;
  ASSERT_TRUE(read_decimal_float("-0", 2, f));
  EXPECT_TRUE(std::signbit(f));
  EXPECT_EQ(f, 0.0f);
  ASSERT_TRUE(read_decimal_float("1e39", 4, f));
  EXPECT_TRUE(std::isinf(f));
  ASSERT_TRUE(read_decimal_float("16777217", 8, f));  // halfway between 2^24 and 2^24 + 2: even
  EXPECT_EQ(f, 16777216.0f);
  ASSERT_TRUE(read_decimal_float("16777219", 8, f));  // halfway, the even one above
  EXPECT_EQ(f, 16777220.0f);
  ASSERT_TRUE(read_decimal_float("1.4e-45", 7, f));
  EXPECT_EQ(f, std::nextafter(0.0f, 1.0f));
  ASSERT_TRUE(read_decimal_float("8.93047", 7, f));
  EXPECT_EQ(f, 8.93047f);
}

// Random short decimals, the usual content of a data file and more: 1 to 20
// digits, the point anywhere (or nowhere), leading zeros, an exponent or not.
TEST(DecimalFloat, RandomShortDecimalsGiveStrtofsBits) {
  std::mt19937_64 rng(20240611);
  Checker check;
  std::string t;
  const long n = 2000000 * rounds();
  for (long k = 0; k < n && !check.failed; ++k) {
    t.clear();
    const unsigned r = static_cast<unsigned>(rng());
    if (r % 4 == 0) t += (r / 4) % 2 ? '-' : '+';
    const int ndigits = 1 + static_cast<int>(rng() % 20);
    const int zeros = (r >> 8) % 8 == 0 ? static_cast<int>(rng() % 12) : 0;
    t.append(zeros, '0');
    const int point = static_cast<int>(rng() % (ndigits + 2)) - 1;  // -1: no point
    for (int i = 0; i < ndigits; ++i) {
      if (i == point) t += '.';
      t += static_cast<char>('0' + rng() % 10);
    }
    if (point == ndigits) t += '.';
    if ((r >> 12) % 3 == 0) {
      t += (r >> 14) % 2 ? 'e' : 'E';
      const unsigned s = (r >> 15) % 3;
      if (s == 1) t += '-';
      if (s == 2) t += '+';
      t += std::to_string(rng() % ((r >> 17) % 4 == 0 ? 60 : 30));
    }
    check(t);
  }
  EXPECT_EQ(check.checked, n);
}

// Halfway cases: the exact decimal of the point halfway between two
// neighbouring floats (in every binade, subnormals and the top one
// included), its shorter roundings to 8..17 digits and their neighbours in
// the last digit, and the doubles just beside it. Among the short ones are
// texts whose nearest double is a halfway point they are not on, the ones
// the short path must hand to strtof; the test counts them, so that they are
// really there.
TEST(DecimalFloat, HalfwayCasesAndTheirNeighboursGiveStrtofsBits) {
  std::mt19937_64 rng(7);
  Checker check;
  const long n = 50000 * rounds();
  for (long k = 0; k < n && !check.failed; ++k) {
    std::uint32_t b = static_cast<std::uint32_t>(rng());
    if (k % 16 == 0) b = (b & 0x807fffffu) | (static_cast<std::uint32_t>(100 + rng() % 60) << 23);
    b &= 0xffffffffu;
    float lo;
    std::memcpy(&lo, &b, sizeof lo);
    if (!std::isfinite(lo)) continue;
    const float hi = std::nextafter(lo, lo < 0 ? -INFINITY : INFINITY);
    const double mid = std::isinf(hi) ? std::copysign(0x1.ffffffp127, lo)
                                      : (static_cast<double>(lo) + static_cast<double>(hi)) / 2;
    check(printed("%.*e", 160, mid));                     // exact (trailing zeros)
    for (int digits = 7; digits <= 16; ++digits) {
      const std::string t = printed("%.*e", digits, mid);
      check(t);
      check(nudged(t, 1));
      check(nudged(t, -1));
      check(printed("%.*f", digits, mid));
    }
    check(printed("%.*g", 17, std::nextafter(mid, INFINITY)));
    check(printed("%.*g", 17, std::nextafter(mid, -INFINITY)));
    check(printed("%.*g", 9, static_cast<double>(lo)));  // the float itself
  }
  EXPECT_GT(check.traps, 100);
  std::printf("short texts that a double alone would read wrong: %ld of %ld checked\n",
              check.traps, check.checked);
}

// Mantissas of up to 60 digits, exponents at and beyond every bound the
// short path has (22, 2^53, 19 digits, the float range), tiny values in
// fixed notation.
TEST(DecimalFloat, LongMantissasAndFarExponentsGiveStrtofsBits) {
  std::mt19937_64 rng(99);
  Checker check;
  std::string t;
  const long n = 150000 * rounds();
  for (long k = 0; k < n && !check.failed; ++k) {
    t.clear();
    if (rng() % 2) t += '-';
    const int ndigits = 15 + static_cast<int>(rng() % 46);
    t += static_cast<char>('1' + rng() % 9);
    if (rng() % 2) t += '.';
    for (int i = 1; i < ndigits; ++i) t += static_cast<char>(rng() % 4 == 0 ? '0' : '0' + rng() % 10);
    t += 'e';
    const long e = static_cast<long>(rng() % 120) - 70;
    t += std::to_string(e);
    check(t);
    // The same digits cut to 16, 17 and 19, around 2^53 and the 19-digit bound.
    for (int cut : {16, 17, 19, 20})
      if (static_cast<int>(t.size()) > cut + 2)
        check(t.substr(0, t.find('e') < static_cast<std::size_t>(cut) ? t.find('e') : cut) + "e" +
              std::to_string(e));
    // Fixed notation of a tiny or huge value.
    const int z = static_cast<int>(rng() % 50);
    check("0." + std::string(z, '0') + t.substr(t[0] == '-' ? 1 : 0, 12 + z % 5));
    check(std::to_string(rng() % 1000) + std::string(z, '0') + "." + std::to_string(rng() % 97));
  }
  for (long e : {22L, 23L, -22L, -23L, 37L, 38L, 39L, -37L, -38L, -39L, -44L, -45L, -46L})
    for (const char* m : {"1", "9", "3.4028235", "1.1754943", "9007199254740992",
                          "9007199254740993", "18014398509481984", "1.401298464324817"})
      check(std::string(m) + "e" + std::to_string(e));
  // Exponents of many digits against fractions of as many: the value is
  // ten to the difference, whatever the length of either.
  const std::string zeros(100000, '0');
  for (const char* e : {"e100001", "e100000", "e100021", "e100023", "e1000001", "e-1000001",
                        "e0000000000000000000100001", "e9999999999", "e-9999999999"})
    check("0." + zeros + "1" + e);
  check("1" + zeros + "e-100000");
  check("1" + zeros + "e-100022");
  check("1" + zeros + "e-99999999999");
  EXPECT_FALSE(check.failed);
}

}  // namespace
