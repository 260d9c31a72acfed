// Tests of the sequence simulator: file layout, reproducibility, and that the
// drawn paths and observations follow the model they are meant to sample.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(s);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

struct Row {  // one record of the data file joined with its truth record
  std::string label;
  double x, rx, seqs;
  int regime, level;
  double mu;
  int move, outlier, missing, badseqs;
};

class SimulateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(DRIFTSEG_SIMULATE_BIN).empty()) GTEST_SKIP() << "simulator not built";
    std::string tmpl = (fs::temp_directory_path() / "simtest.XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Runs the simulator with `args`; returns its exit status. Standard output
  // and standard error land in dir_/stdout and dir_/stderr.
  int run(const std::string& args) {
    const std::string cmd = std::string(DRIFTSEG_SIMULATE_BIN) + " " + args + " >" +
                            (dir_ / "stdout").string() + " 2>" + (dir_ / "stderr").string();
    const int st = std::system(cmd.c_str());
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  // Runs with `args`, writing data and truth to files named after `tag`, and
  // returns the joined rows (checking both headers on the way).
  std::vector<Row> sample(const std::string& tag, const std::string& args) {
    const fs::path d = dir_ / (tag + ".txt"), t = dir_ / (tag + ".tsv");
    EXPECT_EQ(run(args + " --out " + d.string() + " --truth " + t.string()), 0);
    const std::vector<std::string> dl = split(slurp(d), '\n');
    const std::vector<std::string> tl = split(slurp(t), '\n');
    EXPECT_FALSE(dl.empty());
    EXPECT_EQ(dl.size(), tl.size());
    if (dl.empty() || dl.size() != tl.size()) return {};
    EXPECT_EQ(dl[0], "pos\tx\trx\tseqs");
    EXPECT_EQ(tl[0], "pos\tregime\tlevel\tmu\tmove\toutlier\tmissing\tbadseqs");
    std::vector<Row> rows;
    for (std::size_t i = 1; i < dl.size(); ++i) {
      const std::vector<std::string> a = split(dl[i], '\t'), b = split(tl[i], '\t');
      EXPECT_EQ(a.size(), 4u) << dl[i];
      EXPECT_EQ(b.size(), 8u) << tl[i];
      if (a.size() != 4 || b.size() != 8) return {};
      EXPECT_EQ(a[0], b[0]);
      rows.push_back({a[0], std::stod(a[1]), std::stod(a[2]), std::stod(a[3]), std::stoi(b[1]),
                      std::stoi(b[2]), std::stod(b[3]), std::stoi(b[4]), std::stoi(b[5]),
                      std::stoi(b[6]), std::stoi(b[7])});
    }
    return rows;
  }

  fs::path dir_;
};

// A share drawn n times with probability p must lie within 5 binomial
// standard deviations of p.
void expect_share(double count, double n, double p, const char* what) {
  const double sd = std::sqrt(p * (1.0 - p) / n);
  EXPECT_NEAR(count / n, p, 5.0 * sd + 1e-12) << what;
}

TEST_F(SimulateTest, LayoutAndRecordCount) {
  const std::string d = (dir_ / "d.txt").string();
  ASSERT_EQ(run("--seed 3 --n 257 --out " + d), 0);
  const std::string text = slurp(d);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  const std::vector<std::string> lines = split(text, '\n');
  ASSERT_EQ(lines.size(), 258u);
  EXPECT_EQ(lines[0], "pos\tx\trx\tseqs");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::vector<std::string> f = split(lines[i], '\t');
    ASSERT_EQ(f.size(), 4u) << lines[i];
    EXPECT_EQ(f[0], std::to_string(i));
    for (int k = 1; k < 4; ++k) {
      std::size_t used = 0;
      std::stod(f[k], &used);
      EXPECT_EQ(used, f[k].size()) << lines[i];
    }
  }
  // Without --out the data go to standard output; zero positions give the header only.
  ASSERT_EQ(run("--n 0"), 0);
  EXPECT_EQ(slurp(dir_ / "stdout"), "pos\tx\trx\tseqs\n");
}

TEST_F(SimulateTest, SameSeedSameBytesAndPrefixProperty) {
  const std::string base = "--nR 2 --bstay 0.9 --alpha 0.9,0.04,0.03,0.03 ";
  auto files = [&](const std::string& tag, const std::string& args) {
    const fs::path d = dir_ / (tag + ".txt"), t = dir_ / (tag + ".tsv");
    EXPECT_EQ(run(base + args + " --out " + d.string() + " --truth " + t.string()), 0);
    return std::make_pair(slurp(d), slurp(t));
  };
  const auto a = files("a", "--seed 7 --n 2000");
  const auto b = files("b", "--seed 7 --n 2000");
  const auto c = files("c", "--seed 8 --n 2000");
  const auto shortrun = files("s", "--seed 7 --n 700");
  EXPECT_EQ(a.first, b.first);
  EXPECT_EQ(a.second, b.second);
  EXPECT_NE(a.first, c.first);
  // Each position consumes the random stream independently of the run length.
  EXPECT_EQ(a.first.compare(0, shortrun.first.size(), shortrun.first), 0);
  EXPECT_EQ(a.second.compare(0, shortrun.second.size(), shortrun.second), 0);
}

