// Built only with the sanitizers (KESTREL_SANITIZE): shows that each kind of
// fault they are there for ends the process with a report, so that a test
// meeting one fails rather than going on.
#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// volatile: the compiler must not see through the values and fold the fault away.
int overflowingSum() {
  volatile int big = INT_MAX;
  return big + 1;
}

int castOutOfRange() {
  volatile double huge = 1e300;
  return static_cast<int>(huge);
}

int readPastTheEnd() {
  auto values = std::make_unique<int[]>(4);
  volatile int index = 4;
  return values[index];
}

}  // namespace

TEST(SanitizerBuild, FaultsEndTheProcessWithAReport) {
  const struct {
    int (*fault)();
    const char* report;
  } kFaults[] = {
      {overflowingSum, "runtime error: signed integer overflow"},
      {castOutOfRange, "runtime error: 1e\\+300 is outside the range"},
      {readPastTheEnd, "heap-buffer-overflow"},
  };
  for (const auto& f : kFaults) {
    SCOPED_TRACE(f.report);
    EXPECT_DEATH(f.fault(), f.report);
  }
}
