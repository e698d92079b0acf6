#include "matching.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "imload.h"
#include "textout.h"

using kestrel::Image;
using kestrel::Ipoint;

// ---------------------------------------------------------------------------
// Distances and searches
// ---------------------------------------------------------------------------

int descriptorLength() { return static_cast<int>(vlen) - 1; }

double distSquare(const double* a, const double* b, int n) {
  double sum = 0.0;
  for (int k = 0; k < n; ++k) {
    const double difference = a[k] - b[k];
    sum = sum + (difference * difference);
  }
  return sum;
}

double distSquare(const double* a, const double* b, int n, const double* bound) {
  double sum = 0.0;
  // A NaN bound fails the comparison and stops at once.
  for (int k = 0; k < n && *bound >= sum; ++k) {
    const double difference = a[k] - b[k];
    sum = sum + (difference * difference);
  }
  return sum;
}

double descriptorDistance(const Ipoint& a, const Ipoint& b) {
  return distSquare(a.ivec.get(), b.ivec.get(), descriptorLength());
}

void Nearest::offer(int candidate, double distance) { offerCandidate(index, best, second, candidate, distance); }

int acceptedMatch(const Nearest& nearest) { return nearest.best < kMatchRatio * nearest.second ? nearest.index : -1; }

int findMatch(const Ipoint& p, const std::vector<Ipoint>& others) {
  Nearest nearest;
  for (std::size_t j = 0; j < others.size(); ++j) {
    if (others[j].laplace != p.laplace) continue;
    nearest.offer(static_cast<int>(j), descriptorDistance(others[j], p));
  }
  return acceptedMatch(nearest);
}

// findMatch for every image-1 point, all by one pair loop.
std::vector<int> findMatches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, std::ostream& report) {
  std::vector<Nearest> nearest(pts1.size());
  comparePairs(pts1, pts2, AdmitAll(),
               [&nearest](std::size_t i, std::size_t j, double d) { nearest[i].offer(static_cast<int>(j), d); });
  return reportOneSided(nearest, report);
}

std::vector<int> reportOneSided(const std::vector<Nearest>& nearest, std::ostream& report) {
  std::vector<int> matches(nearest.size(), -1);
  int count = 0;
  for (std::size_t i = 0; i < nearest.size(); ++i) {
    const int m = acceptedMatch(nearest[i]);
    matches[i] = m;
    if (m != -1) {
      report << " Matched feature " << i << " in image 1 with feature " << m << " in image 2." << std::endl;
      ++count;
    }
  }
  report << " --> Matched " << count << " features of " << nearest.size() << " in image 1." << std::endl;
  return matches;
}

void printAllDistances(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, std::ostream& report) {
  if (!kestrel::writesLikeNumtext(report)) {
    for (std::size_t i = 0; i < pts1.size(); ++i)
      for (std::size_t j = 0; j < pts2.size(); ++j)
        report << i << " " << j << " " << descriptorDistance(pts1[i], pts2[j]) << std::endl;
    return;
  }
  if (pts1.empty() || pts2.empty()) return;
  // The same text through a buffer: a flush per line would cost a system
  // call for each of the n x m lines. The stream is flushed once all are
  // written, before anything else can reach it or another stream. The
  // distances come a tile of image-1 points at a time, every image-2 point a
  // candidate whatever its laplace.
  std::vector<int> everyPoint(pts2.size());
  std::iota(everyPoint.begin(), everyPoint.end(), 0);
  const DescriptorBlocks candidates(pts2, std::move(everyPoint), descriptorLength());
  const std::size_t width = candidates.blocks() * kBlockLanes;
  std::vector<double> rows(kQueryTile * width);
  kestrel::TextSink sink(report);
  for (std::size_t first = 0; first < pts1.size(); first += kQueryTile) {
    const int count = static_cast<int>(std::min<std::size_t>(kQueryTile, pts1.size() - first));
    const double* queries[kQueryTile];
    double* out[kQueryTile];
    for (int q = 0; q < count; ++q) {
      queries[q] = pts1[first + static_cast<std::size_t>(q)].ivec.get();
      out[q] = rows.data() + static_cast<std::size_t>(q) * width;
    }
    candidates.distances(queries, count, out);
    for (int q = 0; q < count; ++q)
      for (std::size_t j = 0; j < pts2.size(); ++j) {
        sink.number(static_cast<unsigned long long>(first + static_cast<std::size_t>(q)));
        sink.put(' ');
        sink.number(static_cast<unsigned long long>(j));
        sink.put(' ');
        sink.number(out[q][j]);
        sink.put('\n');
      }
  }
  sink.flush();
  report.flush();
}

