// End to end, the results a run adds beside its path files: the segment
// table of every data file, checked against the path file it comes from, on
// a small fixture with CHROM:POS labels and on the real array-CGH profile in
// examples/; and the run summary, which must parse and agree with the trace.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"

namespace {

std::vector<std::string> fields(const std::string& line, char sep = '\t') {
  std::vector<std::string> f;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) f.push_back(cur);
  return f;
}

bool all_digits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// One row of a segment table, as text.
// A double as the program writes it (six significant digits).
std::string six(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

struct Seg {
  std::string id, chrom, start, end;
  long count = 0;
  std::string mean;
  bool operator==(const Seg& o) const {
    return id == o.id && chrom == o.chrom && start == o.start && end == o.end && count == o.count &&
           mean == o.mean;
  }
};

std::ostream& operator<<(std::ostream& os, const Seg& s) {
  return os << s.id << ' ' << s.chrom << ' ' << s.start << '-' << s.end << ' ' << s.count << ' '
            << s.mean;
}

// The values of a keyword line of a parameter file ("mu 1 2 3").
std::vector<double> param_line(const std::string& params, const std::string& key) {
  for (const std::string& l : cli::lines(params)) {
    std::istringstream in(l);
    std::string k;
    in >> k;
    if (k != key) continue;
    std::vector<double> v;
    for (double d; in >> d;) v.push_back(d);
    return v;
  }
  return {};
}

// The segments a path file implies before any merge, derived here from its
// columns, the data file (labels CHROM:POS or CHROM:START-END, and x as
// read) and the final parameters: the rows with a value (Xstatus not 0, x
// not negative) in runs that end where the chromosome changes, VitR
// changes, VitM is an s move to another level, or a drift move shifts VitS
// by the noise sd at the two levels or more (the root mean square of their
// sigma_val); seg.mean the mean of x with four decimals. `pools` gets each
// segment's sum of x and of the noise variance (sigma_val squared at VitS)
// over its rows.
struct Pool {
  double sum = 0.0, var = 0.0;
  long n = 0;
};
std::vector<Seg> segments_from_path(const std::string& data, const std::string& path,
                                    const std::string& params, const std::string& id,
                                    std::vector<Pool>& pools) {
  const std::vector<std::string> drows = cli::lines(data), prows = cli::lines(path);
  const std::vector<std::string> head = fields(prows.at(0));
  std::map<std::string, std::size_t> col;
  for (std::size_t k = 0; k < head.size(); ++k) col[head[k]] = k;
  const std::vector<double> mu = param_line(params, "mu"), sd = param_line(params, "sigma_val");
  std::map<std::string, double> sd_at;  // VitS as written -> sigma_val of that level
  for (std::size_t k = 0; k < mu.size() && k < sd.size(); ++k) sd_at[six(mu[k])] = sd[k];
  struct Row {
    bool counted;
    std::string chrom, start, end, vitR, vitM, vitS;
    double x;
  };
  std::vector<Row> rows;
  for (std::size_t i = 1; i < prows.size(); ++i) {
    const std::vector<std::string> p = fields(prows[i]);
    std::istringstream d(drows.at(i));
    std::string label, xs;
    d >> label >> xs;
    const std::size_t colon = label.find(':');
    const std::string coords = label.substr(colon + 1);
    const std::size_t dash = coords.find('-');
    Row r{p.at(col.at("Xstatus")) != "0", label.substr(0, colon), coords.substr(0, dash),
          dash == std::string::npos ? coords.substr(0, dash) : coords.substr(dash + 1),
          p.at(col.at("VitR")), p.at(col.at("VitM")), p.at(col.at("VitS")),
          static_cast<double>(std::strtof(xs.c_str(), nullptr))};
    r.counted = r.counted && r.x >= 0.0;
    rows.push_back(r);
  }
  std::vector<Seg> segs;
  std::vector<double> sums;
  bool cut = true;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    if (i > 0) {
      const Row& b = rows[i - 1];
      const double shift = std::fabs(std::strtod(r.vitS.c_str(), nullptr) -
                                     std::strtod(b.vitS.c_str(), nullptr));
      const double sa = sd_at.at(b.vitS), sb = sd_at.at(r.vitS);
      const double noise = std::sqrt(0.5 * (sa * sa + sb * sb));
      cut = cut || r.vitR != b.vitR || (b.vitM == "1" && r.vitS != b.vitS) ||
            ((b.vitM == "2" || b.vitM == "3") && r.vitS != b.vitS && shift >= noise * 0.99999);
    }
    if (!r.counted) continue;
    if (cut || segs.back().chrom != r.chrom) {
      segs.push_back(Seg{id, r.chrom, r.start, r.end, 0, ""});
      sums.push_back(0.0);
      pools.emplace_back();
    }
    cut = false;
    segs.back().end = r.end;
    ++segs.back().count;
    sums.back() += r.x;
    const double sd = sd_at.at(r.vitS);
    pools.back().sum += r.x;
    pools.back().var += sd * sd;
    ++pools.back().n;
  }
  for (std::size_t k = 0; k < segs.size(); ++k) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.4f", sums[k] / static_cast<double>(segs[k].count));
    segs[k].mean = std::string(buf) == "-0.0000" ? "0.0000" : buf;
  }
  return segs;
}

