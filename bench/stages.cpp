// stages.cpp: the time of each stage of the detector, on one image, with the
// detector's default settings (threshold 4, lobe 3, sampling step 2, four
// octaves, 64-value descriptor, laplacian column).
//
//   bench_stages IMAGE [RUNS [THREADS]]    (RUNS default 11, THREADS default 1)
//
// Each run does what `kestrel -i IMAGE.pgm` does, through the library's
// pipeline (its stage hook marks the ends of the stages), and times every
// stage on its own, in wall time (steady clock) and in the CPU time of
// the thread (CLOCK_THREAD_CPUTIME_ID, which other processes on a loaded
// machine do not inflate):
//   read        reading the PGM file's bytes (not part of kestrel's own timing)
//   integral    building the integral image from those bytes
//   detect      FastHessian: response maps and extremum search (the two are
//               interleaved octave by octave inside getInterestPoints)
//   setup       constructing the descriptor engine
//   orientation assignOrientation for every point
//   descriptor  makeDescriptor for every point
//   collect     gathering the points into the returned features
//   write       writing the interest point file (to a file next to nothing:
//               a temporary file that is removed)
// It prints one line per stage, "<stage> <median wall ms> <median CPU ms>",
// then "points <n>". Runs must all find the same number of points.
//
//   bench_stages --points POINTS1 POINTS2
//
// reads the two interest point files once, as mutualsearch does at its
// start (readPointFile, in a fresh process with its fresh storage), and
// prints "points-read <wall ms> <CPU ms>"; the benchmark script runs it
// many times, one process each.
//
//   bench_stages --points-apart POINTS1 POINTS2
//
// takes that reading apart, in a fresh process: first the system's copy of
// the two files alone (read in the reader's pieces into one buffer), then,
// with the files' text read into memory beforehand, the scan of that text
// alone (readIpoints on it, with its fresh storage); it prints
// "points-copy <wall ms> <CPU ms>" and "points-scan <wall ms> <CPU ms>".
#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unistd.h>

#include <kestrel/pipeline.h>
#include <kestrel/point_file.h>

#include "fasthessian.h"
#include "image.h"
#include "imload.h"
#include "ipoint.h"
#include "ipointfile.h"
#include "point_io.h"
#include "process.h"
#include "kestrel.h"
#include "pages.h"
#include "textout.h"

namespace {

using Clock = std::chrono::steady_clock;

double cpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec * 1e-6;
}

// A stopwatch of both clocks.
struct Stopwatch {
  Clock::time_point wall = Clock::now();
  double cpu = cpuMs();
  void stop(double& wallMs, double& cpuMsOut) const {
    wallMs = std::chrono::duration<double, std::milli>(Clock::now() - wall).count();
    cpuMsOut = cpuMs() - cpu;
  }
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The bytes of a file, read whole into storage of its own (pages.h); empty
// when it cannot be read.
struct FileText {
  kestrel::Pages storage;
  std::string_view text;
};
FileText fileText(const char* path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  const std::streamoff size = in.tellg();
  if (!in || size <= 0) return {};
  FileText file{kestrel::obtainPages(static_cast<std::size_t>(size), kestrel::Fill::Unfilled), {}};
  char* bytes = static_cast<char*>(file.storage.get());
  in.seekg(0);
  if (!in.read(bytes, size)) return {};
  file.text = std::string_view(bytes, static_cast<std::size_t>(size));
  return file;
}

// The system's copy of both files, in the reader's pieces, then the scan of
// their text (see the head of this file).
int pointsApart(const char* first, const char* second) {
  std::vector<char> piece(kestrel::kTextChunk);
  double copyWall = 0.0, copyCpu = 0.0;
  Stopwatch copy;
  for (const char* path : {first, second}) {
    std::ifstream in(path, std::ios::binary);
    while (in.read(piece.data(), static_cast<std::streamsize>(piece.size())) || in.gcount() > 0) {
    }
  }
  copy.stop(copyWall, copyCpu);
  const FileText texts[2] = {fileText(first), fileText(second)};
  if (texts[0].text.empty() || texts[1].text.empty()) return 1;
  std::vector<kestrel::Ipoint> points[2];
  double scanWall = 0.0, scanCpu = 0.0;
  Stopwatch scan;
  bool read = true;
  for (int k = 0; k < 2; ++k) {
    unsigned int length = 0;
    std::string error;
    read = read && readIpoints(texts[k].text, points[k], length, error);
  }
  scan.stop(scanWall, scanCpu);
  if (!read) return 1;
  std::printf("points-copy %.3f %.3f\npoints-scan %.3f %.3f\n", copyWall, copyCpu, scanWall, scanCpu);
  return 0;
}

const char* const kStages[] = {"read", "integral", "detect", "setup", "orientation", "descriptor", "collect", "write"};
constexpr int kStageCount = 8;

}  // namespace