TEST_F(SimulateTest, ObservationSharesMatchOptions) {
  const double n = 40000;
  const std::vector<Row> rows = sample(
      "o", "--seed 5 --n 40000 --outlier 0.08 --negshare 0.03 --badseqs 0.05 --smin 0 --smax 10");
  ASSERT_EQ(rows.size(), 40000u);
  double outl = 0, miss = 0, bad = 0, on = 0, os = 0, os2 = 0;
  for (const Row& r : rows) {
    outl += r.outlier;
    miss += r.missing;
    bad += r.badseqs;
    // x = -1 exactly where the truth says missing; seqs above 1.9 exactly where it says bad.
    EXPECT_EQ(r.x == -1.0, r.missing == 1) << r.label;
    EXPECT_EQ(r.seqs > 1.9, r.badseqs == 1) << r.label;
    if (r.badseqs) {
      EXPECT_LE(r.seqs, 3.0);
    } else {
      EXPECT_GE(r.seqs, 0.0);
      EXPECT_LE(r.seqs, 1.5);
    }
    if (r.outlier && !r.missing) {
      EXPECT_GE(r.x, 0.0);
      EXPECT_LE(r.x, 10.0);
      on += 1, os += r.x, os2 += r.x * r.x;
    }
  }
  // Outliers are uniform over [0, 10]: mean 5, sd 10/sqrt(12).
  const double omean = os / on, osd = std::sqrt(os2 / on - omean * omean);
  EXPECT_NEAR(omean, 5.0, 5.0 * 2.8868 / std::sqrt(on));
  EXPECT_NEAR(osd, 2.8868, 0.15);
  expect_share(outl, n, 0.08, "outlier");
  expect_share(miss, n, 0.03, "missing");
  expect_share(bad, n, 0.05, "badseqs");
}

TEST_F(SimulateTest, ResidualsAreNormalAroundTheLevel) {
  const std::vector<Row> rows =
      sample("r", "--seed 9 --n 20000 --rho 0.8 --sigma 0.25 --rxsd 0.4 --outlier 0.05");
  ASSERT_FALSE(rows.empty());
  double n = 0, s = 0, s2 = 0, rx2 = 0;
  for (const Row& r : rows) {
    rx2 += r.rx * r.rx;
    if (r.outlier || r.missing) continue;
    const double e = r.x - r.mu - 0.8 * r.rx;
    n += 1;
    s += e;
    s2 += e * e;
  }
  const double mean = s / n, sd = std::sqrt(s2 / n - mean * mean);
  EXPECT_NEAR(mean, 0.0, 5 * 0.25 / std::sqrt(n) + 1e-5);
  EXPECT_NEAR(sd, 0.25, 0.01);  // the printed 6 digits add no visible noise
  EXPECT_NEAR(std::sqrt(rx2 / rows.size()), 0.4, 0.01);
}

// The truth path must obey the move kernel step by step, and its move and
// regime-switch frequencies and drift lengths must match the options.
struct PathCase {
  const char* args;
  int nS, nR;
  double bstay;
  std::vector<double> alpha;  // nR rows of n, s, u, d as the simulator should use them
  double lup, ldown;
};

