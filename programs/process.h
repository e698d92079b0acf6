// process.h: what each program does with its own process at its start and
// end (the library does neither: it leaves the process to its caller).
//
//   int main(int argc, char** argv) {
//     startProgram();
//     return endProgram(runTheProgram(argc, argv));
//   }
//
// Conventions
//   - startProgram asks the free store (glibc's malloc) to reserve its next
//     kHeapReserve bytes at once, in large pages: a program's many small
//     blocks (point records, vectors of a few hundred KiB, stream buffers)
//     then cost a few large-page steps instead of one page fault per 4 KiB,
//     which on a machine with dear page faults is a good part of a short
//     run. Where that cannot be done, nothing changes.
//   - Before main, the programs' OpenMP threads are set to wait asleep
//     (OMP_WAIT_POLICY=passive) unless the environment sets the policy.
//   - endProgram flushes standard output; when any write to it failed (a
//     full disk), it says "Sorry, could not write to standard output" on
//     standard error and the status becomes 1.
#ifndef KESTREL_PROCESS_H
#define KESTREL_PROCESS_H

#include <cstddef>

constexpr std::size_t kHeapReserve = std::size_t(4) << 20;   // free store reserved in large pages

void startProgram();
int endProgram(int status);
bool standardOutputWritten();   // flushes std::cout and stdout; whether every write succeeded

#endif
