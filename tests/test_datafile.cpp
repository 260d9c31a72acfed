// Data files (datafile.cpp, input.cpp): records whatever the line layout, the
// kept last record, the refusals of what cannot be a record, the two
// warnings, escaped bytes, reading in blocks, compact labels and gzip input.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli_util.h"
#include "failure_util.h"
#include "gzip_util.h"
#include "model/data.h"

namespace {

std::vector<std::string> labels(const Data& d) {
  std::vector<std::string> v;
  for (std::size_t i = 0; i < d._pos.size(); ++i) v.emplace_back(d._pos[i]);
  return v;
}

// A record read, with what the reader wrote on standard output and error.
struct Read {
  Data data;
  std::string out, err;
};

Read read_bytes(const std::string& bytes, const ReadLimits& limits = ReadLimits(),
                const std::string& name = "d.txt") {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Data d = Data::from_bytes(name, bytes, limits);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return Read{std::move(d), std::move(out), std::move(err)};
}

Read read_file(const std::string& path) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  Data d(path);
  std::string out = testing::internal::GetCapturedStdout();
  std::string err = testing::internal::GetCapturedStderr();
  return Read{std::move(d), std::move(out), std::move(err)};
}

// The refusal of reading `bytes`, as main would write it; nothing else may
// have been written before it.
std::string refusal(const std::string& bytes, const ReadLimits& limits = ReadLimits()) {
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  const Failure f = failure::of([&] { Data::from_bytes("d.txt", bytes, limits); });
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  std::ostringstream out, err;
  EXPECT_EQ(report(f, out, err), 1);
  EXPECT_EQ(out.str(), "");
  return err.str();
}

// The warnings of `err` but the one about labels without coordinates, for
// the tests whose labels are single letters.
std::string but_labels(const std::string& err) {
  std::string kept;
  for (const std::string& l : cli::lines(err))
    if (l.find("gives no coordinates") == std::string::npos) kept += l + "\n";
  return kept;
}

void expect_same_records(const Data& a, const Data& b) {
  EXPECT_EQ(a._lseq, b._lseq);
  EXPECT_EQ(labels(a), labels(b));
  EXPECT_EQ(a._x, b._x);
  EXPECT_EQ(a._rx, b._rx);
  EXPECT_EQ(a._seqs, b._seqs);
  EXPECT_EQ(a._status, b._status);
}

TEST(DataFile, RecordsSummaryAndStatus) {
  cli::Scratch dir;
  const std::string text =
      "p1 9 9 9\nchr1:10 5 -4.5 0.5\nchr1:20\t-1  2 1e-1\n\nchr1:30 0 3 2.5e0\n";
  cli::write_file(dir.path("d.txt"), text);
  Read r = read_file(dir.path("d.txt"));
  const Data& d = r.data;
  ASSERT_EQ(d._lseq, 3);
  EXPECT_EQ(labels(d), (std::vector<std::string>{"chr1:10", "chr1:20", "chr1:30"}));
  EXPECT_EQ(d._x, (std::vector<float>{5.0f, -1.0f, 0.0f}));
  EXPECT_EQ(d._rx, (std::vector<float>{-4.5f, 2.0f, 3.0f}));
  EXPECT_EQ(d._seqs, (std::vector<float>{0.5f, 0.1f, 2.5f}));
  EXPECT_EQ(d._status, (std::vector<int>{1, 0, 1}));  // x = 0 observed, x < 0 ignored
  EXPECT_EQ(r.out,
            "lseq 3\n"
            "pos chr1:10 x 5 rx -4.5 seqs 0.5\n"
            "pos chr1:30 x 0 rx 3 seqs 2.5\n");
  // The header looks like a record, and is not one.
  EXPECT_EQ(r.err,
            "warning: data file '" + dir.path("d.txt") +
                "', line 1 looks like a record (its second to fourth fields are numbers): it was "
                "read as the header, so its row is not in the fit\n"
                "warning: data file '" + dir.path("d.txt") +
                "': 33% of the x values (1 of 3) are negative and read as missing; if x is a log "
                "ratio, give -log2 T (otherwise x must be a positive signal such as a copy "
                "ratio)\n");
  EXPECT_EQ(d.range(), (std::vector<float>{-1.0f, 5.0f}));
  EXPECT_EQ(d.absrxmax(), 4.5f);
  EXPECT_EQ(d.nxinfmu(5.0f), 1);  // the ignored row does not count, x = 5 is not below 5
  EXPECT_EQ(d._name, dir.path("d.txt"));
  // The same bytes in memory read the same.
  Read m = read_bytes(text);
  expect_same_records(m.data, d);
  EXPECT_EQ(m.out, r.out);
}

