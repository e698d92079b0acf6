/*
 * Carries a matcher program from its command line to its exit status. The option scan fills a
 * MatcherRun with point sets, images and mode flags; runMatching then checks it, runs one search
 * or distance list and, if asked, writes the match picture. Searches take their points through
 * SearchFeatures, which avoids a copy when it can, and the library's results are turned into
 * report lines here. The global vlen, set by the latest successful point read, and matcherThreads
 * shape each later search, so reading must be finished before searching starts.
 */
#include "matching.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>
#include <utility>

#include "features_bridge.h"
#include "imload.h"
#include "textout.h"
#include "threads.h"

using kestrel::Image;
using kestrel::Ipoint;

// ---------------------------------------------------------------------------
// Distances and searches
// ---------------------------------------------------------------------------

int descriptorLength() { return static_cast<int>(vlen) - 1; }

// Written by the -t handler and read anew at each searchOptions call, so a change affects later
// searches only.
int matcherThreads = 0;

kestrel::MatchOptions searchOptions() {
  kestrel::MatchOptions options;
  // descriptorLength() is -1 while vlen is 0; the clamp turns that into a length of 0.
  options.length = std::max(descriptorLength(), 0);
  options.threads = matcherThreads;
  return options;
}

// The number of values copied is fixed at the time of the call; a later point read that changes
// vlen does not alter features already made.
kestrel::Features featuresOfPoints(const std::vector<Ipoint>& points) {
  return kestrel::featuresOf(points, searchOptions().length);
}

kestrel::Features regionTable(const std::vector<Ipoint>& regions, int values) {
  return kestrel::featuresOf(regions, values);
}

// Both points must hold at least descriptorLength() values. In a program run descriptorsLongEnough
// establishes this before any search.
double descriptorDistance(const Ipoint& a, const Ipoint& b) {
  return distSquare(a.ivec.get(), b.ivec.get(), descriptorLength());
}

bool searchRan(const kestrel::Status& status) {
  if (!status) std::cerr << "ERROR: " << status.message() << std::endl;
  return status.ok();
}

// The ratio applies to squared distances: a nearest of 6 with a second of 10 is accepted, since
// 0.7 x 10 = 7 > 6, while 8 with 10 gives -1. With no candidate of the same sign nothing is
// offered and the result is -1.
int findMatch(const Ipoint& p, const std::vector<Ipoint>& others) {
  Nearest nearest;
  for (std::size_t j = 0; j < others.size(); ++j) {
    if (others[j].laplace != p.laplace) continue;
    nearest.offer(static_cast<int>(j), descriptorDistance(others[j], p));
  }
  return acceptedMatch(nearest);
}

std::vector<int> findMatches(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, std::ostream& report) {
  return reportOneSidedSearch(featuresOfPoints(pts1), featuresOfPoints(pts2), report);
}

std::vector<int> reportOneSidedSearch(const kestrel::Features& f1, const kestrel::Features& f2, std::ostream& report) {
  kestrel::MatchResult result;
  // On failure the error is already on standard error; the list of -1 keeps one entry per image-1
  // point.
  if (!searchRan(kestrel::matchOneSided(f1, f2, result, searchOptions()))) return std::vector<int>(f1.size(), -1);
  reportOneSided(result, report);
  return result.partner;
}

namespace {

void reportPair(std::ostream& report, const kestrel::Match& pair) {
  report << " Matched feature " << pair.index1 << " in image 1 with feature " << pair.index2 << " in image 2."
         << std::endl;
}

}  // namespace

void reportOneSided(const kestrel::MatchResult& result, std::ostream& report) {
  for (const kestrel::Match& pair : result.pairs) reportPair(report, pair);
  // partner has an entry for each image-1 point, matched or not, so its size is the total; pairs
  // holds the matches alone.
  report << " --> Matched " << result.pairs.size() << " features of " << result.partner.size() << " in image 1."
         << std::endl;
}

void reportMutual(const kestrel::MatchResult& result, std::ostream& report) {
  for (const kestrel::Match& pair : result.pairs) reportPair(report, pair);
  report << "Matched " << result.pairs.size() << " points." << std::endl;
}

void printAllDistances(const std::vector<Ipoint>& pts1, const std::vector<Ipoint>& pts2, std::ostream& report) {
  reportAllDistances(featuresOfPoints(pts1), featuresOfPoints(pts2), report);
}