// The rows of a segment table, checked against the conventions genome
// browsers read.
std::vector<Seg> read_segment_table(const std::string& seg, const std::string& id) {
  const std::vector<std::string> rows = cli::lines(seg);
  EXPECT_EQ(rows.at(0), "ID\tchrom\tloc.start\tloc.end\tnum.mark\tseg.mean");
  std::vector<Seg> table;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const std::vector<std::string> f = fields(rows[i]);
    EXPECT_EQ(f.size(), 6u) << rows[i];
    if (f.size() != 6) continue;
    EXPECT_EQ(f[0], id);  // one sample per ID
    EXPECT_TRUE(all_digits(f[2]) && all_digits(f[3]) && all_digits(f[4])) << rows[i];
    EXPECT_LE(std::atol(f[2].c_str()), std::atol(f[3].c_str())) << rows[i];
    EXPECT_GT(std::atol(f[4].c_str()), 0) << rows[i];
    const std::size_t dot = f[5].find('.');
    EXPECT_TRUE(dot != std::string::npos && f[5].size() == dot + 5) << rows[i];  // 4 decimals
    table.push_back(Seg{f[0], f[1], f[2], f[3], std::atol(f[4].c_str()), f[5]});
  }
  return table;
}

// Checks the table of a run with -segmerge 0 against its path file; returns
// its rows, and their sums in `pools`.
std::vector<Seg> check_segment_table(const std::string& seg, const std::string& data,
                                     const std::string& path, const std::string& params,
                                     const std::string& id, std::vector<Pool>& pools) {
  const std::vector<Seg> table = read_segment_table(seg, id);
  const std::vector<Seg> expected = segments_from_path(data, path, params, id, pools);
  EXPECT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size() && i < expected.size(); ++i)
    EXPECT_EQ(table[i], expected[i]) << "segment " << i;
  return table;
}

