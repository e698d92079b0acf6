// detector.h: the driver of the kestrel program: options, checks and the run.
//
// Conventions
//   - Options are tested in a fixed order (-i -o -thres -d -ms -oc -ss -u -e
//     -in -p1 -v -nl -q -t); an option word matches only when the whole argument
//     is that word. An option with a value takes the next argument as it, and
//     the remaining tests of the same pass look at that value word, so
//     "-o -q" names the output "-q" and also runs quietly, while "-thres -o"
//     is only a value (threshold 0). Words that match nothing are skipped; a
//     later option overrides an earlier one.
//   - Numbers are converted with atoi / atof (longest numeric prefix, else 0).
//     threshold = atof(value) / 10000.
//   - "-t N": N threads (0, the default: one per processor the process may
//     run on; 1: a single thread). Every output is the same for any N.
//   - "-i" reads its image at once, while parsing; only the last one is used.
//   - The three settings handed to FastHessian are 16-bit: filter size
//     3 x lobe, sampling step and octaves are each cut to their low 16 bits,
//     sign-extended (defaults 9, 2, 4).
//   - Units: positions and scales in input-image pixels; times in ms.
//   - Exit statuses: 0 after a run or after the usage text for an empty
//     command line; 1 after any error message (image unreadable or not 8-bit
//     P5, missing -i, an option without its value, an unusable setting,
//     region file unreadable, output file unwritable, memory exhausted).
//     Warnings do not change the status.
//
// Messages of the checks (standard error, one line each):
//   "Option <word> needs a value"             the option stands last
//   "Sampling step -ss <v> is unusable: it must be 1 to 32767 (1 to 16383 with -d)"
//   "Lobe size -ms <v> gives an initial lobe of <l>: below 1 it allows only one octave"
//   "Lobe size -ms <v> gives an initial lobe of <l>: it must be at least -2"
//   "Number of octaves -oc <v> is too large: filter sizes would leave the int range"
//   "Descriptor size -in <v> is unusable: it must be 1 to 16383 (1 to 23170 without -e)"
//   "Thread count -t <v> is unusable: it must be 0 (all processors) or more"
//   "Image doubling (-d) needs an image of at least 2 x 2 pixels"
//   "Sorry, not enough memory"
#ifndef KESTREL_DETECTOR_H
#define KESTREL_DETECTOR_H

#include <ostream>
#include <string>

#include <kestrel/images.h>
#include <kestrel/pipeline.h>

// The run's settings, filled by parse: the detector's options (-thres -d -ms
// -oc -ss -u -e -in -nl -t) and the program's own.
struct DetectorSettings : kestrel::DetectorOptions {
  kestrel::ImageFile image;                // "-i": the input image as read (the one read last)
  std::string output = "out.kestrel";      // "-o"
  bool regionFile = false;                 // "-p1"
  std::string regionName;                  // "-p1" value
  bool verbose = true;                     // "-v" sets, "-q" clears
};

using HessianArguments = kestrel::DetectorOptions::HessianArguments;

// How parsing ended.
enum class ParseResult {
  Run,          // settings complete: go on with run
  Usage,        // empty command line: usage text, status 0
  UsageError,   // no "-i", or an option without its value (after a line naming it): usage text, status 1
  Failed        // a message was written (image unreadable, unusable setting): status 1
};

// --- construction ---
ParseResult parse(int argc, const char* const* argv, DetectorSettings& settings);
inline HessianArguments hessianArguments(const DetectorSettings& settings) { return settings.hessianArguments(); }

// --- processing ---
int run(DetectorSettings& settings);   // after parse gave Run: detection (or region file), descriptors, output; the exit status
int detectorMain(int argc, const char* const* argv);   // parse, usage, run, memory exhaustion; the exit status

// --- access ---
void printUsage(std::ostream& out);

#endif
