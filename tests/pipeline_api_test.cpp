// The library's pipeline through its public headers: the same points as the
// kestrel program from every way of handing it an image, the refusals of
// its options, its diagnostics, and two threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kestrel/kestrel.h>

#include "test_support.h"

namespace {

using kestrel_test::TempDir;

// A scene made by the scene program, as a PGM file and as its bytes.
struct Scene {
  std::string path;
  int width = 0;
  int height = 0;
  std::vector<unsigned char> bytes;   // the pixels, row-major
};

// Runs the scene program and then takes the picture from the file it wrote, so the tests hold the
// same image twice: as a path for the kestrel program and as raw bytes for an ImageView. The seed
// picks the scene, and the same arguments are meant to give the same picture.
Scene makeScene(const TempDir& dir, const std::string& name, int width, int height, const std::string& seed) {
  Scene scene{dir.file(name), width, height, {}};
  EXPECT_EQ(kestrel_test::run("scene", {scene.path, std::to_string(width), std::to_string(height), "--seed", seed})
                .status,
            0);
  const std::string file = kestrel_test::readFile(scene.path);
  const std::size_t count = static_cast<std::size_t>(width) * height;
  // The pixels are the last width x height bytes, so the header in front need not be parsed. For
  // 160 x 128 that is the final 20480 bytes, which holds only with one byte per sample and nothing
  // after the pixels.
  scene.bytes.assign(file.end() - static_cast<std::ptrdiff_t>(count), file.end());
  return scene;
}

// Features are compared through the text that writePoints makes of them, so two results count as
// equal when their point files would be, order of points included.
std::string pointText(const kestrel::Features& features, bool laplace = true) {
  std::ostringstream out;
  EXPECT_TRUE(kestrel::writePoints(out, features, laplace).ok());
  return out.str();
}

// The program's point file for an image and options.
std::string programPoints(const TempDir& dir, const std::string& image, std::vector<std::string> options) {
  // The output name is fixed, so each call overwrites the file of the call before; callers keep
  // the returned text instead. The extra options go after the fixed ones.
  std::vector<std::string> args = {"-q", "-i", image, "-o", dir.file("program.kestrel")};
  args.insert(args.end(), options.begin(), options.end());
  EXPECT_EQ(kestrel_test::run("kestrel", args).status, 0);
  return kestrel_test::readFile(dir.file("program.kestrel"));
}

TEST(PipelineApi, EveryImageFormGivesTheProgramsPoints) {
  TempDir dir;
  const Scene scene = makeScene(dir, "a.pgm", 160, 128, "3");
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    kestrel::DetectorOptions options;
  };
  // Each options object has to say the same as the command line flags paired with it in the table
  // below; a new case must change both sides together.
  kestrel::DetectorOptions doubled, upright, extended;
  doubled.doubled = true;
  upright.upright = true;
  extended.extended = true;
  extended.indexSize = 3;
  const std::vector<Case> cases = {{"defaults", {}, {}},
                                   {"doubled", {"-d"}, doubled},
                                   {"upright", {"-u"}, upright},
                                   {"extended, 3 x 3", {"-e", "-in", "3"}, extended}};
  // The same grey values as 8-bit, 16-bit (samples x 257) and double pixels.
  std::vector<std::uint16_t> wide(scene.bytes.begin(), scene.bytes.end());
  // 257 maps the 8-bit range exactly onto the 16-bit one: 255 becomes 65535 and 100 becomes 25700,
  // and 25700 / 65535 equals 100 / 255. No value overflows.
  for (std::uint16_t& v : wide) v = static_cast<std::uint16_t>(v * 257);
  std::vector<double> grey(scene.bytes.size());
  for (std::size_t k = 0; k < grey.size(); ++k) grey[k] = scene.bytes[k] / 255.0;
  // The fourth member is the distance between rows in bytes, not samples: for a width of 160 it is
  // 160, 320 and 1280.
  const kestrel::ImageView views[] = {
      {scene.bytes.data(), scene.width, scene.height, scene.width, kestrel::SampleType::U8, 0},
      {wide.data(), scene.width, scene.height, 2 * scene.width, kestrel::SampleType::U16, 0},
      {grey.data(), scene.width, scene.height, 8 * scene.width, kestrel::SampleType::F64, 0}};
  kestrel::ImageFile file;
  ASSERT_TRUE(kestrel::readImageFile(scene.path, file).ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = programPoints(dir, scene.path, c.flags);
    kestrel::Features features;
    ASSERT_TRUE(kestrel::detect(file, c.options, features).ok());
    // Guards the comparisons that follow: two empty results would also be equal.
    EXPECT_GT(features.size(), 5u);
    EXPECT_EQ(features.length, c.options.descriptorLength());
    EXPECT_EQ(pointText(features), expected);
    for (const kestrel::ImageView& view : views) {
      kestrel::Features fromView;
      ASSERT_TRUE(kestrel::detect(view, c.options, fromView).ok());
      EXPECT_EQ(pointText(fromView), expected);
    }
  }
}