// Merged segments are unions of neighbours of one chromosome: each starts
// where one of `unmerged` starts and ends where one ends, and holds their
// marks, with the mean of their x. No two neighbours of one chromosome are
// left whose means differ by less than `merge_sd` times their noise sd (the
// root mean square of the noise over the rows of both).
void check_merged(const std::vector<Seg>& merged, const std::vector<Seg>& unmerged,
                  const std::vector<Pool>& pools, double merge_sd) {
  ASSERT_EQ(pools.size(), unmerged.size());
  std::size_t k = 0;
  std::vector<Pool> joined;
  for (const Seg& m : merged) {
    ASSERT_LT(k, unmerged.size());
    EXPECT_EQ(m.chrom, unmerged[k].chrom);
    EXPECT_EQ(m.start, unmerged[k].start) << m;
    long marks = 0;
    Pool j;
    while (k < unmerged.size() && marks < m.count) {
      j.sum += pools[k].sum;
      j.var += pools[k].var;
      j.n += pools[k].n;
      marks += unmerged[k++].count;
    }
    EXPECT_EQ(marks, m.count) << m;
    EXPECT_EQ(m.end, unmerged[k - 1].end) << m;
    char mean[64];
    std::snprintf(mean, sizeof mean, "%.4f", j.sum / static_cast<double>(j.n));
    EXPECT_EQ(m.mean, std::string(mean) == "-0.0000" ? "0.0000" : mean) << m;
    joined.push_back(j);
  }
  EXPECT_EQ(k, unmerged.size());
  for (std::size_t i = 1; i < joined.size() && i < merged.size(); ++i) {
    if (merged[i].chrom != merged[i - 1].chrom) continue;
    const Pool& a = joined[i - 1];
    const Pool& b = joined[i];
    const double diff = std::fabs(a.sum / static_cast<double>(a.n) - b.sum / static_cast<double>(b.n));
    const double sd = std::sqrt((a.var + b.var) / static_cast<double>(a.n + b.n));
    EXPECT_GE(diff, merge_sd * sd * 0.99999) << merged[i - 1] << " | " << merged[i];
  }
}

// The chromosomes of a data file in order of first appearance, and the
// number of changes of chromosome between consecutive counted rows.
int chromosome_changes(const std::vector<Seg>& table) {
  int changes = 0;
  for (std::size_t i = 1; i < table.size(); ++i) changes += table[i].chrom != table[i - 1].chrom;
  return changes;
}

// Three chromosomes on two levels: the level does not change where chr1
// ends, nor where chr3 begins, so only the chromosome change ends those
// segments; ignored rows (seqs above -seqsmax) at the start of chr2 and
// inside chr3, which neither start nor end a segment; START-END labels on
// chr3.
std::string fixture() {
  std::string t = "probe\tx\trx\tseqs\n";
  char buf[128];
  auto add = [&](const std::string& label, double x, double seqs = 0.0) {
    std::snprintf(buf, sizeof buf, "%s\t%.4f\t0\t%g\n", label.c_str(), x, seqs);
    t += buf;
  };
  for (int i = 0; i < 40; ++i)
    add("chr1:" + std::to_string(1000 + 50 * i), 2.0 + 0.02 * ((i * 7) % 5 - 2));
  add("chr2:10", 3.0, 5.0);
  add("chr2:20", 1.0, 5.0);
  for (int i = 0; i < 30; ++i)
    add("chr2:" + std::to_string(100 + 10 * i), 2.0 + 0.02 * ((i * 3) % 5 - 2));
  for (int i = 0; i < 30; ++i)
    add("chr2:" + std::to_string(400 + 10 * i), 4.0 + 0.02 * ((i * 3) % 5 - 2));
  for (int i = 0; i < 40; ++i) {
    const int s = 5000 + 100 * i;
    add("chr3:" + std::to_string(s) + "-" + std::to_string(s + 60), 4.0 + 0.02 * (i % 3 - 1),
        i == 17 ? 5.0 : 0.0);
  }
  return t;
}

// A run in `dir` on `data` with `args`, once with -segmerge 0 and once with
// the default merge (the same fit); checks both tables against the path
// file and returns the merged one.
struct Tables {
  std::vector<Seg> unmerged, merged;
  std::vector<Pool> pools;  // of the unmerged segments
};
Tables run_both(const cli::Scratch& dir, const std::string& name, const std::string& data,
                std::vector<std::string> args) {
  cli::write_file(dir.path(name), data);
  args.insert(args.begin(), {"-data", name});
  Tables t;
  for (bool merge : {false, true}) {
    std::vector<std::string> a = args;
    if (!merge) a.insert(a.end(), {"-segmerge", "0", "-oprefix", "raw_"});
    const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN, a);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string prefix = merge ? "out" : "raw_";
    const std::string id = name.substr(0, name.rfind('.'));
    if (merge) {
      t.merged = read_segment_table(cli::read_file(dir.path(prefix + name + ".seg")), id);
    } else {
      t.unmerged = check_segment_table(cli::read_file(dir.path(prefix + name + ".seg")), data,
                                       cli::read_file(dir.path(prefix + name + ".path")),
                                       cli::read_file(dir.path(prefix + ".oparams")), id, t.pools);
    }
  }
  EXPECT_TRUE(cli::read_file(dir.path("raw_" + name + ".path")) ==
              cli::read_file(dir.path("out" + name + ".path")));
  check_merged(t.merged, t.unmerged, t.pools, 1.0);  // the default -segmerge
  return t;
}

