#include "io/data_checks.h"

#include <algorithm>
#include <charconv>

#include "base/numbers.h"
#include "base/report.h"
#include "io/segments.h"

namespace {

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f' || c == '\n';
}

// A label as a message quotes it: at most kQuote bytes, then "...". A label
// is kept with one byte more, to tell whether it was longer.
constexpr std::size_t kQuote = 60;
void keep(std::string& kept, std::string_view label) {
  kept.assign(label.data(), std::min(label.size(), kQuote + 1));
}
std::string quoted(const std::string& kept) {
  return kept.size() <= kQuote ? kept : kept.substr(0, kQuote) + "...";
}

// Whether `label` is the decimal text of n.
bool is_number_text(std::string_view label, long long n) {
  char digits[24];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof digits, n);
  return label == std::string_view(digits, static_cast<std::size_t>(r.ptr - digits));
}

}  // namespace

void DataChecks::header_bytes(const char* begin, const char* end) {
  for (const char* c = begin; c != end; ++c) {
    if (is_blank(*c)) {
      _in_header_field = false;
      continue;
    }
    if (!_in_header_field) {
      _in_header_field = true;
      ++_header_fields;
    }
    if (_header_fields <= 4) {
      std::string& f = _header[_header_fields - 1];
      if (f.size() <= kKeep) f += *c;
    }
  }
}

void DataChecks::end_line() {
  if (_fields == 0) return;
  if (_first_fields < 0) {
    _first_fields = _fields;
    _first_line = _line;
    // A header of four names is a promise of four fields per line.
    if (_header_fields == 4 && _fields != 4) {
      _bad_line = _line;
      _bad_fields = _fields;
      _bad_vs_header = true;
    }
  } else if (_bad_line == 0 && _fields != 4 && (_first_fields == 4 || _header_fields == 4)) {
    _bad_line = _line;
    _bad_fields = _fields;
    _bad_vs_header = _first_fields != 4;
  }
  if (_line != _first_line && _odd_line == 0 && _fields != 4) {
    _odd_line = _line;
    _odd_fields = _fields;
  }
  _fields = 0;
}

void DataChecks::label(std::string_view label, std::string_view before, long long record,
                       long long line) {
  if (_labels++ == 0) {
    _first_record = record;
    _first_label_line = line;
  }
  _row_numbers = _row_numbers && is_number_text(label, record + 1);
  Locus l;
  if (!parse_locus(label, l)) {
    if (_plain_line == 0) {
      _plain_line = line;
      keep(_plain_label, label);
    }
    _chrom.clear();
    return;
  }
  const std::string_view chrom = label.substr(0, l.chrom_len);
  if (!_chrom.empty() && chrom == _chrom && l.start < _start) {
    out_of_order(line, label, before);
  } else if (chrom != _chrom) {
    _chrom.assign(chrom.data(), chrom.size());
  }
  _start = l.start;
}

void DataChecks::out_of_order(long long line, std::string_view label, std::string_view before) {
  if (_unordered++ == 0) {
    _unordered_line = line;
    keep(_unordered_label, label);
    keep(_unordered_after, before);
  }
}

void DataChecks::follow(const DataChecks& piece, const Labels& labels) {
  // The layout: after the file's first line only the first line of other
  // than four fields can be a warning, so a piece's first line and its first
  // odd line after that are all it has to say.
  for (const auto& [line, fields] : {std::pair{piece._first_line, piece._first_fields},
                                     std::pair{piece._odd_line, piece._odd_fields}}) {
    if (line == 0 || fields < 0) continue;
    _line = line;
    _fields = fields;
    end_line();
  }
  if (piece._labels == 0) return;
  // The piece's first label against the last one before it: the one pair of
  // neighbours the piece could not see. After a label the order check holds
  // only that label's chromosome and start, so the piece's own are the state
  // after it.
  Locus l;
  const std::string_view first = labels[static_cast<std::size_t>(piece._first_record)];
  if (piece._first_record > 0 && !_chrom.empty() && parse_locus(first, l) &&
      first.substr(0, l.chrom_len) == _chrom && l.start < _start)
    out_of_order(piece._first_label_line, first,
                 labels[static_cast<std::size_t>(piece._first_record) - 1]);
  if (_unordered == 0 && piece._unordered != 0) {
    _unordered_line = piece._unordered_line;
    _unordered_label = piece._unordered_label;
    _unordered_after = piece._unordered_after;
  }
  _unordered += piece._unordered;
  _chrom = piece._chrom;
  _start = piece._start;
  if (_plain_line == 0 && piece._plain_line != 0) {
    _plain_line = piece._plain_line;
    _plain_label = piece._plain_label;
  }
  _row_numbers = _row_numbers && piece._row_numbers;
  if (_labels == 0) {
    _first_record = piece._first_record;
    _first_label_line = piece._first_label_line;
  }
  _labels += piece._labels;
}

void DataChecks::close() { end_line(); }

void DataChecks::warn(const std::string& name) const {
  const std::string file = "data file '" + name + "', line ";
  if (_header_fields >= 4 && is_decimal(_header[1].data(), _header[1].size()) &&
      is_decimal(_header[2].data(), _header[2].size()) &&
      is_decimal(_header[3].data(), _header[3].size()))
    ::warn(file + "1 looks like a record (its second to fourth fields are numbers): it was read "
           "as the header, so its row is not in the fit");
  if (_bad_line != 0)
    ::warn(file + std::to_string(_bad_line) + " has " + std::to_string(_bad_fields) +
           (_bad_vs_header ? " fields where the header has 4"
                           : " fields where the lines before it have 4") +
           ": records are read as the next four fields, so later records may be shifted");
  if (_unordered != 0)
    ::warn(file + std::to_string(_unordered_line) + ": position " + quoted(_unordered_label) +
           " comes after " + quoted(_unordered_after) + " on its chromosome; " +
           std::to_string(_unordered) + (_unordered == 1 ? " position is" : " positions are") +
           " out of order within a chromosome, and segments follow the rows as they stand: "
           "sort the file by position");
  if (_plain_line != 0 && !_row_numbers)
    ::warn(file + std::to_string(_plain_line) + ": the label '" + quoted(_plain_label) +
           "' gives no coordinates (CHROM:POS or CHROM:START-END), so the segments of the file "
           "give row numbers");
}