void reportAllDistances(const kestrel::Features& f1, const kestrel::Features& f2, std::ostream& report) {
  const std::size_t count2 = f2.size();
  // The buffered path below is for streams that pass this check. Any other stream gets its numbers
  // through operator<<, so its own formatting settings apply.
  if (!kestrel::writesLikeNumtext(report)) {
    searchRan(kestrel::forEachDistanceRow(
        f1, f2,
        [&](std::size_t i, const double* row) {
          for (std::size_t j = 0; j < count2; ++j) report << i << " " << j << " " << row[j] << std::endl;
        },
        searchOptions()));
    return;
  }
  if (f1.empty() || f2.empty()) return;
  // The same text through a buffer: a flush per line would cost a system
  // call for each of the n x m lines. The stream is flushed once all are
  // written, before anything else can reach it or another stream.
  kestrel::TextSink sink(report);
  // Each callback receives one image-1 point's distances to all count2 image-2 points. Two points
  // against three give six lines, from "0 0 d" to "1 2 d".
  searchRan(kestrel::forEachDistanceRow(
      f1, f2,
      [&](std::size_t i, const double* row) {
        for (std::size_t j = 0; j < count2; ++j) {
          sink.number(static_cast<unsigned long long>(i));
          sink.put(' ');
          sink.number(static_cast<unsigned long long>(j));
          sink.put(' ');
          sink.number(row[j]);
          sink.put('\n');
        }
      },
      searchOptions()));
  // The sink must pass on its remaining text before the stream is flushed; the other way round,
  // the last piece could stay in the stream's buffer.
  sink.flush();
  report.flush();
}

bool writeMatchPicture(const kestrel::GreyImage& image1, const kestrel::GreyImage& image2, const PointSet& points1,
                       const PointSet& points2, const std::vector<int>& matches, bool crosses,
                       const std::string& filename) {
  const SearchFeatures f1(points1), f2(points2);
  // matches may be empty: runMatching passes an empty list after -d, where no matching was done.
  const kestrel::GreyImage picture =
      kestrel::composeMatchPicture(image1, image2, f1.features(), f2.features(), matches, crosses);
  if (const kestrel::Status written = kestrel::writeImage(filename, picture); !written) {
    std::cerr << written.message() << std::endl;
    return false;
  }
  return true;
}

// ---------------------------------------------------------------------------
// The matcher program
// ---------------------------------------------------------------------------

bool readPointSet(MatcherRun& run, PointSet& target, const std::string& filename) {
  // The file is read into a local object so that a failed read leaves target, and vlen, untouched.
  kestrel::Features features;
  if (const kestrel::Status read = kestrel::readPointFile(filename, features); !read) {
    std::cerr << read.message() << std::endl;
    run.failed = true;
    return false;
  }
  target.features = std::move(features);
  // The points are a view of the descriptors, so they are made from target.features after the
  // move, once the storage is in its final place.
  target.points = kestrel::pointsOf(target.features);
  target.filename = filename;
  // The header value is one more than the descriptor length: 64 values give 65. Assigning it to
  // vlen makes the last successful read decide the length for all distances.
  target.header = static_cast<unsigned int>(target.features.length) + 1;
  vlen = target.header;
  return true;
}

namespace {

// Whether the points are still the view of the features a read made.
bool viewsFeatures(const PointSet& set) {
  // Equal sizes come first, since the loop below uses k as an index into both lists.
  if (set.points.size() != set.features.size()) return false;
  for (std::size_t k = 0; k < set.points.size(); ++k) {
    const Ipoint& p = set.points[k];
    const kestrel::Keypoint& q = set.features.keypoints[k];
    // The descriptor test compares addresses, not values: a point with equal numbers in other
    // storage does not count as a view. Position and sign are compared by value because they are
    // stored twice and can be edited in the points alone.
    if (p.ivec.get() != set.features.descriptor(k) || p.x != q.x || p.y != q.y || p.laplace != q.laplace) return false;
  }
  return true;
}

}  // namespace

// _features refers either to the set's own features or to _copy. In the first case nothing is
// copied, so the set must outlive this object and stay unchanged while it is in use.
SearchFeatures::SearchFeatures(const PointSet& set) : _features(&set.features) {
  if (viewsFeatures(set)) return;
  _copy = featuresOfPoints(set.points);
  _features = &_copy;
}

SearchFeatures::SearchFeatures(const PointSet& set, int values) : _features(&set.features) {
  // Records longer than values can be used in place; shorter ones go through regionTable instead.
  if (viewsFeatures(set) && set.features.length >= values) return;
  _copy = regionTable(set.points, values);
  _features = &_copy;
}

// The handler keeps a reference to target, which must outlive the option. A failed read only sets
// run.failed, so the scan continues.
MatcherOption pointSetOption(const std::string& word, PointSet& target) {
  return {word, true, [&target](MatcherRun& run, const std::string& value) {
            readPointSet(run, target, value);
            return true;
          }};
}