TEST_F(SimulateTest, PathFollowsTheModel) {
  const std::vector<PathCase> cases = {
      {"--nS 30 --alpha 0.7,0.1,0.1,0.1 --lambda 0.5,0.3", 30, 1, 1.0, {0.7, 0.1, 0.1, 0.1}, 0.5,
       0.3},
      {"--nS 2 --alpha 0.6,0.1,0.2,0.1 --lambda 0.9,0.9", 2, 1, 1.0, {0.6, 0.1, 0.2, 0.1}, 0.9,
       0.9},
      // Four values with two regimes: regime 1 doubles s, u, d.
      {"--nS 40 --nR 2 --bstay 0.95 --alpha 0.85,0.05,0.05,0.05 --lambda 0.6,0.6", 40, 2, 0.95,
       {0.85, 0.05, 0.05, 0.05, 0.7, 0.1, 0.1, 0.1}, 0.6, 0.6},
      {"--nS 20 --nR 3 --bstay 0.8 --alpha 1,0,0,0,0,0,1,0,0,0,0,1 --lambda 0,0", 20, 3, 0.8,
       {1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, 0.0, 0.0},
  };
  for (const PathCase& pc : cases) {
    SCOPED_TRACE(pc.args);
    const std::vector<Row> rows = sample("p", std::string("--seed 4 --n 30000 ") + pc.args);
    ASSERT_EQ(rows.size(), 30000u);
    const int top = pc.nS - 1;
    std::vector<double> moves(static_cast<std::size_t>(pc.nR) * 4, 0.0), visits(pc.nR, 0.0);
    double stays = 0, switches = 0;
    // Up drifts that start at least 8 levels below the top (the truncation
    // there has weight lambda^7 or less) give the geometric mean length.
    double upn = 0, upk = 0, downn = 0, downk = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const Row& r = rows[i];
      ASSERT_GE(r.level, 0);
      ASSERT_LE(r.level, top);
      ASSERT_GE(r.regime, 0);
      ASSERT_LT(r.regime, pc.nR);
      EXPECT_NEAR(r.mu, 10.0 * r.level / top, 1e-5);
      moves[r.regime * 4 + r.move] += 1;
      visits[r.regime] += 1;
      if (i + 1 == rows.size()) break;
      const Row& nx = rows[i + 1];
      (nx.regime == r.regime ? stays : switches) += 1;
      const int k = nx.level - r.level;
      switch (r.move) {
        case 0:
          EXPECT_EQ(k, 0) << r.label;
          break;
        case 2:
          EXPECT_TRUE(r.level == top ? k == 0 : k >= 1) << r.label;
          if (r.level <= top - 8) upn += 1, upk += k;
          break;
        case 3:
          EXPECT_TRUE(r.level == 0 ? k == 0 : k <= -1) << r.label;
          if (r.level >= 8) downn += 1, downk -= k;
          break;
        default:
          break;
      }
    }
    for (int R = 0; R < pc.nR; ++R)
      for (int m = 0; m < 4; ++m)
        if (visits[R] > 0) expect_share(moves[R * 4 + m], visits[R], pc.alpha[R * 4 + m], "move");
    if (pc.nR > 1) expect_share(stays, stays + switches, pc.bstay, "regime kept");
    // Mean of a geometric length with P(k) = (1 - l) l^(k-1) is 1/(1 - l),
    // its variance l/(1 - l)^2.
    auto expect_len = [](double n, double sum, double l) {
      if (n < 100) return;
      EXPECT_NEAR(sum / n, 1.0 / (1.0 - l), 5.0 * std::sqrt(l / n) / (1.0 - l) + 1e-12);
    };
    expect_len(upn, upk, pc.lup);
    expect_len(downn, downk, pc.ldown);
  }
}

TEST_F(SimulateTest, JumpTargetsFollowEta) {
  // Every move is an s jump, so the levels are independent draws from eta.
  struct EtaCase {
    const char* eta;
    double sd;  // expected sd of the level index over 41 levels
  };
  const std::vector<EtaCase> cases = {{"flat", std::sqrt((41.0 * 41.0 - 1.0) / 12.0)},
                                      {"normal", 10.0}};
  for (const EtaCase& ec : cases) {
    SCOPED_TRACE(ec.eta);
    const std::vector<Row> rows = sample(
        "e", std::string("--seed 6 --n 20000 --nS 41 --alpha 0,1,0,0 --eta ") + ec.eta);
    ASSERT_FALSE(rows.empty());
    double s = 0, s2 = 0;
    for (const Row& r : rows) s += r.level, s2 += double(r.level) * r.level;
    const double n = rows.size(), mean = s / n, sd = std::sqrt(s2 / n - mean * mean);
    EXPECT_NEAR(mean, 20.0, 5.0 * ec.sd / std::sqrt(n));
    // The normal is cut at two sd on each side, which shrinks its sd by about 12%.
    EXPECT_NEAR(sd, ec.eta[0] == 'f' ? ec.sd : 0.88 * ec.sd, 0.3);
  }
}

TEST_F(SimulateTest, HelpAndInvalidOptions) {
  EXPECT_EQ(run("--help"), 0);
  EXPECT_EQ(slurp(dir_ / "stdout").rfind("usage: driftseg-simulate", 0), 0u);
  const std::vector<const char*> bad = {
      "--bogus 1",      "--n",           "--n abc",           "--n -5",
      "--nS 1",         "--nR 0",        "--smin 5 --smax 5", "--outlier 1.5",
      "--negshare -0.1", "--alpha 0.5,0.5", "--alpha 0.5,0.5,0.5,0.5", "--lambda 1,0.5",
      "--lambda 0.5",   "--eta wide",    "--sigma -1",        "--nR 2 --alpha 0.1,0.3,0.3,0.3",
      "--seed -1",      "--out /nonexistent-dir/x.txt"};
  for (const char* args : bad) {
    SCOPED_TRACE(args);
    EXPECT_EQ(run(args), 1);
    const std::string err = slurp(dir_ / "stderr");
    ASSERT_FALSE(err.empty());
    EXPECT_EQ(err.find('\n'), err.size() - 1) << err;  // exactly one line
    EXPECT_EQ(err.rfind("driftseg-simulate: ", 0), 0u) << err;
  }
}

}  // namespace