int main(int argc, char** argv) {
  startProgram();   // the free store as the programs have it
  if (argc < 2) {
    std::cerr << "usage: bench_stages IMAGE.pgm [RUNS] | bench_stages --points POINTS1 POINTS2\n";
    return 1;
  }
  if (std::string(argv[1]) == "--points-apart") {
    if (argc < 4) {
      std::cerr << "usage: bench_stages --points-apart POINTS1 POINTS2\n";
      return 1;
    }
    return pointsApart(argv[2], argv[3]);
  }
  if (std::string(argv[1]) == "--points") {
    if (argc < 4) {
      std::cerr << "usage: bench_stages --points POINTS1 POINTS2\n";
      return 1;
    }
    kestrel::Features first, second;
    double wall = 0.0, cpu = 0.0;
    Stopwatch start;
    const bool read = kestrel::readPointFile(argv[2], first) && kestrel::readPointFile(argv[3], second);
    start.stop(wall, cpu);
    if (!read) return 1;
    std::printf("points-read %.3f %.3f\n", wall, cpu);
    return 0;
  }
  const std::string imagePath = argv[1];
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 11;
  kestrel::DetectorOptions options;
  options.threads = argc > 3 ? std::max(0, std::atoi(argv[3])) : 1;
  char outPath[] = "/tmp/bench-stages-XXXXXX";
  const int fd = mkstemp(outPath);
  if (fd < 0) {
    std::cerr << "cannot make a temporary file\n";
    return 1;
  }
  close(fd);

  std::vector<std::vector<double>> times(kStageCount), cpuTimes(kStageCount);
  std::size_t points = 0;
  for (int run = 0; run < runs; ++run) {
    double t[kStageCount], c[kStageCount];
    Stopwatch start;
    kestrel::ImageFile image;
    const kestrel::Status read = kestrel::readImageFile(imagePath, image);
    start.stop(t[0], c[0]);
    if (!read) {
      std::cerr << read.message() << "\n";
      return 1;
    }

    // The pipeline reports the end of each stage; each is timed from the
    // end of the one before.
    kestrel::Features features;
    int next = 1;
    start = Stopwatch();
    const auto stageDone = [&](kestrel::Stage) {
      start.stop(t[next], c[next]);
      ++next;
      start = Stopwatch();
    };
    if (!kestrel::detect(image, options, features, nullptr, stageDone)) return 1;
    start.stop(t[6], c[6]);

    start = Stopwatch();
    const bool written = kestrel::writePointFile(outPath, features).ok();
    start.stop(t[7], c[7]);
    if (!written) return 1;
    const std::vector<kestrel::Keypoint>& ipts = features.keypoints;

    if (run > 0 && ipts.size() != points) {
      std::cerr << "runs found different numbers of points\n";
      return 1;
    }
    points = ipts.size();
    for (int s = 0; s < kStageCount; ++s) {
      times[s].push_back(t[s]);
      cpuTimes[s].push_back(c[s]);
    }
  }
  std::remove(outPath);

  std::printf("# %s, %d runs\n", imagePath.c_str(), runs);
  for (int s = 0; s < kStageCount; ++s) std::printf("%s %.3f %.3f\n", kStages[s], median(times[s]), median(cpuTimes[s]));
  std::printf("points %zu\n", points);
  return 0;
}
