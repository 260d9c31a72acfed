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

// The segments a path file implies, derived here from its columns and the
// data file's labels (CHROM:POS or CHROM:START-END): the counted rows
// (Xstatus not 0) grouped into maximal runs of one chromosome, VitR and VitS.
std::vector<Seg> segments_from_path(const std::string& data, const std::string& path,
                                    const std::string& id) {
  const std::vector<std::string> drows = cli::lines(data), prows = cli::lines(path);
  const std::vector<std::string> head = fields(prows.at(0));
  std::map<std::string, std::size_t> col;
  for (std::size_t k = 0; k < head.size(); ++k) col[head[k]] = k;
  std::vector<Seg> segs;
  std::string key;
  for (std::size_t i = 1; i < prows.size(); ++i) {
    const std::vector<std::string> p = fields(prows[i]);
    if (p.at(col.at("Xstatus")) == "0") continue;
    std::istringstream d(drows.at(i));
    std::string label;
    d >> label;
    const std::size_t colon = label.find(':');
    const std::string chrom = label.substr(0, colon), coords = label.substr(colon + 1);
    const std::size_t dash = coords.find('-');
    const std::string start = coords.substr(0, dash);
    const std::string end = dash == std::string::npos ? start : coords.substr(dash + 1);
    const std::string k = chrom + "|" + p.at(col.at("VitR")) + "|" + p.at(col.at("VitS"));
    if (segs.empty() || k != key) {
      segs.push_back(Seg{id, chrom, start, end, 0, p.at(col.at("VitS"))});
      key = k;
    }
    segs.back().end = end;
    ++segs.back().count;
  }
  return segs;
}

// Checks a segment table against the conventions genome browsers read and
// against its path file; returns its rows.
std::vector<Seg> check_segment_table(const std::string& seg, const std::string& data,
                                     const std::string& path, const std::string& id) {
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
    EXPECT_TRUE(std::isfinite(std::strtod(f[5].c_str(), nullptr))) << rows[i];
    table.push_back(Seg{f[0], f[1], f[2], f[3], std::atol(f[4].c_str()), f[5]});
  }
  const std::vector<Seg> expected = segments_from_path(data, path, id);
  EXPECT_EQ(table.size(), expected.size());
  for (std::size_t i = 0; i < table.size() && i < expected.size(); ++i)
    EXPECT_EQ(table[i], expected[i]) << "segment " << i;

  // Row for row: the marks add up to the counted rows of the path file.
  long marks = 0, counted = 0;
  for (const Seg& s : table) marks += s.count;
  const std::vector<std::string> prows = cli::lines(path);
  for (std::size_t i = 1; i < prows.size(); ++i) counted += fields(prows[i]).at(0) != "0";
  EXPECT_EQ(marks, counted);
  return table;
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

TEST(SegmentTable, SmallFixtureWithChromosomeLabels) {
  cli::Scratch dir;
  const std::string data = fixture();
  cli::write_file(dir.path("cgh.txt"), data);
  const cli::Result r = cli::run(dir.dir, DRIFTSEG_BIN,
                                 {"-data", "cgh.txt", "-nS", "21", "-itermax", "15", "-seed", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Seg> table =
      check_segment_table(cli::read_file(dir.path("outcgh.txt.seg")), data,
                          cli::read_file(dir.path("outcgh.txt.path")), "cgh");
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

// The real profile of examples/: 2112 clones on 23 chromosomes.
TEST(SegmentTable, RealArrayProfile) {
  cli::Scratch dir;
  const std::string data = cli::read_file(DRIFTSEG_SOURCE_DIR "/examples/coriell-05296.txt");
  ASSERT_FALSE(data.empty());
  cli::write_file(dir.path("coriell-05296.txt"), data);
  const cli::Result r =
      cli::run(dir.dir, DRIFTSEG_BIN, {"-data", "coriell-05296.txt", "-seed", "1"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<Seg> table =
      check_segment_table(cli::read_file(dir.path("outcoriell-05296.txt.seg")), data,
                          cli::read_file(dir.path("outcoriell-05296.txt.path")), "coriell-05296");
  EXPECT_EQ(chromosome_changes(table), 22);  // a break at every one
  long marks = 0;
  for (const Seg& s : table) marks += s.count;
  EXPECT_EQ(marks, 2112);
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
