// textout.h: numbers written to a stream as operator<< writes them.
//
// Conventions
//   - A sink takes characters and numbers in order. TextSink formats them
//     with numtext.h into a buffer of kTextChunk characters that goes to the
//     stream whenever it is full and at flush(); StreamSink hands each to the
//     stream's operator<< at once. Both give the same text whenever
//     writesLikeNumtext holds for the stream: classic locale, decimal
//     integers, default real format and precision, no field width.
//   - BufferSink formats like TextSink into a buffer in memory, so that
//     pieces of a text can be formatted at once by several threads and
//     written in order.
//   - TextSink writes with ostream::write only. What is still in its buffer
//     reaches the stream at flush(), which its user calls at the end; the
//     stream's own flushing is left to the user too.
#ifndef KESTREL_TEXTOUT_H
#define KESTREL_TEXTOUT_H

#include <algorithm>
#include <cstddef>
#include <ios>
#include <locale>
#include <memory>
#include <ostream>
#include <vector>

#include "numtext.h"

namespace kestrel {

constexpr std::size_t kTextChunk = std::size_t(1) << 16;   // characters read from or written to a stream at a time
constexpr std::streamsize kDefaultStreamPrecision = 6;    // a stream's precision until it is set
constexpr std::size_t kSpacedPiece = 256;   // values formatted at a time; their text fits far inside kTextChunk

// What a sink into a character buffer does with characters and numbers;
// Buffered gives room(n), where the next n characters may go, and
// written(end), where the text now ends.
template <class Buffered>
class CharacterSink {
public:
  void put(char c) {
    char* at = self().room(1);
    *at = c;
    self().written(at + 1);
  }
  void number(double value) { self().written(formatReal(self().room(kNumberChars), value)); }
  // Each value after a space, in pieces that fit the buffer.
  void spacedNumbers(const double* values, std::size_t count) {
    for (std::size_t k = 0; k < count; k += kSpacedPiece) {
      const std::size_t n = std::min(kSpacedPiece, count - k);
      self().written(formatSpacedReals(self().room(n * (kNumberChars + 1)), values + k, n));
    }
  }
  void number(long long value) { self().written(formatInteger(self().room(kNumberChars), value)); }
  void number(unsigned long long value) { self().written(formatInteger(self().room(kNumberChars), value)); }

private:
  Buffered& self() { return static_cast<Buffered&>(*this); }
};

class TextSink : public CharacterSink<TextSink> {
public:
  explicit TextSink(std::ostream& out) : _out(out), _data(new char[kTextChunk]) {}
  void flush() {
    _out.write(_data.get(), static_cast<std::streamsize>(_size));
    _size = 0;
  }

private:
  friend class CharacterSink<TextSink>;
  // Where the next characters go, with room for at least n of them.
  char* room(std::size_t n) {
    if (kTextChunk - _size < n) flush();
    return _data.get() + _size;
  }
  void written(const char* end) { _size = static_cast<std::size_t>(end - _data.get()); }

  std::ostream& _out;
  std::unique_ptr<char[]> _data;   // kTextChunk characters
  std::size_t _size = 0;
};

// A TextSink into memory: the text goes to a buffer that grows as needed
// (kept from one use to the next); size() characters of it are the text.
class BufferSink : public CharacterSink<BufferSink> {
public:
  explicit BufferSink(std::vector<char>& buffer) : _buffer(buffer) {}
  const char* data() const { return _buffer.data(); }
  std::size_t size() const { return _size; }

private:
  friend class CharacterSink<BufferSink>;
  char* room(std::size_t n) {
    if (_buffer.size() - _size < n) _buffer.resize(std::max(_size + n, 2 * _buffer.size()));
    return _buffer.data() + _size;
  }
  void written(const char* end) { _size = static_cast<std::size_t>(end - _buffer.data()); }

  std::vector<char>& _buffer;
  std::size_t _size = 0;
};

class StreamSink {
public:
  explicit StreamSink(std::ostream& out) : _out(out) {}
  void put(char c) { _out << c; }
  template <class T>
  void number(T value) {
    _out << value;
  }
  void spacedNumbers(const double* values, std::size_t count) {
    for (std::size_t k = 0; k < count; ++k) _out << ' ' << values[k];
  }

private:
  std::ostream& _out;
};

inline bool writesLikeNumtext(const std::ostream& out) {
  const std::ios::fmtflags format = std::ios::basefield | std::ios::floatfield | std::ios::showpos |
                                    std::ios::showpoint | std::ios::uppercase | std::ios::showbase;
  return out.getloc() == std::locale::classic() && (out.flags() & format) == std::ios::dec &&
         out.precision() == kDefaultStreamPrecision && out.width() == 0;
}

}  // namespace kestrel

#endif