NearestTables::NearestTables(std::size_t count1, std::size_t count2)
    : nearest1(count1, -1),
      best1(count1, kNoCandidate),
      second1(count1, kNoCandidate),
      nearest2(count2, -1),
      best2(count2, kNoCandidate),
      second2(count2, kNoCandidate) {}

void NearestTables::updateAllPairs(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2) {
  const CandidateGroups groups(pts2, descriptorLength());
  // The image-2 entries in candidate order for the search, and back after it.
  std::vector<GroupEntries> entries(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const DescriptorBlocks& candidates = groups.group(g);
    GroupEntries& e = entries[g];
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::size_t j = static_cast<std::size_t>(candidates.member(c));
      e.nearest.push_back(nearest2[j]);
      e.best.push_back(best2[j]);
      e.second.push_back(second2[j]);
    }
  }
  const DistanceKernel kernel = chosenKernel();
  compareRows(pts1, groups, [&](std::size_t i, std::size_t g, const double* row) {
    offerRow(kernel, static_cast<int>(i), row, groups.group(g), entries[g], nearest1[i], best1[i], second1[i]);
  });
  for (std::size_t g = 0; g < groups.size(); ++g) {
    const DescriptorBlocks& candidates = groups.group(g);
    const GroupEntries& e = entries[g];
    for (std::size_t c = 0; c < candidates.size(); ++c) {
      const std::size_t j = static_cast<std::size_t>(candidates.member(c));
      nearest2[j] = static_cast<int>(e.nearest[c]);
      best2[j] = e.best[c];
      second2[j] = e.second[c];
    }
  }
}

std::vector<int> NearestTables::keepMutual(std::ostream& report) {
  int count = 0;
  for (std::size_t i = 0; i < nearest1.size(); ++i) {
    const int m = nearest1[i];
    if (m == -1) continue;
    if (nearest2[m] != static_cast<int>(i)) {
      nearest1[i] = -1;
      continue;
    }
    report << " Matched feature " << i << " in image 1 with feature " << m << " in image 2." << std::endl;
    ++count;
  }
  report << "Matched " << count << " points." << std::endl;
  return nearest1;
}

bool writeMatchPicture(Image* image1, Image* image2, const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2,
                       const std::vector<int>& matches, bool crosses, const std::string& filename) {
  std::unique_ptr<Image> picture = composeMatchPicture(image1, image2, pts1, pts2, matches, crosses);
  kestrel::ImLoad writer;
  return writer.saveImage(filename.c_str(), picture.get());
}

// ---------------------------------------------------------------------------
// The matcher program
// ---------------------------------------------------------------------------

bool readPointSet(MatcherRun& run, PointSet& target, const std::string& filename) {
  std::vector<Ipoint> points;
  if (!loadIpoints(filename, points)) {
    run.failed = true;
    return false;
  }
  target.points = std::move(points);
  target.filename = filename;
  target.header = vlen;
  return true;
}

MatcherOption pointSetOption(const std::string& word, PointSet& target) {
  return {word, true, [&target](MatcherRun& run, const std::string& value) {
            readPointSet(run, target, value);
            return true;
          }};
}

MatcherOption numberOption(const std::string& word, double& target) {
  return {word, true, [&target](MatcherRun&, const std::string& value) {
            target = std::strtod(value.c_str(), nullptr);
            return true;
          }};
}

namespace {

MatcherOption imageOption(const std::string& word, std::unique_ptr<Image> MatcherRun::*target) {
  return {word, true, [target](MatcherRun& run, const std::string& value) {
            kestrel::ImLoad reader;
            std::unique_ptr<Image> image = reader.readImage(value.c_str());
            if (!image) return false;
            run.*target = std::move(image);
            return true;
          }};
}

MatcherOption flagOption(const std::string& word, bool MatcherRun::*target) {
  return {word, false, [target](MatcherRun& run, const std::string&) {
            run.*target = true;
            return true;
          }};
}

}  // namespace

