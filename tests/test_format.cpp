// Number output: the general notation of a default text stream.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <sstream>
#include <string>

#include "format.h"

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

}  // namespace