TEST(PipelineApi, DescribeGivesTheProgramsRegionPoints) {
  TempDir dir;
  const Scene scene = makeScene(dir, "a.pgm", 120, 100, "5");
  // After the count of 3, each line holds x, y and the three numbers that regionKeypoint takes, as
  // the check of the second region below shows.
  kestrel_test::writeFile(dir.file("regions.txt"), "1\n3\n20.5 30.25 0.01 0 0.01\n60 50 0.04 0.01 0.02\n90 70 1 0 1\n");
  const std::string expected = programPoints(dir, scene.path, {"-p1", dir.file("regions.txt")});
  std::vector<kestrel::Keypoint> regions;
  ASSERT_TRUE(kestrel::readRegionFile(dir.file("regions.txt"), regions).ok());
  ASSERT_EQ(regions.size(), 3u);
  // Compared exactly, without a tolerance: the reader must arrive at the very scale that
  // regionKeypoint computes from the same five numbers.
  EXPECT_EQ(regions[1].scale, kestrel::regionKeypoint(60, 50, 0.04, 0.01, 0.02).scale);
  kestrel::ImageFile file;
  ASSERT_TRUE(kestrel::readImageFile(scene.path, file).ok());
  kestrel::Features features;
  std::vector<std::string> diagnostics;
  ASSERT_TRUE(kestrel::describe(file, regions, kestrel::DetectorOptions(), features, &diagnostics).ok());
  EXPECT_EQ(pointText(features), expected);
  // The third region is small: its scale is raised to 1, and said so.
  ASSERT_EQ(diagnostics.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
  // rest of the message free.
  EXPECT_EQ(diagnostics[0].rfind(" Warning: scale ", 0), 0u) << diagnostics[0];
}

// Each case breaks one rule, and both ways to meet it must agree: check() alone and detect(),
// which has to return the same message without touching its output.
TEST(PipelineApi, RefusesWhatTheDetectorCannotRunWith) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*set)(kestrel::DetectorOptions&);
    int width, height;
    std::string message;
  };
  // Some values are picked to reach one particular rule. Step 16384 is within 32767 but one above
  // the doubled limit of 16383. Lobe -3 comes with a single octave, since otherwise the rule that
  // a lobe below 1 allows only one octave would also apply.
  const std::vector<Case> cases = {
      {"step 0", [](kestrel::DetectorOptions& o) { o.samplingStep = 0; }, 8, 8,
       "Sampling step -ss 0 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
      {"step past 16 bits doubled", [](kestrel::DetectorOptions& o) { o.samplingStep = 16384; o.doubled = true; }, 8, 8,
       "Sampling step -ss 16384 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"},
      {"lobe 0 with octaves", [](kestrel::DetectorOptions& o) { o.lobe = 0; }, 8, 8,
       "Lobe size -ms 0 gives an initial lobe of 0: below 1 it allows only one octave"},
      {"lobe -3", [](kestrel::DetectorOptions& o) { o.lobe = -3; o.octaves = 1; }, 8, 8,
       "Lobe size -ms -3 gives an initial lobe of -3: it must be at least -2"},
      {"index 0", [](kestrel::DetectorOptions& o) { o.indexSize = 0; }, 8, 8,
       "Descriptor size -in 0 is unusable: it must be 1 to 16383 (1 to 23170 without -e)"},
      {"threads -1", [](kestrel::DetectorOptions& o) { o.threads = -1; }, 8, 8,
       "Thread count -t -1 is unusable: it must be 0 (all processors) or more"},
      {"doubling 1 row", [](kestrel::DetectorOptions& o) { o.doubled = true; }, 8, 1,
       "Image doubling (-d) needs an image of at least 2 x 2 pixels"},
  };
  // 64 bytes cover the largest view used here, 8 x 8; the 8 x 1 case reads from the same buffer.
  std::vector<unsigned char> pixels(64, 100);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    kestrel::DetectorOptions options;
    c.set(options);
    EXPECT_EQ(options.check(c.width, c.height).message(), c.message);
    const kestrel::ImageView view{pixels.data(), c.width, c.height, c.width, kestrel::SampleType::U8, 0};
    kestrel::Features features;
    // An arbitrary mark: if a refused call cleared or filled the features, the 7 would be gone.
    features.length = 7;
    const kestrel::Status s = kestrel::detect(view, options, features);
    EXPECT_FALSE(s.ok());
    EXPECT_EQ(s.message(), c.message);
    EXPECT_EQ(features.length, 7);   // untouched
  }
  kestrel::Features features;
  const kestrel::ImageView empty{pixels.data(), 0, 4, 0, kestrel::SampleType::U8, 0};
  EXPECT_FALSE(kestrel::detect(empty, kestrel::DetectorOptions(), features).ok());
  // Rows of 8 one-byte pixels cannot lie 4 bytes apart, so the view itself is refused, whatever
  // the options.
  const kestrel::ImageView shortRows{pixels.data(), 8, 8, 4, kestrel::SampleType::U8, 0};
  EXPECT_FALSE(kestrel::detect(shortRows, kestrel::DetectorOptions(), features).ok());
  // The point's x of 2000000 is far outside the 8 x 8 image; describe has to refuse it rather than
  // sample there.
  const std::vector<kestrel::Keypoint> far = {{2e6, 3, 2, 0, 0, 0}};
  const kestrel::ImageView view{pixels.data(), 8, 8, 8, kestrel::SampleType::U8, 0};
  EXPECT_FALSE(kestrel::describe(view, far, kestrel::DetectorOptions(), features).ok());
  // The third member is the scale, and 0 is refused, unlike the small positive scales that are
  // raised to 1 with a warning.
  const std::vector<kestrel::Keypoint> noScale = {{2, 3, 0, 0, 0, 0}};
  EXPECT_FALSE(kestrel::describe(view, noScale, kestrel::DetectorOptions(), features).ok());
}

