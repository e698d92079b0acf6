// detector.cpp: option parsing, setting checks and the run of kestrel.
#include "detector.h"

#include <sys/time.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iostream>
#include <new>
#include <vector>

#include "fasthessian.h"
#include "imload.h"
#include "ipoint.h"
#include "ipointfile.h"
#include "kestrel.h"
#include "os_mapping.h"

using kestrel::FastHessian;
using kestrel::Image;
using kestrel::Ipoint;
using kestrel::Kestrel;

namespace {

constexpr std::size_t kReservedPoints = 1000;   // room made before detection
constexpr int kNormalBins = 4;                  // descriptor values per cell
constexpr int kExtendedBins = 8;                // the same, extended descriptor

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

// The low 16 bits of v, sign-extended.
short low16(long long v) {
  const auto bits = static_cast<std::uint16_t>(static_cast<unsigned long long>(v) & 0xFFFFu);
  return static_cast<short>(bits <= 0x7FFF ? static_cast<int>(bits) : static_cast<int>(bits) - 0x10000);
}

// Refuses settings that the detector or the descriptor engine cannot run
// with; writes the message.
bool checkSettings(const DetectorSettings& s) {
  const HessianArguments h = hessianArguments(s);
  const int step = low16(h.samplingStep * (s.doubled ? 2 : 1));   // FastHessian's own step
  if (h.samplingStep <= 0 || step <= 0) {
    std::cerr << "Sampling step -ss " << s.samplingStep
              << " is unusable: it must be 1 to 32767 (1 to 16383 with -d)" << std::endl;
    return false;
  }
  const int initLobe = static_cast<short>(h.filterSize / 3);
  if (initLobe < 1 && h.octaves > 1) {
    std::cerr << "Lobe size -ms " << s.lobe << " gives an initial lobe of " << initLobe
              << ": below 1 it allows only one octave" << std::endl;
    return false;
  }
  if (initLobe < -2) {   // fewer than zero response maps
    std::cerr << "Lobe size -ms " << s.lobe << " gives an initial lobe of " << initLobe
              << ": it must be at least -2" << std::endl;
    return false;
  }
  const long long bins = s.extended ? kExtendedBins : kNormalBins;
  // bins x n x n must fit an int; the test divides, so that no product of a
  // huge n overflows.
  if (s.indexSize < 1 || s.indexSize > INT_MAX / bins / s.indexSize) {
    std::cerr << "Descriptor size -in " << s.indexSize
              << " is unusable: it must be 1 to 16383 (1 to 23170 without -e)" << std::endl;
    return false;
  }
  if (s.doubled && (s.raster->width < 2 || s.raster->height < 2)) {
    std::cerr << "Image doubling (-d) needs an image of at least 2 x 2 pixels" << std::endl;
    return false;
  }
  return true;
}

}  // namespace

void printUsage(std::ostream& out) {
  for (const char* line : kUsage) out << line;
  out.flush();
}

HessianArguments hessianArguments(const DetectorSettings& settings) {
  return {low16(3LL * settings.lobe), low16(settings.samplingStep), low16(settings.octaves)};
}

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
  while (++i < argc) {
    if (is(argv[i], "-i")) {
      if (!toValue()) return ParseResult::UsageError;
      kestrel::ImLoad loader;
      std::unique_ptr<kestrel::PgmRaster> raster = loader.readRaster(argv[i]);
      if (!raster) return ParseResult::Failed;
      s.raster = std::move(raster);
    }
    if (is(argv[i], "-o")) {
      if (!toValue()) return ParseResult::UsageError;
      s.output = argv[i];
    }
    if (is(argv[i], "-thres")) {
      if (!toValue()) return ParseResult::UsageError;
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
  }
  if (!s.raster) return ParseResult::UsageError;
  return checkSettings(s) ? ParseResult::Run : ParseResult::Failed;
}

int run(DetectorSettings& s) {
  if (!s.raster) {   // parse refuses this; a direct caller may not have parsed
    printUsage(std::cerr);
    return 1;
  }
  int status = 0;
  struct timeval start;
  struct timeval end;
  os_GetTime(&start);

  // The integral image comes straight from the raster; the doubled one is
  // built from the image, which is needed only for that.
  std::unique_ptr<Image> integralImage;
  if (s.doubled) {
    std::unique_ptr<Image> image = kestrel::ImLoad::toImage(*s.raster);
    integralImage = std::make_unique<Image>(image.get(), true);
  } else {
    integralImage = kestrel::ImLoad::toIntegral(*s.raster);
  }
  Image& integral = *integralImage;
  if (s.verbose) std::cout << "Finding KESTRELs...\n";
  std::vector<Ipoint> ipts;
  ipts.reserve(kReservedPoints);
  const HessianArguments h = hessianArguments(s);
  FastHessian detector(&integral, ipts, s.threshold, s.doubled, h.filterSize, h.samplingStep, h.octaves);
  if (s.regionFile) {
    if (!loadIpoints(s.regionName, ipts, s.verbose)) status = 1;
  } else {
    detector.getInterestPoints();
  }

  Kestrel descriptor(&integral, s.doubled, s.upright, s.extended, s.indexSize);
  VLength = descriptor.getVectLength();
  if (s.upright)
    std::cout << "Using upright = " << s.upright << ", with descriptor length " << VLength
              << ",  threshold = " << s.threshold << std::endl;
  // One block holds every descriptor, so that a few large pages do instead
  // of one small allocation per point.
  kestrel::attachDescriptors(ipts, static_cast<std::size_t>(VLength));
  for (Ipoint& point : ipts) {
    descriptor.setIpoint(&point);
    descriptor.assignOrientation();
    descriptor.makeDescriptor();
  }
  os_GetTime(&end);

  if (!saveIpoints(s.output, ipts, s.verbose, s.laplace)) status = 1;
  if (s.verbose) std::cout << "Detection time: " << os_TimeDiff(&end, &start) << " ms" << std::endl;
  s.raster.reset();
  return status;
}

int detectorMain(int argc, const char* const* argv) {
  try {
    DetectorSettings settings;
    switch (parse(argc, argv, settings)) {
      case ParseResult::Run: return run(settings);
      case ParseResult::Usage: printUsage(std::cerr); return 0;
      case ParseResult::UsageError: printUsage(std::cerr); return 1;
      case ParseResult::Failed: return 1;
    }
  } catch (const std::bad_alloc&) {
    std::cerr << "Sorry, not enough memory" << std::endl;
  } catch (const std::exception& e) {
    std::cerr << "Sorry, the run stopped: " << e.what() << std::endl;
  }
  return 1;
}
