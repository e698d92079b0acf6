// test_support.h: running the real programs and making small files for tests.
#ifndef KESTREL_TEST_SUPPORT_H
#define KESTREL_TEST_SUPPORT_H

#include <string>
#include <vector>

namespace kestrel_test {

// What a program run left behind.
struct RunResult {
  int status = -1;       // exit status; 128 + signal number when killed by a signal
  std::string out;       // standard output
  std::string err;       // standard error
};

// Path of a program built in this tree (kestrel, mutualsearch, ...).
std::string programPath(const std::string& program);

// Runs a built program with the given arguments (argv[0] is its path) in the
// working directory workdir (the current one when empty), standard input
// empty, and collects its output streams and exit status.
RunResult run(const std::string& program, const std::vector<std::string>& args,
              const std::string& workdir = "");

// A fresh directory, removed with its contents when the object ends.
class TempDir {
public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

private:
  std::string _path;
};

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);   // throws std::runtime_error when missing
bool fileExists(const std::string& path);

// The bytes of an 8-bit P5 PGM file with maxval 255; pixels row-major.
std::string pgm(int width, int height, const std::vector<unsigned char>& pixels);

}  // namespace kestrel_test

#endif
