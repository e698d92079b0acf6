// outfile_test.cpp: OutputFile leaves exactly the bytes written, whatever
// the file held, puts them in place only when every byte was written, and
// reports what fails.
#include "outfile.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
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

// The names in a folder, sorted (temporary files included: they begin with '.').
std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

mode_t permissions(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return 07777 + 1;
  return status.st_mode & 07777;
}

// Sets the process's file mode mask for the life of the object.
class Mask {
public:
  explicit Mask(mode_t mask) : _previous(::umask(mask)) {}
  ~Mask() { ::umask(_previous); }

private:
  mode_t _previous;
};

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
      {"nothing written, missing file", false, "", {}, ""},
      {"empty pieces", true, longOld, {"", "z", ""}, "z"},
  };
  for (const Case& c : cases) {
    const std::string path = dir.file("out.txt");
    ::unlink(path.c_str());
    if (c.exists) writeFile(path, c.before);
    EXPECT_TRUE(rewrite(path, c.pieces)) << c.name;
    EXPECT_EQ(readFile(path), c.after) << c.name;
    EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.txt"}) << c.name;   // no temporary file left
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

// Until close(), the target keeps its old bytes and the new ones are in a
// hidden temporary file beside it, named after it.
TEST(OutputFile, WritesBesideTheTargetUntilClosed) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  writeFile(path, "old");
  OutputFile file(path);
  ASSERT_TRUE(file.isOpen());
  const std::string large(2 * kestrel::kOutputPiece, 'n');
  file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
  EXPECT_EQ(readFile(path), "old");
  const std::vector<std::string> during = names(dir.path());
  ASSERT_EQ(during.size(), 2u);
  EXPECT_EQ(during[0].rfind(".out.txt.", 0), 0u) << during[0];
  EXPECT_EQ(during[0].size(), std::string(".out.txt.").size() + 6) << during[0];
  EXPECT_EQ(readFile(dir.file(during[0])), large);
  ASSERT_TRUE(file.close());
  EXPECT_EQ(readFile(path), large);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.txt"});
}

// A symbolic link stays a link and the file it names is replaced, however
// it is reached; a link to nothing yet makes the file it names.
TEST(OutputFile, ReplacesTheFileALinkNames) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> links;   // link, what it names
    std::string target;                                         // the file replaced, relative to the folder
    bool exists;
  };
  const Case cases[] = {
      {"link in the same folder", {{"link", "target.txt"}}, "target.txt", true},
      {"chain of relative links into a folder", {{"link", "sub/inner"}, {"sub/inner", "target.txt"}}, "sub/target.txt", true},
      {"absolute link", {{"link", "@/sub/target.txt"}}, "sub/target.txt", true},
      {"link to a missing file", {{"link", "sub/target.txt"}}, "sub/target.txt", false},
  };
  for (const Case& c : cases) {
    TempDir dir;
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0755), 0);
    if (c.exists) writeFile(dir.file(c.target), "old content");
    for (const auto& [link, named] : c.links) {
      const std::string to = named[0] == '@' ? dir.path() + named.substr(1) : named;
      ASSERT_EQ(::symlink(to.c_str(), dir.file(link).c_str()), 0) << c.name;
    }
    ASSERT_TRUE(rewrite(dir.file("link"), {"new"})) << c.name;
    EXPECT_EQ(readFile(dir.file(c.target)), "new") << c.name;
    for (const auto& [link, named] : c.links) {
      struct stat status;
      ASSERT_EQ(::lstat(dir.file(link).c_str(), &status), 0) << c.name;
      EXPECT_TRUE(S_ISLNK(status.st_mode)) << c.name << ": " << link;
    }
    for (const std::string& folder : {dir.path(), dir.file("sub")}) {
      const std::vector<std::string> inside = names(folder);
      EXPECT_EQ(std::count_if(inside.begin(), inside.end(), [](const std::string& n) { return n[0] == '.'; }), 0)
          << c.name << ": no temporary file";
    }
  }
}

