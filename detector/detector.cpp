// detector.cpp: option parsing, setting checks and the run of kestrel.
#include "detector.h"

#include <sys/time.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include <kestrel/features.h>
#include <kestrel/point_file.h>

#include "point_io.h"

#include "os_mapping.h"

namespace {

// printUsage writes these entries in order with nothing in between, so each one carries its own
// newline.
const char* const kUsage[] = {
    "./kestrel -i img.pgm -o img.kestrel [options]\n",
    "  blob response threshold          -thres 1000\n",
    "  double image size:               -d\n",
    "  custom lobe size:                -ms 3\n",
    "  initial sampling step:           -ss 2\n",
    "  number of octaves:               -oc 4\n",
    "  U-KESTREL (not rotation invariant): -u\n",
    "  extended descriptor (KESTREL-128):  -e\n",
    "  descriptor size:                 -in 4\n",
    "  input regions:                   -p1 <file>\n",
    "  verbose output:                  -v\n",
    "  don't write laplacian:           -nl\n",
    "  quiet mode:                      -q\n",
};

bool is(const char* word, const char* option) { return std::strcmp(word, option) == 0; }

// Returns false whatever the status, so a caller can report an error and yield a failed condition
// in one expression, as the end of parse does; run ignores the result.
bool fail(const kestrel::Status& status) {
  std::cerr << status.message() << std::endl;
  return false;
}

}  // namespace

void printUsage(std::ostream& out) {
  for (const char* line : kUsage) out << line;
  out.flush();
}

// Fills s in one pass over the words. Numbers are stored as converted, and their ranges are judged
// only by the check after the loop. A failure returns at once, leaving s with whatever was set
// before it.
ParseResult parse(int argc, const char* const* argv, DetectorSettings& s) {
  if (argc <= 1) return ParseResult::Usage;
  int i = 0;
  // Moves to the value word of the option at i; false, after the message,
  // when it stands last (the usage text follows).
  auto toValue = [&]() {
    if (i + 1 >= argc) {
      std::cerr << "Option " << argv[i] << " needs a value" << std::endl;
      return false;
    }
    ++i;
    return true;
  };
  // The increment comes first, so the program name at index 0 is skipped. toValue moves the same
  // i, so the tests further down see the value word: "-ms -u" sets lobe 0 and also upright,
  // whereas "-ms -d" sets only lobe 0, because the -d test has already gone by. The order of these
  // tests is therefore part of the behaviour.
  while (++i < argc) {
    if (is(argv[i], "-i")) {
      if (!toValue()) return ParseResult::UsageError;
      kestrel::ImageFile image;
      if (const kestrel::Status read = kestrel::readImageFile(argv[i], image); !read) {
        fail(read);
        return ParseResult::Failed;
      }
      // Reached only after a successful read, so an image from an earlier -i is replaced only by
      // one that was read.
      s.image = std::move(image);
    }
    if (is(argv[i], "-o")) {
      if (!toValue()) return ParseResult::UsageError;
      s.output = argv[i];
    }
    if (is(argv[i], "-thres")) {
      if (!toValue()) return ParseResult::UsageError;
      // For example, "-thres 1000" stores 0.1.
      s.threshold = std::atof(argv[i]) / 10000.0;
    }
    if (is(argv[i], "-d")) s.doubled = true;
    if (is(argv[i], "-ms")) {
      if (!toValue()) return ParseResult::UsageError;
      s.lobe = std::atoi(argv[i]);
    }
    if (is(argv[i], "-oc")) {
      if (!toValue()) return ParseResult::UsageError;
      s.octaves = std::atoi(argv[i]);
    }
    if (is(argv[i], "-ss")) {
      if (!toValue()) return ParseResult::UsageError;
      s.samplingStep = std::atoi(argv[i]);
    }
    if (is(argv[i], "-u")) s.upright = true;
    if (is(argv[i], "-e")) s.extended = true;
    if (is(argv[i], "-in")) {
      if (!toValue()) return ParseResult::UsageError;
      s.indexSize = std::atoi(argv[i]);
    }
    if (is(argv[i], "-p1")) {
      if (!toValue()) return ParseResult::UsageError;
      s.regionFile = true;
      s.regionName = argv[i];
    }
    if (is(argv[i], "-v")) s.verbose = true;
    if (is(argv[i], "-nl")) s.laplace = false;
    if (is(argv[i], "-q")) s.verbose = false;
    if (is(argv[i], "-t")) {
      if (!toValue()) return ParseResult::UsageError;
      s.threads = std::atoi(argv[i]);
    }
  }
  if (s.image.empty()) return ParseResult::UsageError;
  // Waits until all words are read, because the check needs the image size and -i may stand
  // anywhere among the options.
  const kestrel::Status checked = s.check(s.image.width(), s.image.height());
  // Groups as (checked || fail(checked)) ? Run : Failed: a good status skips fail, and a bad one
  // prints its message and gives Failed.
  return checked || fail(checked) ? ParseResult::Run : ParseResult::Failed;
}

