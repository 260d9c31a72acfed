// The window buffers of a run are sized by its longest record when that is
// shorter than the window (the driver's window_positions): a window never
// runs past the end of its sequence, so the passes read and write the same
// positions and give the same bits as with buffers of a whole window (and,
// under the sanitizers, touch nothing past the shorter buffers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model_fixture.h"

namespace {

std::uint64_t bits(double v) {
  std::uint64_t u;
  std::memcpy(&u, &v, sizeof u);
  return u;
}

// What one E-step and one decoding leave behind, for comparison.
struct Outcome {
  std::vector<double> loglik;
  std::vector<float> ES, Poutl, PR;
  std::vector<int> VitS, VitR;
  std::vector<double> count_w, count_alpha;
};

Outcome run_passes(int nS, int nR, const std::vector<int>& lengths, int lwin) {
  auto P = fixture::model(nS, nR);
  std::vector<Data> records;
  for (std::size_t k = 0; k < lengths.size(); ++k)
    records.push_back(fixture::random_record(lengths[k], *P, 17u + static_cast<std::uint32_t>(k)));
  FbVar fb(*P, lwin);
  Outcome o;
  for (Data& d : records) {
    o.loglik.push_back(d.FB(*P, fb, kWindow, kOverlap));
    d.VIT(*P, fb, kWindow, kOverlap);
    o.ES.insert(o.ES.end(), d._ES.begin(), d._ES.end());
    o.Poutl.insert(o.Poutl.end(), d._Poutl.begin(), d._Poutl.end());
    o.PR.insert(o.PR.end(), d._PR.begin(), d._PR.end());
    o.VitS.insert(o.VitS.end(), d._VitS.begin(), d._VitS.end());
    o.VitR.insert(o.VitR.end(), d._VitR.begin(), d._VitR.end());
  }
  o.count_w = P->_count_w;
  o.count_alpha = P->_count_alpha;
  return o;
}

struct BufferCase {
  int nS, nR;
  std::vector<int> lengths;  // the records; the buffers hold the longest
};

TEST(WindowBuffers, SizedByTheLongestRecordGiveTheSameBits) {
  const BufferCase cases[] = {{3, 1, {137}}, {5, 2, {60, 211, 9}}, {4, 3, {1, 48}}, {6, 1, {2}}};
  for (const BufferCase& c : cases) {
    SCOPED_TRACE("nS " + std::to_string(c.nS) + " nR " + std::to_string(c.nR));
    int longest = 0;
    for (int L : c.lengths) longest = std::max(longest, L);
    const Outcome whole = run_passes(c.nS, c.nR, c.lengths, kWindow);
    const Outcome fitted = run_passes(c.nS, c.nR, c.lengths, longest);
    ASSERT_EQ(whole.loglik.size(), fitted.loglik.size());
    for (std::size_t k = 0; k < whole.loglik.size(); ++k)
      EXPECT_EQ(bits(whole.loglik[k]), bits(fitted.loglik[k])) << "record " << k;
    EXPECT_EQ(whole.ES, fitted.ES);
    EXPECT_EQ(whole.Poutl, fitted.Poutl);
    EXPECT_EQ(whole.PR, fitted.PR);
    EXPECT_EQ(whole.VitS, fitted.VitS);
    EXPECT_EQ(whole.VitR, fitted.VitR);
    EXPECT_EQ(whole.count_w, fitted.count_w);
    EXPECT_EQ(whole.count_alpha, fitted.count_alpha);
  }
}

}  // namespace
