/*
 * Exercises the detector's command line, its time helpers and the finished program. The parsing
 * tests pass words straight to parse() through parseWords() and look at the DetectorSettings it
 * fills, while the end-to-end tests start the kestrel executable inside a fresh Workdir and
 * compare exit status, both output streams and the written point file. Messages and file contents
 * are compared literally, so a change of wording in the program has to be repeated here. Many runs
 * pass -oc 0, which yields no points and so makes the output predictable.
 */
#include "detector.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "os_mapping.h"
#include "pages.h"
#include "test_support.h"

using kestrel_test::RunResult;
using kestrel_test::TempDir;

namespace {

const char kUsageText[] =
    "./kestrel -i img.pgm -o img.kestrel [options]\n"
    "  blob response threshold          -thres 1000\n"
    "  double image size:               -d\n"
    "  custom lobe size:                -ms 3\n"
    "  initial sampling step:           -ss 2\n"
    "  number of octaves:               -oc 4\n"
    "  U-KESTREL (not rotation invariant): -u\n"
    "  extended descriptor (KESTREL-128):  -e\n"
    "  descriptor size:                 -in 4\n"
    "  input regions:                   -p1 <file>\n"
    "  verbose output:                  -v\n"
    "  don't write laplacian:           -nl\n"
    "  quiet mode:                      -q\n";

// A directory with a small grey image "img.pgm" (16 x 12) and the region
// file "regions.txt" (two circles, scales 2 and 2.4).
class Workdir {
public:
  // A circle of radius r is written as 1/r^2, 0, 1/r^2 after its centre: 0.04 is radius 5 and
  // 0.0277778 radius 6, which are 2.5 times the scales 2 and 2.4. The 2 on the second line
  // announces the number of regions.
  Workdir() {
    kestrel_test::writeFile(file("img.pgm"), kestrel_test::pgm(16, 12, std::vector<unsigned char>(16 * 12, 128)));
    kestrel_test::writeFile(file("regions.txt"), "0\n2\n5 6 0.04 0 0.04\n8.5 4 0.0277778 0 0.0277778\n");
  }
  // Gives the path that the test process itself needs; the program is started with the directory
  // as its working directory and can be given bare names.
  std::string file(const std::string& name) const { return _dir.file(name); }
  const std::string& path() const { return _dir.path(); }
  RunResult run(const std::vector<std::string>& args) const { return kestrel_test::run("kestrel", args, path()); }
  std::string read(const std::string& name) const { return kestrel_test::readFile(file(name)); }

private:
  TempDir _dir;
};

// Parses a command line given without the program name.
ParseResult parseWords(const std::vector<std::string>& words, DetectorSettings& settings) {
  // The first entry takes the place of the program name. The other pointers lead into the strings
  // of words, so they are valid only as long as the caller's vector, which lasts through the call.
  std::vector<const char*> argv = {"kestrel"};
  for (const auto& w : words) argv.push_back(w.c_str());
  return parse(static_cast<int>(argv.size()), argv.data(), settings);
}

// A newline at the end adds no empty last element: "65\n0\n" gives two lines, so the sizes tested
// below are the numbers of written lines.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Splits at runs of white space, so that column counts do not depend on how the program spaces its
// columns.
std::vector<std::string> fields(const std::string& line) {
  std::vector<std::string> result;
  std::istringstream in(line);
  for (std::string word; in >> word;) result.push_back(word);
  return result;
}

// Without a newline find() returns npos, and substr() then returns the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

// --- parsing, called directly ---

TEST(DetectorParse, DefaultsWithOnlyAnImage) {
  Workdir dir;
  DetectorSettings s;
  ASSERT_EQ(parseWords({"-i", dir.file("img.pgm")}, s), ParseResult::Run);
  // Has to hold before the width is read.
  ASSERT_FALSE(s.image.empty());
  EXPECT_EQ(s.image.width(), 16);
  EXPECT_EQ(s.output, "out.kestrel");
  // The default is already in the detector's own unit, whereas a value given with -thres is
  // divided by 10000 first.
  EXPECT_EQ(s.threshold, 4.0);
  EXPECT_FALSE(s.doubled);
  EXPECT_FALSE(s.upright);
  EXPECT_FALSE(s.extended);
  EXPECT_EQ(s.indexSize, 4);
  EXPECT_FALSE(s.regionFile);
  EXPECT_TRUE(s.verbose);
  EXPECT_TRUE(s.laplace);
  EXPECT_EQ(s.threads, 0);   // one per processor
  // The filter size is three times the lobe, so the default of 9 stands for a lobe of 3.
  const HessianArguments h = hessianArguments(s);
  EXPECT_EQ(h.filterSize, 9);
  EXPECT_EQ(h.samplingStep, 2);
  EXPECT_EQ(h.octaves, 4);
}

// The values given here differ from the defaults checked above, so an option that was silently
// ignored would show.
TEST(DetectorParse, EveryOptionSetsItsSetting) {
  Workdir dir;
  DetectorSettings s;
  ASSERT_EQ(parseWords({"-q", "-i", dir.file("img.pgm"), "-o", "o.txt", "-thres", "1000", "-d", "-ms", "5", "-oc",
                        "3", "-ss", "1", "-u", "-e", "-in", "3", "-p1", "r.txt", "-nl", "-t", "3"},
                       s),
            ParseResult::Run);
  EXPECT_EQ(s.output, "o.txt");
  // 1000 / 10000 is the double nearest to 0.1, so exact comparison works.
  EXPECT_EQ(s.threshold, 0.1);
  EXPECT_TRUE(s.doubled);
  EXPECT_EQ(s.lobe, 5);
  EXPECT_EQ(s.octaves, 3);
  EXPECT_EQ(s.samplingStep, 1);
  EXPECT_TRUE(s.upright);
  EXPECT_TRUE(s.extended);
  EXPECT_EQ(s.indexSize, 3);
  EXPECT_TRUE(s.regionFile);
  EXPECT_EQ(s.regionName, "r.txt");
  EXPECT_FALSE(s.verbose);
  EXPECT_FALSE(s.laplace);
  EXPECT_EQ(s.threads, 3);
  EXPECT_EQ(hessianArguments(s).filterSize, 15);
}

// The expectations pin down an order: an option that takes a value moves on to that word, and the
// options tested after it then examine the same word too. Changing the order of the tests in the
// parser changes these results.
TEST(DetectorParse, ValueWordIsTestedAgainstLaterOptionsOnly) {
  Workdir dir;
  const std::string img = dir.file("img.pgm");
  {
    DetectorSettings s;   // "-q" names the output and also runs quietly
    ASSERT_EQ(parseWords({"-i", img, "-o", "-q"}, s), ParseResult::Run);
    EXPECT_EQ(s.output, "-q");
    EXPECT_FALSE(s.verbose);
  }
  {
    DetectorSettings s;   // "-o" comes before "-thres": only a value
    ASSERT_EQ(parseWords({"-i", img, "-thres", "-o", "x"}, s), ParseResult::Run);
    // "-o" does not start with a number and counts as 0; "x" is then a stray word and is skipped.
    EXPECT_EQ(s.threshold, 0.0);
    EXPECT_EQ(s.output, "out.kestrel");
  }
  {
    DetectorSettings s;   // "-oc" is the lobe's value, and then takes its own
    ASSERT_EQ(parseWords({"-i", img, "-ms", "-oc", "1"}, s), ParseResult::Run);
    // The text "-oc" gives the lobe 0, and the same word then acts as an option and reads 1.
    EXPECT_EQ(s.lobe, 0);
    EXPECT_EQ(s.octaves, 1);
  }
  {
    DetectorSettings s;   // "-v" as the region file name turns verbose back on
    ASSERT_EQ(parseWords({"-q", "-i", img, "-p1", "-v"}, s), ParseResult::Run);
    EXPECT_EQ(s.regionName, "-v");
    EXPECT_TRUE(s.verbose);
  }
}

TEST(DetectorParse, NumbersTakeTheirNumericPrefix) {
  Workdir dir;
  const std::string img = dir.file("img.pgm");
  // The threshold is read as a floating-point number, so "1e4" is 10000 and becomes 1.0, while
  // "250x" stops at the letter and becomes 250 / 10000 = 0.025. A word without a number gives 0
  // and is no error.
  const struct {
    const char* value;
    double threshold;
  } thresholds[] = {{"1000", 0.1}, {"abc", 0.0}, {"1e4", 1.0}, {"250x", 0.025}, {"-40000", -4.0}};
  for (const auto& t : thresholds) {
    DetectorSettings s;
    ASSERT_EQ(parseWords({"-i", img, "-thres", t.value}, s), ParseResult::Run);
    EXPECT_EQ(s.threshold, t.threshold) << t.value;
  }
  DetectorSettings s;
  // These options read whole numbers: 2.9 stops at the point and gives 2 instead of being rounded
  // to 3. An octave count of 0 still parses as Run.
  ASSERT_EQ(parseWords({"-i", img, "-ms", "5x", "-in", "2.9", "-oc", "x", "-t", "2.5"}, s), ParseResult::Run);
  EXPECT_EQ(s.lobe, 5);
  EXPECT_EQ(s.indexSize, 2);
  EXPECT_EQ(s.octaves, 0);
  EXPECT_EQ(s.threads, 2);
}

TEST(DetectorParse, LaterOptionsOverrideAndOtherWordsAreSkipped) {
  Workdir dir;
  DetectorSettings s;
  // "stray", "-dd" and "x" match no option and are passed over; for -o and for the pair -q and -v
  // the last one given wins.
  ASSERT_EQ(parseWords({"stray", "-q", "-i", dir.file("img.pgm"), "-dd", "-o", "a", "-v", "-o", "b", "-d", "x"}, s),
            ParseResult::Run);
  EXPECT_TRUE(s.verbose);
  EXPECT_EQ(s.output, "b");
  EXPECT_TRUE(s.doubled);

  // The same pair in the opposite order, to show that position decides and not a fixed preference
  // for one of the two.
  DetectorSettings quiet;
  ASSERT_EQ(parseWords({"-v", "-i", dir.file("img.pgm"), "-q", "-D"}, quiet), ParseResult::Run);
  EXPECT_FALSE(quiet.verbose);
  EXPECT_FALSE(quiet.doubled);   // matching is by the whole word
}

TEST(DetectorParse, LastImageIsTheOneUsed) {
  Workdir dir;
  kestrel_test::writeFile(dir.file("small.pgm"), kestrel_test::pgm(3, 2, {1, 2, 3, 4, 5, 6}));
  DetectorSettings s;
  // Both files are readable, and the width of 3 instead of 16 shows that the second one replaced
  // the first.
  ASSERT_EQ(parseWords({"-i", dir.file("img.pgm"), "-i", dir.file("small.pgm")}, s), ParseResult::Run);
  EXPECT_EQ(s.image.width(), 3);
}

// Images are read while the words are being parsed, so a failure ends parsing on the spot. Were
// the remaining words still examined, the last "-o" would add its own message and turn the result
// into UsageError.
TEST(DetectorParse, EndsAtAnUnreadableImageBeforeLaterOptions) {
  Workdir dir;
  DetectorSettings s;
  testing::internal::CaptureStderr();
  // The "-o" without a value is never looked at.
  EXPECT_EQ(parseWords({"-o", "a", "-i", dir.file("none.pgm"), "-o"}, s), ParseResult::Failed);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Sorry, could not open: " + dir.file("none.pgm") + "\n");
  // Settings made before the failure stay in place.
  EXPECT_EQ(s.output, "a");
}

TEST(DetectorParse, UsageCases) {
  Workdir dir;
  const std::string img = dir.file("img.pgm");
  // An empty command line has a result of its own because the program ends with status 0 for it,
  // but with status 1 for UsageError.
  DetectorSettings empty;
  EXPECT_EQ(parseWords({}, empty), ParseResult::Usage);
  const std::vector<std::vector<std::string>> withoutImage = {{"-q"}, {"-o", "x"}, {"img.pgm"}};
  for (const auto& words : withoutImage) {
    DetectorSettings s;
    EXPECT_EQ(parseWords(words, s), ParseResult::UsageError) << words[0];
  }
  // A readable image comes first, so the missing value is the only reason left for the error.
  for (const char* option : {"-i", "-o", "-thres", "-ms", "-oc", "-ss", "-in", "-p1"}) {
    DetectorSettings s;
    testing::internal::CaptureStderr();
    EXPECT_EQ(parseWords({"-i", img, option}, s), ParseResult::UsageError) << option;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Option " + std::string(option) + " needs a value\n");
  }
}

TEST(DetectorParse, HessianArgumentsKeepTheLow16Bits) {
  // Each result is the value modulo 65536, read as a signed 16-bit number. Step 65537 is 65536 + 1
  // and leaves 1, octaves 65540 leave 4, and 32768 is the sign bit alone, hence -32768. The lobe
  // is multiplied by 3 before the cut: 3 x 21846 = 65538.
  const struct {
    int lobe, step, octaves;
    short filterSize, samplingStep, octaves16;
  } cases[] = {
      {3, 2, 4, 9, 2, 4},
      {21846, 65537, 65540, 2, 1, 4},          // 65538 -> 2
      {10923, 32768, -1, -32767, -32768, -1},  // 32769 -> -32767
      {-5, -65536, 1 << 20, -15, 0, 0},
      {1 << 30, 2, 4, 0, 2, 4},                // 3 x 2^30 leaves int, its low bits are 0
  };
  for (const auto& c : cases) {
    DetectorSettings s;
    s.lobe = c.lobe;
    s.samplingStep = c.step;
    s.octaves = c.octaves;
    const HessianArguments h = hessianArguments(s);
    EXPECT_EQ(h.filterSize, c.filterSize) << c.lobe;
    EXPECT_EQ(h.samplingStep, c.samplingStep) << c.step;
    EXPECT_EQ(h.octaves, c.octaves16) << c.octaves;
  }
}

// --- time stamps ---

TEST(OsTimeDiff, TruncatesMillisecondsTowardZero) {
  // The result is the first stamp minus the second. Going toward zero matters for negative
  // differences: -0.5 ms gives 0, not -1. In the third row 5.000 s - 3.999 s is 1001 ms, so the
  // microseconds have to borrow from the seconds.
  const struct {
    long s1, us1, s2, us2;
    int ms;
  } cases[] = {
      {10, 12900, 10, 0, 12},      // 12.9 ms
      {10, 0, 10, 500, 0},         // -0.5 ms
      {5, 0, 3, 999000, 1001},     // across a second
      {3, 999000, 5, 0, -1001},
      {100000000, 0, 0, 0, 2147483647},   // beyond the int range: held at the end
  };
  for (const auto& c : cases) {
    struct timeval first = {c.s1, c.us1};
    struct timeval second = {c.s2, c.us2};
    EXPECT_EQ(os_TimeDiff(&first, &second), c.ms) << c.s1 << "." << c.us1 << " - " << c.s2 << "." << c.us2;
  }
}

// The reference stamp is taken first, so the difference cannot be negative unless the clock is set
// back in between. One minute leaves room for a slow machine and still catches a stamp from a
// different clock.
TEST(OsGetTime, FillsTheWallClock) {
  struct timeval before, stamp;
  gettimeofday(&before, nullptr);
  os_GetTime(&stamp);
  EXPECT_GE(os_TimeDiff(&stamp, &before), 0);
  EXPECT_LT(os_TimeDiff(&stamp, &before), 60000);
}

// --- the program, end to end ---

TEST(Detector, NoArgumentsPrintsUsageOnly) {
  // Being called without arguments is treated as a request for help: the text goes to standard
  // error, yet the status is 0.
  Workdir dir;
  const RunResult r = dir.run({});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kUsageText);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("out.kestrel")));
}