TEST(PipelineApi, TwoThreadsAtOnceGiveWhatOneAfterTheOtherGives) {
  TempDir dir;
  const Scene a = makeScene(dir, "a.pgm", 200, 150, "11");
  const Scene b = makeScene(dir, "b.pgm", 150, 200, "12");
  // Each call has its own image and features, so two threads running it share nothing but what the
  // library itself might share. On failure text is left as it was, which is why an empty aAlone
  // below means a failed run.
  auto run = [](const Scene& scene, std::string& text) {
    kestrel::ImageFile file;
    kestrel::Features features;
    if (kestrel::readImageFile(scene.path, file).ok() && kestrel::detect(file, {}, features).ok())
      text = pointText(features);
  };
  std::string aAlone, bAlone, aTogether, bTogether;
  run(a, aAlone);
  run(b, bAlone);
  ASSERT_FALSE(aAlone.empty());
  // Repeated because threads interleave differently from run to run; one agreeing round says
  // little.
  for (int round = 0; round < 3; ++round) {
    std::thread first([&] { run(a, aTogether); });
    std::thread second([&] { run(b, bTogether); });
    // Both joins must come before the comparisons, which read the strings the threads write.
    first.join();
    second.join();
    EXPECT_EQ(aTogether, aAlone);
    EXPECT_EQ(bTogether, bAlone);
  }
}

