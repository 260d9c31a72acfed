// A bound on the tokens of a text read through a stream: what is read past
// a run of that many bytes without whitespace is not taken, so that a file
// that is no parameter file (/dev/zero, a binary file) is refused once that
// much is read instead of being gathered into one token of gigabytes.
#pragma once

#include <cstddef>
#include <streambuf>

// Passes the bytes of `source` through one at a time (it keeps no buffer of
// its own, so the source is left just after the last byte taken); the
// input ends early, and `exceeded` says so, where a token would grow past
// `limit` bytes. Whitespace is that of the "C" locale.
class TokenLimit : public std::streambuf {
 public:
  TokenLimit(std::streambuf* source, std::size_t limit) : _source(source), _limit(limit) {}
  bool exceeded() const { return _exceeded; }

  static constexpr std::size_t kDefault = std::size_t(1) << 20;  // 1 MiB

 protected:
  int_type underflow() override {
    const int_type c = _source->sgetc();
    if (traits_type::eq_int_type(c, traits_type::eof())) return c;
    if (!space(c) && _run >= _limit) {
      _exceeded = true;
      return traits_type::eof();
    }
    return c;
  }

  int_type uflow() override {
    const int_type c = underflow();
    if (traits_type::eq_int_type(c, traits_type::eof())) return c;
    _source->sbumpc();
    _run = space(c) ? 0 : _run + 1;
    return c;
  }

 private:
  static bool space(int_type c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  }

  std::streambuf* _source;
  std::size_t _limit;
  std::size_t _run = 0;  // bytes of the token being read so far
  bool _exceeded = false;
};
