// fuzz_support.h: what the fuzz targets share. Each target defines
// LLVMFuzzerTestOneInput; the same source is linked into a libFuzzer binary
// (KESTREL_FUZZ builds) and into a gtest that replays the kept inputs.
#ifndef KESTREL_FUZZ_SUPPORT_H
#define KESTREL_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <streambuf>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kestrel_fuzz {

// A broken promise of the code under test: reported like a crash, so that
// libFuzzer keeps the input and the replay test fails.
#define FUZZ_CHECK(condition)                                                                 \
  do {                                                                                        \
    if (!(condition)) {                                                                       \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);     \
      std::abort();                                                                           \
    }                                                                                         \
  } while (0)

// The input as text.
inline std::string text(const std::uint8_t* data, std::size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

// True when the message is one line of text: not empty, no line break.
inline bool oneLine(const std::string& message) {
  return !message.empty() && message.find('\n') == std::string::npos && message.find('\r') == std::string::npos;
}

// A command line from the input: one word per line ('\n' separates words,
// so a word may hold blanks or be empty). argv[0] is the program name.
class CommandLine {
public:
  CommandLine(const char* program, const std::uint8_t* data, std::size_t size) {
    _words.emplace_back(program);
    std::string word;
    for (std::size_t k = 0; k < size; ++k) {
      const char c = static_cast<char>(data[k]);
      if (c == '\n') {
        _words.push_back(word);
        word.clear();
      } else {
        word.push_back(c);
      }
    }
    if (!word.empty()) _words.push_back(word);
    for (const std::string& w : _words) _argv.push_back(w.c_str());
    _argv.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(_words.size()); }
  const char* const* argv() const { return _argv.data(); }

private:
  std::vector<std::string> _words;
  std::vector<const char*> _argv;
};

// Discards what the code under test writes to the standard streams while it
// lives, so that the fuzzer's own report stays readable.
class Silence {
public:
  Silence() : _out(std::cout.rdbuf(&_null)), _err(std::cerr.rdbuf(&_null)) {}
  ~Silence() {
    std::cout.rdbuf(_out);
    std::cerr.rdbuf(_err);
  }
  Silence(const Silence&) = delete;
  Silence& operator=(const Silence&) = delete;

private:
  class NullBuffer : public std::streambuf {
  protected:
    int overflow(int c) override { return traits_type::not_eof(c); }
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
  };
  NullBuffer _null;
  std::streambuf* _out;
  std::streambuf* _err;
};

// A directory holding a few small valid input files that command lines may
// name (img.pgm, a.kestrel, box.kestrel, strip.kestrel, F); the process works
// in it from the first call on. Made once, removed at exit.
void enterFixtureDirectory();

}  // namespace kestrel_fuzz

#endif