TEST(SegmentTable, SmallFixtureWithChromosomeLabels) {
  cli::Scratch dir;
  const Tables t =
      run_both(dir, "cgh.txt", fixture(), {"-nS", "21", "-itermax", "15", "-seed", "1"});
  const std::vector<Seg>& table = t.merged;
  ASSERT_GE(table.size(), 3u);
  // A break at both chromosome changes, none inside the flat stretches: the
  // fit finds the two levels.
  EXPECT_EQ(chromosome_changes(table), 2);
  EXPECT_EQ(table.front().chrom, "chr1");
  EXPECT_EQ(table.front().start, "1000");
  EXPECT_EQ(table.back().chrom, "chr3");
  EXPECT_EQ(table.back().end, "8960");
  std::map<std::string, int> per_chrom;
  for (const Seg& s : table) ++per_chrom[s.chrom];
  EXPECT_EQ(per_chrom["chr1"], 1);
  EXPECT_EQ(per_chrom["chr2"], 2);
  EXPECT_EQ(per_chrom["chr3"], 1);
}

// The breakpoints of a table (the first row of every segment that follows
// one on the same chromosome) as indices into the labels of `data`.
std::vector<long> breakpoints(const std::vector<Seg>& table, const std::string& data,
                              bool strip_chr) {
  std::map<std::string, long> row;
  const std::vector<std::string> drows = cli::lines(data);
  for (std::size_t i = 1; i < drows.size(); ++i) {
    std::istringstream in(drows[i]);
    std::string label;
    in >> label;
    row.emplace(label, static_cast<long>(i) - 1);
  }
  std::vector<long> out;
  for (std::size_t k = 1; k < table.size(); ++k)
    if (table[k].chrom == table[k - 1].chrom) {
      const std::string chrom = strip_chr ? table[k].chrom : "chr" + table[k].chrom;
      out.push_back(row.at(chrom + ":" + table[k].start));
    }
  return out;
}

// The real profiles of examples/ against the tables circular binary
// segmentation gives with its defaults: at most 1.3 times its segments, and
// of its breakpoints inside chromosomes 85% within 2 markers of one of the
// table's on GM05296; on GM13330 15 of 20, the most its Viterbi path allows
// (no jump of the path lies within 2 markers of the other five).
TEST(SegmentTable, RealArrayProfiles) {
  struct Profile {
    std::string name;
    long clones;
    std::size_t cbs_segments, cbs_breakpoints, most_segments;
    int found;
  };
  for (const Profile& p : {Profile{"coriell-05296", 2112, 31, 8, 40, 7},
                           Profile{"coriell-13330", 2077, 43, 20, 55, 15}}) {
    SCOPED_TRACE(p.name);
    cli::Scratch dir;
    const std::string data = cli::read_file(DRIFTSEG_SOURCE_DIR "/examples/" + p.name + ".txt");
    ASSERT_FALSE(data.empty());
    const Tables t = run_both(dir, p.name + ".txt", data, {"-seed", "1"});
    for (const std::vector<Seg>* table : {&t.unmerged, &t.merged}) {
      EXPECT_EQ(chromosome_changes(*table), 22);  // a break at every one
      long marks = 0;
      for (const Seg& s : *table) marks += s.count;
      EXPECT_EQ(marks, p.clones);
    }
    std::vector<Seg> cbs;
    for (const std::string& l :
         cli::lines(cli::read_file(DRIFTSEG_SOURCE_DIR "/examples/" + p.name + ".cbs.seg"))) {
      const std::vector<std::string> f = fields(l);
      if (f.size() == 6 && f[0] != "ID") cbs.push_back(Seg{f[0], f[1], f[2], f[3], 0, f[5]});
    }
    ASSERT_EQ(cbs.size(), p.cbs_segments);
    EXPECT_LE(t.merged.size(), p.most_segments);
    const std::vector<long> ours = breakpoints(t.merged, data, true);
    const std::vector<long> theirs = breakpoints(cbs, data, false);
    int near = 0;
    for (long b : theirs) {
      bool found = false;
      for (long o : ours) found = found || std::labs(o - b) <= 2;
      near += found;
    }
    EXPECT_EQ(theirs.size(), p.cbs_breakpoints);
    EXPECT_GE(near, p.found);
  }
}

