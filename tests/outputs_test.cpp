// outputs_test.cpp: what the programs leave when their outputs cannot be
// written: a standard output that fails makes the run fail; a point file or
// a picture that cannot be completed leaves the previous file as it was.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "matcher_files.h"
#include "test_support.h"

namespace {

using kestrel_test::TempDir;
using kestrel_test::fileExists;
using kestrel_test::pointFile;
using kestrel_test::programPath;
using kestrel_test::readFile;
using kestrel_test::writeFile;

const char kStandardOutputMessage[] = "Sorry, could not write to standard output\n";

struct Launch {
  std::string out = "/dev/null";   // where standard output goes
  rlim_t fileLimit = RLIM_INFINITY;  // largest size a write may make a regular file
  mode_t mask = 022;
};

struct Ended {
  int status = -1;   // exit status; 128 + signal number when killed
  std::string err;
};

// Runs a built program in folder. A write beyond launch.fileLimit fails
// (the signal that would end the program is ignored). Standard error comes
// back through a pipe, which the limit does not touch.
Ended launch(const std::string& program, const std::vector<std::string>& args, const std::string& folder,
             const Launch& how = {}) {
  const std::string path = programPath(program);
  std::vector<std::string> words{path};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  int errPipe[2];
  if (::pipe(errPipe) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(errPipe[0]);
    const int out = ::open(how.out.c_str(), O_WRONLY);
    const int in = ::open("/dev/null", O_RDONLY);
    if (out < 0 || in < 0 || ::chdir(folder.c_str()) != 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(errPipe[1], 2);
    ::umask(how.mask);
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit limit = {how.fileLimit, how.fileLimit};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(errPipe[1]);
  Ended ended;
  char buffer[4096];
  ssize_t got;
  while ((got = ::read(errPipe[0], buffer, sizeof buffer)) > 0) ended.err.append(buffer, static_cast<std::size_t>(got));
  ::close(errPipe[0]);
  int status = 0;
  if (child < 0 || ::waitpid(child, &status, 0) != child) return ended;
  ended.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return ended;
}

std::vector<std::string> names(const std::string& folder) {
  std::vector<std::string> found;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) found.push_back(entry.path().filename().string());
  std::sort(found.begin(), found.end());
  return found;
}

// A folder with a scene of three interest points (scene.pgm), a small
// noisy picture (img.pgm), two point files and region files for every
// matcher.
class Outputs : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_EQ(kestrel_test::run("scene", {dir.file("scene.pgm"), "64", "48", "--seed", "7"}).status, 0);
    std::vector<unsigned char> pixels(16 * 12);
    for (std::size_t k = 0; k < pixels.size(); ++k) pixels[k] = static_cast<unsigned char>(k * 37 % 251);
    writeFile(dir.file("img.pgm"), kestrel_test::pgm(16, 12, pixels));
    writeFile(dir.file("a.kestrel"), pointFile({{0, 0, 1, {0, 0}}, {0, 10, 1, {1, 1}}}, 2));
    writeFile(dir.file("b.kestrel"), pointFile({{5, 0, 1, {0.25, 0}}, {5, 10, 1, {1, 0.5}}}, 2));
  }

  TempDir dir;
};

TEST_F(Outputs, EveryProgramFailsWhenItsStandardOutputCannotBeWritten) {
  if (::access("/dev/full", W_OK) != 0) GTEST_SKIP() << "no /dev/full";
  const std::vector<std::string> points = {"-k1", "a.kestrel", "-k2", "b.kestrel"};
  struct Case {
    const char* program;
    std::vector<std::string> args;
    bool writes;   // whether the run writes to standard output at all
  };
  const Case cases[] = {
      {"kestrel", {"-i", "scene.pgm", "-o", "out.kestrel"}, true},
      {"kestrel", {"-q", "-i", "scene.pgm", "-o", "out.kestrel"}, false},
      {"mutualsearch", points, true},
      {"boxsearch", points, true},
      {"stripsearch", points, true},
      {"stripsearch-limits", points, true},
      {"coversearch", points, true},
      {"epipolarsearch", points, true},
      {"mutualsearch", {"-k1", "a.kestrel", "-k2", "b.kestrel", "-d"}, true},
  };
  for (const Case& c : cases) {
    const Ended fine = launch(c.program, c.args, dir.path());
    EXPECT_EQ(fine.status, 0) << c.program << ": " << fine.err;
    EXPECT_EQ(fine.err.find(kStandardOutputMessage), std::string::npos) << c.program;
    Launch full;
    full.out = "/dev/full";
    const Ended lost = launch(c.program, c.args, dir.path(), full);
    if (c.writes) {
      EXPECT_EQ(lost.status, 1) << c.program;
      ASSERT_GE(lost.err.size(), sizeof kStandardOutputMessage - 1) << c.program;
      EXPECT_EQ(lost.err.substr(lost.err.size() - (sizeof kStandardOutputMessage - 1)), kStandardOutputMessage)
          << c.program << ": " << lost.err;
    } else {
      EXPECT_EQ(lost.status, 0) << c.program << ": " << lost.err;
    }
  }
}

