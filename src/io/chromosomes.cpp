// A data file cut into one record per chromosome, and the refusals of a file
// that cannot be cut so.
#include "io/chromosomes.h"

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>

#include "base/report.h"
#include "io/input.h"
#include "io/segments.h"

namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The line of the data file on which record `record` (0 the first) begins:
// the file is read again up to it, counting fields as the reader does (the
// header is the first line; a record is the next four fields). Only a
// refusal asks for it, so the reader keeps no line per row. 0 when the file
// no longer holds that record.
long long line_of_record(const std::string& path, long long record) {
  std::unique_ptr<ByteSource> in = open_data_file(path);
  const long long wanted = 4 * record + 1;  // the record's first field
  long long line = 1, fields = 0;
  bool header = true, in_field = false;
  char buf[1 << 16];
  for (std::size_t n; (n = in->read(buf, sizeof buf)) > 0;) {
    for (std::size_t k = 0; k < n; ++k) {
      const char c = buf[k];
      if (c == '\n') ++line;
      if (header) {
        header = c != '\n';
        continue;
      }
      if (is_space(c)) {
        in_field = false;
      } else if (!in_field) {
        in_field = true;
        if (++fields == wanted) return line;
      }
    }
  }
  return 0;
}

[[noreturn]] void refuse_row(const Data& d, int row, const std::string& what) {
  const long long line = line_of_record(d._name, static_cast<long long>(d._row0) + row);
  const std::string where =
      line > 0 ? "line " + std::to_string(line) : "record " + std::to_string(d._row0 + row + 1);
  abort_run("data file '" + d._name + "', " + where + ": " + what);
}

}  // namespace

std::vector<Data> split_by_chromosome(const Data& whole) {
  std::vector<Data> parts;
  std::unordered_set<std::string> done;  // chromosomes whose rows have ended
  std::string_view chrom;
  int from = 0;
  for (int i = 0; i < whole._lseq; ++i) {
    const std::string_view label = whole._pos[static_cast<std::size_t>(i)];
    Locus l;
    if (!parse_locus(label, l))
      refuse_row(whole, i,
                 "label '" + std::string(label) +
                     "' is not CHROM:POS or CHROM:START-END, so it gives no chromosome for "
                     "-bychrom T");
    const std::string_view c = label.substr(0, l.chrom_len);
    if (i > 0 && c == chrom) continue;
    if (i > 0) {
      done.emplace(chrom);
      parts.push_back(whole.slice(from, i));
    }
    if (done.count(std::string(c)) != 0)
      refuse_row(whole, i,
                 "chromosome '" + std::string(c) + "' comes back after '" + std::string(chrom) +
                     "': with -bychrom T the rows of each chromosome must stand together (sort "
                     "the file by chromosome)");
    chrom = c;
    from = i;
  }
  if (whole._lseq > 0) parts.push_back(whole.slice(from, whole._lseq));
  return parts;
}