TEST(Detector, UsageAndStatusOneWithoutImageOrValue) {
  Workdir dir;
  struct Case {
    std::vector<std::string> args;
    std::string before;   // what precedes the usage text on standard error
  };
  // The first two rows lack an image and get the bare usage text; the other two have one but end
  // at an option without its value, which puts one more line in front.
  const Case cases[] = {{{"-q"}, ""}, {{"-d", "-o", "x.kestrel"}, ""}, {{"-i", "img.pgm", "-oc"}, "Option -oc needs a value\n"},
                        {{"-i", "img.pgm", "-t"}, "Option -t needs a value\n"}};
  for (const Case& c : cases) {
    const RunResult r = dir.run(c.args);
    EXPECT_EQ(r.status, 1) << c.args[0];
    EXPECT_EQ(r.err, c.before + kUsageText) << c.args[0];
    EXPECT_EQ(r.out, "");
  }
  // Neither the default name nor the one given with -o may appear: a rejected command line leaves
  // no file behind.
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("out.kestrel")));
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("x.kestrel")));
}

TEST(Detector, DefaultRunWritesOutKestrelVerbosely) {
  Workdir dir;
  const RunResult r = dir.run({"-i", "img.pgm", "-oc", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The time differs from run to run, so only its form is checked. regex_match has to cover the
  // whole text, which rules out extra lines.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Finding KESTRELs...\n0 interest points found\n"
                                                 "Detection time: [0-9]+ ms\n")))
      << r.out;
  // The header 65 counts the 4 x 4 x 4 = 64 descriptor values and the laplacian; the second line
  // is the number of points.
  EXPECT_EQ(dir.read("out.kestrel"), "65\n0\n");
}

