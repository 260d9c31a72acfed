// Estimation on data drawn from the model with known parameters: EM climbs
// and lands near the truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

// The first value after `key` at the start of a line of a parameter file.
std::vector<double> values(const std::string& params, const std::string& key) {
  std::istringstream in(params);
  for (std::string line; std::getline(in, line);) {
    std::istringstream l(line);
    std::string k;
    l >> k;
    if (k != key) continue;
    std::vector<double> v;
    for (double x; l >> x;) v.push_back(x);
    return v;
  }
  return {};
}

std::vector<double> logliks(const std::string& out) {
  std::vector<double> v;
  for (const std::string& l : cli::lines(out))
    if (l.rfind(" iter ", 0) == 0) v.push_back(std::strtod(l.c_str() + l.find("loglik ") + 7, nullptr));
  return v;
}

void expect_climbs(const std::vector<double>& L) {
  ASSERT_GE(L.size(), 3u);
  for (std::size_t j = 1; j < L.size(); ++j)
    EXPECT_GE(L[j] - L[j - 1], -1e-6 * std::fabs(L[j])) << "iteration " << j;
}

struct Truth : ::testing::Test {
  cli::Scratch dir;
  cli::Result simulate(const std::vector<std::string>& args) {
    return cli::run(dir.dir, DRIFTSEG_SIMULATE_BIN, args);
  }
  cli::Result fit(const std::vector<std::string>& args) { return cli::run(dir.dir, DRIFTSEG_BIN, args); }
};

// Truth: sigma 0.3, rho 0.5, outliers 5%, moves (0.97, 0.01, 0.01, 0.01).
TEST_F(Truth, DefaultRunRecoversTheEmissionAndMoveParameters) {
  ASSERT_EQ(simulate({"--seed", "5", "--n", "20000", "--negshare", "0", "--out", "sim.txt"}).status, 0);
  cli::Result r = fit({"-data", "sim.txt", "-itermax", "40"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_climbs(logliks(r.out));
  const std::string p = cli::read_file(dir.path("out.oparams"));
  for (double s : values(p, "sigma_val")) EXPECT_NEAR(s, 0.3, 0.03);
  for (double rho : values(p, "rho_val")) EXPECT_NEAR(rho, 0.5, 0.05);
  const std::vector<double> logit = values(p, "outlier_logit");
  ASSERT_EQ(logit.size(), 2u);
  EXPECT_NEAR(1.0 / (1.0 + std::exp(-logit[0])), 0.05, 0.015);
  const std::vector<double> alpha = values(p, "alpha");
  ASSERT_EQ(alpha.size(), 4u);
  EXPECT_NEAR(alpha[0], 0.97, 0.015);
  for (int m = 1; m < 4; ++m) EXPECT_NEAR(alpha[m], 0.01, 0.006) << m;
}

// On the generator's own grid the drift lengths are comparable too.
TEST_F(Truth, RunOnTheTrueGridRecoversTheDriftParameters) {
  ASSERT_EQ(simulate({"--seed", "7", "--n", "20000", "--negshare", "0", "--eta", "flat", "--out",
                      "sim.txt"}).status,
            0);
  std::ostringstream start;
  start << "nS 50\nmu";
  for (int i = 0; i < 50; ++i) start << " " << i * 10.0 / 49.0;
  start << "\neta";
  for (int i = 0; i < 50; ++i) start << " 0.02";
  // The censoring bounds at the ends of the grid (a file takes none beyond it).
  start << "\nxmin 0 xmax 10\nncat_mu 1\ncat_mu 50\nsigma_type 1\nsigma_val";
  for (int i = 0; i < 50; ++i) start << " 1";
  start << "\nrho_type 1\nrho_val";
  for (int i = 0; i < 50; ++i) start << " 0.2";
  start << "\noutlier_type 1\noutlier 0.1\nnR 1\nb_type 0\nb\n 1\nalpha_type 1\n"
           "alpha 0.9 0.0333 0.0333 0.0333\nlambda_type 1\nlambda 0.8 0.8\n";
  cli::write_file(dir.path("start.txt"), start.str());
  cli::Result r = fit({"-data", "sim.txt", "-iparam", "start.txt", "-itermax", "60", "-eps", "0.001"});
  ASSERT_EQ(r.status, 0) << r.err;
  expect_climbs(logliks(r.out));
  const std::string p = cli::read_file(dir.path("out.oparams"));
  EXPECT_NEAR(values(p, "sigma_val")[0], 0.3, 0.01);
  EXPECT_NEAR(values(p, "rho_val")[0], 0.5, 0.02);
  EXPECT_NEAR(values(p, "outlier")[0], 0.05, 0.005);
  const std::vector<double> alpha = values(p, "alpha");
  EXPECT_NEAR(alpha[0], 0.97, 0.005);
  for (int m = 1; m < 4; ++m) EXPECT_NEAR(alpha[m], 0.01, 0.003) << m;
  const std::vector<double> lambda = values(p, "lambda");
  ASSERT_EQ(lambda.size(), 2u);
  EXPECT_NEAR(lambda[0], 0.5, 0.08);
  EXPECT_NEAR(lambda[1], 0.5, 0.08);
}

}  // namespace
