// The outlier table holds only the bins the data needs (outlier_bins in
// starts.cpp, the slots in params.cpp): every row still finds the outlier
// probability of its own bin, the counts of a bin land in its slot, and the
// logistic fit sees exactly what a table of every bin would give it.
#include <gtest/gtest.h>

#include <gsl/gsl_vector.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "failure_util.h"
#include "fit/starts.h"
#include "model/data.h"
#include "model/params.h"
#include "params_fixture.h"

namespace {

std::vector<Data> one_record(const std::vector<float>& rx) {
  std::vector<Data> v;
  v.emplace_back("mem", std::vector<std::string>(rx.size(), "p"),
                 std::vector<float>(rx.size(), 1.0f), rx, std::vector<float>(rx.size(), 0.0f));
  return v;
}

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// The bins worked out by hand: (int)(|rx| 100) in single precision, the
// nominal size (int)(1 + largest |rx|) 100, the dense part up to the largest
// bin of a row within -rtrunc, the other rows' bins once each in order.
TEST(OutlierBins, DensePartAndTail) {
  const std::vector<float> rx = {0.5f, -2.25f, 250.1234f, 1e7f, -300.5f, 250.1234f, 0.0f};
  const OutlierBins b = outlier_bins(one_record(rx), 200.0f);
  EXPECT_EQ(b.nominal, 1000000100);
  EXPECT_EQ(b.dense, 226);  // 2.25 is bin 225
  EXPECT_EQ(b.tail, (std::vector<int>{25012, 30050, 1000000000}));

  // -rtrunc above every |rx|: the dense part would reach bin 1e9, so it stops
  // at a bound that grows with the rows and the rest go to the tail.
  const OutlierBins wide = outlier_bins(one_record(rx), 1e9f);
  EXPECT_EQ(wide.dense, (1 << 16) + 2 * 7);
  EXPECT_EQ(wide.tail, (std::vector<int>{1000000000}));

  // Every |rx| within -rtrunc and small: a table of every bin, as before.
  const OutlierBins small = outlier_bins(one_record({0.25f, -1.5f}), 200.0f);
  EXPECT_EQ(small.nominal, 200);
  EXPECT_EQ(small.dense, 151);
  EXPECT_TRUE(small.tail.empty());
}

// Over several workers each takes a block of every record's rows: the same
// bins, whichever block holds the largest kept bin or a bin of the tail
// (here the last row of one record and the first of another).
TEST(OutlierBins, TheSameBinsOverAnyNumberOfWorkers) {
  std::vector<Data> records;
  for (int r = 0; r < 3; ++r) {
    std::vector<float> rx(70001 + 13 * r);
    for (std::size_t i = 0; i < rx.size(); ++i)
      rx[i] = static_cast<float>((i * 7919) % 15000) * 0.01f * (i % 2 ? -1.0f : 1.0f);
    if (r == 0) rx.back() = 199.99f;  // the largest kept bin, 19999
    if (r == 2) rx.front() = -12345.5f;  // a bin of the tail
    std::vector<Data> one = one_record(rx);
    records.push_back(std::move(one.front()));
  }
  const OutlierBins alone = outlier_bins(records, 200.0f);
  EXPECT_EQ(alone.dense, 20000);
  EXPECT_EQ(alone.tail, (std::vector<int>{1234550}));
  for (int threads : {2, 3, 7}) {
    const OutlierBins b = outlier_bins(records, 200.0f, one_process(), threads);
    EXPECT_EQ(b.nominal, alone.nominal);
    EXPECT_EQ(b.dense, alone.dense);
    EXPECT_EQ(b.tail, alone.tail);
  }
}

TEST(OutlierBins, NominalSizeTooLargeIsRefusedWithTheValue) {
  const Failure f = failure::of([] { outlier_bins(one_record({0.5f, 3e7f}), 200.0f); });
  EXPECT_TRUE(failure::is_error(f,
                                "^Aborted: the largest \\|rx\\| of the data, 3e\\+07, is too large "
                                "for the outlier table \\(it must be below 19999999\\)$"));
}

// A parameter set of the fixed start (logistic outlier model) with the
// given outlier table.
Params logistic_start(const OutlierBins* bins, int nominal) {
  Params p = params_fixture::fixed_start(4, 1, 0.0f, 3.0f, 0, 0, 2, nominal);
  if (bins != nullptr) p.alloclogit(*bins);
  return p;
}

// Rows spread over the dense part and the tail; -rtrunc 1 ignores the ones
// beyond 1 but they keep their bins.
const std::vector<float> kRx = {0.0f,      0.013f, -0.5f, 0.999f, 1.5f,    -2.25f, 2.999f,
                                1.234567f, -1.7f,  0.75f, 1.5f,   -0.013f, 0.42f};

TEST(OutlierTable, EveryRowFindsItsOwnBin) {
  const OutlierBins bins = outlier_bins(one_record(kRx), 1.0f);
  ASSERT_EQ(bins.nominal, 300);
  ASSERT_EQ(bins.dense, 100);
  ASSERT_EQ(bins.tail, (std::vector<int>{123, 150, 170, 225, 299}));
  Params p = logistic_start(&bins, 300);
  p._outlier_logit_b = 1.75;  // a slope, so that every bin has its own value
  p.fill_outlier_table();
  EXPECT_EQ(p._nlogit, 300);
  EXPECT_EQ(p.logit_slots(), 105);
  EXPECT_EQ(p._poutlier.size(), 105u);
  EXPECT_EQ(p._count_logit.size(), 210u);
  for (float rx : kRx) {
    const int slot = p.logit_bin(rx);
    ASSERT_GE(slot, 0);
    ASSERT_LT(slot, p.logit_slots());
    EXPECT_EQ(p.slot_bin(slot), outlier_bin(rx, 300)) << rx;
    const double kf = static_cast<double>(static_cast<float>(outlier_bin(rx, 300)));
    EXPECT_EQ(bits(p._poutlier[slot]),
              bits(1.0 / (1.0 + std::exp(-((kf * 1.75) / 100.0 + p._outlier_logit_a)))))
        << rx;
  }
  // Past the nominal end the last bin is used, as for a table of every bin.
  EXPECT_EQ(p.slot_bin(p.logit_bin(3.0f)), 299);
}

// The same counts through the sparse table and through a table of every bin
// give the same objective and the same fit, bit for bit.
TEST(OutlierTable, LogisticFitAsWithEveryBin) {
  const OutlierBins bins = outlier_bins(one_record(kRx), 1.0f);
  Params sparse = logistic_start(&bins, 300);
  Params full = logistic_start(nullptr, 300);
  for (std::size_t i = 0; i < kRx.size(); ++i) {
    const double P = 0.05 + 0.07 * static_cast<double>(i);
    for (Params* p : {&sparse, &full}) {
      const int k = p->logit_bin(kRx[i]);
      p->count_logit(k, 0) += P;
      p->count_logit(k, 1) += 1.0 - P;
    }
  }
  gsl_vector* v = gsl_vector_alloc(2);
  for (const double b : {0.0, 0.3, 1.2345678901}) {
    gsl_vector_set(v, 0, -1.5);
    gsl_vector_set(v, 1, b);
    EXPECT_EQ(bits(compute_loglik_poutlier(v, &sparse)), bits(compute_loglik_poutlier(v, &full)))
        << b;
  }
  gsl_vector_free(v);

  testing::internal::CaptureStdout();
  sparse.m_step(0);
  full.m_step(0);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(full._outlier_logit_b, 0.0);  // the fit moved
  EXPECT_EQ(bits(sparse._outlier_logit_a), bits(full._outlier_logit_a));
  EXPECT_EQ(bits(sparse._outlier_logit_b), bits(full._outlier_logit_b));
  for (float rx : kRx)
    EXPECT_EQ(bits(sparse._poutlier[sparse.logit_bin(rx)]),
              bits(full._poutlier[full.logit_bin(rx)]))
        << rx;
}

}  // namespace