TEST(DataFile, LayoutDoesNotMatter) {
  Read u = read_bytes("h\na 1 2 3\nb 4 5 6\nc 7 8 9\n");
  Read p = read_bytes("h\na 1 2 3 b 4\n5 6\nc\n7\n8\n9\n");
  Read crlf = read_bytes("h\r\na 1 2 3\r\nb 4 5 6\r\n\r\nc 7 8 9\r\n");
  EXPECT_EQ(u.data._lseq, 3);
  expect_same_records(p.data, u.data);
  expect_same_records(crlf.data, u.data);
  EXPECT_EQ(but_labels(p.err), "");  // the first line does not have four fields: no layout to keep
}

TEST(DataFile, KeepsALastRecordWithoutLineEnd) {
  Read cut = read_bytes("h\na 1 2 3\nb 4 5 6\nc 7 8 9");
  ASSERT_EQ(cut.data._lseq, 3);
  EXPECT_EQ(labels(cut.data).back(), "c");
  EXPECT_EQ(cut.data._seqs.back(), 9.0f);
  EXPECT_EQ(cut.out, "lseq 3\npos a x 1 rx 2 seqs 3\npos c x 7 rx 8 seqs 9\n");
  expect_same_records(cut.data, read_bytes("h\na 1 2 3\nb 4 5 6\nc 7 8 9\n").data);
  Read one = read_bytes("header\na 1 2 3");
  EXPECT_EQ(one.data._lseq, 1);
  EXPECT_EQ(one.out, "lseq 1\npos a x 1 rx 2 seqs 3\npos a x 1 rx 2 seqs 3\n");
}

