// golden_test.cpp: the programs' outputs, byte for byte, against outputs
// recorded from the programs of commit 4c2987a5299267c0fa5de15884fca245b6870bb1
// (built in Release from a clean checkout of that commit). Work that only
// makes the programs faster must leave every one of them unchanged.
//
// What is compared
//   - Inputs are made at test time by the `scene` program of the build tree
//     (deterministic); their sizes and hashes are recorded too
//     (golden/inputs.txt), so a changed generator shows as such and not as a
//     detector fault.
//   - kestrel: for each option set, the interest point file (golden/kestrel/
//     <case>.kestrel) and a transcript of exit status, standard output and
//     standard error (golden/kestrel/transcript.txt). The only masked text is
//     the number in "Detection time: N ms".
//   - Matchers: every program in its modes, run on the recorded point files of
//     two views of one scene (golden/kestrel/A_default.kestrel and
//     B_default.kestrel), with search region files and a fundamental matrix
//     written here from fixed rules; status, standard output, standard error,
//     and the match picture's size and 64-bit FNV-1a hash
//     (golden/matchers/transcript.txt).
//   - Number text: hand-written numbers of many shapes in point files read by
//     `mutualsearch -d` and region files read by `kestrel -p1`
//     (golden/numbers/transcript.txt), accepted or refused as the recorded
//     programs did.
//   Every program runs with its working directory in one temporary directory
//   and relative file names, so no output depends on where the test runs.
//
//   Every run is made again with "-t N" (N = 1, 2, 3, 7 threads) put before
//   its arguments (runs without arguments, the usage cases, excepted) and
//   compared with the same golden files: the thread count changes no byte.
//   The transcripts show each case's own arguments.
//
// A failure names the golden file, the case and the first differing line.
//
// Regenerating, only on purpose (after a deliberate change of output), from
// the build directory:
//     KESTREL_GOLDEN_UPDATE=1 bin/golden_test
// rewrites the files under tests/golden/ (run the whole program, in order:
// the matcher cases read the point files that the kestrel cases record).
// KESTREL_GOLDEN_DIR=<dir> reads and writes another directory instead.
// Both variables are read by this test only.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iomanip>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "test_support.h"

using kestrel_test::fileExists;
using kestrel_test::programPath;
using kestrel_test::readFile;
using kestrel_test::run;
using kestrel_test::RunResult;
using kestrel_test::TempDir;
using kestrel_test::writeFile;

