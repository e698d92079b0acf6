// kestrel/picture.h: the match picture.
//
// Conventions
//   - The picture stacks image 1 (rows 0 .. h1-1) above image 2 (rows
//     h1 .. h1+h2-1), both from column 0; it is max(w1, w2) wide. Pixels
//     neither image covers are black (0.0).
//   - Each pair (i, partner[i]) is drawn as a line of white (1.0) pixels from
//     point i of image 1 to the partner's position in image 2's rows;
//     positions become pixels by truncation toward 0. With crosses, every
//     point of both images gets a cross of arm length 5.
#ifndef KESTREL_PUBLIC_PICTURE_H
#define KESTREL_PUBLIC_PICTURE_H

#include <vector>

#include "features.h"
#include "images.h"

namespace kestrel {

GreyImage composeMatchPicture(const GreyImage& image1, const GreyImage& image2, const Features& f1,
                              const Features& f2, const std::vector<int>& partner, bool crosses = false);

}  // namespace kestrel

#endif