TEST(DataFile, Refusals) {
  const std::string kHolds =
      " (expected 4 fields: label x rx seqs, separated by spaces or tabs)\n";
  const std::string gz = gz::compress("h\na 1 2 3\nb 4 5 6\n");
  const struct {
    const char* name;
    std::string bytes;
    std::string message;  // the whole line after "Aborted: data file 'd.txt'"
  } cases[] = {
      {"empty", "", " has no header line"},
      {"no newline at all", "no newline at all", " has no header line"},
      {"header only", "header only\n", " holds no record after its header"},
      {"blank records", "h\n \n\t\n\n", " holds no record after its header"},
      {"cut in the last record", "h\na 1 2 3\nb 4 5\n",
       " is cut short: record 2 has only 3 of its 4 fields"},
      {"cut after a label", "h\na", " is cut short: record 1 has only 1 of its 4 fields"},
      {"cut without line end", "h\na 1 2 3\nb 4",
       " is cut short: record 2 has only 2 of its 4 fields"},
      {"cut in a packed layout", "h\na 1 2 3 b 4 5 6 c\n",
       " is cut short: record 3 has only 1 of its 4 fields"},
      // A field that is not a number: its line, and what a line holds.
      {"not a number", "h\na 1 2 3\nb NA 2 3\n", ", line 3: 'NA' is not a number" + kHolds},
      {"trailing letters", "h\na 1.5abc 2 3\n", ", line 2: '1.5abc' is not a number" + kHolds},
      {"hexadecimal", "h\na 1 0x10 3\n", ", line 2: '0x10' is not a number" + kHolds},
      {"nan", "h\na 1 2 nan\n", ", line 2: 'nan' is not a number" + kHolds},
      {"a comma-separated file", "pos,x,rx,seqs\nchr1:468,1.04469,0,0\nchr1:2241,0.99,0,0\n",
       ", line 3: 'chr1:2241,0.99,0,0' is not a number" + kHolds},
      {"columns in another order", "x rx seqs pos\n1.2 0 0 chr1:10\n",
       ", line 2: 'chr1:10' is not a number" + kHolds},
      {"after blank lines, in a packed layout", "h\n\n\na 1 2 3 b 4\n5 x\n",
       ", line 5: 'x' is not a number" + kHolds},
      {"beyond single precision", "h\na 1e39 2 3\n", ", line 2: '1e39' is out of range\n"},
      {"beyond, on the line before the record ends", "h\na 1e39\n2 3\n",
       ", line 2: '1e39' is out of range\n"},
      {"a control byte in a field", std::string("h\na 1\x1b 2 3\n"),
       ", line 2: '1\\x1b' is not a number" + kHolds},
      {"a NUL byte in a field", std::string("h\na 1 2\0 3\n", 12),
       ", line 2: '2\\x00' is not a number" + kHolds},
      {"not gzip after the magic", "\x1f\x8bnot gzip\n", " is not a valid gzip stream: "},
      {"gzip cut short", gz.substr(0, gz.size() - 6), " is cut short: its gzip stream ends early"},
      {"gzip magic only", "\x1f\x8b", " is cut short: its gzip stream ends early"},
      {"bytes after the gzip stream", gz + "garbage\n", " is not a valid gzip stream: "},
      // A field is quoted by its first 60 bytes, not by megabytes.
      {"a long field", "h\na " + std::string(20 << 20, 'z') + " 2 3\n",
       ", line 2: '" + std::string(60, 'z') + "...' is not a number"},
      {"a long number beyond single precision", "h\na 1" + std::string(100, '0') + " 2 3\n",
       ", line 2: '1" + std::string(59, '0') + "...' is out of range"},
      // A header line that never ends (/dev/zero) is refused after 1 MiB.
      {"an endless header", std::string((1 << 20) + 10, '\0'),
       " has a header line longer than 1048576 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string line = refusal(c.bytes);
    const std::string expected = "Aborted: data file 'd.txt'" + c.message;
    EXPECT_EQ(line.substr(0, expected.size()), expected) << line;
    EXPECT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find('\n'), line.size() - 1);  // one line
  }
  // The header's bound counts its line end: at most header_bytes bytes.
  ReadLimits header;
  header.header_bytes = 8;
  EXPECT_EQ(read_bytes("1234567\na 1 2 3\n", header).data._lseq, 1);
  EXPECT_EQ(refusal("12345678\na 1 2 3\n", header),
            "Aborted: data file 'd.txt' has a header line longer than 8 bytes\n");
  header.block = 3;  // and across the reads
  EXPECT_EQ(read_bytes("1234567\na 1 2 3\n", header).data._lseq, 1);
  EXPECT_EQ(refusal("12345678\na 1 2 3\n", header),
            "Aborted: data file 'd.txt' has a header line longer than 8 bytes\n");
  // The labels' bound (4 GiB), reached here with a lower one.
  ReadLimits small;
  small.label_bytes = 10;
  EXPECT_EQ(read_bytes("h\nabcde 1 2 3\nfghij 1 2 3\n", small).data._lseq, 2);
  EXPECT_EQ(refusal("h\nabcde 1 2 3\nfghijk 1 2 3\n", small),
            "Aborted: data file 'd.txt', record 2: the labels of the file total 4 GiB or more\n");
}

TEST(DataFile, FilesThatCannotBeOpened) {
  cli::Scratch dir;
  EXPECT_TRUE(failure::is_error(
      failure::of([&] { Data{dir.path("missing.txt")}; }),
      "^Aborted: cannot open data file '.*missing.txt': No such file or directory$"));
  ::mkdir(dir.path("sub").c_str(), 0755);
  const Failure f = failure::of([&] { Data{dir.path("sub")}; });
  EXPECT_EQ(f.line(), "Aborted: cannot open data file '" + dir.path("sub") + "': Is a directory");
  EXPECT_EQ(f.status(), 1);
}

