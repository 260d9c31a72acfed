// The position labels of a record, stored compactly.
//
// A data file of millions of rows would otherwise hold one string object per
// label (32 bytes and often a heap block each, more than all the numbers of
// the row). Here all label bytes sit in one buffer and each label is known by
// the 32-bit offset of its end, so a label costs its bytes plus 4.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

class Labels {
 public:
  // The 32-bit offsets can address this many bytes of labels in all.
  static constexpr std::uint64_t kMaxBytes = 0xffffffffu;

  // Label i (0 the first record), valid while the labels are not changed.
  std::string_view operator[](std::size_t i) const {
    const std::uint32_t begin = i == 0 ? 0u : _ends[i - 1];
    return std::string_view(_chars.data() + begin, _ends[i] - begin);
  }
  std::size_t size() const { return _ends.size(); }
  bool empty() const { return _ends.empty(); }
  std::size_t bytes() const { return _chars.size(); }  // bytes of all labels

  // Appends a label. Returns false, appending nothing, when the labels would
  // then hold more than `limit` bytes (never more than kMaxBytes).
  bool push_back(std::string_view label, std::uint64_t limit = kMaxBytes) {
    const std::uint64_t total = static_cast<std::uint64_t>(_chars.size()) + label.size();
    if (total > limit || total > kMaxBytes) return false;
    _chars.append(label.data(), label.size());
    _ends.push_back(static_cast<std::uint32_t>(total));
    return true;
  }

  // Room for `count` labels of `bytes` bytes in all, and where it lies: the
  // bytes and the offsets, each as its start and its size in bytes.
  void reserve(std::size_t count, std::size_t bytes) {
    _chars.reserve(bytes);
    _ends.reserve(count);
  }
  std::array<std::pair<const void*, std::size_t>, 2> storage() const {
    return {{{_chars.data(), _chars.capacity()},
             {_ends.data(), _ends.capacity() * sizeof(std::uint32_t)}}};
  }

  // Room for `count` more labels of `bytes` bytes in all (the caller has
  // checked the bound), each then put in place by set(): a reader of several
  // threads fills different labels at once.
  void extend(std::size_t count, std::size_t bytes) {
    _chars.resize(_chars.size() + bytes);
    _ends.resize(_ends.size() + count);
  }
  // Label i, whose bytes begin at offset `begin` of all labels (the end of
  // label i - 1).
  void set(std::size_t i, std::size_t begin, std::string_view label) {
    if (!label.empty()) std::memcpy(&_chars[begin], label.data(), label.size());
    _ends[i] = static_cast<std::uint32_t>(begin + label.size());
  }

 private:
  std::string _chars;                // every label's bytes, one after the other
  std::vector<std::uint32_t> _ends;  // per label, the offset just past its last byte
};