// A new file gets 0666 less the mask; a replaced one keeps its permission
// bits, whatever the mask. Its other hard links keep the old content.
TEST(OutputFile, PermissionsOfNewAndReplacedFiles) {
  TempDir dir;
  const Mask mask(027);
  ASSERT_TRUE(rewrite(dir.file("new.txt"), {"new"}));
  EXPECT_EQ(permissions(dir.file("new.txt")), 0640u);
  for (mode_t kept : {mode_t(0606), mode_t(0755), mode_t(0600)}) {
    const std::string path = dir.file("old.txt");
    writeFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), kept), 0);
    ASSERT_TRUE(rewrite(path, {"new"}));
    EXPECT_EQ(permissions(path), kept);
    EXPECT_EQ(readFile(path), "new");
  }
  const std::string other = dir.file("other-name.txt");
  ASSERT_EQ(::link(dir.file("old.txt").c_str(), other.c_str()), 0);
  ASSERT_TRUE(rewrite(dir.file("old.txt"), {"newer"}));
  EXPECT_EQ(readFile(dir.file("old.txt")), "newer");
  EXPECT_EQ(readFile(other), "new");
}

// Devices and pipes are written in place, never replaced.
TEST(OutputFile, WritesDevicesAndPipesInPlace) {
  EXPECT_TRUE(rewrite("/dev/null", {"discarded"}));
  struct stat status;
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));

  TempDir dir;
  const std::string pipe = dir.file("pipe");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_TRUE(rewrite(pipe, {"through ", "the pipe"}));
  char bytes[64] = {};
  const ssize_t got = ::read(reader, bytes, sizeof bytes);
  ::close(reader);
  EXPECT_EQ(std::string(bytes, got > 0 ? static_cast<std::size_t>(got) : 0), "through the pipe");
  ASSERT_EQ(::lstat(pipe.c_str(), &status), 0);
  EXPECT_TRUE(S_ISFIFO(status.st_mode));
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"pipe"});
}

// Every way of not finishing leaves the old file as it was and no
// temporary file.
TEST(OutputFile, AnUnfinishedFileLeavesTheOldOne) {
  TempDir dir;
  const std::string path = dir.file("out.txt");
  const std::string old(3000, 'o');
  const std::string large(3 * kestrel::kOutputPiece, 'n');
  {
    writeFile(path, old);
    OutputFile file(path);
    file.stream() << "never closed";
    file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.txt"});
  {
    OutputFile file(path);
    file.stream() << "the writer found a fault";
    file.stream().setstate(std::ios::failbit);
    EXPECT_FALSE(file.close());
  }
  EXPECT_EQ(readFile(path), old);
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.txt"});

  // A write that fails part way: a child process may write at most 1000
  // bytes to a file (the signal that would end it is ignored).
  for (bool exists : {true, false}) {
    ::unlink(path.c_str());
    if (exists) writeFile(path, old);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const struct rlimit limit = {1000, 1000};
      ::signal(SIGXFSZ, SIG_IGN);
      if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(3);
      OutputFile file(path);
      file.stream().write(large.data(), static_cast<std::streamsize>(large.size()));
      ::_exit(file.close() ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << exists;
    if (exists) {
      EXPECT_EQ(readFile(path), old);
      EXPECT_EQ(names(dir.path()), std::vector<std::string>{"out.txt"});
    } else {
      EXPECT_TRUE(names(dir.path()).empty());
    }
  }
}

TEST(OutputFile, ReportsWhatFails) {
  TempDir dir;
  {
    OutputFile file(dir.file("no-such-folder/out.txt"));
    EXPECT_FALSE(file.isOpen());
    EXPECT_FALSE(file.stream());
    EXPECT_FALSE(file.close());
  }
  for (const std::string& folder : {dir.path(), dir.path() + "/"}) {
    OutputFile file(folder);   // a folder cannot be written
    EXPECT_FALSE(file.isOpen()) << folder;
  }
  {
    // A link that names itself cannot be followed.
    ASSERT_EQ(::symlink("loop", dir.file("loop").c_str()), 0);
    OutputFile file(dir.file("loop"));
    EXPECT_FALSE(file.isOpen());
  }
  EXPECT_EQ(names(dir.path()), std::vector<std::string>{"loop"});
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
}

}  // namespace