TEST(DataFile, AcceptedNumberForms) {
  Read r = read_bytes("h\na +1.5 -.5 2.\nb 1E2 -0 3e-2\nc 1e-50 0 0\n");
  EXPECT_EQ(r.data._x, (std::vector<float>{1.5f, 100.0f, 0.0f}));
  EXPECT_EQ(r.data._rx, (std::vector<float>{-0.5f, -0.0f, 0.0f}));
  EXPECT_EQ(r.data._seqs, (std::vector<float>{2.0f, 0.03f, 0.0f}));
}

// Lines that break a one-record-per-line layout: one warning naming the
// first, and the records read as the next four fields all the same.
TEST(DataFileWarnings, LinesThatDoNotMakeWholeRecords) {
  const std::string tail =
      " fields where the lines before it have 4: records are read as the next four "
      "fields, so later records may be shifted\n";
  const struct {
    const char* name;
    std::string bytes;
    std::string warning;  // empty for none
  } cases[] = {
      {"three fields", "h\na 1 2 3\nb 4 5\n6 c 7 8 9\nd 1 1 1\n", "line 3 has 3"},
      {"five fields", "h\na 1 2 3\nb 4 5 6 7\n8 9 1\n", "line 3 has 5"},
      {"blank lines are not lines of records", "h\n\na 1 2 3\n\n \t\nb 4 5 6\n\nc 7 8 9", ""},
      {"the header does not count", "x y\na 1 2 3\nb 4 5 6\n", ""},
      {"a layout of its own", "h\na 1 2\n3 b 4 5\n6\n", ""},
      {"a short last line without line end", "h\na 1 2 3\nb 4 5 6 c\n7 8 9", "line 3 has 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Read r = read_bytes(c.bytes);
    EXPECT_EQ(but_labels(r.err),
              c.warning.empty() ? "" : "warning: data file 'd.txt', " + c.warning + tail);
    // The records are those of the same fields packed on one line.
    std::string packed = c.bytes.substr(0, c.bytes.find('\n') + 1);
    std::istringstream fields(c.bytes.substr(packed.size()));
    for (std::string w; fields >> w;) packed += w + " ";
    expect_same_records(r.data, read_bytes(packed).data);
  }
  // A file that then ends inside a record is refused in one line alone.
  EXPECT_EQ(refusal("h\na 1 2 3\nb 4 5\n"),
            "Aborted: data file 'd.txt' is cut short: record 2 has only 3 of its 4 fields\n");
}

// The header, the labels and the layout, whatever the blocks the bytes come
// in: each case its exact warnings (after "warning: data file 'd.txt', line ").
TEST(DataFileWarnings, HeaderLabelsAndLayout) {
  const std::string long_label = "chr1:" + std::string(70, '9');  // beyond an int64: no locus
  const struct {
    const char* name;
    std::string bytes;
    std::vector<std::string> warnings;
  } cases[] = {
      {"a record as the header", "chr1:5 1 2 3\nchr1:6 1 2 3\n",
       {"1 looks like a record (its second to fourth fields are numbers): it was read as the "
        "header, so its row is not in the fit"}},
      {"five fields, the second to fourth numbers", "a 1 2 3 x\nc:1 1 2 3\n",
       {"1 looks like a record (its second to fourth fields are numbers): it was read as the "
        "header, so its row is not in the fit"}},
      {"a header of three numbers", "1 2 3\nc:1 1 2 3\n", {}},
      {"a header with a name among the numbers", "a 1 x 3\nc:1 1 2 3\n", {}},
      {"CRLF header of four names, lines of three",
       "pos x rx seqs\r\nc:1 1 2\r\n3 c:2 1\r\n2 3\r\n",
       {"2 has 3 fields where the header has 4: records are read as the next four fields, so "
        "later records may be shifted"}},
      {"START-END loci out of order", "h\nc:10-20 1 0 0\nc:30-40 1 0 0\n\nc:25-26 1 0 0\n",
       {"5: position c:25-26 comes after c:30-40 on its chromosome; 1 position is out of order "
        "within a chromosome, and segments follow the rows as they stand: sort the file by "
        "position"}},
      {"equal positions are in order", "h\nc:10 1 0 0\nc:10 1 0 0\nd:5 1 0 0\n", {}},
      {"a long label, quoted in part", "h\nc:1 1 0 0\n" + long_label + " 1 0 0\n",
       {"3: the label '" + long_label.substr(0, 60) + "...' gives no coordinates (CHROM:POS or "
        "CHROM:START-END), so the segments of the file give row numbers"}},
      {"row numbers that skip one", "h\n1 1 0 0\n2 1 0 0\n4 1 0 0\n",
       {"2: the label '1' gives no coordinates (CHROM:POS or CHROM:START-END), so the segments "
        "of the file give row numbers"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string expected;
    for (const std::string& w : c.warnings)
      expected += "warning: data file 'd.txt', line " + w + "\n";
    for (std::size_t block : {std::size_t{1}, std::size_t{2}, std::size_t{1} << 20}) {
      ReadLimits limits;
      limits.block = block;
      EXPECT_EQ(read_bytes(c.bytes, limits).err, expected) << block;
    }
  }
}

TEST(DataFileWarnings, MostlyNegativeSignal) {
  const std::string tail =
      " are negative and read as missing; if x is a log ratio, give -log2 T (otherwise x must "
      "be a positive signal such as a copy ratio)\n";
  const struct {
    std::string x;  // the x column
    std::string warning;
  } cases[] = {
      {"1 -1 2 3", ""},  // a quarter exactly
      {"-1 -1 2 3", "50% of the x values (2 of 4)"},
      {"1 -0.5 2 3 -2 4 5", "28% of the x values (2 of 7)"},
      {"-0.3 -0.1 -2", "100% of the x values (3 of 3)"},
      {"-0 -0 -0 1", ""},  // -0 is not below 0
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    std::istringstream xs(c.x);
    std::string text = "pos x rx seqs\n";
    int i = 0;
    for (std::string x; xs >> x;) text += "c:" + std::to_string(++i) + " " + x + " 0 0\n";
    Read r = read_bytes(text);
    EXPECT_EQ(r.err, c.warning.empty() ? "" : "warning: data file 'd.txt': " + c.warning + tail);
    for (int k = 0; k < r.data._lseq; ++k)
      EXPECT_EQ(r.data._status[k], r.data._x[k] < 0.0f ? kIgnored : kObserved);
    // Read as log ratios: every x is a value, and there is nothing to warn of.
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    const Data log2 = Data::from_bytes("d.txt", text, ReadLimits(), true);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log2._x, r.data._x);
    EXPECT_EQ(log2._status, std::vector<int>(log2._x.size(), kObserved));
  }
  // Both warnings, in this order, each on its line.
  Read both = read_bytes("h\na -1 0 0\nb -2 0\n0 c 3 0 0\n", ReadLimits(), "two\x1b.txt");
  const std::vector<std::string> l = cli::lines(but_labels(both.err));
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].substr(0, 42), "warning: data file 'two\\x1b.txt', line 3 h");
  EXPECT_EQ(l[1].substr(0, 46), "warning: data file 'two\\x1b.txt': 66% of the x");
}

