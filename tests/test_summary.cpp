// Run summary: the exact layout of a small summary, strict JSON syntax of
// summaries with hostile names and non-finite values, escaping, and numbers
// that read back to the same double.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "io/summary.h"
#include "model/data.h"

namespace {

// ---- A strict JSON syntax checker (RFC 8259), independent of the writer ----

class JsonChecker {
 public:
  // Keeps a reference, not a copy, so the text must outlive the checker. In is_json the checker is
  // a temporary used within one expression, which satisfies this.
  explicit JsonChecker(const std::string& text) : s_(text) {}

  // True when the whole text is one JSON value with optional blanks around.
  bool valid() {
    // value() expects to start on the first byte of a value and stops right after its last one, so
    // the blanks on both sides are taken here. The final index test is what refuses "{} {}", where
    // a second value follows a complete one.
    skip();
    if (!value()) return false;
    skip();
    return i_ == s_.size();
  }

 private:
  const std::string& s_;
  // Index of the next unread byte, never past s_.size(). Parsing only moves forward: a method that
  // fails may leave the index anywhere in its input, so callers give up at once instead of trying
  // another form. literal() is the exception and moves only on a match.
  std::size_t i_ = 0;

  bool at(char c) const { return i_ < s_.size() && s_[i_] == c; }
  // strchr also finds the terminating NUL of its list, so the separate test for '\0' keeps a NUL
  // byte in the text from passing as a blank.
  void skip() {
    while (i_ < s_.size() && std::strchr(" \t\n\r", s_[i_]) != nullptr && s_[i_] != '\0') ++i_;
  }
  bool literal(const char* word) {
    const std::size_t n = std::strlen(word);
    // Near the end of the text compare() sees fewer than n characters and reports a difference, so
    // a cut word such as "tru" fails without a length test.
    if (s_.compare(i_, n, word) != 0) return false;
    i_ += n;
    return true;
  }
  bool digits() {
    const std::size_t b = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > b;
  }
  // Sign, integer part, then optional fraction and exponent, each of which needs at least one
  // digit: "1." and ".5" both fail.
  bool number() {
    if (at('-')) ++i_;
    // A leading zero stands alone as the integer part. In "[01]" the number ends after the 0, and
    // sequence() then refuses the 1 because it is neither a comma nor the closing bracket.
    if (at('0')) ++i_;
    else if (!(i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') || !digits()) return false;
    if (at('.')) {
      ++i_;
      if (!digits()) return false;
    }
    if (at('e') || at('E')) {
      ++i_;
      if (at('+') || at('-')) ++i_;
      if (!digits()) return false;
    }
    return true;
  }
  // Checks quotes, control bytes and escapes only. Bytes from 0x80 up pass whatever they encode,
  // which is why the tests of whole summaries also call decodes_as_utf8.
  bool string() {
    if (!at('"')) return false;
    for (++i_; i_ < s_.size(); ++i_) {
      const unsigned char c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') return ++i_, true;
      if (c < 0x20) return false;
      if (c != '\\') continue;
      if (++i_ >= s_.size()) return false;
      // The four steps leave the index on the last hex digit, and the loop's own increment moves
      // past it. The other escapes are looked up with strchr, which again needs NUL excluded by
      // hand.
      if (s_[i_] == 'u') {
        for (int k = 0; k < 4; ++k)
          if (++i_ >= s_.size() || !std::isxdigit(static_cast<unsigned char>(s_[i_]))) return false;
      } else if (std::strchr("\"\\/bfnrt", s_[i_]) == nullptr || s_[i_] == '\0') {
        return false;
      }
    }
    return false;
  }
  // Shared by objects and arrays. The caller has already seen the opening bracket, which is
  // stepped over unread; `item` must consume exactly one member or element and report whether it
  // could.
  template <class Item>
  bool sequence(char close, Item item) {
    ++i_;
    skip();
    if (at(close)) return ++i_, true;
    // An empty sequence has been dealt with above, so from here an item is required each time
    // round. After a comma the closing bracket is no longer accepted, which makes "[1,]" fail.
    for (;;) {
      skip();
      if (!item()) return false;
      skip();
      if (at(close)) return ++i_, true;
      if (!at(',')) return false;
      ++i_;
    }
  }
  // The first byte decides the form, so no backtracking is needed; nested values come back here
  // through the lambdas. Member names are not remembered, so an object that repeats a name is
  // still accepted.
  bool value() {
    if (at('{'))
      return sequence('}', [this] {
        if (!string()) return false;
        skip();
        if (!at(':')) return false;
        ++i_;
        skip();
        return value();
      });
    if (at('[')) return sequence(']', [this] { return value(); });
    if (at('"')) return string();
    // The three words can be tried in turn, and number() after them, because a failed literal()
    // leaves the index where it was.
    if (literal("true") || literal("false") || literal("null")) return true;
    return number();
  }
};

bool is_json(const std::string& text) { return JsonChecker(text).valid(); }

// Decodes every code point of `text` and checks that it is one UTF-8 allows,
// written in its shortest form.
bool decodes_as_utf8(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The leading bits give the sequence length. A continuation byte or a byte from 0xf8 up gives
    // 0 and is refused, as is a sequence that would run past the end.
    int n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f and 0x07 for 2, 3 and 4 bytes.
    // For e2 82 ac, 0x02 becomes 0x82 and then 0x20ac.
    unsigned long cp = n == 1 ? c : c & (0x7f >> n);
    for (int k = 1; k < n; ++k) {
      const unsigned char d = static_cast<unsigned char>(text[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Smallest code point that needs n bytes, indexed by n. The pair c0 af decodes to 0x2f, below
    // 0x80, so it is overlong and refused.
    const unsigned long least[5] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += n;
  }
  return true;
}

TEST(JsonChecker, AcceptsAndRejects) {
  for (const char* ok : {"{}", "[]", "[1, -0, 2.5e-3, 1E+9]", "{\"a\": [null, true, \"\\u00ff\"]}",
                         " \"x\\n\" "})
    EXPECT_TRUE(is_json(ok)) << ok;
  // Nearly every text breaks a single rule, so a checker that grew lax in one place shows up by
  // the text it lets through.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "[01]", "[1.]", "[.5]", "[nan]", "[inf]",
                          "\"a\nb\"", "\"\\x\"", "\"\\u00f\"", "{} {}", "[1 2]", "{1: 2}"})
    EXPECT_FALSE(is_json(bad)) << bad;
}

// ---- The writer -----------------------------------------------------------

RunSummary small_summary() {
  // Sets only some of the settings; the others in the expected layout, such as nSstates 100, are
  // the defaults. Several tests start from this summary, so a change here also changes the texts
  // they look for.
  RunSummary s;
  s.settings.datafilev = {"a.txt", "dir/b.txt"};
  s.settings.nRstates = 2;
  s.settings.nexplo = 2;
  s.settings.randompar = 'T';
  s.settings.seed = 5;
  s.settings.etaflat = true;
  s.settings.maxdriftamplitude = 0.5;
  s.settings.alphamin[0] = 0.01f;
  // The infinity must come out as null in the written list.
  s.loglik = {-120.5, -80.25, std::numeric_limits<double>::infinity()};
  // Rows of unequal length, to show that each is written at its own length.
  s.explo_loglik = {{-200.125, -150.5}, {-190.0}};
  s.explo_chosen = 1;
  s.stop = EmStop::kNotFinite;
  FileSummary f;
  f.name = "a.txt";
  f.rows = 6;
  // Indexed by status code: ignored, observed, below, above. The counts add up to the 6 rows.
  f.status[0] = 1, f.status[1] = 3, f.status[2] = 2, f.status[3] = 0;
  f.segments = 4;
  f.path_file = "outa.txt.path";
  f.seg_file = "outa.txt.seg";
  f.guesses_made = 3;
  f.guesses_held = 2;
  s.files = {f};
  s.trace = "out_params.trace";
  s.explotrace = "out_params.explotrace";
  s.oparams = "out.oparams";
  return s;
}

// Floats are widened to double and written with 17 digits: 0.9f is
// 0.89999997615814208984375, so 0.89999997615814209.
TEST(Summary, ExactLayoutOfASmallSummary) {
  // eps and fraccat are doubles and print short at 17 digits, while a widened float such as
  // epsexplo shows its rounding as 0.10000000149011612.
  const std::string expected =
      "{\n"
      "  \"settings\": {\n"
      "    \"datafilev\": [\"a.txt\", \"dir/b.txt\"],\n"
      "    \"nRstates\": 2,\n"
      "    \"nSstates\": 100,\n"
      "    \"xrangefracX\": 0.89999997615814209,\n"
      "    \"xrangefracS\": 1.1000000238418579,\n"
      "    \"absrxtrunc\": 200,\n"
      "    \"itermax\": 100,\n"
      "    \"oprefix\": \"out\",\n"
      "    \"fraccat\": 0.13,\n"
      "    \"iparam\": \"none\",\n"
      "    \"randompar\": \"T\",\n"
      "    \"eps\": 0.01,\n"
      "    \"seqsmax\": 1.8999999761581421,\n"
      "    \"nexplo\": 2,\n"
      "    \"niterexplo\": 100,\n"
      "    \"epsexplo\": 0.10000000149011612,\n"
      "    \"maxdriftamplitude\": 0.5,\n"
      "    \"alphamin\": [0.0099999997764825821, 0, 0, 0],\n"
      "    \"seed\": 5,\n"
      "    \"eta\": \"flat\",\n"
      "    \"rhotype\": 2,\n"
      "    \"sigmatype\": 2,\n"
      "    \"outliertype\": 2\n"
      "  },\n"
      "  \"seed\": 5,\n"
      "  \"loglik\": [-120.5, -80.25, null],\n"
      "  \"explo_loglik\": [\n"
      "    [-200.125, -150.5],\n"
      "    [-190]\n"
      "  ],\n"
      "  \"explo_chosen\": 1,\n"
      "  \"stop\": \"not finite\",\n"
      "  \"files\": [\n"
      "    {\n"
      "      \"name\": \"a.txt\",\n"
      "      \"rows\": 6,\n"
      "      \"status\": {\"ignored\": 1, \"observed\": 3, \"below\": 2, \"above\": 0},\n"
      "      \"segments\": 4,\n"
      "      \"path\": \"outa.txt.path\",\n"
      "      \"seg\": \"outa.txt.seg\",\n"
      "      \"start_guesses\": {\"made\": 3, \"held\": 2}\n"
      "    }\n"
      "  ],\n"
      "  \"outputs\": {\n"
      "    \"trace\": \"out_params.trace\",\n"
      "    \"explotrace\": \"out_params.explotrace\",\n"
      "    \"oparams\": \"out.oparams\"\n"
      "  }\n"
      "}\n";
  const RunSummary s = small_summary();
  // The string and the stream form must agree byte for byte. The last check is on the expected
  // text itself, so that the layout written by hand is known to be JSON.
  EXPECT_EQ(summary_text(s), expected);
  std::ostringstream out;
  write_summary(s, out);
  EXPECT_EQ(out.str(), expected);
  EXPECT_TRUE(is_json(expected));
}

TEST(Summary, WithoutExplorationOrFiles) {
  RunSummary s;
  s.stop = EmStop::kConverged;
  s.trace = "t";
  s.oparams = "o";
  const std::string text = summary_text(s);
  EXPECT_TRUE(is_json(text)) << text;
  // Members with nothing to report stay in place as an empty list or null, so a reader finds the
  // same names in each summary.
  for (const char* part : {"\"datafilev\": [],", "\"loglik\": [],", "\"explo_loglik\": [],",
                           "\"explo_chosen\": null,", "\"stop\": \"converged\",",
                           "\"files\": [],", "\"explotrace\": null,"})
    EXPECT_NE(text.find(part), std::string::npos) << part;
  EXPECT_STREQ(em_stop_name(EmStop::kItermax), "itermax");
}

// An accelerated EM adds its setting at the end of the settings and the
// E-step count of every iterate after the log-likelihoods; a plain run's
// summary has neither.
TEST(Summary, AcceleratedEmAddsItsSettingAndTheEStepCounts) {
  RunSummary s = small_summary();
  const std::string plain = summary_text(s);
  EXPECT_EQ(plain.find("accel"), std::string::npos);
  EXPECT_EQ(plain.find("esteps"), std::string::npos);
  s.settings.accel = Accel::kSquarem;
  // One count for each of the three log-likelihoods of small_summary().
  s.esteps = {0, 2, 5};
  const std::string text = summary_text(s);
  EXPECT_TRUE(is_json(text)) << text;
  // The pieces include their neighbours and line breaks, so they fix the position and the commas
  // as well as the values.
  EXPECT_NE(text.find("    \"outliertype\": 2,\n    \"accel\": \"squarem\"\n  },\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"loglik\": [-120.5, -80.25, null],\n  \"esteps\": [0, 2, 5],\n"
                      "  \"explo_loglik\": [\n"),
            std::string::npos)
      << text;
}

TEST(Summary, EscapingOfHostileStrings) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain/a.txt", "\"plain/a.txt\""},
      {"q\"uote", "\"q\\\"uote\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"new\nline\ttab\r", "\"new\\u000aline\\u0009tab\\u000d\""},
      {"esc\x1b[0m", "\"esc\\u001b[0m\""},
      {"del\x7f", "\"del\\u007f\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      // Valid UTF-8 stands as it is, so that a name decodes to itself.
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"\xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf", "\"\xe2\x82\xac \xf0\x9f\x98\x80 \xef\xbf\xbf\""},
      // Every byte that is not part of valid UTF-8 is U+FFFD: stray bytes,
      // overlong forms, surrogates, code points beyond U+10FFFF, cut
      // sequences.
      {"byte\xff\x80", "\"byte\\ufffd\\ufffd\""},
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},
      {"\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},
      {"\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},
      {"\xe2\x82x", "\"\\ufffd\\ufffdx\""},
      {"caf\xe9", "\"caf\\ufffd\""},  // Latin-1
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.first);
    EXPECT_EQ(out, c.second);
    EXPECT_TRUE(is_json(out)) << out;
  }
  // Whole summaries with hostile names stay valid JSON in UTF-8, and the
  // names that are not UTF-8 are listed with their bytes.
  RunSummary s = small_summary();
  // The explicit length 8 covers the bytes up to 0xff. The NUL is added as a string of its own
  // because a plain literal would end there. The 10 bytes are the ones spelled in hex below.
  const std::string hostile = std::string("d\"i\\r\n\x1b\xff", 8) + std::string(1, '\0') + "x";
  s.settings.datafilev = {hostile, "ok"};
  s.settings.oprefix = hostile;
  s.settings.randompar = '\x01';
  s.files[0].name = hostile;
  s.files[0].path_file = hostile + ".path";
  s.trace = "\x7f";
  s.files[0].seg_file = "caf\xc3\xa9.seg";
  const std::string text = summary_text(s);
  EXPECT_TRUE(is_json(text)) << text;
  EXPECT_TRUE(decodes_as_utf8(text));
  EXPECT_NE(text.find("\"d\\\"i\\\\r\\u000a\\u001b\\ufffd\\u0000x\""), std::string::npos);
  EXPECT_NE(text.find("\"seg\": \"caf\xc3\xa9.seg\""), std::string::npos);
  // The hostile name is used for a data file, the prefix and the file's name, yet is listed once;
  // the path made from it is a different string and has its own entry. The seg name is valid UTF-8
  // and stays out of the list.
  EXPECT_NE(text.find("\"not_utf8\": [\n"
                      "    {\"shown\": \"d\\\"i\\\\r\\u000a\\u001b\\ufffd\\u0000x\", "
                      "\"bytes\": \"6422695c720a1bff0078\"},\n"
                      "    {\"shown\": \"d\\\"i\\\\r\\u000a\\u001b\\ufffd\\u0000x.path\", "
                      "\"bytes\": \"6422695c720a1bff00782e70617468\"}\n"
                      "  ]\n}\n"),
            std::string::npos)
      << text;
  // A summary of UTF-8 names has no such member.
  EXPECT_EQ(summary_text(small_summary()).find("not_utf8"), std::string::npos);
}

