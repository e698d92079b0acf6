// runstat.cpp: runs a command several times and prints what it cost.
//
//   bench_runstat RUNS COMMAND [ARGS...]
//
// Each run starts the command with standard output and standard error sent to
// /dev/null and waits for it with wait4, which gives the CPU time of the
// child in microseconds (user + system) and its peak resident set. It prints
// one line:
//   <median wall ms> <median CPU ms> <largest peak resident MB> <last status>
// The wall time is the steady clock from before the fork to the end of the
// wait. A command that cannot be started counts as status 127. Before the
// timed runs, kWarmUpRuns runs go untimed: the first runs after a quiet
// spell (or a build) are markedly slower, as the processor and the caches
// wake up, and would otherwise weigh on the median of a short series.
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

constexpr int kWarmUpRuns = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double milliseconds(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec * 1e-3; }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: bench_runstat RUNS COMMAND [ARGS...]\n");
    return 2;
  }
  const int runs = std::max(1, std::atoi(argv[1]));
  std::vector<double> wall, cpu;
  double peakMb = 0.0;
  int status = 0;
  for (int run = -kWarmUpRuns; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const pid_t child = fork();
    if (child < 0) {
      std::perror("fork");
      return 2;
    }
    if (child == 0) {
      const int null = open("/dev/null", O_WRONLY);
      if (null >= 0) {
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
      }
      execvp(argv[2], argv + 2);
      _exit(127);
    }
    int raw = 0;
    rusage usage{};
    if (wait4(child, &raw, 0, &usage) != child) {
      std::perror("wait4");
      return 2;
    }
    if (run < 0) continue;   // warm-up
    wall.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(milliseconds(usage.ru_utime) + milliseconds(usage.ru_stime));
    peakMb = std::max(peakMb, usage.ru_maxrss / 1024.0);   // ru_maxrss is in KiB
    status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  }
  std::printf("%.3f %.3f %.1f %d\n", median(wall), median(cpu), peakMb, status);
  return 0;
}