// The point file of kestrel and the picture of a matcher: a write that
// fails part way leaves the previous file, or none, and no temporary file;
// the same run without the limit replaces it.
TEST_F(Outputs, AFileThatCannotBeCompletedLeavesThePreviousOne) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    std::string written;
    rlim_t limit;   // smaller than the file the run writes
  };
  const Case cases[] = {
      {"kestrel", {"-q", "-i", "scene.pgm", "-o", "out.kestrel"}, "out.kestrel", 1000},
      {"mutualsearch", {"-k1", "a.kestrel", "-k2", "b.kestrel", "-im1", "img.pgm", "-im2", "img.pgm", "-o", "out.pgm"},
       "out.pgm", 200},
  };
  const std::string old(3000, 'o');
  for (const Case& c : cases) {
    const std::string path = dir.file(c.written);
    const std::vector<std::string> before = names(dir.path());
    Launch limited;
    limited.fileLimit = c.limit;
    // No file yet: none is left.
    Ended ended = launch(c.program, c.args, dir.path(), limited);
    EXPECT_NE(ended.status, 0) << c.program;
    EXPECT_NE(ended.err.find(c.written), std::string::npos) << c.program << ": " << ended.err;
    EXPECT_EQ(names(dir.path()), before) << c.program;
    // A previous file stays as it was.
    writeFile(path, old);
    ended = launch(c.program, c.args, dir.path(), limited);
    EXPECT_NE(ended.status, 0) << c.program;
    EXPECT_EQ(readFile(path), old) << c.program;
    std::vector<std::string> withOld = before;
    withOld.push_back(c.written);
    std::sort(withOld.begin(), withOld.end());
    EXPECT_EQ(names(dir.path()), withOld) << c.program;
    // Without the limit the run replaces it, with more bytes than the limit.
    ended = launch(c.program, c.args, dir.path());
    EXPECT_EQ(ended.status, 0) << c.program << ": " << ended.err;
    const std::string fresh = readFile(path);
    EXPECT_GT(fresh.size(), c.limit) << c.program;
    EXPECT_NE(fresh, old) << c.program;
    EXPECT_EQ(names(dir.path()), withOld) << c.program;
  }
}

// Through a symbolic link the file it names is replaced and the link stays;
// /dev/null stays a device; permissions are those of a new file or kept.
TEST_F(Outputs, LinksDevicesAndPermissionsOfThePointFile) {
  const std::vector<std::string> detect = {"-q", "-i", "scene.pgm", "-o"};
  auto run = [&](const std::string& output, mode_t mask) {
    std::vector<std::string> args = detect;
    args.push_back(output);
    Launch how;
    how.mask = mask;
    return launch("kestrel", args, dir.path(), how);
  };
  ASSERT_EQ(run("plain.kestrel", 027).status, 0);
  const std::string expected = readFile(dir.file("plain.kestrel"));
  struct stat status;
  ASSERT_EQ(::stat(dir.file("plain.kestrel").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0640u);   // a new file: 0666 less the mask

  ASSERT_EQ(::chmod(dir.file("plain.kestrel").c_str(), 0604), 0);
  ASSERT_EQ(run("plain.kestrel", 077).status, 0);
  ASSERT_EQ(::stat(dir.file("plain.kestrel").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0604u);   // a replaced file keeps its bits
  EXPECT_EQ(readFile(dir.file("plain.kestrel")), expected);

  ASSERT_EQ(::mkdir(dir.file("kept").c_str(), 0755), 0);
  writeFile(dir.file("kept/target.kestrel"), "old");
  ASSERT_EQ(::symlink("kept/target.kestrel", dir.file("link.kestrel").c_str()), 0);
  ASSERT_EQ(run("link.kestrel", 022).status, 0);
  ASSERT_EQ(::lstat(dir.file("link.kestrel").c_str(), &status), 0);
  EXPECT_TRUE(S_ISLNK(status.st_mode));
  EXPECT_EQ(readFile(dir.file("kept/target.kestrel")), expected);
  EXPECT_EQ(names(dir.file("kept")), std::vector<std::string>{"target.kestrel"});

  const Ended discarded = run("/dev/null", 022);
  EXPECT_EQ(discarded.status, 0) << discarded.err;
  ASSERT_EQ(::stat("/dev/null", &status), 0);
  EXPECT_TRUE(S_ISCHR(status.st_mode));
}

}  // namespace