TEST(Detector, DescribesRegionsFromAFile) {
  Workdir dir;
  const RunResult r = dir.run({"-i", "img.pgm", "-p1", "regions.txt", "-o", "r.kestrel"});
  EXPECT_EQ(r.status, 0) << r.err;   // warnings of the descriptor, if any, are no error
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Finding KESTRELs...\nread in 2 interest points.\n"
                                                 "2 interest points found\nDetection time: [0-9]+ ms\n")))
      << r.out;
  const auto text = lines(dir.read("r.kestrel"));
  // Header, count and one line for each of the two regions; the indexing below relies on this
  // size.
  ASSERT_EQ(text.size(), 4u);
  EXPECT_EQ(text[0], "65");
  EXPECT_EQ(text[1], "2");
  const char* regions[] = {"5 6 0.04 0 0.04 0", "8.5 4 0.0277778 0 0.0277778 0"};
  for (int k = 0; k < 2; ++k) {
    const auto words = fields(text[2 + k]);
    // Five region values and the laplacian come before the 64 descriptor values.
    ASSERT_EQ(words.size(), 6u + 64u);
    std::string start;
    for (int j = 0; j < 6; ++j) start += (j ? " " : "") + words[j];
    EXPECT_EQ(start, regions[k]);   // the laplacian column of a region is 0
  }
}