std::vector<MatcherOption> matcherOptions(std::vector<MatcherOption> afterPoints, std::vector<MatcherOption> afterModes) {
  std::vector<MatcherOption> options;
  options.push_back({"-k1", true, [](MatcherRun& run, const std::string& value) {
                       readPointSet(run, run.points1, value);
                       return true;
                     }});
  options.push_back({"-k2", true, [](MatcherRun& run, const std::string& value) {
                       readPointSet(run, run.points2, value);
                       return true;
                     }});
  for (MatcherOption& option : afterPoints) options.push_back(std::move(option));
  options.push_back(imageOption("-im1", &MatcherRun::image1));
  options.push_back(imageOption("-im2", &MatcherRun::image2));
  options.push_back({"-o", true, [](MatcherRun& run, const std::string& value) {
                       run.output = value;
                       return true;
                     }});
  options.push_back(flagOption("-c", &MatcherRun::cross));
  options.push_back(flagOption("-s", &MatcherRun::mutual));
  options.push_back(flagOption("-d", &MatcherRun::distances));
  for (MatcherOption& option : afterModes) options.push_back(std::move(option));
  return options;
}

std::vector<std::string> standardUsage() {
  return {"Usage:",
          " match [-s] -k1 out1.kestrel -k2 out2.kestrel -im1 img1.pgm -im2 img2.pgm -o out.pgm",
          "",
          "For each feature in first descriptor file, find best in second according to "
          "nearest neighbor ratio strategy. Display matches in out.pgm, generated "
          "from img1.pgm and img2.pgm. Use -c to draw crosses at interest points.",
          "use -s to require that the best match be symetric.",
          "use -d to print out all of the n*m distances between points instead of matching."};
}

std::vector<int> MatcherProgram::oneSidedSearch(const MatcherRun& run) {
  return findMatches(run.points1.points, run.points2.points);
}

void writeUsage(const MatcherProgram& program) {
  for (const std::string& line : program.usage()) std::cout << line << std::endl;
}

bool parseMatcherOptions(MatcherProgram& program, MatcherRun& run, int argc, const char* const* argv) {
  const std::vector<MatcherOption> options = program.options();
  for (int index = 1; index < argc; ++index) {
    // A value word is tested against the options after the one that took it.
    for (const MatcherOption& option : options) {
      if (option.word != argv[index]) continue;
      std::string value;
      if (option.takesValue) {
        if (index + 1 >= argc) {
          std::cerr << "ERROR: option " << option.word << " needs a value" << std::endl;
          writeUsage(program);
          return false;
        }
        value = argv[++index];
      }
      if (!option.apply(run, value)) return false;
    }
  }
  return true;
}

namespace {

// Every distance reads descriptorLength() values of each point: a point file
// read with a smaller header than the last file read holds too few.
bool descriptorsLongEnough(const PointSet& set) {
  if (set.header >= vlen) return true;
  std::cerr << "ERROR: the descriptors in '" << set.filename << "' have " << static_cast<int>(set.header) - 1
            << " values, fewer than the " << descriptorLength() << " of the last file read" << std::endl;
  return false;
}

}  // namespace

int runMatching(MatcherProgram& program, MatcherRun& run) {
  if (run.points1.points.empty() || run.points2.points.empty()) {
    writeUsage(program);
    return 1;
  }
  if (!descriptorsLongEnough(run.points1) || !descriptorsLongEnough(run.points2)) return 1;

  std::vector<int> matches;
  if (run.mutual) {
    if (!program.mutualStep(run, matches)) return 1;
  } else if (run.distances) {
    program.beforeDistances(run);
    printAllDistances(run.points1.points, run.points2.points);
  } else {
    program.beforeOneSided(run);
    matches = program.oneSidedSearch(run);
  }

  if (run.image1 && run.image2 && !run.output.empty()) {
    if (!writeMatchPicture(run.image1.get(), run.image2.get(), run.points1.points, run.points2.points, matches,
                           run.cross, run.output))
      return 1;
  }
  return run.failed ? 1 : 0;
}

int runMatcher(MatcherProgram& program, int argc, const char* const* argv) {
  MatcherRun run;
  if (!parseMatcherOptions(program, run, argc, argv)) return 1;
  return runMatching(program, run);
}
