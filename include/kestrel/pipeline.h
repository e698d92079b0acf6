// kestrel/pipeline.h: finding and describing interest points.
//
// Conventions
//   - Units: positions and scales in input-image pixels (see features.h);
//     with `doubled` the detector works on the image enlarged to twice its
//     size by bilinear interpolation and reports positions in input pixels.
//   - The pipeline: integral image; response maps of a ladder of box filters
//     (initial lobe `lobe`, lobes lobe + 2i, `octaves` octaves, grid step
//     `samplingStep`, doubled per octave); local maxima in position and
//     scale reaching `threshold`, refined to sub-pixel position and scale;
//     then each point's orientation (unless `upright`) and its descriptor of
//     `indexSize` x `indexSize` cells of 4 values (8 `extended`), scaled to
//     unit length. Points come in the order found: octave by octave, scale
//     upwards, rows downwards, columns left to right.
//   - Arithmetic is IEEE double, each operation rounded on its own, in a
//     fixed order: the same image and options give the same bits on every
//     build (up to the system's mathematics library, see docs/design.md).
//   - Diagnostics: lines a run produced that are no failure, in order:
//       " Warning: scale <s> detected, changed to 1."   (a point of scale < 1)
//       " Kestrel::normalise: NaN fever. x,y=..., ori=..."   (a descriptor
//          that cannot be scaled to unit length; it is kept unscaled)
//     The programs print them on standard error.
//   - Threads: a call runs on `threads` threads (0: one per processor the
//     process may run on, its affinity mask; 1: the calling thread alone).
//     Points, descriptors and diagnostics, and their order, are the same
//     for every thread count.
//   - Functions are reentrant: two threads may run the pipeline at once.
#ifndef KESTREL_PUBLIC_PIPELINE_H
#define KESTREL_PUBLIC_PIPELINE_H

#include <functional>
#include <string>
#include <vector>

#include "features.h"
#include "images.h"
#include "status.h"

namespace kestrel {

struct DetectorOptions {
  double threshold = 4.0;    // response threshold (the program's -thres value / 10000)
  bool doubled = false;      // work on the image at twice its size
  int lobe = 3;              // filter size 3 x lobe of the first map (9 x 9)
  int octaves = 4;
  int samplingStep = 2;      // grid step of the first octave, pixels
  bool upright = false;      // no orientation: descriptors in the image's frame
  bool extended = false;     // 8 values per cell instead of 4
  int indexSize = 4;         // cells per side of the descriptor grid
  bool laplace = true;       // the point file carries the laplace column
  int threads = 0;           // 0: one per processor the process may run on; check() refuses negatives

  // Refuses what the detector cannot run with on an image of this size; the
  // message is the program's, e.g. "Sampling step -ss 0 is unusable: ...".
  Status check(int width, int height) const;
  int descriptorLength() const;   // indexSize^2 x (4 or 8); valid after check()

  // The three settings as the detector receives them: each is cut to its
  // low 16 bits, sign-extended (so -ss 65538 runs as 2).
  struct HessianArguments {
    short filterSize;     // 3 x lobe
    short samplingStep;
    short octaves;
  };
  HessianArguments hessianArguments() const;
};

enum class Stage { Integral, Detection, Engine, Orientation, Description };
// Called as each stage ends (bench/ times the stages with it).
using StageHook = std::function<void(Stage finished)>;

// Detects points and describes them.
Status detect(const ImageFile& image, const DetectorOptions& options, Features& features,
              std::vector<std::string>* diagnostics = nullptr, const StageHook& hook = {});
Status detect(const ImageView& image, const DetectorOptions& options, Features& features,
              std::vector<std::string>* diagnostics = nullptr, const StageHook& hook = {});
// Describes the given points (their x, y and scale; orientation as the
// options say): what the program does with a region file (-p1).
Status describe(const ImageFile& image, const std::vector<Keypoint>& points, const DetectorOptions& options,
                Features& features, std::vector<std::string>* diagnostics = nullptr, const StageHook& hook = {});
Status describe(const ImageView& image, const std::vector<Keypoint>& points, const DetectorOptions& options,
                Features& features, std::vector<std::string>* diagnostics = nullptr, const StageHook& hook = {});

}  // namespace kestrel

#endif
