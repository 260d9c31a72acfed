// What the data reader notices in a file that it can read but that is
// probably a mistake of the tabular data it came from. Each becomes one
// warning naming the file and the line once the file is read; the records
// are kept as read.
//
// - A header that looks like a record (its second to fourth fields are
//   numbers): the file probably has no header, and its first row is lost.
// - A line with another number of fields than four in a file laid out one
//   record per line: records are the next four fields, so every record
//   after it is shifted. The file counts as laid out so when its header
//   names four columns or its first line of records has four fields.
// - CHROM:POS labels out of order within a chromosome: the segments follow
//   the rows as they stand, so an unsorted file gives runs of tiny segments.
// - Labels without coordinates: the segment table then gives row numbers
//   (not said when the labels are the row numbers 1, 2, 3, ... themselves).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/labels.h"

class DataChecks {
 public:
  // ---- data_checks.cpp

  // Bytes of the header line (without its newline), in as many pieces as
  // they come.
  void header_bytes(const char* begin, const char* end);
  // A field of the records, on `line` (the header is line 1).
  void field(long long line) {
    if (line != _line) end_line();
    _line = line;
    ++_fields;
  }
  // The label of record `record` (0 the first) on `line`; `before` is the
  // label of the record before it (quoted when the two are out of order).
  void label(std::string_view label, std::string_view before, long long record, long long line);
  // The input has ended.
  void close();
  // A file read in pieces: each piece of whole lines, shown to checks of its
  // own (with the file's line and record numbers), is then taken in here in
  // file order, after every piece before it. `labels` holds the file's
  // labels up to the end of `piece` (the first of them is compared with the
  // last before it). The warnings are then those of the whole file shown
  // here at once.
  void follow(const DataChecks& piece, const Labels& labels);
  // The warnings, on standard error, for the file `name`.
  void warn(const std::string& name) const;

 private:
  void end_line();
  void out_of_order(long long line, std::string_view label, std::string_view before);

  // The header: its number of fields and its first four (each cut at
  // kKeep bytes, which is enough to tell a number).
  static constexpr std::size_t kKeep = 64;
  long long _header_fields = 0;
  std::string _header[4];
  bool _in_header_field = false;

  // The layout: the fields of the line being read, the first line's count,
  // the first line that breaks a one-record-per-line layout.
  long long _line = 0;
  long long _fields = 0;
  long long _first_fields = -1;  // fields of the first line of records; -1 before it ends
  long long _first_line = 0;     // and that line
  long long _odd_line = 0;       // the first line after it with other than 4 fields, 0 for none
  long long _odd_fields = 0;     // and its fields
  long long _bad_line = 0;       // 0 while every line is whole
  long long _bad_fields = 0;
  bool _bad_vs_header = false;   // the header is what the bad line differs from

  // The labels.
  std::string _chrom;            // chromosome of the last locus label, "" for none
  int64_t _start = 0;            // and its start
  long long _unordered = 0;      // labels below the one before them on one chromosome
  long long _unordered_line = 0;
  std::string _unordered_label, _unordered_after;
  long long _plain_line = 0;     // line of the first label that is not a locus, 0 for none
  std::string _plain_label;
  bool _row_numbers = true;      // every label so far is its row number from 1
  long long _labels = 0;         // labels seen
  long long _first_record = 0;   // the record of the first of them
  long long _first_label_line = 0;  // and its line
};
