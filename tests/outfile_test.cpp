// outfile_test.cpp: OutputFile leaves exactly the bytes written, whatever
// the file held, and reports what fails.
#include "outfile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_support.h"

namespace {

using kestrel::OutputFile;
using kestrel_test::TempDir;
using kestrel_test::readFile;
using kestrel_test::writeFile;

// Writes the pieces through an OutputFile; true when close() succeeded.
bool rewrite(const std::string& path, const std::vector<std::string>& pieces) {
  OutputFile file(path);
  if (!file.isOpen()) return false;
  for (const std::string& piece : pieces) file.stream().write(piece.data(), static_cast<std::streamsize>(piece.size()));
  return file.close();
}

TEST(OutputFile, LeavesExactlyTheBytesWritten) {
  TempDir dir;
  struct Case {
    const char* name;
    bool exists;
    std::string before;
    std::vector<std::string> pieces;
    std::string after;
  };
  const std::string longOld(5000, 'o');
  const Case cases[] = {
      {"missing file", false, "", {"65\n", "1\n"}, "65\n1\n"},
      {"longer old content", true, longOld, {"new"}, "new"},
      {"shorter old content", true, "ab", {"a new, longer text"}, "a new, longer text"},
      {"one old byte", true, "x", {"y"}, "y"},
      {"empty old file", true, "", {"text"}, "text"},
      {"nothing written over old content", true, longOld, {}, ""},
      {"nothing written over one byte", true, "x", {}, ""},
      {"empty pieces", true, longOld, {"", "z", ""}, "z"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("out.txt");
    ::unlink(path.c_str());
    if (c.exists) writeFile(path, c.before);
    EXPECT_TRUE(rewrite(path, c.pieces)) << c.name;
    EXPECT_EQ(readFile(path), c.after) << c.name;
  }
}

// Pieces of every size, from one byte to several times the stream's own
// piece, in random order: the file holds them in order.
TEST(OutputFile, KeepsThePiecesInOrder) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  writeFile(path, std::string(3 * kestrel::kOutputPiece, 'o'));
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sizes(0, static_cast<int>(2 * kestrel::kOutputPiece));
  std::uniform_int_distribution<int> small(0, 40);
  std::vector<std::string> pieces;
  std::string expected;
  for (int k = 0; k < 60; ++k) {
    const int size = k % 3 == 0 ? sizes(random) : small(random);
    std::string piece(static_cast<std::size_t>(size), '\0');
    for (char& ch : piece) ch = static_cast<char>(random());
    expected += piece;
    pieces.push_back(piece);
  }
  ASSERT_TRUE(rewrite(path, pieces));
  EXPECT_EQ(readFile(path), expected);
}

// The file itself is rewritten, as truncation rewrites it: its inode, its
// permissions, its other names, and through a symbolic link, its target.
TEST(OutputFile, RewritesTheFileItself) {
  TempDir dir;
  const std::string path = dir.file("target.txt");
  const std::string link = dir.file("link.txt");
  const std::string other = dir.file("other-name.txt");
  writeFile(path, "old content, longer than the new one");
  ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
  ASSERT_EQ(::symlink(path.c_str(), link.c_str()), 0);
  ASSERT_EQ(::link(path.c_str(), other.c_str()), 0);
  struct stat before;
  ASSERT_EQ(::stat(path.c_str(), &before), 0);

  ASSERT_TRUE(rewrite(link, {"new"}));

  struct stat after, linkStatus;
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  ASSERT_EQ(::lstat(link.c_str(), &linkStatus), 0);
  EXPECT_TRUE(S_ISLNK(linkStatus.st_mode));
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 0777, 0640u);
  EXPECT_EQ(readFile(path), "new");
  EXPECT_EQ(readFile(other), "new");
}

TEST(OutputFile, ReportsWhatFails) {
  TempDir dir;
  {
    OutputFile file(dir.file("no-such-folder/out.txt"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.stream());
    EXPECT_FALSE(file.close());
  }
  {
    OutputFile file(dir.path());   // a folder cannot be written
    EXPECT_FALSE(file.isOpen());
  }
  if (::access("/dev/full", W_OK) == 0) {
    // Every write fails there: small pieces when they are passed on at
    // close, a large one at once.
    EXPECT_FALSE(rewrite("/dev/full", {"a few bytes"}));
    OutputFile file("/dev/full");
    ASSERT_TRUE(file.isOpen());
    const std::string large(2 * kestrel::kOutputPiece, 'x');
    file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
    EXPECT_FALSE(file.stream());
    EXPECT_FALSE(file.close());
  }
  // A device is written as it is, never cut.
  EXPECT_TRUE(rewrite("/dev/null", {"discarded"}));
}

}  // namespace