MatcherOption numberOption(const std::string& word, double& target) {
  return {word, true, [&target](MatcherRun&, const std::string& value) {
            // strtod reads the leading number and ignores the rest: "12abc" gives 12 and "abc"
            // gives 0.0, without a message.
            target = std::strtod(value.c_str(), nullptr);
            return true;
          }};
}

namespace {

// The pointer to member lets one handler serve both images. Unlike a failed point read, a failed
// image read returns false and ends the scan at once.
MatcherOption imageOption(const std::string& word, std::unique_ptr<kestrel::GreyImage> MatcherRun::*target) {
  return {word, true, [target](MatcherRun& run, const std::string& value) {
            auto image = std::make_unique<kestrel::GreyImage>();
            if (const kestrel::Status read = kestrel::readImage(value, *image); !read) {
              std::cerr << read.message() << std::endl;
              return false;
            }
            // The image is stored only after a successful read, so a non-null pointer means a
            // loaded picture; runMatching relies on that.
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

// The order of this list matters, because parseMatcherOptions tests a word against the options in
// sequence and goes on after a match.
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
  options.push_back({"-t", true, [](MatcherRun&, const std::string& value) {
                       // Read as the other numbers (strtod), then whole threads.
                       const double threads = std::strtod(value.c_str(), nullptr);
                       // Written as a negated comparison so that NaN is refused along with
                       // negative numbers. Text without a number reads as 0 and passes.
                       if (!(threads >= 0.0)) {
                         std::cerr << "ERROR: thread count -t " << value
                                   << " is unusable: it must be 0 (all processors) or more" << std::endl;
                         return false;
                       }
                       // The limit is compared in double before the cast, since converting a value
                       // outside the range of int is undefined. The cast truncates: 2.7 gives 2
                       // threads, and 0.5 gives 0, one per processor.
                       matcherThreads = threads < kestrel::kThreadLimit ? static_cast<int>(threads) : kestrel::kThreadLimit;
                       return true;
                     }});
  return options;
}

// Programs that extend this text address its lines by index, so the synopsis must stay second.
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
  return reportOneSidedSearch(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(), std::cout);
}

void writeUsage(const MatcherProgram& program) {
  for (const std::string& line : program.usage()) std::cout << line << std::endl;
}

// The scan starts at 1 to skip the program name. A word that matches no option is passed over
// silently.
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
        // Advancing index here changes the word that the rest of the inner loop compares. For "-o
        // -s", -o takes "-s" as its file name, and then the later -s option matches the same word
        // and sets mutual as well.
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
  // A longer set is fine, as distances use just its first values. Reading a file with header 65
  // and then one with 129 is refused, because the first has 64 values and 128 are needed; in the
  // opposite order both pass and 64 are compared.
  if (set.header >= vlen) return true;
  std::cerr << "ERROR: the descriptors in '" << set.filename << "' have " << static_cast<int>(set.header) - 1
            << " values, fewer than the " << descriptorLength() << " of the last file read" << std::endl;
  return false;
}

}  // namespace

int runMatching(MatcherProgram& program, MatcherRun& run) {
  // This covers missing -k1 or -k2 options, files without points, and failed reads that left a set
  // empty. It precedes the length check, so an unread set with header 0 gets the usage text
  // instead of a length error.
  if (run.points1.points.empty() || run.points2.points.empty()) {
    writeUsage(program);
    return 1;
  }
  if (!descriptorsLongEnough(run.points1) || !descriptorsLongEnough(run.points2)) return 1;

  std::vector<int> matches;
  // Exactly one mode runs, and -s takes precedence when -d is given too.
  if (run.mutual) {
    if (!program.mutualStep(run, matches)) return 1;
  } else if (run.distances) {
    program.beforeDistances(run);
    reportAllDistances(SearchFeatures(run.points1).features(), SearchFeatures(run.points2).features(), std::cout);
  } else {
    program.beforeOneSided(run);
    matches = program.oneSidedSearch(run);
  }

  // The picture needs both images and an output name; if one is absent, it is skipped without a
  // message and the status is unaffected.
  if (run.image1 && run.image2 && !run.output.empty()) {
    if (!writeMatchPicture(*run.image1, *run.image2, run.points1, run.points2, matches,
                           run.cross, run.output))
      return 1;
  }
  // An error that let the scan go on, such as an unreadable point file after a good one, still
  // ends the run with status 1 although results were written.
  return run.failed ? 1 : 0;
}

// The scan finishes before matching starts, so vlen and matcherThreads have their final values
// whatever the order of the options.
int runMatcher(MatcherProgram& program, int argc, const char* const* argv) {
  MatcherRun run;
  if (!parseMatcherOptions(program, run, argc, argv)) return 1;
  return runMatching(program, run);
}