TEST(Summary, NonFiniteNumbersAreNull) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (double v : {nan, -nan, inf, -inf}) {
    std::string out;
    append_json_number(out, v);
    EXPECT_EQ(out, "null");
  }
  RunSummary s = small_summary();
  s.loglik = {nan, -inf, 1.0};
  // An empty exploration row is kept as [], so the rows after it would keep their index.
  s.explo_loglik = {{inf}, {}};
  s.settings.eps = nan;
  s.settings.xrangefracX = std::numeric_limits<float>::infinity();
  const std::string text = summary_text(s);
  EXPECT_TRUE(is_json(text)) << text;
  EXPECT_NE(text.find("\"loglik\": [null, null, 1],"), std::string::npos);
  EXPECT_NE(text.find("    [null],\n    []\n"), std::string::npos);
  EXPECT_NE(text.find("\"eps\": null,"), std::string::npos);
  EXPECT_NE(text.find("\"xrangefracX\": null,"), std::string::npos);
}

TEST(Summary, NumbersReadBackToTheSameDouble) {
  const double values[] = {-30187.512345678901, 0.1 + 0.2, 1.0 / 3.0, -1e-300, 4.9406564584124654e-324,
                           1.7976931348623157e308, 123456789012345678.0, -0.0, 2.0, 1e22};
  for (double v : values) {
    std::string out;
    append_json_number(out, v);
    EXPECT_TRUE(is_json(out)) << out;
    const double back = std::strtod(out.c_str(), nullptr);
    // Compared by bytes because == would take 0.0 for -0.0 and miss a lost sign.
    EXPECT_EQ(std::memcmp(&back, &v, sizeof v), 0) << out;
    // The longest %.17g form of a double has 24 characters, such as -1.7976931348623157e+308, so
    // 40 leaves room.
    char printf_form[40];
    std::snprintf(printf_form, sizeof printf_form, "%.17g", v);
    EXPECT_EQ(out, printf_form);
  }
  std::string third;
  append_json_number(third, 1.0 / 3.0);
  EXPECT_EQ(third, "0.33333333333333331");  // 17 digits, not the shortest form
}