int run(DetectorSettings& s) {
  if (s.image.empty()) {   // parse refuses this; a direct caller may not have parsed
    printUsage(std::cerr);
    return 1;
  }
  int status = 0;
  struct timeval start;
  struct timeval end;
  // The clock starts after parse has read the image and stops before the point file is written, so
  // the reported time covers neither; reading a region file does count.
  os_GetTime(&start);

  if (s.verbose) std::cout << "Finding KESTRELs...\n";
  kestrel::Features features;
  std::vector<std::string> diagnostics;
  kestrel::Status made;
  if (s.regionFile) {
    std::vector<kestrel::Keypoint> regions;
    if (const kestrel::Status read = kestrel::readRegionFile(s.regionName, regions); !read) {
      fail(read);
      // Does not end the run: describe still follows with whatever regions holds, and status stays
      // 1 even if the output is then written.
      status = 1;
    } else if (s.verbose) {
      std::cout << "read in " << regions.size() << " interest points." << std::endl;
    }
    made = kestrel::describe(s.image, regions, s, features, &diagnostics);
  } else {
    made = kestrel::detect(s.image, s, features, &diagnostics);
  }
  if (!made) {
    fail(made);
    return 1;
  }
  // Must precede the upright message, which prints this length.
  VLength = features.length;
  if (s.upright)
    std::cout << "Using upright = " << s.upright << ", with descriptor length " << VLength
              << ",  threshold = " << s.threshold << std::endl;
  for (const std::string& line : diagnostics) std::cerr << line << std::endl;
  os_GetTime(&end);

  if (const kestrel::Status written = kestrel::writePointFile(s.output, features, s.laplace, s.threads); !written) {
    fail(written);
    status = 1;
  } else if (s.verbose) {
    std::cout << features.size() << " interest points found" << std::endl;
  }
  if (s.verbose) std::cout << "Detection time: " << os_TimeDiff(&end, &start) << " ms" << std::endl;
  // Gives up the image, so another run on the same settings needs a new one; without it the check
  // at the top prints the usage text and returns 1.
  s.image = kestrel::ImageFile();
  return status;
}

int detectorMain(int argc, const char* const* argv) {
  try {
    // Declared inside the try block, so the settings and their image are already destroyed when a
    // handler prints its message.
    DetectorSettings settings;
    switch (parse(argc, argv, settings)) {
      case ParseResult::Run: return run(settings);
      case ParseResult::Usage: printUsage(std::cerr); return 0;
      case ParseResult::UsageError: printUsage(std::cerr); return 1;
      case ParseResult::Failed: return 1;
    }
  } catch (const std::bad_alloc&) {
    // This handler must stand before the next, since std::bad_alloc derives from std::exception.
    // Both fall through to the final return of 1.
    std::cerr << "Sorry, not enough memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Sorry, the run stopped: " << e.what() << std::endl;
  }
  return 1;
}
