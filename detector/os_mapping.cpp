// os_mapping.cpp: time stamps and their differences.
#include "os_mapping.h"

#include <climits>

extern "C" {

void os_GetTime(struct timeval* t) {
  struct timezone zone;
  gettimeofday(t, &zone);
}

int os_TimeDiff(const struct timeval* first, const struct timeval* second) {
  const double ms = ((static_cast<double>(first->tv_sec) * 1000.0 + static_cast<double>(first->tv_usec) * 0.001) +
                     static_cast<double>(second->tv_sec) * -1000.0) +
                    static_cast<double>(second->tv_usec) * -0.001;
  // Truncation toward zero is defined only inside the int range.
  if (ms >= 2147483648.0) return INT_MAX;
  if (ms <= -2147483649.0) return INT_MIN;
  return static_cast<int>(ms);
}

}
