// kestrel/kestrel.h: the whole library.
//
//   #include <kestrel/kestrel.h>
//
//   kestrel::ImageFile image1, image2;
//   kestrel::Features f1, f2;
//   kestrel::DetectorOptions options;
//   if (!kestrel::readImageFile("a.pgm", image1) || !kestrel::detect(image1, options, f1)) ...
//   kestrel::MatchResult result;
//   kestrel::matchMutual(f1, f2, result);   // result.pairs: (index1, index2)
#ifndef KESTREL_PUBLIC_KESTREL_H
#define KESTREL_PUBLIC_KESTREL_H

#include "features.h"
#include "images.h"
#include "match.h"
#include "picture.h"
#include "pipeline.h"
#include "point_file.h"
#include "status.h"

#endif