TEST(Detector, DescriptorLengthFollowsOptions) {
  Workdir dir;
  // The header is size x size x 4, or x 8 with -e, plus 1 unless -nl drops the laplacian. So -e
  // gives 4 x 4 x 8 + 1 = 129, -in 2 gives 2 x 2 x 4 + 1 = 17, and -in 3 -e -nl gives 3 x 3 x 8 =
  // 72.
  const struct {
    std::vector<std::string> options;
    const char* header;
    size_t values;   // after the five region values
  } cases[] = {
      {{"-nl"}, "64", 64}, {{"-e"}, "129", 129}, {{"-in", "2"}, "17", 17}, {{"-in", "3", "-e", "-nl"}, "72", 72}};
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-q", "-i", "img.pgm", "-p1", "regions.txt", "-o", "d.kestrel"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = dir.run(args);
    EXPECT_EQ(r.status, 0) << r.err;
    const auto text = lines(dir.read("d.kestrel"));
    ASSERT_EQ(text.size(), 4u);
    EXPECT_EQ(text[0], c.header);
    EXPECT_EQ(fields(text[2]).size(), 5 + c.values) << c.header;
  }
}

TEST(Detector, OutputNamedMinusQRunsQuietly) {
  Workdir dir;
  // The word after the last -o does both jobs: it becomes the file name and it silences the run,
  // as in the parsing test above.
  const RunResult r = dir.run({"-i", "img.pgm", "-oc", "0", "-o", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(dir.read("-q"), "65\n0\n");
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("out.kestrel")));
}

