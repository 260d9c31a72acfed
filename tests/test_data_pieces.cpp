// A data file read over several workers (data_pieces.cpp): at every number
// of workers, every piece size and every read size, the same records, the
// same summary lines, the same warnings (with their lines) and the same
// refusal as the reader in sequence, wherever in the file the cause lies;
// and the read in pieces is taken for the files it is meant for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/labels.h"
#include "base/report.h"
#include "base/workers.h"
#include "gzip_util.h"
#include "io/data_checks.h"
#include "io/data_pieces.h"
#include "io/input.h"
#include "model/data.h"

namespace {

// What reading a file gave: its columns (labels one after another, each
// followed by a NUL), what it printed, or the line of its refusal.
struct Outcome {
  std::string labels;
  std::vector<float> x, rx, seqs;
  std::vector<int> status;
  std::string out, err, refusal;
};

void expect_same(const Outcome& a, const Outcome& b) {
  EXPECT_EQ(a.refusal, b.refusal);
  EXPECT_EQ(a.out, b.out);
  EXPECT_EQ(a.err, b.err);
  EXPECT_EQ(a.labels, b.labels);
  EXPECT_EQ(a.x, b.x);
  EXPECT_EQ(a.rx, b.rx);
  EXPECT_EQ(a.seqs, b.seqs);
  EXPECT_EQ(a.status, b.status);
}

template <class Read>
Outcome outcome_of(Read read) {
  Outcome o;
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    Data d = read();
    for (std::size_t i = 0; i < d._pos.size(); ++i) {
      o.labels += d._pos[i];
      o.labels += '\0';
    }
    o.x = d._x;
    o.rx = d._rx;
    o.seqs = d._seqs;
    o.status = d._status;
  } catch (const Failure& f) {
    o.refusal = f.line();
  }
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

Outcome read_bytes(const std::string& bytes, const ReadLimits& limits, Workers* crew,
                   bool log2 = false) {
  return outcome_of([&] { return Data::from_bytes("d.txt", bytes, limits, log2, crew); });
}

// Whether the read in pieces takes `bytes` whole (rather than leaving it to
// the reader in sequence).
bool taken_in_pieces(const std::string& bytes, const ReadLimits& limits, Workers& crew) {
  Data d("d.txt", {}, {}, {}, {});
  DataChecks checks;
  const std::unique_ptr<ByteSource> in = memory_data(bytes, "d.txt", limits.block);
  const bool taken = read_in_pieces(*in, limits, crew, d, checks);
  if (!taken) {
    EXPECT_EQ(d._pos.size() + d._x.size() + static_cast<std::size_t>(d._lseq), 0u);
  }
  return taken;
}

// `bytes` read over 2 and 7 workers with pieces of every size in `pieces`
// and reads of 1 MiB and of 7 bytes: the outcome of the reader in sequence
// every time.
void expect_as_in_sequence(const std::string& bytes, const std::vector<std::size_t>& pieces,
                           ReadLimits limits = ReadLimits(), bool log2 = false) {
  static Workers two(2), seven(7);
  const Outcome alone = read_bytes(bytes, limits, nullptr, log2);
  for (Workers* crew : {&two, &seven})
    for (std::size_t piece : pieces)
      for (std::size_t block : {std::size_t{1} << 20, std::size_t{7}}) {
        SCOPED_TRACE("workers " + std::to_string(crew->size()) + ", pieces of " +
                     std::to_string(piece) + ", reads of " + std::to_string(block));
        limits.piece = piece;
        limits.block = block;
        expect_same(read_bytes(bytes, limits, crew, log2), alone);
      }
}

// Every piece size from 1 to 40 bytes (so that piece ends fall on every line
// of a small file), and larger ones.
std::vector<std::size_t> every_size() {
  std::vector<std::size_t> v;
  for (std::size_t p = 1; p <= 40; ++p) v.push_back(p);
  for (std::size_t p : {64, 100, 1000, 1 << 18}) v.push_back(p);
  return v;
}

std::string loci(int from, int to, const std::string& chrom = "chr1") {
  std::string t;
  for (int i = from; i < to; ++i)
    t += chrom + ":" + std::to_string(1000 * (i + 1)) + "\t" + std::to_string(1 + i % 7) +
         ".25\t0.5\t0\n";
  return t;
}

TEST(DataPieces, WarningsAnywhereInTheFile) {
  const std::string head = "pos\tx\trx\tseqs\n";
  const std::string early = loci(0, 30);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"clean", head + early + loci(0, 30, "chr2")},
      {"out of order late", head + early + "chr1:500 1 2 3\n" + loci(30, 40)},
      {"out of order twice, late", head + early + "chr1:500 1 2 3\n" + loci(30, 33) +
                                       "chr1:20 1 2 3\n" + loci(40, 42)},
      {"a new chromosome is no disorder", head + early + loci(0, 10, "chr2")},
      {"a line of three fields late", head + early + "chr1:99999 1 2\n3\n" + loci(100, 110)},
      {"a line of five late, then three", head + early + "chr1:99999 1 2 3 chr1:999999\n" +
                                              "1 2 3\n" + "chr1:9999999 1 2\n3\n"},
      {"a header of four names, a first line of eight", head + "a 1 2 3 b 1 2 3\n" + early},
      {"a header of three names, no layout", "pos x rx\nchr1:1 1 2 3 chr1:2\n4 5 6\n" + early},
      {"packed records across lines", "h\n" + std::string("chr1:1 1 2\n3 chr1:2 4\n5 6\n") +
                                          "chr1:3 7 8 9 chr1:4\n1\n2\n3\n" + early},
      {"a label without coordinates late", head + early + "probe17 1 2 3\n" + loci(30, 35)},
      {"row numbers", head + "1 1 2 3\n2 1 2 3\n3 1 2 3\n4 1 2 3\n5 1 2 3\n6 1 2 3\n"},
      {"row numbers broken early", head + "1 1 2 3\n3 1 2 3\n4 1 2 3\n5 1 2 3\n6 1 2 3\n"},
      {"row numbers broken late", head + "1 1 2 3\n2 1 2 3\n3 1 2 3\n4 1 2 3\n6 1 2 3\n"},
      {"plain labels then loci out of order",
       head + "a 1 2 3\nb 1 2 3\n" + loci(5, 10) + "chr1:10 1 2 3\n"},
      {"a header like a record", "chr1:1 1 2 3\n" + early},
      {"mostly negative x, late", head + early +
                                      "chr1:99999 -1 0 0\nchr1:99999 -1 0 0\nchr1:99999 -1 0 0\n"
                                      "chr1:99999 -1 0 0\nchr1:99999 -1 0 0\nchr1:99999 -1 0 0\n"
                                      "chr1:99999 -1 0 0\nchr1:99999 -1 0 0\nchr1:99999 -1 0 0\n"
                                      "chr1:99999 -1 0 0\nchr1:99999 -1 0 0\nchr1:99999 -1 0 0\n"},
      {"blank lines, tabs, CRLF and no last line end",
       head + "\n\n" + "chr1:1\t1\t2\t3\r\n\r\n  chr1:2  4 5 6  \n\n\nchr1:3 7 8 9"},
      {"a long label",
       head + "chr1:1-" + std::string(300, '9') + " 1 2 3\n" + early},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_as_in_sequence(c.bytes, every_size());
    expect_as_in_sequence(c.bytes, {1, 64}, ReadLimits(), true);
    expect_as_in_sequence(gz::compress(c.bytes), {16, 1000});
  }
  // The warnings they give are the reader's own, in a later piece too.
  const std::string late = head + early + "chr1:500 1 2 3\n" + loci(30, 40);
  ReadLimits small;
  small.piece = 16;
  EXPECT_EQ(read_bytes(late, small, nullptr).err,
            "warning: data file 'd.txt', line 32: position chr1:500 comes after chr1:30000 on "
            "its chromosome; 1 position is out of order within a chromosome, and segments "
            "follow the rows as they stand: sort the file by position\n");
}

