// match_picture.cpp: the match picture: two images stacked, lines between
// matched points, crosses on points.
#include "match_picture.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "features_bridge.h"
#include "images_internal.h"
#include <kestrel/picture.h>

using kestrel::Image;
using kestrel::Ipoint;

// Coordinates are widened so that no int argument can overflow the
// arithmetic; within the int range the pixels are those of plain int steps.
void drawLine(Image* picture, int x0, int y0, int x1, int y1) {
  const long long width = picture->getWidth();
  const long long height = picture->getHeight();
  long long ax = x0, ay = y0, bx = x1, by = y1;
  if ((ax < 0 && bx < 0) || (ay < 0 && by < 0) || (ax >= width && bx >= width) || (ay >= height && by >= height))
    return;
  const bool steep = std::llabs(by - ay) > std::llabs(bx - ax);
  if (steep) {
    std::swap(ax, ay);
    std::swap(bx, by);
  }
  if (ax > bx) {
    std::swap(ax, bx);
    std::swap(ay, by);
  }
  const long long dx = bx - ax;
  const long long dy = std::llabs(by - ay);
  const long long ystep = ay < by ? 1 : -1;
  // Along the major axis, the picture ends here: no later step can draw.
  const long long majorEnd = steep ? height : width;
  long long err = 0;
  long long y = ay;
  for (long long x = ax; x < bx && x < majorEnd; ++x) {
    if (steep) {
      if (x >= 0 && y >= 0 && y < width && x < height) picture->setPix(static_cast<int>(y), static_cast<int>(x), kInk);
    } else {
      if (x >= 0 && y >= 0 && x < width && y < height) picture->setPix(static_cast<int>(x), static_cast<int>(y), kInk);
    }
    err = err + dy;
    if (2 * err > dx) {
      y = y + ystep;
      err = err - dx;
    }
  }
}

namespace {

void inkIfInside(Image* picture, long long x, long long y) {
  if (x >= 0 && y >= 0 && x < picture->getWidth() && y < picture->getHeight())
    picture->setPix(static_cast<int>(x), static_cast<int>(y), kInk);
}

}  // namespace

void drawCross(Image* picture, int x, int y, int r) {
  for (long long k = -static_cast<long long>(r); k <= r; ++k) inkIfInside(picture, x + k, y);
  for (long long k = -static_cast<long long>(r); k <= r; ++k) inkIfInside(picture, x, y + k);
}

int pixelOf(double position) {
  if (!(position > -kPixelLimit)) return -kPixelLimit;
  if (position >= kPixelLimit) return kPixelLimit;
  return static_cast<int>(position);
}

std::unique_ptr<Image> composeMatchPicture(Image* image1, Image* image2, const std::vector<Ipoint>& pts1,
                                           const std::vector<Ipoint>& pts2, const std::vector<int>& matches,
                                           bool crosses) {
  const int w1 = image1->getWidth(), h1 = image1->getHeight();
  const int w2 = image2->getWidth(), h2 = image2->getHeight();
  // Storage starts zero-filled, so what neither image covers stays black.
  auto picture = std::make_unique<Image>(std::max(w1, w2), h1 + h2);
  // The two copies never overlap, so they go row by row.
  for (int y = 0; y < h1; ++y) std::copy_n(image1->getPix(0, y), w1, picture->getPix(0, y));
  for (int y = 0; y < h2; ++y) std::copy_n(image2->getPix(0, y), w2, picture->getPix(0, h1 + y));

  for (std::size_t i = 0; i < matches.size() && i < pts1.size(); ++i) {
    const int m = matches[i];
    if (m < 0 || static_cast<std::size_t>(m) >= pts2.size()) continue;
    drawLine(picture.get(), pixelOf(pts1[i].x), pixelOf(pts1[i].y), pixelOf(pts2[m].x),
             pixelOf(static_cast<double>(h1) + pts2[m].y));
  }
  if (crosses) {
    for (const Ipoint& p : pts1) drawCross(picture.get(), pixelOf(p.x), pixelOf(p.y), kCrossRadius);
    for (const Ipoint& q : pts2) drawCross(picture.get(), pixelOf(q.x), h1 + pixelOf(q.y), kCrossRadius);
  }
  return picture;
}

namespace kestrel {

GreyImage composeMatchPicture(const GreyImage& image1, const GreyImage& image2, const Features& f1,
                              const Features& f2, const std::vector<int>& partner, bool crosses) {
  ImageRows rows1(image1);
  ImageRows rows2(image2);
  std::unique_ptr<Image> picture =
      ::composeMatchPicture(rows1.image(), rows2.image(), pointsOf(f1), pointsOf(f2), partner, crosses);
  return greyOf(*picture);
}

}  // namespace kestrel