TEST(Detector, UprightLineIsWrittenEvenWhenQuiet) {
  Workdir dir;
  RunResult r = dir.run({"-i", "img.pgm", "-oc", "0", "-u", "-q"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The length printed here leaves out the laplacian, so it is 64 where the file header says 65.
  // The two spaces before "threshold" are part of the text.
  EXPECT_EQ(r.out, "Using upright = 1, with descriptor length 64,  threshold = 4\n");
  r = dir.run({"-i", "img.pgm", "-oc", "0", "-u", "-q", "-thres", "1000", "-e"});
  EXPECT_EQ(r.out, "Using upright = 1, with descriptor length 128,  threshold = 0.1\n");
}

TEST(Detector, QuietThenVerboseIsVerbose) {
  Workdir dir;
  const RunResult r = dir.run({"-q", "-i", "img.pgm", "-oc", "0", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Only the first line is compared, because a later one holds the measured time.
  EXPECT_EQ(firstLine(r.out), "Finding KESTRELs...");
}

namespace {

// One failing command line. The name becomes part of the test's name, so it must be unique in the
// table and consist of letters and digits.
struct BadRun {
  const char* name;
  std::vector<std::string> args;
  std::string message;   // the first line of standard error, {dir} standing for the work directory
};

// The search starts from the beginning after each replacement, so dir must not contain the
// placeholder itself, or the loop would not end.
std::string expand(std::string text, const std::string& dir) {
  for (size_t at; (at = text.find("{dir}")) != std::string::npos;) text.replace(at, 5, dir);
  return text;
}

// Values at the edges follow from integer widths. Steps and filter sizes keep 16 bits: step 65536
// becomes 0, and lobe 21846 becomes filter 65538 -> 2, whose third is 0. Step 16384 doubled is
// 32768, one more than a short holds. Descriptor lengths stay within int: 23170 x 23170 x 4 still
// fits and 23171 does not, while with -e 16384 x 16384 x 8 is exactly 2^31.
const BadRun kBadRuns[] = {
    {"MissingImage", {"-i", "none.pgm"}, "Sorry, could not open: none.pgm"},
    {"AsciiImage", {"-i", "p2.pgm"}, "Input image has to be PGM format"},
    {"MaxvalZero", {"-i", "zero.pgm"}, "Input image has maxval 0, so its pixels have no values"},
    {"TruncatedImage", {"-i", "short.pgm"}, "Input image ends after 3 of 192 pixel bytes"},
    {"StepZero", {"-i", "img.pgm", "-ss", "0"}, "Sampling step -ss 0 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
    {"StepTruncatedToZero", {"-i", "img.pgm", "-ss", "65536"}, "Sampling step -ss 65536 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
    {"StepNegative", {"-i", "img.pgm", "-ss", "-2"}, "Sampling step -ss -2 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
    {"StepTooLargeToDouble", {"-i", "img.pgm", "-d", "-ss", "16384"}, "Sampling step -ss 16384 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
    {"LobeZeroWithOctaves", {"-i", "img.pgm", "-ms", "0"}, "Lobe size -ms 0 gives an initial lobe of 0: below 1 it allows only one octave"},
    {"LobeTruncatedToZero", {"-i", "img.pgm", "-ms", "21846", "-oc", "2"}, "Lobe size -ms 21846 gives an initial lobe of 0: below 1 it allows only one octave"},
    {"LobeNegative", {"-i", "img.pgm", "-ms", "-3", "-oc", "1"}, "Lobe size -ms -3 gives an initial lobe of -3: it must be at least -2"},
    {"IndexZero", {"-i", "img.pgm", "-in", "0"}, "Descriptor size -in 0 is unusable: it must be 1 to 16383 (1 to 23170 without -e)"},
    {"IndexTooLarge", {"-i", "img.pgm", "-in", "23171"}, "Descriptor size -in 23171 is unusable: it must be 1 to 16383 (1 to 23170 without -e)"},
    {"IndexTooLargeExtended", {"-i", "img.pgm", "-in", "16384", "-e"}, "Descriptor size -in 16384 is unusable: it must be 1 to 16383 (1 to 23170 without -e)"},
    {"IndexWhoseSquareLeavesTheRange", {"-i", "img.pgm", "-in", "1735255970"}, "Descriptor size -in 1735255970 is unusable: it must be 1 to 16383 (1 to 23170 without -e)"},
    {"ThreadsNegative", {"-i", "img.pgm", "-t", "-1"}, "Thread count -t -1 is unusable: it must be 0 (all processors) or more"},
    {"ThreadsNegativeFirst", {"-t", "-7x", "-i", "img.pgm"}, "Thread count -t -7 is unusable: it must be 0 (all processors) or more"},
    {"DoublingOneRow", {"-i", "row.pgm", "-d"}, "Image doubling (-d) needs an image of at least 2 x 2 pixels"},
    {"DoublingOneColumn", {"-i", "column.pgm", "-d"}, "Image doubling (-d) needs an image of at least 2 x 2 pixels"},
};

class DetectorBadRun : public testing::TestWithParam<BadRun> {};

}  // namespace

// All odd input files are written for every row, which keeps the table down to arguments and
// messages. zero.pgm has its full four pixel bytes, so only its maxval can be the cause, and
// short.pgm holds 3 bytes where 16 x 12 = 192 are announced.
TEST_P(DetectorBadRun, EndsWithMessageAndStatusOne) {
  Workdir dir;
  kestrel_test::writeFile(dir.file("p2.pgm"), "P2\n2 2 255\n1 2 3 4\n");
  kestrel_test::writeFile(dir.file("zero.pgm"), "P5\n2 2 0\n\1\1\1\1");
  kestrel_test::writeFile(dir.file("short.pgm"), "P5\n16 12 255\nabc");
  kestrel_test::writeFile(dir.file("row.pgm"), kestrel_test::pgm(5, 1, {1, 2, 3, 4, 5}));
  kestrel_test::writeFile(dir.file("column.pgm"), kestrel_test::pgm(1, 5, {1, 2, 3, 4, 5}));
  const RunResult r = dir.run(GetParam().args);
  EXPECT_EQ(r.status, 1);
  // Comparing the whole stream also shows that these errors, unlike a wrong command line, are not
  // followed by the usage text.
  EXPECT_EQ(r.err, expand(GetParam().message, dir.path()) + "\n");
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("out.kestrel")));
}
// The generator has to return a std::string, hence the conversion from the table's character
// pointer.
INSTANTIATE_TEST_SUITE_P(Cases, DetectorBadRun, testing::ValuesIn(kBadRuns),
                         [](const testing::TestParamInfo<BadRun>& info) { return std::string(info.param.name); });

TEST(Detector, BoundarySettingsRun) {
  Workdir dir;
  // Settings just inside the limits of the table above: 16383 doubled is 32766 and fits a short,
  // step 65537 is cut to 1, lobe 10000 gives filter 30000, and lobe -2 is the lowest accepted with
  // one octave. Each row needs at least two words, since the failure message reads args[1].
  for (const auto& args : std::vector<std::vector<std::string>>{{"-oc", "12"},
                                                                {"-oc", "32767"},
                                                                {"-ms", "10000", "-oc", "20"},
                                                                {"-ms", "0", "-oc", "1"},
                                                                {"-ms", "-2", "-oc", "1"},
                                                                {"-ss", "16383", "-d"},
                                                                {"-ss", "65537"},
                                                                {"-oc", "-3"},
                                                                {"-in", "1"}}) {
    std::vector<std::string> full = {"-q", "-i", "img.pgm"};
    full.insert(full.end(), args.begin(), args.end());
    const RunResult r = dir.run(full);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_TRUE(kestrel_test::fileExists(dir.file("out.kestrel")));
  }
}

TEST(Detector, UnreadableRegionFileStillWritesButFails) {
  Workdir dir;
  RunResult r = dir.run({"-q", "-i", "img.pgm", "-p1", "none.txt"});
  // A failed region file does not stop the run: an output with zero points is still written, and
  // the failure shows in the message and the status.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR in loadIpoints(): Couldn't open file 'none.txt'!\n");
  EXPECT_EQ(dir.read("out.kestrel"), "65\n0\n");

  // Header and count share a line here, which is accepted. The single point that could be read is
  // dropped as well, so the output holds 0 points and not 1.
  kestrel_test::writeFile(dir.file("cut.txt"), "0 3\n1 2 0.04 0 0.04\n");
  r = dir.run({"-q", "-i", "img.pgm", "-p1", "cut.txt", "-o", "cut.kestrel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR in loadIpoints(): file 'cut.txt' announces 3 points but holds 1\n");
  EXPECT_EQ(dir.read("cut.kestrel"), "65\n0\n");
}

TEST(Detector, UnwritableOutputFinishesTheRunAndFails) {
  Workdir dir;
  const RunResult r = dir.run({"-i", "img.pgm", "-oc", "0", "-o", "no/such/out.kestrel"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ERROR in loadIpoints(): Couldn't open file 'no/such/out.kestrel'!\n");
  // The run goes on to the time line although the file could not be opened, but the line with the
  // number of points is absent.
  EXPECT_TRUE(std::regex_match(r.out, std::regex("Finding KESTRELs...\nDetection time: [0-9]+ ms\n"))) << r.out;
}

TEST(Detector, RunningOutOfMemoryEndsWithMessage) {
#ifdef KESTREL_ADDRESS_SANITIZER
  GTEST_SKIP() << "the sanitizer's shadow memory does not fit an address space limit";
#else
  // A 3000 x 3000 image fits in 256 MB of address space; its doubled
  // integral image (5999 x 5999 doubles, 288 MB) does not.
  Workdir dir;
  kestrel_test::writeFile(dir.file("big.pgm"), kestrel_test::pgm(3000, 3000, std::vector<unsigned char>(9000000, 7)));
  constexpr rlim_t kLimit = rlim_t(256) << 20;
  // The limit applies to this whole test process as well as to the child, so the old one is kept
  // and put back before any result is checked.
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  // A soft limit cannot exceed the hard one, so with a lower hard limit setrlimit() would fail.
  if (saved.rlim_max != RLIM_INFINITY && saved.rlim_max < kLimit) GTEST_SKIP() << "address space already limited";
  struct rlimit limited = saved;
  // Only the soft limit is lowered; a process without privileges could not raise a lowered hard
  // limit again.
  limited.rlim_cur = kLimit;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  RunResult r;
  try {
    r = dir.run({"-q", "-i", "big.pgm", "-d", "-oc", "0"});   // the child inherits the limit
  } catch (...) {
    // An exception must not leave the limit in force for the tests that follow; it is passed on so
    // that the test still fails.
    setrlimit(RLIMIT_AS, &saved);
    throw;
  }
  ASSERT_EQ(setrlimit(RLIMIT_AS, &saved), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Sorry, not enough memory\n");
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("out.kestrel")));
#endif
}
