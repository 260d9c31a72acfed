// Number output: the general notation of a default text stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "base/format.h"
#include "base/report.h"

namespace {

std::string via_num(double v) {
  std::ostringstream o;
  o << num(v);
  return o.str();
}

TEST(Format, KnownValues) {
  const struct {
    double v;
    const char* text;
  } cases[] = {
      {1.5e6, "1.5e+06"},      {0.00001, "1e-05"},     {0.0001, "0.0001"},
      {0.9f, "0.9"},           {1.1f, "1.1"},          {200, "200"},
      {0.13, "0.13"},          {123456, "123456"},     {1234567, "1.23457e+06"},
      {-2.9444389791664403, "-2.94444"}, {0.1234, "0.1234"}, {0.0, "0"},
      {-0.0, "-0"},            {1e100, "1e+100"},      {2.0 / 3.0, "0.666667"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const auto& c : cases) EXPECT_EQ(via_num(c.v), c.text) << c.v;
  EXPECT_EQ(via_num(std::nan("")), "nan");
}

TEST(Format, MatchesADefaultStreamAndPrintf) {
  std::mt19937_64 g(7);
  std::string s;
  for (int i = 0; i < 200000; ++i) {
    double v;
    if (i % 2) {
      const uint64_t bits = g();
      std::memcpy(&v, &bits, sizeof v);
      if (std::isnan(v)) continue;  // the sign of a NaN is printed by neither consistently
    } else {
      v = static_cast<float>(std::ldexp(static_cast<double>(g() % 100000000) / 1e8,
                                        static_cast<int>(g() % 60) - 30));
    }
    std::ostringstream ref;
    ref << v;
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.6g", v);
    ASSERT_EQ(via_num(v), ref.str());
    ASSERT_EQ(via_num(v), buf);
    s.clear();
    append_num(s, v);
    ASSERT_EQ(s, buf);
  }
}

TEST(Format, EndOfLineFlushes) {
  std::ostringstream o;
  o << "a" << eol << num(1) << eol;
  EXPECT_EQ(o.str(), "a\n1\n");
}

// Bytes outside printable ASCII are shown as \xHH, lower-case; printable
// ASCII (the backslash included) is kept as it is.
TEST(Printable, EscapesEveryOtherByte) {
  const struct {
    std::string text, shown;
  } cases[] = {
      {"", ""},
      {"chr1:100-200 plain_name.txt", "chr1:100-200 plain_name.txt"},
      {" ~!\\\"'", " ~!\\\"'"},
      {"\x1b[31mred", "\\x1b[31mred"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"tab\there\nnew\rline", "tab\\x09here\\x0anew\\x0dline"},
      {"\x1f\x20\x7e\x7f", "\\x1f ~\\x7f"},
      {"caf\xc3\xa9", "caf\\xc3\\xa9"},
      {"\x80\xff", "\\x80\\xff"},
  };
  for (const auto& c : cases) EXPECT_EQ(printable(c.text), c.shown) << c.shown;
  // Every byte value: printable ones alone, the others as four characters.
  for (int b = 0; b < 256; ++b) {
    const std::string one(1, static_cast<char>(b));
    char hex[8];
    std::snprintf(hex, sizeof hex, "\\x%02x", b);
    EXPECT_EQ(printable(one), b >= 0x20 && b < 0x7f ? one : std::string(hex)) << b;
  }
}

// Error lines and warnings show what they quote escaped, on one line.
TEST(Printable, ErrorLinesAndWarnings) {
  std::ostringstream out, err;
  EXPECT_EQ(report(Failure("Aborted: cannot open data file 'a\nb\x1b': x"), out, err), 1);
  EXPECT_EQ(err.str(), "Aborted: cannot open data file 'a\\x0ab\\x1b': x\n");
  EXPECT_EQ(report(Failure("Error in parameter input file : \"\x07\"", Failure::kStdout), out, err),
            1);
  EXPECT_EQ(out.str(), "Error in parameter input file : \"\\x07\"\n");
  std::ostringstream w;
  warn("data file 'd\xe9': something", w);
  EXPECT_EQ(w.str(), "warning: data file 'd\\xe9': something\n");
}

}  // namespace
