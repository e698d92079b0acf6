// os_mapping.h: wall-clock time stamps for the detector's timing report.
//
// Conventions
//   - A time stamp is a POSIX timeval (seconds and microseconds).
//   - Differences are in milliseconds, truncated toward zero; a difference
//     beyond the int range is held at INT_MAX (INT_MIN).
//   - C linkage, so the functions keep their plain names.
#ifndef KESTREL_OS_MAPPING_H
#define KESTREL_OS_MAPPING_H

#include <sys/time.h>

extern "C" {

void os_GetTime(struct timeval* t);                                   // now, from gettimeofday
int os_TimeDiff(const struct timeval* first, const struct timeval* second);   // ms from second to first

}

#endif
