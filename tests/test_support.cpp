/*
 * Starts built programs as child processes for the tests and handles the small files they read and
 * write. A run sends the child's output streams to files in a temporary directory of its own,
 * waits for the child to end, then reads both files back into the result. Failures to start a
 * program or open a file are thrown as std::runtime_error.
 */
#include "test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kestrel_test {

std::string programPath(const std::string& program) { return std::string(KESTREL_BIN_DIR) + "/" + program; }

RunResult run(const std::string& program, const std::vector<std::string>& args, const std::string& workdir) {
  // Lives until the function returns, so both files are read before its destructor deletes them.
  TempDir capture;
  const std::string outPath = capture.file("stdout");
  const std::string errPath = capture.file("stderr");
  const std::string path = programPath(program);

  std::vector<std::string> words;
  words.push_back(path);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into words, which must not grow or change from here until the spawn.
  for (auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // With files instead of pipes, a child that writes a lot cannot block on a full pipe while the
  // parent waits.
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);

  // posix_spawn has no portable chdir action; change directory around it.
  std::string previous;
  // The working directory belongs to the whole process, so other threads see the change until it
  // is restored.
  if (!workdir.empty()) {
    previous = std::filesystem::current_path().string();
    std::filesystem::current_path(workdir);
  }
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  if (!workdir.empty()) std::filesystem::current_path(previous);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. The throw comes after the directory is restored
  // and the actions are destroyed.
  if (spawned != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(spawned));

  int wstatus = 0;
  while (waitpid(pid, &wstatus, 0) < 0) {
  }
  RunResult result;
  // A child killed by signal 11 gives 128 + 11 = 139.
  if (WIFEXITED(wstatus)) result.status = WEXITSTATUS(wstatus);
  else if (WIFSIGNALED(wstatus)) result.status = 128 + WTERMSIG(wstatus);
  result.out = readFile(outPath);
  result.err = readFile(errPath);
  return result;
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
  // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!mkdtemp(buffer.data())) throw std::runtime_error("cannot make a temporary directory");
  _path = buffer.data();
}

TempDir::~TempDir() {
  // The error_code overload reports failure without throwing, as a destructor should not throw.
  std::error_code ignored;
  std::filesystem::remove_all(_path, ignored);
}

void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw std::runtime_error("cannot write " + path);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

bool fileExists(const std::string& path) { return std::filesystem::exists(path); }

std::string pgm(int width, int height, const std::vector<unsigned char>& pixels) {
  std::string bytes = "P5\n" + std::to_string(width) + " " + std::to_string(height) + " 255\n";
  bytes.append(reinterpret_cast<const char*>(pixels.data()), pixels.size());
  return bytes;
}

}  // namespace kestrel_test