TEST(DataFile, OtherBytesAreShownEscaped) {
  const std::string label = "a\x1b[31mb\x7f\xc3\xa9";
  Read r = read_bytes("h\n" + label + " 1 2 3\nz 4 5 6\n");
  EXPECT_EQ(labels(r.data)[0], label);  // the label keeps its bytes
  EXPECT_EQ(r.out,
            "lseq 2\npos a\\x1b[31mb\\x7f\\xc3\\xa9 x 1 rx 2 seqs 3\npos z x 4 rx 5 seqs 6\n");
}

// An independent reading of a data file: the header line, then every field.
std::vector<std::string> all_fields(const std::string& text) {
  std::istringstream in(text);
  std::string header;
  std::getline(in, header);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

TEST(DataFileBlocks, FieldsAcrossBlockEdges) {
  std::string text = cli::profile(5000, 11);
  // The label of line 2002 moves to the end of line 2001 (chr1:2000000):
  // five fields there, three on the next line, the same records.
  std::size_t end = 0;
  for (int l = 0; l < 2001; ++l) end = text.find('\n', end + 1);
  const std::size_t label_end = text.find('\t', end);
  const std::string label = text.substr(end + 1, label_end - end - 1);
  ASSERT_EQ(label, "chr1:2001000");
  text.erase(end + 1, label.size() + 1);
  text.insert(end, "\t" + label);

  const std::vector<std::string> f = all_fields(text);
  ASSERT_EQ(f.size(), 4u * 5000);
  for (std::size_t block :
       {std::size_t{1}, std::size_t{3}, std::size_t{4096}, std::size_t{1} << 20}) {
    SCOPED_TRACE(block);
    ReadLimits limits;
    limits.block = block;
    Read r = read_bytes(text, limits);
    ASSERT_EQ(r.data._lseq, 5000);
    for (int i = 0; i < 5000; ++i) {
      ASSERT_EQ(r.data._pos[i], f[4 * i]);
      ASSERT_EQ(r.data._x[i], std::strtof(f[4 * i + 1].c_str(), nullptr));
      ASSERT_EQ(r.data._rx[i], std::strtof(f[4 * i + 2].c_str(), nullptr));
      ASSERT_EQ(r.data._seqs[i], std::strtof(f[4 * i + 3].c_str(), nullptr));
    }
    EXPECT_EQ(r.err.substr(0, 50), "warning: data file 'd.txt', line 2001 has 5 fields");
  }
}

TEST(DataFileBlocks, LabelLongerThanTheBuffer) {
  const std::string big(3 << 20, 'L');
  Read r = read_bytes("h\nfirst 0 0 0\n" + big + " 1 2 3\nb 4 5 6\n");
  ASSERT_EQ(r.data._lseq, 3);
  EXPECT_EQ(r.data._pos[1], big);
  EXPECT_EQ(r.data._pos[2], "b");
  EXPECT_EQ(r.data._x, (std::vector<float>{0.0f, 1.0f, 4.0f}));
}

TEST(Labels, CompactStore) {
  Labels l;
  EXPECT_TRUE(l.empty());
  EXPECT_TRUE(l.push_back("chr1:10"));
  EXPECT_TRUE(l.push_back(""));
  EXPECT_TRUE(l.push_back("x"));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "chr1:10");
  EXPECT_EQ(l[1], "");
  EXPECT_EQ(l[2], "x");
  EXPECT_EQ(l.bytes(), 8u);
  EXPECT_TRUE(l.push_back("ab", 10));  // 10 bytes in all: at the bound
  EXPECT_FALSE(l.push_back("c", 10));  // 11: refused, nothing appended
  EXPECT_EQ(l.size(), 4u);
  EXPECT_EQ(l[3], "ab");
  EXPECT_EQ(Labels::kMaxBytes, 4294967295u);  // 4 GiB is refused
}