// Every thread count gives the points, descriptors, diagnostics and point
// file text of one thread, for detection (with options that change how the
// work splits: doubling, step 1, upright, several octaves) and for given
// regions (whose small scales give diagnostics, one per point).
TEST(PipelineApi, EveryThreadCountGivesWhatOneThreadGives) {
  TempDir dir;
  const Scene scene = makeScene(dir, "a.pgm", 300, 220, "21");
  kestrel::ImageFile file;
  ASSERT_TRUE(kestrel::readImageFile(scene.path, file).ok());
  std::vector<kestrel::Keypoint> regions;
  // The multipliers spread the points over the picture without repeats, x from 7 to 286 and y from
  // 5 to 214, inside 300 x 220. For k = 10 the point is (97, 115) with scale 0.45. Scales stay
  // below 1 up to k = 31.
  for (int k = 0; k < 150; ++k)   // scales 0.2 .. 3.9: the smallest give diagnostics
    regions.push_back({static_cast<double>(7 + (k * 37) % 280), static_cast<double>(5 + (k * 53) % 210),
                       0.2 + 0.025 * (k % 153), 0, 0, 0});
  struct Case {
    const char* name;
    void (*set)(kestrel::DetectorOptions&);
    bool regions;
  };
  const std::vector<Case> cases = {
      {"default", [](kestrel::DetectorOptions&) {}, false},
      {"doubled, step 1, upright", [](kestrel::DetectorOptions& o) { o.doubled = true; o.samplingStep = 1; o.upright = true; }, false},
      {"low threshold, extended, 5 octaves", [](kestrel::DetectorOptions& o) { o.threshold = 0.5; o.extended = true; o.octaves = 5; }, false},
      {"regions", [](kestrel::DetectorOptions&) {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string single;
    std::vector<std::string> singleNotes;
    // One thread must come first, since its results are the reference for the others. Counts such
    // as 4 and 7 do not divide the 150 regions evenly, so unequal shares are covered too.
    for (int threads = 1; threads <= 7; ++threads) {
      SCOPED_TRACE(threads);
      kestrel::DetectorOptions options;
      c.set(options);
      options.threads = threads;
      kestrel::Features features;
      // The list is handed over with a line already in it, so the comparison covers appending to
      // earlier diagnostics.
      std::vector<std::string> notes = {"kept"};
      ASSERT_TRUE((c.regions ? kestrel::describe(file, regions, options, features, &notes)
                             : kestrel::detect(file, options, features, &notes))
                      .ok());
      std::ostringstream text;
      // The writer gets the same thread count, so a difference in the text can come from the
      // detection or from the writing.
      ASSERT_TRUE(kestrel::writePoints(text, features, true, threads).ok());
      if (threads == 1) {
        single = text.str();
        singleNotes = notes;
        ASSERT_GT(features.size(), 40u);
        if (c.regions) {
          EXPECT_GT(notes.size(), 10u);   // the small ones, after the line that was there
        }
        continue;
      }
      EXPECT_EQ(text.str(), single);
      EXPECT_EQ(notes, singleNotes);
    }
  }
  kestrel::Features features;
  ASSERT_TRUE(kestrel::detect(file, {}, features).ok());
  std::ostringstream out;
  // A bad thread count must be refused before anything is written, hence the check that the stream
  // is still empty.
  EXPECT_EQ(kestrel::writePoints(out, features, true, -2).message(),
            "Thread count -2 is unusable: it must be 0 (all processors) or more");
  EXPECT_EQ(out.str(), "");
}

TEST(PipelineApi, PointFilesRoundTripAndFailuresAreReported) {
  TempDir dir;
  const Scene scene = makeScene(dir, "a.pgm", 120, 100, "9");
  kestrel::ImageFile file;
  ASSERT_TRUE(kestrel::readImageFile(scene.path, file).ok());
  kestrel::Features features;
  ASSERT_TRUE(kestrel::detect(file, {}, features).ok());
  ASSERT_TRUE(kestrel::writePointFile(dir.file("p.kestrel"), features).ok());
  EXPECT_EQ(kestrel_test::readFile(dir.file("p.kestrel")), programPoints(dir, scene.path, {}));
  kestrel::Features back;
  ASSERT_TRUE(kestrel::readPointFile(dir.file("p.kestrel"), back).ok());
  EXPECT_EQ(back.length, 64);
  EXPECT_EQ(pointText(back), pointText(features));

  // One descriptor value short, the values no longer fit the number of points times the length.
  // The writer must notice this before it creates the file.
  kestrel::Features inconsistent = features;
  inconsistent.descriptors.pop_back();
  EXPECT_FALSE(kestrel::writePointFile(dir.file("q.kestrel"), inconsistent).ok());
  EXPECT_FALSE(kestrel_test::fileExists(dir.file("q.kestrel")));
  EXPECT_EQ(kestrel::readPointFile(dir.file("none"), back).message(),
            "ERROR in loadIpoints(): Couldn't open file '" + dir.file("none") + "'!");
  EXPECT_EQ(kestrel::readImageFile(dir.file("none"), file).message(), "Sorry, could not open: " + dir.file("none"));
  // P2 is the plain text variant of PGM; the reader refuses it with the same message as a file of
  // another format.
  kestrel_test::writeFile(dir.file("text.pgm"), "P2\n1 1\n255\n0\n");
  EXPECT_EQ(kestrel::readImageFile(dir.file("text.pgm"), file).message(), "Input image has to be PGM format");
  // Two failed reads have gone into the same object by now, a missing file and a wrong format, and
  // neither may disturb what it held.
  EXPECT_EQ(file.width(), 120);   // the image read before is kept
}

}  // namespace
