// kestrel.h: the descriptor engine: orientation and descriptor of a point.
//
// Conventions
//   - Reads an integral image (image.h); a point's x (column), y (row) and
//     scale are in input-image pixels and are multiplied by f = 2 when the
//     integral image is of the doubled input.
//   - Angles in radians, 0 along increasing column, counterclockwise as seen.
//   - The descriptor is an n x n grid of cells (n = indexSize), 4 values per
//     cell (8 extended), cells row-major, bins innermost; unit length.
#ifndef KESTREL_KESTREL_H
#define KESTREL_KESTREL_H

#include "image.h"
#include "ipoint.h"

namespace kestrel {

class Kestrel {
public:
  // --- construction ---
  Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize);
  Kestrel();
  ~Kestrel();
  Kestrel(const Kestrel&) = delete;
  Kestrel& operator=(const Kestrel&) = delete;

  // --- processing ---
  void setIpoint(Ipoint* ipoint);
  void assignOrientation();
  void makeDescriptor();

  // --- access ---
  int getVectLength() const { return _vectLength; }

private:
  Image* _iimage = nullptr;
  Ipoint* _ipoint = nullptr;
  bool _doubled = false;
  bool _upright = false;
  bool _extended = false;
  int _vectLength = 64;
  int _indexSize = 4;
  double _magFactor = 3.0;
  int _binsPerCell = 4;
  int _iwidth = 0;
  int _iheight = 0;
  double _sine = 0.0;
  double _cosine = 1.0;
  double** _pixels = nullptr;
};

}  // namespace kestrel

#endif