// The value of a JSON document at a path of keys and indices, printed by
// Python's own parser with repr (so the document must be valid JSON).
std::string json_value(const std::string& file, const std::string& path) {
  const std::string cmd =
      "python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); "
      "print(repr(eval(\"d\" + sys.argv[2])))' " +
      cli::quote(file) + " " + cli::quote(path) + " 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

std::string six_digits(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.6g", v);
  return buf;
}

TEST(RunSummary, ParsesAndAgreesWithTheTrace) {
  if (std::system("python3 -c 'import json' >/dev/null 2>&1") != 0) GTEST_SKIP() << "no python3";
  cli::Scratch dir;
  cli::write_file(dir.path("cgh.txt"), fixture());
  cli::write_file(dir.path("b.txt"), cli::profile(500, 4));
  const cli::Result r =
      cli::run(dir.dir, DRIFTSEG_BIN,
               {"-data", "cgh.txt", "b.txt", "-nS", "15", "-itermax", "6", "-randompar", "T",
                "-nexplo", "2", "-niterexplo", "2", "-seed", "9", "-oprefix", "run_"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string summary = dir.path("run_.summary.json");

  // The last log-likelihood, written with 17 digits, is the trace's last
  // "# iter" line at six.
  const std::vector<std::string> iters =
      cli::with_prefix(cli::lines(cli::read_file(dir.path("run__params.trace"))), "# iter ");
  ASSERT_FALSE(iters.empty());
  const std::string last = json_value(summary, "['loglik'][-1]");
  const std::vector<std::string> line = fields(iters.back(), ' ');  // # iter j loglik L [eps d]
  ASSERT_GE(line.size(), 5u);
  EXPECT_EQ(line[3], "loglik");
  EXPECT_EQ(six_digits(std::strtod(last.c_str(), nullptr)), line[4]);
  EXPECT_EQ(json_value(summary, "['loglik'].__len__()"), std::to_string(iters.size()));
  EXPECT_EQ(json_value(summary, "['stop']"), iters.size() == 7 ? "'itermax'" : "'converged'");
  EXPECT_EQ(json_value(summary, "['explo_loglik'].__len__()"), "2");
  EXPECT_EQ(json_value(summary, "['seed']"), "9");
  EXPECT_EQ(json_value(summary, "['settings']['nSstates']"), "15");
  EXPECT_EQ(json_value(summary, "['outputs']['oparams']"), "'run_.oparams'");
  EXPECT_EQ(json_value(summary, "['files'][0]['seg']"), "'run_cgh.txt.seg'");
  EXPECT_EQ(json_value(summary, "['files'][1]['rows']"), "500");
  // The segment count is the table's rows after its header.
  EXPECT_EQ(json_value(summary, "['files'][0]['segments']"),
            std::to_string(cli::lines(cli::read_file(dir.path("run_cgh.txt.seg"))).size() - 1));
  EXPECT_EQ(json_value(summary, "['files'][0]['status']['ignored']"), "3");
}

}  // namespace