namespace {

// --- golden files ---

bool updating() {
  const char* value = std::getenv("KESTREL_GOLDEN_UPDATE");
  return value && std::string(value) == "1";
}

std::string goldenDir() {
  if (const char* dir = std::getenv("KESTREL_GOLDEN_DIR")) return dir;
  return (std::filesystem::path(__FILE__).parent_path() / "golden").string();
}

std::uint64_t fnv1a64(const std::string& bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string hashLine(const std::string& bytes) {
  char text[64];
  std::snprintf(text, sizeof text, "%zu bytes, fnv1a64 %016llx", bytes.size(),
                static_cast<unsigned long long>(fnv1a64(bytes)));
  return text;
}

// Line `number` (from 1) of text, without its newline.
std::string lineAt(const std::string& text, std::size_t number) {
  std::size_t begin = 0;
  for (std::size_t k = 1; k < number && begin != std::string::npos; ++k) {
    begin = text.find('\n', begin);
    if (begin != std::string::npos) ++begin;
  }
  if (begin == std::string::npos || begin > text.size()) return "<no such line>";
  const std::size_t end = text.find('\n', begin);
  std::string line = text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
  if (line.size() > 200) line = line.substr(0, 200) + "...";
  return line;
}

// Where expected and actual first differ, said for a reader.
std::string firstDifference(const std::string& expected, const std::string& actual) {
  std::size_t at = 0;
  while (at < expected.size() && at < actual.size() && expected[at] == actual[at]) ++at;
  std::size_t line = 1;
  std::size_t lineStart = 0;
  for (std::size_t k = 0; k < at; ++k)
    if (expected[k] == '\n') {
      ++line;
      lineStart = k + 1;
    }
  std::ostringstream out;
  // The case a transcript difference lies in: the last "### case" before it.
  const std::size_t caseAt = expected.rfind("### case ", at);
  if (caseAt != std::string::npos) out << "in " << lineAt(expected.substr(caseAt), 1).substr(4) << ", ";
  out << "first difference at byte " << at << " (line " << line << ", column " << (at - lineStart + 1)
      << "); expected " << expected.size() << " bytes, got " << actual.size() << "\n  expected line: "
      << lineAt(expected, line) << "\n  actual line:   " << lineAt(actual, line);
  return out.str();
}

// Compares actual with the golden file at `relative` (below goldenDir), or
// records it when updating.
void checkGolden(const std::string& relative, const std::string& actual, const std::string& what) {
  const std::string path = goldenDir() + "/" + relative;
  if (updating()) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    writeFile(path, actual);
    return;
  }
  if (!fileExists(path)) {
    ADD_FAILURE() << what << ": golden file " << path << " is missing (KESTREL_GOLDEN_UPDATE=1 records it)";
    return;
  }
  const std::string expected = readFile(path);
  if (expected != actual) ADD_FAILURE() << what << " differs from " << path << ":\n" << firstDifference(expected, actual);
}

// --- running ---

std::string maskTime(const std::string& text) {
  static const std::regex time("Detection time: -?[0-9]+ ms");
  return std::regex_replace(text, time, "Detection time: # ms");
}

// A record of runs: status and both streams per case, in a plain text form
// that shows where a difference lies.
class Transcript {
public:
  void add(const std::string& name, const std::vector<std::string>& args, const RunResult& result) {
    _text << "### case " << name << "\n";
    _text << "args:";
    for (const std::string& a : args) _text << " [" << a << "]";
    _text << "\nstatus " << result.status << "\n";
    stream("stdout", maskTime(result.out));
    stream("stderr", maskTime(result.err));
  }
  void note(const std::string& line) { _text << line << "\n"; }
  std::string text() const { return _text.str(); }

private:
  void stream(const char* name, const std::string& bytes) {
    _text << "--- " << name << " (" << bytes.size() << " bytes)\n" << bytes;
    if (!bytes.empty() && bytes.back() != '\n') _text << "\n<no newline at end>\n";
  }
  std::ostringstream _text;
};

// The scenes every case reads, made once in one directory, which is also the
// working directory of every run.
struct Inputs {
  TempDir dir;
  bool ok = false;
  std::string problem;
  std::string record;   // sizes and hashes of the scenes
};

struct SceneRecipe {
  const char* file;
  std::vector<std::string> args;
};

// A and B: one scene and the same scene turned by kAngle degrees and scaled
// by kScale about its centre. C: an odd size. E: small, for the option sets.
// T: tiny, for the number text cases.
constexpr double kAngle = 12.0;
constexpr double kScale = 1.15;
constexpr int kWidthAB = 320;
constexpr int kHeightAB = 256;

const std::vector<SceneRecipe>& sceneRecipes() {
  static const std::vector<SceneRecipe> recipes = {
      {"A.pgm", {"320", "256", "--seed", "7"}},
      {"B.pgm", {"320", "256", "--seed", "7", "--angle", "12", "--scale", "1.15"}},
      {"C.pgm", {"257", "199", "--seed", "3"}},
      {"E.pgm", {"192", "160", "--seed", "5"}},
      {"T.pgm", {"48", "40", "--seed", "2"}},
  };
  return recipes;
}

Inputs& inputs() {
  static Inputs in;
  static bool made = false;
  if (made) return in;
  made = true;
  if (!fileExists(programPath("scene"))) {
    in.problem = "the scene generator " + programPath("scene") +
                 " is not built; build the target 'scene' (cmake --build <dir> --target scene)";
    return in;
  }
  std::ostringstream record;
  for (const SceneRecipe& recipe : sceneRecipes()) {
    std::vector<std::string> args = {recipe.file};
    args.insert(args.end(), recipe.args.begin(), recipe.args.end());
    const RunResult r = run("scene", args, in.dir.path());
    if (r.status != 0) {
      in.problem = std::string("scene failed for ") + recipe.file + ": " + r.err;
      return in;
    }
    record << recipe.file << ":";
    for (const std::string& a : recipe.args) record << " " << a;
    record << " -> " << hashLine(readFile(in.dir.file(recipe.file))) << "\n";
  }
  in.record = record.str();
  in.ok = true;
  return in;
}

// The words that set the thread count of a run: none, or "-t N".
using ThreadWords = std::vector<std::string>;

// A run's arguments with the thread words before them; a run without
// arguments stays without.
std::vector<std::string> withThreads(const ThreadWords& threads, const std::vector<std::string>& args) {
  if (args.empty()) return args;
  std::vector<std::string> all = threads;
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// What a golden comparison is about, with the thread count when one is set.
std::string about(const std::string& what, const ThreadWords& threads) {
  return threads.empty() ? what : what + " (with " + threads[0] + " " + threads[1] + ")";
}

#define REQUIRE_INPUTS()                                     \
  Inputs& in = inputs();                                     \
  ASSERT_TRUE(in.ok) << "no test inputs: " << in.problem

// --- point files ---

struct PointFile {
  std::string header;   // the first line
  std::vector<std::string> lines;   // one per point
};

PointFile parsePointFile(const std::string& text) {
  PointFile file;
  std::istringstream in(text);
  std::string count;
  std::getline(in, file.header);
  std::getline(in, count);
  std::string line;
  while (std::getline(in, line)) file.lines.push_back(line);
  return file;
}

std::string pointFileText(const std::string& header, const std::vector<std::string>& lines) {
  std::ostringstream out;
  out << header << "\n" << lines.size() << "\n";
  for (const std::string& l : lines) out << l << "\n";
  return out.str();
}

struct Position {
  double x, y;
};

std::vector<Position> positions(const PointFile& file) {
  std::vector<Position> result;
  for (const std::string& line : file.lines) {
    std::istringstream in(line);
    Position p{};
    in >> p.x >> p.y;
    result.push_back(p);
  }
  return result;
}

// The similarity between scene A and scene B (scripts/scene.cpp): a point q
// of A appears in B at C + S R (q - C), R = [[cos a, sin a], [-sin a, cos a]].
Position toB(Position q) {
  const double a = kAngle * M_PI / 180.0;
  const double cx = (kWidthAB - 1) / 2.0, cy = (kHeightAB - 1) / 2.0;
  const double dx = q.x - cx, dy = q.y - cy;
  return {cx + kScale * (std::cos(a) * dx + std::sin(a) * dy), cy + kScale * (-std::sin(a) * dx + std::cos(a) * dy)};
}

Position toA(Position p) {
  const double a = kAngle * M_PI / 180.0;
  const double cx = (kWidthAB - 1) / 2.0, cy = (kHeightAB - 1) / 2.0;
  const double dx = (p.x - cx) / kScale, dy = (p.y - cy) / kScale;
  return {cx + std::cos(a) * dx - std::sin(a) * dy, cy + std::sin(a) * dx + std::cos(a) * dy};
}

// Region values are whole numbers (rounded), so the files do not hang on the
// last bits of cos and sin. Each record is a point at (0, 0), laplace 0,
// whose descriptor values are the region.
std::string regionLine(const std::vector<long>& values) {
  std::ostringstream out;
  out << "0 0 0.04 0 0.04 0";
  for (long v : values) out << " " << v;
  return out.str();
}

// Boxes of +-40 px around where each point should lie in the other image.
std::string boxFile(const std::vector<Position>& targets) {
  std::vector<std::string> lines;
  for (const Position& t : targets)
    lines.push_back(regionLine({std::lround(t.x - 40), std::lround(t.x + 40), std::lround(t.y - 40), std::lround(t.y + 40)}));
  return pointFileText("5", lines);
}

// Strips along the direction (4, 3) / 5 (written as 0.8 0.6, normal -0.6 0.8):
// 60 px long from 30 px before the expected place, 12 px to either side.
std::string stripFile(const std::vector<Position>& targets) {
  std::vector<std::string> lines;
  for (const Position& t : targets) {
    std::ostringstream out;
    out << "0 0 0.04 0 0.04 0 0.8 0.6 -0.6 0.8 " << std::lround(t.x - 24) << " " << std::lround(t.y - 18) << " 60 12";
    lines.push_back(out.str());
  }
  return pointFileText("9", lines);
}

// --- kestrel ---

struct DetectorCase {
  const char* name;
  const char* image;   // "" for none
  std::vector<std::string> options;
  bool keepOutput;     // compare the interest point file written
};

TEST(Golden, InputScenes) {
  REQUIRE_INPUTS();
  checkGolden("inputs.txt", in.record, "the generated scenes");
}

void detectorOutputs(const ThreadWords& threads) {
  REQUIRE_INPUTS();
  // Regions for -p1: circles and ellipses (b != 0), near the border, outside
  // the image, large and small.
  writeFile(in.dir.file("regions-E.txt"),
            "5\n9\n"
            "20 30 0.04 0 0.04\n"
            "100.25 80.5 0.01 0.004 0.02\n"
            "3 4 0.16 0 0.16\n"
            "191 159 0.0025 0 0.0025\n"
            "96 80 0.0004 0.0001 0.0009\n"
            "-5 60 0.04 0 0.04\n"
            "150.125 20.875 0.5 -0.2 0.3\n"
            "60 120 1 0 1\n"
            "140 140 0.0001 0 0.0001\n");
  const std::vector<DetectorCase> cases = {
      {"A_default", "A.pgm", {}, true},
      {"B_default", "B.pgm", {}, true},
      {"C_default", "C.pgm", {}, true},
      {"C_double", "C.pgm", {"-d"}, true},
      {"E_default", "E.pgm", {}, true},
      {"E_double", "E.pgm", {"-d"}, true},
      {"E_upright", "E.pgm", {"-u"}, true},
      {"E_extended", "E.pgm", {"-e"}, true},
      {"E_index3", "E.pgm", {"-in", "3"}, true},
      {"E_index1_extended", "E.pgm", {"-in", "1", "-e"}, true},
      {"E_lobe5", "E.pgm", {"-ms", "5"}, true},
      {"E_step1", "E.pgm", {"-ss", "1"}, true},
      {"E_octave1", "E.pgm", {"-oc", "1"}, true},
      {"E_octave2_step3", "E.pgm", {"-oc", "2", "-ss", "3"}, true},
      {"C_octave6", "C.pgm", {"-oc", "6"}, true},
      {"E_threshold100", "E.pgm", {"-thres", "100"}, true},
      {"E_nolaplace", "E.pgm", {"-nl"}, true},
      {"E_upright_quiet", "E.pgm", {"-u", "-q"}, false},
      {"E_regions", "E.pgm", {"-p1", "regions-E.txt"}, true},
      {"E_regions_upright_extended", "E.pgm", {"-p1", "regions-E.txt", "-u", "-e"}, true},
      {"T_default", "T.pgm", {}, true},
      {"usage", "", {}, false},
      {"missing_image", "", {"-i", "no-such.pgm"}, false},
      {"step0", "E.pgm", {"-ss", "0"}, false},
      {"index0", "E.pgm", {"-in", "0"}, false},
      {"value_missing", "E.pgm", {"-thres"}, false},
      {"missing_regions", "E.pgm", {"-p1", "no-such-regions.txt"}, true},
      {"unwritable_output", "E.pgm", {"-o", "no-such-dir/out.kestrel"}, false},
  };
  Transcript transcript;
  for (const DetectorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = std::string("det-") + c.name + ".kestrel";
    std::vector<std::string> args;
    if (*c.image) args = {"-i", c.image};
    if (c.keepOutput) {
      args.push_back("-o");
      args.push_back(output);
    }
    args.insert(args.end(), c.options.begin(), c.options.end());
    std::filesystem::remove(in.dir.file(output));
    const RunResult r = run("kestrel", withThreads(threads, args), in.dir.path());
    transcript.add(c.name, args, r);
    if (c.keepOutput) {
      if (!fileExists(in.dir.file(output))) {
        ADD_FAILURE() << c.name << ": no interest point file written";
        continue;
      }
      checkGolden(std::string("kestrel/") + c.name + ".kestrel", readFile(in.dir.file(output)),
                  about(std::string("kestrel case ") + c.name + ": interest point file", threads));
    }
  }
  checkGolden("kestrel/transcript.txt", transcript.text(), about("kestrel transcript", threads));
}

// --- matchers ---

struct MatcherCase {
  const char* name;
  const char* program;
  std::vector<std::string> args;
  const char* picture;   // the match picture the run writes, "" for none
};

// The recorded point files of A and B, subsets of them, the region files
// and the matrices, written into the working directory.
bool writeMatcherInputs(const std::string& dir) {
  const std::string a = goldenDir() + "/kestrel/A_default.kestrel";
  const std::string b = goldenDir() + "/kestrel/B_default.kestrel";
  if (!fileExists(a) || !fileExists(b)) {
    ADD_FAILURE() << "the recorded point files " << a << " and " << b << " are missing";
    return false;
  }
  const std::string textA = readFile(a), textB = readFile(b);
  writeFile(dir + "/A.kestrel", textA);
  writeFile(dir + "/B.kestrel", textB);
  const PointFile fileA = parsePointFile(textA), fileB = parsePointFile(textB);
  // Subsets for the distance lists: 12 points of A, 10 of B.
  writeFile(dir + "/A12.kestrel",
            pointFileText(fileA.header, std::vector<std::string>(fileA.lines.begin(), fileA.lines.begin() + 12)));
  writeFile(dir + "/B10.kestrel",
            pointFileText(fileB.header, std::vector<std::string>(fileB.lines.begin(), fileB.lines.begin() + 10)));
  std::vector<Position> targetsOfA, targetsOfB;   // where each point should lie in the other image
  for (const Position& p : positions(fileA)) targetsOfA.push_back(toB(p));
  for (const Position& p : positions(fileB)) targetsOfB.push_back(toA(p));
  writeFile(dir + "/boxA.txt", boxFile(targetsOfA));
  writeFile(dir + "/boxB.txt", boxFile(targetsOfB));
  writeFile(dir + "/stripA.txt", stripFile(targetsOfA));
  writeFile(dir + "/stripB.txt", stripFile(targetsOfB));
  // Pure horizontal translation: residual y - y'. And all zeros: no constraint.
  writeFile(dir + "/Fh.txt", "0 0 0\n0 0 -1\n0 1 0\n");
  writeFile(dir + "/F0.txt", "0 0 0 0 0 0 0 0 0\n");
  // Horizontal translation by 3 px scaled up: residual 4 (y - y') + small x terms.
  writeFile(dir + "/Fs.txt", "0 0 0.001\n0 0 -4\n-0.001 4 0.5\n");
  return true;
}

void matcherOutputs(const ThreadWords& threads) {
  REQUIRE_INPUTS();
  if (!writeMatcherInputs(in.dir.path())) return;
  const std::vector<std::string> points = {"-k1", "A.kestrel", "-k2", "B.kestrel"};
  const std::vector<std::string> subset = {"-k1", "A12.kestrel", "-k2", "B10.kestrel"};
  const std::vector<std::string> images = {"-im1", "A.pgm", "-im2", "B.pgm"};
  const std::vector<std::string> boxes = {"-S1", "boxA.txt", "-S2", "boxB.txt"};
  const std::vector<std::string> strips = {"-S1", "stripA.txt", "-S2", "stripB.txt", "-RS1", "boxA.txt",
                                           "-RS2", "boxB.txt"};
  auto join = [](std::initializer_list<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  auto out = [](const char* name) { return std::vector<std::string>{"-o", name}; };
  const std::vector<MatcherCase> cases = {
      // mutualsearch
      {"mutual_default", "mutualsearch", points, ""},
      {"mutual_default_picture", "mutualsearch", join({points, images, out("m1.pgm")}), "m1.pgm"},
      {"mutual_symmetric", "mutualsearch", join({points, {"-s"}}), ""},
      {"mutual_symmetric_crosses", "mutualsearch", join({points, images, out("m2.pgm"), {"-s", "-c"}}), "m2.pgm"},
      {"mutual_distances", "mutualsearch", join({subset, {"-d"}}), ""},
      {"mutual_distances_crosses", "mutualsearch", join({subset, images, out("m3.pgm"), {"-d", "-c"}}), "m3.pgm"},
      {"mutual_reversed_symmetric", "mutualsearch", {"-k1", "B.kestrel", "-k2", "A.kestrel", "-s"}, ""},
      {"mutual_self_symmetric", "mutualsearch", {"-k1", "A.kestrel", "-k2", "A.kestrel", "-s"}, ""},
      {"mutual_usage", "mutualsearch", {}, ""},
      {"mutual_missing_points", "mutualsearch", {"-k1", "A.kestrel", "-k2", "no-such.kestrel"}, ""},
      {"mutual_value_missing", "mutualsearch", {"-k2", "B.kestrel", "-k1"}, ""},
      // boxsearch: boxes named before the points, so vlen is the points' 65
      {"box_default", "boxsearch", join({boxes, points}), ""},
      {"box_symmetric", "boxsearch", join({boxes, points, {"-s"}}), ""},
      {"box_symmetric_picture", "boxsearch", join({boxes, points, images, out("b1.pgm"), {"-s", "-c"}}), "b1.pgm"},
      {"box_symmetric_boxes_last", "boxsearch", join({points, boxes, {"-s"}}), ""},
      {"box_distances", "boxsearch", join({boxes, subset, {"-d"}}), ""},
      // stripsearch
      {"strip_default", "stripsearch", join({strips, points}), ""},
      {"strip_symmetric", "stripsearch", join({strips, points, {"-s"}}), ""},
      {"strip_symmetric_picture", "stripsearch", join({strips, points, images, out("s1.pgm"), {"-s"}}), "s1.pgm"},
      {"strip_distances", "stripsearch", join({strips, subset, {"-d"}}), ""},
      // stripsearch-limits
      {"limits_default", "stripsearch-limits", join({strips, points}), ""},
      {"limits_symmetric", "stripsearch-limits", join({strips, points, {"-s"}}), ""},
      {"limits_symmetric_loose", "stripsearch-limits", join({strips, points, {"-s", "-abs", "0.6", "-ratio", "0.85"}}),
       ""},
      {"limits_symmetric_tight", "stripsearch-limits", join({strips, points, {"-s", "-abs", "0.1", "-ratio", "0.5"}}),
       ""},
      {"limits_symmetric_picture", "stripsearch-limits",
       join({strips, points, images, out("l1.pgm"), {"-s", "-c", "-abs", "0.5"}}), "l1.pgm"},
      {"limits_distances", "stripsearch-limits", join({strips, subset, {"-d"}}), ""},
      // coversearch
      {"cover_default", "coversearch", join({strips, points}), ""},
      {"cover_symmetric", "coversearch", join({strips, points, {"-s"}}), ""},
      {"cover_symmetric_loose", "coversearch", join({strips, points, {"-s", "-abs", "0.6", "-ratio", "0.85"}}), ""},
      {"cover_symmetric_picture", "coversearch",
       join({strips, points, images, out("c1.pgm"), {"-s", "-abs", "0.5", "-ratio", "0.9"}}), "c1.pgm"},
      {"cover_distances", "coversearch", join({strips, subset, {"-d"}}), ""},
      // epipolarsearch
      {"epipolar_horizontal_default", "epipolarsearch", join({points, {"-F", "Fh.txt"}}), ""},
      {"epipolar_horizontal_symmetric", "epipolarsearch", join({points, {"-F", "Fh.txt", "-s"}}), ""},
      {"epipolar_self_horizontal_symmetric", "epipolarsearch",
       {"-k1", "A.kestrel", "-k2", "A.kestrel", "-F", "Fh.txt", "-s"}, ""},
      {"epipolar_self_scaled_default", "epipolarsearch", {"-k1", "A.kestrel", "-k2", "A.kestrel", "-F", "Fs.txt"}, ""},
      {"epipolar_zero_default", "epipolarsearch", join({points, {"-F", "F0.txt"}}), ""},
      {"epipolar_zero_symmetric_picture", "epipolarsearch",
       join({points, images, out("e1.pgm"), {"-F", "F0.txt", "-s", "-c"}}), "e1.pgm"},
      {"epipolar_distances", "epipolarsearch", join({subset, {"-F", "Fh.txt", "-d"}}), ""},
      {"epipolar_missing_matrix", "epipolarsearch", join({points, {"-F", "no-such-matrix.txt", "-s"}}), ""},
  };
  Transcript transcript;
  for (const MatcherCase& c : cases) {
    SCOPED_TRACE(c.name);
    if (*c.picture) std::filesystem::remove(in.dir.file(c.picture));
    const RunResult r = run(c.program, withThreads(threads, c.args), in.dir.path());
    transcript.add(std::string(c.name) + " (" + c.program + ")", c.args, r);
    if (*c.picture) {
      const std::string path = in.dir.file(c.picture);
      transcript.note(std::string("picture ") + c.picture + ": " +
                      (fileExists(path) ? hashLine(readFile(path)) : std::string("not written")));
    }
  }
  checkGolden("matchers/transcript.txt", transcript.text(), about("matcher transcript", threads));
}

// --- number text ---

// Number words of every shape that stream extraction meets: signs, missing
// digits on either side of the point, exponents (also out of range for
// single and double precision), long digit strings, 17 significant digits,
// hexadecimal floats, words for infinity and NaN, and broken forms.
const std::vector<std::string>& numberWords() {
  static const std::vector<std::string> words = {
      "0", "7", "+7", "-7", "0.5", ".5", "-.5", "+.5", "5.", "-5.", "1e5", "1E-5", "1e+05", "-2.5e-3",
      "1e-400", "-1e-400", "1e-310", "1e400", "3.4e38", "3.5e38", "-3.5e38", "1e-45", "1e-50",
      "123456789012345678901234567890", "0.000000000000000000000000000001234567890123456789",
      "00000000000000000000000000000000012.5", "0.30000000000000004", "0.1000000000000000055511151231257827",
      "2.2250738585072014e-308", "1.7976931348623157e308", "9007199254740993", "4294967295", "4294967296",
      "0x1p3", "0x10", "inf", "-inf", "infinity", "nan", "NaN", "1e", "1e+", "--1", "+-1", ".", "-", "e5",
      "1.5.5", "12abc", "1,5", "0.5x",
  };
  return words;
}

// A word in one place of a point file read by `mutualsearch -d`: the image-1
// file has one point with descriptor (w) (or w in another place), the
// image-2 file two points with descriptors (0) and (1.5), so the two
// distances are w^2 and (w - 1.5)^2 when w is read.
struct MatcherSlot {
  const char* name;
  std::string (*file)(const std::string& word);
};

const std::vector<MatcherSlot>& matcherSlots() {
  static const std::vector<MatcherSlot> slots = {
      {"descriptor", [](const std::string& w) { return "2\n1\n10 20 0.04 0 0.04 1 " + w + "\n"; }},
      {"x", [](const std::string& w) { return "2\n1\n" + w + " 20 0.04 0 0.04 1 0.25\n"; }},
      {"region_a", [](const std::string& w) { return "2\n1\n10 20 " + w + " 0 0.04 1 0.25\n"; }},
      {"laplace", [](const std::string& w) { return "2\n1\n10 20 0.04 0 0.04 " + w + " 0.25\n"; }},
      {"header_count", [](const std::string& w) { return "2\n" + w + "\n10 20 0.04 0 0.04 1 0.25\n"; }},
  };
  return slots;
}

// A word in one place of a region file read by `kestrel -p1`: the point's
// position and scale are written back (and described) in the output file.
struct RegionSlot {
  const char* name;
  std::string (*file)(const std::string& word);
};

const std::vector<RegionSlot>& regionSlots() {
  static const std::vector<RegionSlot> slots = {
      {"x", [](const std::string& w) { return "5\n1\n" + w + " 20 0.04 0 0.04\n"; }},
      {"y", [](const std::string& w) { return "5\n1\n24 " + w + " 0.04 0 0.04\n"; }},
      {"a_and_c", [](const std::string& w) { return "5\n1\n24 20 " + w + " 0 " + w + "\n"; }},
      {"b", [](const std::string& w) { return "5\n1\n24 20 0.04 " + w + " 0.04\n"; }},
      {"header_first", [](const std::string& w) { return w + "\n1\n24 20 0.04 0 0.04\n"; }},
  };
  return slots;
}

void numberTextInPointFiles(const ThreadWords& threads) {
  REQUIRE_INPUTS();
  writeFile(in.dir.file("num2.kestrel"), "2\n2\n30 40 0.04 0 0.04 1 0\n50 60 0.04 0 0.04 1 1.5\n");
  Transcript transcript;
  for (const MatcherSlot& slot : matcherSlots())
    for (const std::string& word : numberWords()) {
      writeFile(in.dir.file("num1.kestrel"), slot.file(word));
      const std::vector<std::string> args = {"-k1", "num1.kestrel", "-k2", "num2.kestrel", "-d"};
      transcript.add(std::string("mutualsearch ") + slot.name + " [" + word + "]", args,
                     run("mutualsearch", withThreads(threads, args), in.dir.path()));
    }
  checkGolden("numbers/mutualsearch.txt", transcript.text(), about("number text read by mutualsearch -d", threads));
}

void numberTextInRegionFiles(const ThreadWords& threads) {
  REQUIRE_INPUTS();
  Transcript transcript;
  for (const RegionSlot& slot : regionSlots())
    for (const std::string& word : numberWords()) {
      writeFile(in.dir.file("numregion.txt"), slot.file(word));
      std::filesystem::remove(in.dir.file("numout.kestrel"));
      const std::vector<std::string> args = {"-i", "T.pgm", "-o", "numout.kestrel", "-p1", "numregion.txt", "-in", "1"};
      transcript.add(std::string("kestrel -p1 ") + slot.name + " [" + word + "]", args,
                     run("kestrel", withThreads(threads, args), in.dir.path()));
      const std::string out = in.dir.file("numout.kestrel");
      transcript.note("--- numout.kestrel");
      transcript.note(fileExists(out) ? readFile(out) : std::string("<not written>"));
    }
  checkGolden("numbers/kestrel-regions.txt", transcript.text(), about("number text read by kestrel -p1", threads));
}

// Without -t: the programs' default, one thread per processor.
TEST(Golden, DetectorOutputs) { detectorOutputs({}); }
TEST(Golden, MatcherOutputs) { matcherOutputs({}); }
TEST(Golden, NumberTextInPointFiles) { numberTextInPointFiles({}); }
TEST(Golden, NumberTextInRegionFiles) { numberTextInRegionFiles({}); }

// With -t N: the same bytes. Only the runs without -t record golden files.
class GoldenThreads : public testing::TestWithParam<int> {
protected:
  void SetUp() override {
    if (updating()) GTEST_SKIP() << "golden files are recorded by the runs without -t";
  }
  ThreadWords threads() const { return {"-t", std::to_string(GetParam())}; }
};

TEST_P(GoldenThreads, DetectorOutputs) { detectorOutputs(threads()); }
TEST_P(GoldenThreads, MatcherOutputs) { matcherOutputs(threads()); }
TEST_P(GoldenThreads, NumberTextInPointFiles) { numberTextInPointFiles(threads()); }
TEST_P(GoldenThreads, NumberTextInRegionFiles) { numberTextInRegionFiles(threads()); }

INSTANTIATE_TEST_SUITE_P(Threads, GoldenThreads, testing::Values(1, 2, 3, 7),
                         [](const testing::TestParamInfo<int>& info) { return "t" + std::to_string(info.param); });

}  // namespace