TEST(Summary, FileCountsFromTheRecord) {
  Data d("dir/a.txt", {"p1", "p2", "p3", "p4", "p5", "p6"}, {1.0f, -1.0f, 5.0f, 0.5f, 9.0f, 2.0f},
         {0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 300.0f}, {});
  d.allocalgovar(3, 1, 0.75f, 8.0f, 200.0f, 1.9f);
  // x -1 is below 0.75 (censoring is looked at first), 0.5 below, 9 above,
  // and |rx| 300 is past the limit: ignored.
  ASSERT_EQ(d._status, (std::vector<int>{1, 2, 1, 2, 3, 0}));
  // The counts are indexed by status code: the record's 1, 2, 1, 2, 3, 0 holds one 0, two 1s, two
  // 2s and one 3. The segment count and both paths are passed in and must come back unchanged.
  const FileSummary f = summarize_file(d, 3, "outdir/a.txt.path", "outdir/a.txt.seg");
  EXPECT_EQ(f.name, "dir/a.txt");
  EXPECT_EQ(f.rows, 6);
  EXPECT_EQ(std::vector<int64_t>(f.status, f.status + 4), (std::vector<int64_t>{1, 2, 2, 1}));
  EXPECT_EQ(f.segments, 3);
  EXPECT_EQ(f.path_file, "outdir/a.txt.path");
  EXPECT_EQ(f.seg_file, "outdir/a.txt.seg");
}

}  // namespace