TEST(DataFileGzip, SameRecordsAsThePlainFile) {
  const std::string text = cli::profile(20000, 5);
  Read plain = read_bytes(text);
  ASSERT_EQ(plain.data._lseq, 20000);
  const std::size_t half = text.size() / 2;  // inside a record
  const std::string members =
      gz::compress(text.substr(0, half)) + gz::compress("") + gz::compress(text.substr(half), 9);
  for (const std::string& bytes : {gz::compress(text), gz::compress(text, 1), members}) {
    for (std::size_t block : {std::size_t{7}, std::size_t{1} << 20}) {
      ReadLimits limits;
      limits.block = block;
      Read g = read_bytes(bytes, limits);
      expect_same_records(g.data, plain.data);
      EXPECT_EQ(g.out, plain.out);
      EXPECT_EQ(g.err, plain.err);
    }
  }
  // Recognised by its first bytes, whatever the name; on disk as in memory.
  cli::Scratch dir;
  cli::write_file(dir.path("data.txt"), gz::compress(text));
  Read file = read_file(dir.path("data.txt"));
  expect_same_records(file.data, plain.data);
  EXPECT_EQ(file.out, plain.out);
  EXPECT_EQ(refusal(gz::compress("")), "Aborted: data file 'd.txt' has no header line\n");
}

}  // namespace