TEST(DataPieces, RefusalsAnywhereInTheFile) {
  const std::string head = "pos\tx\trx\tseqs\n";
  const std::string early = loci(0, 30);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"not a number late", head + early + "chr1:99999 NA 0 0\n" + loci(30, 40)},
      {"two refusals, the first is said", head + early + "chr1:99999 1 x 0\n" + early +
                                              "chr1:99999 1e39 0 0\n"},
      {"out of range before a field that is not a number, on one record",
       head + early + "chr1:99999 1e39\nNA 0\n"},
      {"out of range late", head + early + "chr1:99999 1 0 -1e40\n"},
      {"cut short", head + early + "chr1:99999 1 0\n"},
      {"cut short in a packed layout", "h\n" + std::string("a 1 2 3 b 4 5 6 c\n")},
      {"no record", head + "\n\n \n"},
      {"no header", "no line end"},
      {"empty", ""},
      {"a header longer than its bound", std::string(2000, 'h') + "\n" + early},
      {"a line longer than a stretch", head + early + std::string(50000, '1') + " 1 2 3\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadLimits limits;
    limits.header_bytes = 1000;
    expect_as_in_sequence(c.bytes, every_size(), limits);
    expect_as_in_sequence(gz::compress(c.bytes), {16, 1000}, limits);
  }
  // The bound on the labels' bytes, crossed in a later piece: nine labels of
  // 9 bytes (chr1:1000 ..) and eleven of 10 make 191, the 21st 201.
  ReadLimits labels;
  labels.label_bytes = 200;
  expect_as_in_sequence(head + early, every_size(), labels);
  EXPECT_EQ(read_bytes(head + early, labels, nullptr).refusal,
            "Aborted: data file 'd.txt', record 21: the labels of the file total 4 GiB or more");
}

