// Parameter file (paramfile.cpp): the writer's layout, the strict reader, its
// optional trailer and its one-line refusals of malformed files.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "failure_util.h"
#include "model/params.h"

namespace {

// Two regimes, three levels; the b rows and the first alpha row are weights
// that do not sum to 1.
const std::string kBase =
    "nS 3\n"
    "mu 0 0.5 1\n"
    "eta 0.2 0.3 0.5\n"
    "xmin 0.1 xmax 0.9\n"
    "ncat_mu 2\n"
    "cat_mu 1 3\n"
    "sigma_type 2\n"
    "sigma_val 0.5 1 2\n"
    "rho_type 1\n"
    "rho_val 0.1 0.2 0.3\n"
    "outlier_type 1\n"
    "outlier 0.04\n"
    "nR 2\n"
    "b_type 1\n"
    "b\n"
    " 3 1\n"
    " 1 1\n"
    "alpha_type 1\n"
    "alpha 2 1 1 0\n"
    "lambda_type 1\n"
    "lambda 0.8 0.7\n"
    "alpha_type 0\n"
    "alpha 0.9 0.05 0.03 0.02\n"
    "lambda_type 0\n"
    "lambda 0.5 0.6\n";

// What the writer gives for kBase once read: rows renormalised, no floors.
const std::string kBasePrinted =
    "nS 3\n"
    "mu 0 0.5 1\n"
    "eta 0.2 0.3 0.5\n"
    "xmin 0.1 xmax 0.9\n"
    "ncat_mu 2\n"
    "cat_mu 1 3\n"
    "sigma_type 2\n"
    "sigma_val 0.5 1 2\n"
    "rho_type 1\n"
    "rho_val 0.1 0.2 0.3\n"
    "outlier_type 1\n"
    "outlier 0.04\n"
    "nR 2\n"
    "b_type 1\n"
    "b\n"
    " 0.75 0.25\n"
    " 0.5 0.5\n"
    "alpha_type 1\n"
    "alpha 0.5 0.25 0.25 0\n"
    "lambda_type 1\n"
    "lambda 0.8 0.7\n"
    "alpha_type 0\n"
    "alpha 0.9 0.05 0.03 0.02\n"
    "lambda_type 0\n"
    "lambda 0.5 0.6\n"
    "alphamin  0 0 0 0\n";

// kBase with one unique piece of text replaced.
std::string with(const std::string& from, const std::string& to, const std::string& base = kBase) {
  // The result is only checked with EXPECT because gtest's ASSERT macros need a function returning
  // void. The test therefore goes on after a mismatch and the caller gets the base text back
  // unchanged.
  const std::size_t at = base.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  // A second match would make it unclear which line is under test, so a snippet that occurs twice
  // fails here. "lambda_type", for example, stands once per regime and needs a neighbouring line
  // or value to be unique. When nothing was found, at + 1 wraps to 0 and this search also returns
  // npos.
  EXPECT_EQ(base.find(from, at + 1), std::string::npos) << from;
  std::string s = base;
  // The guard keeps replace from throwing out_of_range on npos, which would hide the plainer
  // message above.
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// Reads a parameter set from `text`; `out` receives what the reader printed.
std::unique_ptr<Params> read(const std::string& text, std::string* out = nullptr) {
  std::istringstream in(text);
  // gtest allows one stdout capture at a time, so this helper must not be called while another
  // capture is open. A test that needs its own capture has to close it first, as RoundTrip does.
  testing::internal::CaptureStdout();
  // The stream is local to this helper and gone once it returns, so what the tests inspect later
  // is what the constructor stored. The caller owns the object.
  std::unique_ptr<Params> p(new Params(in));
  const std::string printed = testing::internal::GetCapturedStdout();
  // The printed text is handed over only on request. Tests that pass no pointer accept whatever
  // the reader prints.
  if (out != nullptr) *out = printed;
  return p;
}

// Turns a parameter set back into file text through the writer. Feeding the result to read() gives
// the round trips below, and comparing it with kBasePrinted checks many fields at once.
std::string printed(const Params& p) {
  std::ostringstream os;
  p.print(os);
  return os.str();
}

// Runs the reader on `text`, which it must refuse with status 1 and a line on
// standard output; returns all it wrote there, that line included.
std::string refusal(const std::string& text) {
  // This capture collects what the reader prints before it gives up. The refusal line itself comes
  // from the Failure object and is joined on at the end.
  testing::internal::CaptureStdout();
  // The stream and the parameter set live inside the callable, so the whole construction, from
  // first token to refusal, runs under failure::of.
  const Failure f = failure::of([&] {
    std::istringstream in(text);
    Params p(in);
  });
  // The capture is closed before the checks, since gtest reports failed expectations on standard
  // output and they would otherwise end up in the text being tested.
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(f.status(), 1);
  EXPECT_EQ(f.stream(), Failure::kStdout);
  // Printed text comes first, then the line with its newline restored. A caller comparing the
  // whole string thus also notices stray output ahead of the refusal.
  return out + f.line() + "\n";
}

TEST(ParamsFileRead, MembersAndDerivedValues) {
  std::string out;
  std::unique_ptr<Params> p = read(kBase, &out);
  // Without a trailer the reader stays silent; the messages tested further down belong to the
  // optional keywords.
  EXPECT_EQ(out, "");
  EXPECT_EQ(p->_nS, 3);
  EXPECT_EQ(p->_nR, 2);
  EXPECT_EQ(p->_mus, (std::vector<float>{0.0f, 0.5f, 1.0f}));
  EXPECT_EQ(p->_eta, (std::vector<float>{0.2f, 0.3f, 0.5f}));
  EXPECT_EQ(p->_xmin, 0.1f);
  EXPECT_EQ(p->_xmax, 0.9f);
  EXPECT_EQ(p->_ncat_mu, 2);
  EXPECT_EQ(p->_cat_mu, (std::vector<int>{1, 3}));
  EXPECT_EQ(p->_sigma_type, 2);
  EXPECT_EQ(p->_sigma_val, (std::vector<float>{0.5f, 1.0f, 2.0f}));
  // Derived on reading as the square of each sigma_val: 0.5, 1 and 2 give 0.25, 1 and 4, all exact
  // in a float, so equality is fair.
  EXPECT_EQ(p->_sigma2, (std::vector<float>{0.25f, 1.0f, 4.0f}));
  EXPECT_EQ(p->_rho_type, 1);
  EXPECT_EQ(p->_rho_val, (std::vector<float>{0.1f, 0.2f, 0.3f}));
  EXPECT_EQ(p->_outlier_type, 1);
  // Compared with a double literal, unlike its neighbours: 0.04f would differ from 0.04 once
  // widened.
  EXPECT_EQ(p->_outlier, 0.04);
  EXPECT_EQ(p->_b_type, 1);
  // Rows lie one after the other and each is divided by its own sum: (3, 1) / 4 gives 0.75 and
  // 0.25, (1, 1) / 2 gives 0.5 twice.
  EXPECT_EQ(p->_b, (std::vector<float>{0.75f, 0.25f, 0.5f, 0.5f}));
  EXPECT_EQ(p->_alpha_type, (std::vector<int>{1, 0}));
  // The first index is the regime, the second the entry in its row of four. The weights 2 1 1 0
  // sum to 4, hence 0.5, 0.25, 0.25 and 0.
  EXPECT_EQ(p->alpha(0, 0), 0.5f);
  EXPECT_EQ(p->alpha(0, 1), 0.25f);
  EXPECT_EQ(p->alpha(0, 2), 0.25f);
  EXPECT_EQ(p->alpha(0, 3), 0.0f);
  EXPECT_EQ(p->_lambda_type, (std::vector<int>{1, 0}));
  // The file gives an up and a down value per regime, while the members group them by direction.
  // The lines "0.8 0.7" and "0.5 0.6" therefore become up = {0.8, 0.5} and down = {0.7, 0.6}.
  EXPECT_EQ(p->_lambda_up, (std::vector<float>{0.8f, 0.5f}));
  EXPECT_EQ(p->_lambda_down, (std::vector<float>{0.7f, 0.6f}));
  for (int m = 0; m < 4; ++m) EXPECT_EQ(p->_alphamin[m], 0.0f);
  // -1 marks a value the file did not give. Zero could not serve for the cap, because a small
  // drift amplitude really leads to a cap of 0.
  EXPECT_EQ(p->_maxdriftamplitude, -1.0f);
  EXPECT_EQ(p->_maxlambda, -1.0f);
  // Grid width 1.
  EXPECT_EQ(p->_outlier_density[0], 1.0f);
  EXPECT_EQ(p->_outlier_density[1], 1.0f);
  EXPECT_EQ(p->_outlier_density[2], 0.1f);
  // Written as a subtraction because 1.0f - 0.9f is not the same float as 0.1f, and the comparison
  // is exact.
  EXPECT_EQ(p->_outlier_density[3], 1.0f - 0.9f);
  // The starting probabilities are not in the file. They come out uniform, 1/2 for each of two
  // regimes and 1/3 for each of three levels.
  EXPECT_EQ(p->_pinitR, (std::vector<float>{0.5f, 0.5f}));
  EXPECT_EQ(p->_pinitS, (std::vector<float>(3, 1.0f / 3.0f)));
  // The counters are sized from nR and nS: 2 regimes x 4 alpha entries is 8, 2 x 2 regime pairs is
  // 4, then one entry per regime or per level.
  EXPECT_EQ(p->_count_alpha.size(), 8u);
  EXPECT_EQ(p->_count_b.size(), 4u);
  EXPECT_EQ(p->_count_up1.size(), 2u);
  EXPECT_EQ(p->_count_down2.size(), 2u);
  EXPECT_EQ(p->_count_w.size(), 3u);
  EXPECT_EQ(p->_count_x2.size(), 3u);
  EXPECT_TRUE(p->_poutlier.empty());  // left to alloclogit
}

TEST(ParamsFileRead, LayoutIsFree) {
  std::istringstream tokens(kBase);
  std::vector<std::string> words;
  // Splitting on whitespace drops the original line structure, so the texts built from these words
  // share nothing with kBase but the order of the tokens.
  for (std::string w; tokens >> w;) words.push_back(w);
  std::string one_line, one_per_line, tabs;
  for (const std::string& w : words) {
    one_line += w + " ";
    one_per_line += w + "\n";
    tabs += "\t\t" + w + " \n";
  }
  for (const std::string& text : {kBase, one_line, one_per_line, tabs}) {
    // Comparing the printed form covers every written field at once, and it also shows that kBase
    // itself prints as kBasePrinted.
    EXPECT_EQ(printed(*read(text)), kBasePrinted);
  }
}

TEST(ParamsFileWrite, RoundTrip) {
  const float floors[4] = {0.0f, 0.01f, 0.0f, 0.02f};
  // Whatever the constructor and the initialisation print is discarded here, so that the later
  // check sees the reader's messages alone.
  testing::internal::CaptureStdout();
  // Seven levels from -0.3 to 1.2 give a grid spacing of 1.5 / 6 = 0.25. With a drift amplitude of
  // 0.5 that is where the cap checked below comes from.
  Params a(7, 3, -0.2f, 1.1f, -0.3f, 1.2f, floors, 0.5f);
  a.initdeterministic(2, 1, 2);
  // The values 1/28 to 7/28 are all different and sum to 1, so a swapped or shifted entry would
  // show and reading has no need to rescale them.
  for (int s = 0; s < 7; ++s) a._eta[s] = static_cast<float>(s + 1) / 28.0f;
  // The count and the vector are set together because the file carries both, and the reader takes
  // as many categories as the count announces.
  a._ncat_mu = 3;
  a._cat_mu = {2, 5, 7};
  a._outlier_logit_a = -2.5;
  // More digits than the writer keeps: it is written as 0.123457, which is the value expected
  // after reading.
  a._outlier_logit_b = 0.123456789;
  a.alpha(2, 1) = 0.2f;  // a row off 1 by 0.1, renormalised on reading
  testing::internal::GetCapturedStdout();

  const std::string text = printed(a);
  std::string out;
  std::unique_ptr<Params> p = read(text, &out);
  // The drift amplitude follows the floors: a capped fit reads back capped.
  EXPECT_EQ(out,
            "keyword \"alphamin\" found, reading alphamin values: 0 0.01 0 0.02\nkeyword "
            "\"maxdriftamplitude\" read: 0.5\n_maxlambda set to 0.5 (based on grid size and user "
            "provided \"maxdriftamplitude\")\n");

  EXPECT_EQ(p->_nS, 7);
  EXPECT_EQ(p->_nR, 3);
  EXPECT_EQ(p->_sigma_type, 2);
  EXPECT_EQ(p->_rho_type, 1);
  EXPECT_EQ(p->_outlier_type, 2);
  EXPECT_EQ(p->_b_type, 1);
  EXPECT_EQ(p->_cat_mu, a._cat_mu);
  EXPECT_EQ(p->_alpha_type, a._alpha_type);
  EXPECT_EQ(p->_lambda_type, a._lambda_type);
  // Written with six significant digits.
  auto close = [](const std::vector<float>& x, const std::vector<float>& y) {
    // ASSERT leaves just this lambda, which is enough to keep the loop from indexing past the
    // shorter vector; the test itself carries on.
    ASSERT_EQ(x.size(), y.size());
    // Rounding to six significant digits moves a value by at most 5e-6 of its size. The added 1
    // leaves room for float rounding near zero: for y = 0.5 the tolerance is 7.5e-6.
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(x[i], y[i], 5e-6 * (1.0 + std::abs(y[i]))) << i;
  };
  close(p->_mus, a._mus);
  close(p->_eta, a._eta);
  close(p->_sigma_val, a._sigma_val);
  close(p->_rho_val, a._rho_val);
  close(p->_b, a._b);
  close(p->_lambda_up, a._lambda_up);
  close(p->_lambda_down, a._lambda_down);
  EXPECT_NEAR(p->_outlier_logit_a, -2.5, 1e-12);
  EXPECT_NEAR(p->_outlier_logit_b, 0.123457, 1e-12);
  // Exact equality holds here because -0.2 and 1.1 need fewer than six digits, so their text
  // converts back to the same float.
  EXPECT_EQ(p->_xmin, -0.2f);
  EXPECT_EQ(p->_xmax, 1.1f);
  for (int m = 0; m < 4; ++m) EXPECT_EQ(p->_alphamin[m], floors[m]);
  // Row 2 was (0.7, 0.2, 0.1, 0.1): weights summing to 1.1.
  std::vector<float> expected_alpha = a._alpha;
  // Alpha rows are stored flat, four per regime, so regime 2 starts at index 8. Entry 1, for
  // example, becomes 0.2 / 1.1, about 0.1818.
  for (int m = 0; m < 4; ++m) expected_alpha[8 + m] = static_cast<float>(a.alpha(2, m) / 1.1);
  close(p->_alpha, expected_alpha);
  // The drift amplitude is written, and with it the cap (1 - 0.25 / 0.5).
  EXPECT_EQ(p->_maxdriftamplitude, 0.5f);
  EXPECT_EQ(p->_maxlambda, 0.5f);
  EXPECT_NE(text.find("\nalphamin  0 0.01 0 0.02\nmaxdriftamplitude 0.5\n"), std::string::npos);

  // Same keywords, line by line.
  std::istringstream l1(text), l2(printed(*p));
  std::string x, y;
  while (std::getline(l1, x)) {
    ASSERT_TRUE(static_cast<bool>(std::getline(l2, y)));
    // Only the first word is compared, since renormalised and rounded values may differ. The b
    // rows start with a space, so for them both sides are empty and just the line count matters.
    EXPECT_EQ(x.substr(0, x.find(' ')), y.substr(0, y.find(' ')));
  }
  // The loop stops at the end of the first text; this line makes sure the second has no extra
  // lines.
  EXPECT_FALSE(static_cast<bool>(std::getline(l2, y)));
}

TEST(ParamsFileWrite, OutlierLineFollowsType) {
  // Type 2 writes its logistic coefficients; every other type its constant.
  std::unique_ptr<Params> p = read(kBase);
  // Changing the members directly, without reading again, shows that the writer chooses the line
  // from the current type and not from what was read.
  p->_outlier_type = 2;
  p->_outlier_logit_a = -2.9444389791664403;
  p->_outlier_logit_b = 0.0;
  EXPECT_EQ(printed(*p), with("outlier_type 1\noutlier 0.04\n",
                              "outlier_type 2\noutlier_logit -2.94444 0\n", kBasePrinted));
  p->_outlier_type = 3;
  // The constant 0.04 is still held after the switch to type 2 and back to a constant line, so the
  // type is the one line that changes.
  EXPECT_EQ(printed(*p), with("outlier_type 1\n", "outlier_type 3\n", kBasePrinted));
}

TEST(ParamsFileRead, OutlierTypeWithoutEstimate) {
  // The "outlier" line is optional for such types, so that what the writer
  // gives reads back, and older files without it still read.
  const struct {
    const char* from;
    const char* to;
    // Value expected after reading: the one from the file if the line is there, otherwise 0.05, as
    // in the second case.
    double outlier;
  } cases[] = {
      {"outlier_type 1\n", "outlier_type 3\n", 0.04},
      {"outlier_type 1\noutlier 0.04\n", "outlier_type 3\n", 0.05},
      {"outlier_type 1\noutlier 0.04\n", "outlier_type -1\noutlier 0.2\n", 0.2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::unique_ptr<Params> p = read(with(c.from, c.to));
    EXPECT_EQ(p->_outlier, c.outlier);
    // nR and b_type come after the optional line. Reading them correctly shows that the look-ahead
    // for "outlier" did not swallow or skip a token.
    EXPECT_EQ(p->_nR, 2);
    EXPECT_EQ(p->_b_type, 1);
    // Writing, reading and writing again must give the same text, so a file that had no outlier
    // line settles after one pass.
    EXPECT_EQ(printed(*read(printed(*p))), printed(*p));
  }
  std::unique_ptr<Params> zero = read(with("outlier_type 1\n", "outlier_type 0\n"));
  EXPECT_EQ(zero->_outlier, 0.04);
}

TEST(ParamsFileRead, Trailer) {
  const struct {
    // Appended to kBase as it stands; kBase ends in a newline, so the keyword starts a line of its
    // own.
    const char* trailer;
    const char* expected_out;
    float alphamin[4];
    // Expected drift amplitude and cap. The cap is 1 - spacing / amplitude, held at 0 from below:
    // amplitude 0.25 on spacing 0.5 would give -1 and yields 0.
    float mda, maxlambda;
  } cases[] = {
      {"", "", {0, 0, 0, 0}, -1.0f, -1.0f},
      {"\n \t\n", "", {0, 0, 0, 0}, -1.0f, -1.0f},
      {"alphamin 0.5 0.01 0.002 0.003\n",
       "keyword \"alphamin\" found, reading alphamin values: 0.5 0.01 0.002 0.003\n",
       {0.5f, 0.01f, 0.002f, 0.003f},
       -1.0f,
       -1.0f},
      // Grid spacing 0.5: 1 - 0.5 / 5.
      {"maxdriftamplitude 5\n",
       "keyword \"maxdriftamplitude\" read: 5\n_maxlambda set to 0.9 (based on grid size and user "
       "provided \"maxdriftamplitude\")\n",
       {0, 0, 0, 0},
       5.0f,
       0.9f},
      {"maxdriftamplitude 0.25\n",
       "keyword \"maxdriftamplitude\" read: 0.25\n_maxlambda set to 0 (based on grid size and "
       "user provided \"maxdriftamplitude\")\n",
       {0, 0, 0, 0},
       0.25f,
       0.0f},
      // Both, in this order: as the writer writes a capped fit.
      {"alphamin 0 0.01 0 0\nmaxdriftamplitude 5\n",
       "keyword \"alphamin\" found, reading alphamin values: 0 0.01 0 0\nkeyword "
       "\"maxdriftamplitude\" read: 5\n_maxlambda set to 0.9 (based on grid size and user "
       "provided \"maxdriftamplitude\")\n",
       {0.0f, 0.01f, 0.0f, 0.0f},
       5.0f,
       0.9f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.trailer);
    std::string out;
    std::unique_ptr<Params> p = read(kBase + c.trailer, &out);
    // The messages are compared whole, so their order and number formatting count as well as the
    // stored values.
    EXPECT_EQ(out, c.expected_out);
    for (int m = 0; m < 4; ++m) EXPECT_EQ(p->_alphamin[m], c.alphamin[m]) << m;
    EXPECT_EQ(p->_maxdriftamplitude, c.mda);
    EXPECT_EQ(p->_maxlambda, c.maxlambda);
  }
}

// The ends of every range are values the fit itself can reach, and read.
TEST(ParamsFileRead, EndsOfTheRanges) {
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {"lambda 0.8 0.7", "lambda 1 0"},
      {"lambda 0.5 0.6", "lambda 0 1"},
      {"eta 0.2 0.3 0.5", "eta 0 0 1"},
      {"outlier 0.04", "outlier 0"},
      {"outlier 0.04", "outlier 1"},
      {"xmin 0.1 xmax 0.9", "xmin 0.5 xmax 0.5"},
      {"sigma_val 0.5 1 2", "sigma_val 1e-30 1 3e+38"},
      {" 3 1\n", " 0 1\n"},
      {"alpha 2 1 1 0", "alpha 0 0 0 1e-30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    std::unique_ptr<Params> p = read(with(c.from, c.to));
    // The main point is that construction gets through without a refusal. A zero weight is fine as
    // long as its row keeps a positive sum, even one of 1e-30, and xmin may equal xmax.
    EXPECT_EQ(p->_nR, 2);
  }
  std::string out;
  // The floors sum to 0.95, under the strict limit of 1. They are appended, not substituted,
  // because kBase has no alphamin line.
  std::unique_ptr<Params> floors = read(kBase + "alphamin 0.25 0.25 0.25 0.2\n", &out);
  EXPECT_EQ(floors->_alphamin[3], 0.2f);
  EXPECT_EQ(out, "keyword \"alphamin\" found, reading alphamin values: 0.25 0.25 0.25 0.2\n");
}

TEST(ParamsFileRead, EmptyCategoryTable) {
  // The keyword cat_mu stays in the file even with no values behind it.
  std::unique_ptr<Params> p = read(with("ncat_mu 2\ncat_mu 1 3\n", "ncat_mu 0\ncat_mu\n"));
  EXPECT_EQ(p->_ncat_mu, 0);
  EXPECT_TRUE(p->_cat_mu.empty());
  // The field right after the empty table reads correctly, so the reader took no value for it and
  // stayed in step.
  EXPECT_EQ(p->_sigma_type, 2);
}

TEST(ParamsFileRead, Refusals) {
  const std::string pre = "Error in parameter input file : ";
  const struct {
    // Shown in the trace when a case fails; several texts are too long or too much alike to
    // identify a case by.
    const char* name;
    // A std::string, because one case is made of NUL bytes, which a C string would cut to nothing.
    std::string text;
    // The text after the common prefix. After a bad number the message may quote the keyword whose
    // values failed: "xmin abc" gives "xmax" expected instead of "xmin". The nR limit follows from
    // the table of nR x nR entries: 46340 squared is 2147395600 and fits an int, 46341 squared is
    // 2147488281 and does not.
    std::string message;
  } cases[] = {
      {"empty", "", "keyword \"nS\" expected instead of \"\""},
      {"keyword case", with("nS 3", "NS 3"), "keyword \"nS\" expected instead of \"NS\""},
      {"ends early", kBase.substr(0, kBase.find("eta")), "keyword \"eta\" expected instead of \"mu\""},
      {"bad number", with("xmin 0.1", "xmin abc"), "keyword \"xmax\" expected instead of \"xmin\""},
      {"bad count", with("nS 3", "nS x"), "keyword \"mu\" expected instead of \"nS\""},
      {"too few b values", with(" 1 1\n", " 1\n"), "keyword \"alpha_type\" expected instead of \"b\""},
      {"b_type", with("b_type 1", "btype 1"), "keyword \"b_type\" expected instead of \"btype\""},
      {"second regime", with("0.7\nalpha_type 0", "0.7\nalpha_typ 0"),
       "keyword \"alpha_type\" expected instead of \"alpha_typ\""},
      {"logistic type with constant line", with("outlier_type 1", "outlier_type 2"),
       "keyword \"outlier_logit\" expected instead of \"outlier\""},
      {"constant type without its line", with("outlier 0.04\n", ""),
       "keyword \"outlier\" expected instead of \"nR\""},
      {"other type, stray token", with("outlier_type 1\noutlier 0.04", "outlier_type 4\nfoo 0.04"),
       "keyword \"nR\" expected instead of \"foo\""},
      {"one level", with("nS 3", "nS 1"), "nS should be at least 2 instead of \"1\""},
      {"negative levels", with("nS 3", "nS -3"), "nS should be at least 2 instead of \"-3\""},
      {"negative categories", with("ncat_mu 2", "ncat_mu -1"),
       "ncat_mu should not be negative instead of \"-1\""},
      {"no regime", with("nR 2", "nR 0"), "nR should be at least 1 instead of \"0\""},
      {"negative regimes", with("nR 2", "nR -2"), "nR should be at least 1 instead of \"-2\""},
      {"falling grid", with("mu 0 0.5 1", "mu 1 0.5 0"), "the last mu value should be above the first"},
      {"flat grid", with("mu 0 0.5 1", "mu 0.5 0.5 0.5"), "the last mu value should be above the first"},
      {"bad number in a middle lambda", with("lambda 0.8 0.7", "lambda 0.8 x"),
       "keyword \"alpha_type\" expected instead of \"lambda\""},
      // No keyword follows the last lambda values to report a bad one there.
      {"bad number in the last lambda",
       with("lambda 0.5 0.6\n", "lambda 0.5 x\nalphamin 0 0.1 0 0\n"),
       "a value of \"lambda\" is not a finite number"},
      {"last lambda nan", with("lambda 0.5 0.6", "lambda nan 0.6"),
       "a value of \"lambda\" is not a finite number"},
      {"last lambda out of range", with("lambda 0.5 0.6", "lambda 0.5 1e39"),
       "a value of \"lambda\" is not a finite number"},
      // Values the file does not hold.
      {"cut in the last lambda", with("lambda 0.5 0.6\n", "lambda 0.5\n"),
       "the file ends inside the values of \"lambda\""},
      {"cut after nS", "nS", "the file ends inside the values of \"nS\""},
      {"cut in mu", "nS 3\nmu 0 0.5\n",
       "the file ends inside the values of \"mu\""},
      {"a count far beyond the file", "nS 1000000000\nmu 1 2 3\n",
       "the file ends inside the values of \"mu\""},
      {"cut in b", kBase.substr(0, kBase.find(" 1 1\n") + 2),
       "the file ends inside the values of \"b\""},
      {"alphamin cut", kBase + "alphamin 0.1 0.1",
       "the file ends inside the values of \"alphamin\""},
      {"maxdriftamplitude cut", kBase + "maxdriftamplitude\n",
       "the file ends inside the values of \"maxdriftamplitude\""},
      // Counts an int cannot hold, and transition tables beyond an int's count.
      {"nS beyond an int", with("nS 3", "nS 4294967296"),
       "nS cannot be held as a count (it should be at most 2147483647)"},
      {"nS below an int", with("nS 3", "nS -4294967296"),
       "nS cannot be held as a count (it should be at most 2147483647)"},
      {"ncat_mu beyond an int", with("ncat_mu 2", "ncat_mu 99999999999"),
       "ncat_mu cannot be held as a count (it should be at most 2147483647)"},
      {"nR beyond an int", with("nR 2", "nR 2147483648"),
       "nR cannot be held as a count (it should be at most 2147483647)"},
      {"nR x nR beyond an int", with("nR 2", "nR 46341"),
       "nR should be at most 46340 instead of \"46341\""},
      {"largest nR", with("nR 2", "nR 2147483647"),
       "nR should be at most 46340 instead of \"2147483647\""},
      // Values the model cannot run with.
      {"eta above 1", with("eta 0.2 0.3 0.5", "eta 0.2 1.5 0.5"),
       "eta values should be between 0 and 1 instead of \"1.5\""},
      {"eta negative", with("eta 0.2 0.3 0.5", "eta -0.1 0.3 0.5"),
       "eta values should be between 0 and 1 instead of \"-0.1\""},
      {"xmin above xmax", with("xmin 0.1 xmax 0.9", "xmin 0.9 xmax 0.1"),
       "xmin should not be above xmax instead of \"0.9\" and \"0.1\""},
      {"sigma 0", with("sigma_val 0.5 1 2", "sigma_val 0.5 0 2"),
       "sigma_val values should be above 0 instead of \"0\""},
      {"sigma negative", with("sigma_val 0.5 1 2", "sigma_val -0.5 -1 -2"),
       "sigma_val values should be above 0 instead of \"-0.5\""},
      {"outlier above 1", with("outlier 0.04", "outlier 1.5"),
       "outlier should be between 0 and 1 instead of \"1.5\""},
      {"outlier negative", with("outlier 0.04", "outlier -0.01"),
       "outlier should be between 0 and 1 instead of \"-0.01\""},
      {"b negative", with(" 3 1\n", " 3 -1\n"),
       "b values should not be negative instead of \"-1\""},
      {"b row without mass", with(" 1 1\n", " 0 0\n"),
       "the b weights of regime 1 should have a positive sum"},
      {"alpha negative", with("alpha 2 1 1 0", "alpha 2 1 1 -1"),
       "alpha values should not be negative instead of \"-1\""},
      {"alpha row without mass", with("alpha 0.9 0.05 0.03 0.02", "alpha 0 0 0 0"),
       "the alpha weights of regime 1 should have a positive sum"},
      {"lambda above 1", with("lambda 0.8 0.7", "lambda 1.5 0.7"),
       "lambda values should be between 0 and 1 instead of \"1.5\""},
      {"lambda negative", with("lambda 0.5 0.6", "lambda 0.5 -0.6"),
       "lambda values should be between 0 and 1 instead of \"-0.6\""},
      {"alphamin summing to 1", kBase + "alphamin 0.5 0.5 0 0\n",
       "the alphamin values should sum strictly below 1"},
      // Written with six digits these would sum to 1, and not read back.
      {"alphamin summing to 1 as written", kBase + "alphamin 0.2499999 0.25 0.25 0.25\n",
       "the alphamin values should sum strictly below 1"},
      {"alphamin negative", kBase + "alphamin 0 -0.1 0 0\n",
       "alphamin values should not be negative instead of \"-0.1\""},
      {"alphamin not a number", kBase + "alphamin 0 x 0 0\n",
       "a value of \"alphamin\" is not a finite number"},
      {"maxdriftamplitude not a number", kBase + "maxdriftamplitude abc\n",
       "the value of \"maxdriftamplitude\" is not a finite number"},
      // Each of these once gave a NaN log-likelihood.
      {"eta without mass", with("eta 0.2 0.3 0.5", "eta 0 0 0"),
       "the eta values should have a positive sum"},
      {"xmin below the grid", with("xmin 0.1 xmax 0.9", "xmin -0.1 xmax 0.9"),
       "xmin should not be below the first mu value instead of \"-0.1\" and \"0\""},
      {"xmax above the grid", with("xmin 0.1 xmax 0.9", "xmin 0.1 xmax 1.5"),
       "xmax should not be above the last mu value instead of \"1.5\" and \"1\""},
      // A grid whose ends the writer writes alike could not be read back.
      {"grid ends alike in six digits", with("mu 0 0.5 1", "mu 1 1.0000001 1.0000002"),
       "the first and last mu values should differ in six significant digits instead of both "
       "\"1\""},
      // Nothing may follow the trailer: it would be dropped unseen.
      {"a typo after the last lambda", kBase + "alphamn 0 0 0 0\n",
       "unexpected \"alphamn\" after the last values: a parameter file holds one parameter set, "
       "which ends with its \"lambda\", \"alphamin\" or \"maxdriftamplitude\" values"},
      {"a second trailer", kBase + "alphamin 0 0 0 0\nalphamin 0 0.1 0 0\n",
       "unexpected \"alphamin\" after the last values: a parameter file holds one parameter set, "
       "which ends with its \"lambda\", \"alphamin\" or \"maxdriftamplitude\" values"},
      {"a second parameter set", kBase + "alphamin 0 0 0 0\n" + kBase,
       "unexpected \"nS\" after the last values: a parameter file holds one parameter set, "
       "which ends with its \"lambda\", \"alphamin\" or \"maxdriftamplitude\" values"},
      {"a value after the amplitude", kBase + "maxdriftamplitude 5 6\n",
       "unexpected \"6\" after the last values: a parameter file holds one parameter set, "
       "which ends with its \"lambda\", \"alphamin\" or \"maxdriftamplitude\" values"},
      // A file that is no parameter file is refused once a token passes
      // 1 MiB, and a long token is quoted by its first 60 bytes.
      {"an endless first token", std::string((1 << 20) + 5, '\0'),
       "a token of the file is longer than 1048576 bytes: it is not a parameter file"},
      {"an endless value", "nS 3\nmu " + std::string((1 << 20) + 1, '7'),
       "a token of the file is longer than 1048576 bytes: it is not a parameter file"},
      {"a long wrong keyword", "nS 3 " + std::string(70, 'm'),
       "keyword \"mu\" expected instead of \"" + std::string(60, 'm') + "...\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Equality on the whole output means a refusal is exactly one line. Even the cases that fail
    // inside the trailer must not print the "keyword ... found" message first.
    EXPECT_EQ(refusal(c.text), pre + c.message + "\n");
  }
}

}  // namespace
