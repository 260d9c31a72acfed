// The E-step folded file by file and the M-step on the root, over members of
// a thread cohort standing for processes: the folded statistics and the
// log-likelihood are the bits of one member holding every record, whatever
// the share and the threads, and every member ends an M-step with the
// root's parameters.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/cohort.h"
#include "cohort_util.h"
#include "fit/em.h"
#include "model/data.h"
#include "model/fbvar.h"
#include "model/params.h"
#include "model/params_bytes.h"
#include "model_fixture.h"

namespace {

using cohort_test::run_members;
using fixture::model;
using fixture::random_record;

std::string bytes_of(const std::vector<double>& v) {
  return std::string(reinterpret_cast<const char*>(v.data()), v.size() * sizeof(double));
}

// Records of unequal lengths, one and several windows.
std::vector<Data> records_for(const Params& P) {
  std::vector<Data> r;
  const int lengths[] = {800, 12000, 300, 21000, 50};
  for (int k = 0; k < 5; ++k) r.push_back(random_record(lengths[k], P, 40 + static_cast<unsigned>(k)));
  return r;
}

TEST(EmFiles, TheFoldIsTheSameForEveryShareAndEveryThreadCount) {
  for (const int nR : {1, 2}) {
    std::unique_ptr<Params> P = model(12, nR, 2);
    const std::vector<Data> all = records_for(*P);
    // One member holding every record, one thread.
    std::string counts1, L1;
    run_members(1, [&](Cohort& c) {
      std::unique_ptr<Params> p = model(12, nR, 2);
      std::vector<Data> mine = all;
      FbVar fb(*p, kWindow, 1);
      fb._cohort = &c;
      const double L = e_step(*p, mine, fb);
      counts1 = bytes_of(counts_of(*p));
      L1 = bytes_of({L});
    });
    // The same records shared out in order among 2 and 3 members, at 1 and
    // 3 threads: the root holds the same sums, every member the same L.
    const std::vector<std::vector<std::size_t>> shares = {{0, 2, 5}, {0, 1, 4, 5}};
    for (const std::vector<std::size_t>& at : shares)
      for (const int threads : {1, 3}) {
        const int members = static_cast<int>(at.size()) - 1;
        std::vector<std::unique_ptr<Params>> sets;
        for (int m = 0; m < members; ++m) sets.push_back(model(12, nR, 2));
        run_members(members, [&](Cohort& c) {
          Params& p = *sets[static_cast<std::size_t>(c.rank())];
          std::vector<Data> mine(all.begin() + static_cast<std::ptrdiff_t>(at[c.rank()]),
                                 all.begin() + static_cast<std::ptrdiff_t>(at[c.rank() + 1]));
          FbVar fb(p, kWindow, threads);
          fb._cohort = &c;
          const double L = e_step(p, mine, fb);
          EXPECT_EQ(bytes_of({L}), L1) << members << " members, " << threads << " threads";
          if (c.root()) {
            EXPECT_TRUE(bytes_of(counts_of(p)) == counts1)
                << members << " members, " << threads << " threads";
          }
        });
      }
  }
}

TEST(EmFiles, EveryMemberEndsTheMStepWithTheRootsParameters) {
  std::unique_ptr<Params> P = model(12, 2, 2);
  const std::vector<Data> all = records_for(*P);
  std::vector<std::unique_ptr<Params>> sets;
  for (int m = 0; m < 3; ++m) sets.push_back(model(12, 2, 2));
  std::vector<std::string> after(3);
  testing::internal::CaptureStdout();  // the M-step's reports, printed by the root
  run_members(3, [&](Cohort& c) {
    Params& p = *sets[static_cast<std::size_t>(c.rank())];
    std::vector<Data> mine(all.begin() + c.rank(), all.begin() + c.rank() + (c.rank() == 2 ? 3 : 1));
    FbVar fb(p, kWindow, 1);
    fb._cohort = &c;
    e_step(p, mine, fb);
    m_step_over(p, 0, fb);
    after[static_cast<std::size_t>(c.rank())] = params_bytes(p);
  });
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(after[1] == after[0]);
  EXPECT_TRUE(after[2] == after[0]);
  EXPECT_FALSE(after[0] == params_bytes(*P));  // the M-step changed something
}

}  // namespace