// Files of random layout, labels and values, now and then with a fault:
// every one as the reader in sequence reads it.
TEST(DataPieces, RandomFilesAsInSequence) {
  std::mt19937 rng(7);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const char* spaces[] = {" ", "\t", "  ", "\r\n", "\n", "\n\n", " \t"};
  for (int file = 0; file < 150; ++file) {
    std::string t = pick(4) == 0 ? "chr1:5 1 2 3\n" : "pos x rx seqs\n";
    const bool one_per_line = pick(3) != 0;
    const int records = 1 + pick(60);
    int start = 1000;
    for (int r = 0; r < records; ++r) {
      switch (pick(6)) {
        case 0: t += std::to_string(r + 1); break;
        case 1: t += "probe" + std::to_string(r); break;
        default: t += "chr" + std::to_string(1 + r / 20) + ":" + std::to_string(start); break;
      }
      start += pick(10) == 0 ? -500 : 100 + pick(50);
      for (int k = 0; k < 3; ++k) {
        t += one_per_line ? (pick(2) ? " " : "\t") : spaces[pick(7)];
        switch (pick(40)) {
          case 0: t += "NA"; break;
          case 1: t += "1e39"; break;
          case 2: t += "-0.5"; break;
          default: t += std::to_string(pick(1000)) + "." + std::to_string(pick(1000)); break;
        }
      }
      t += one_per_line ? (pick(8) == 0 ? "\r\n" : "\n") : spaces[pick(7)];
      if (pick(30) == 0) t += "\n";
    }
    if (pick(10) == 0) t += "chr9:1 2";  // cut short
    if (pick(5) == 0 && t.back() == '\n') t.pop_back();
    SCOPED_TRACE("file " + std::to_string(file) + ":\n" + t);
    expect_as_in_sequence(t, {1, 5, 13, 64, 1 << 18});
    if (HasFailure()) break;
  }
}

TEST(DataPieces, TakenForTheFilesItIsFor) {
  Workers crew(3);
  ReadLimits limits;
  limits.piece = 32;
  const std::string head = "pos\tx\trx\tseqs\n";
  EXPECT_TRUE(taken_in_pieces(head + loci(0, 500), limits, crew));
  EXPECT_TRUE(taken_in_pieces(head + loci(0, 500) + "chr1:1 1 2 3\n", limits, crew));  // warned
  EXPECT_TRUE(taken_in_pieces(gz::compress(head + loci(0, 500)), limits, crew));
  EXPECT_TRUE(taken_in_pieces("h\na 1 2 3 b 4\n5 6\n", limits, crew));
  // Refusals and lines longer than a stretch (32 x 4 x 3 bytes) are left
  // to the reader in sequence.
  EXPECT_FALSE(taken_in_pieces(head + loci(0, 500) + "chr1:1 NA 2 3\n", limits, crew));
  EXPECT_FALSE(taken_in_pieces(head + loci(0, 500) + "chr1:1 1 2\n", limits, crew));
  EXPECT_FALSE(taken_in_pieces(head, limits, crew));
  EXPECT_FALSE(taken_in_pieces(head + loci(0, 5) + std::string(2000, 'a') + " 1 2 3\n", limits,
                               crew));
  EXPECT_FALSE(taken_in_pieces(std::string(2000, 'h') + "\n" + loci(0, 5), limits, crew));
}

// A file read by its path over the workers, as a run reads it: the same
// records and lines as in sequence, and the same refusal for a fault near its
// end, after many pieces of the default size.
TEST(DataPieces, FilesByPath) {
  char dir[] = "/tmp/driftseg-pieces-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/d.txt";
  std::string body = "pos\tx\trx\tseqs\n" + loci(0, 120000);
  Workers crew(7);
  for (const std::string& end : {std::string(), std::string("chr1:5 1 2 3\n"),
                                 std::string("chr1:5 1 x 3\n"), std::string("chr1:5 1")}) {
    SCOPED_TRACE(end);
    std::ofstream(path, std::ios::binary) << body << end;
    const Outcome alone = outcome_of([&] { return Data(path); });
    expect_same(outcome_of([&] { return Data(path, false, &crew); }), alone);
    // In many stretches (of 4 x 7 pieces of 1000 bytes), read at offsets.
    ReadLimits limits;
    limits.piece = 1000;
    Data d("d.txt", {}, {}, {}, {});
    DataChecks checks;
    EXPECT_EQ(read_in_pieces(*open_data_file(path), limits, crew, d, checks),
              alone.refusal.empty());
    if (alone.refusal.empty()) {
      EXPECT_EQ(d._x, alone.x);
      EXPECT_EQ(d._seqs, alone.seqs);
      EXPECT_EQ(d._pos.size(), alone.x.size());
      EXPECT_EQ(d._pos[d._pos.size() - 1], end.empty() ? "chr1:120000000" : "chr1:5");
    }
  }
  std::remove(path.c_str());
  ::rmdir(dir);
}

}  // namespace
