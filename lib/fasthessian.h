// fasthessian.h: the scale-space response pyramid and the extremum search.
//
// Conventions
//   - Works on an integral image (image.h); positions on a map are grid cells
//     (row, column); cell (r, c) of octave o holds the response centred on
//     integral-image position (c x s, r x s), s = step x 2^o.
//   - A lobe is an int; the filter of lobe 3 is 9 x 9. The point's scale is
//     1.2 x sigma, sigma = interpolated lobe / 3 (see makeIpoint).
//   - Points are appended to the caller's vector, octave by octave.
#ifndef KESTREL_FASTHESSIAN_H
#define KESTREL_FASTHESSIAN_H

#include <memory>
#include <vector>

#include "image.h"
#include "ipoint.h"

namespace kestrel {

class FastHessian {
public:
  // --- construction ---
  FastHessian(Image* iimage, std::vector<Ipoint>& ipts, double threshold, bool doubled,
              short initialFilterSize, short samplingStep, short octaves);
  ~FastHessian();
  FastHessian(const FastHessian&) = delete;
  FastHessian& operator=(const FastHessian&) = delete;
  void allocateOctave();

  // --- processing ---
  void getInterestPoints();
  void setIimage(Image* iimage);

private:
  Image* _iimage;
  std::unique_ptr<std::unique_ptr<Image>[]> _layers;
  int _geom[9] = {};
  double _blobThreshold;
  bool _doubled;
  std::vector<Ipoint>* _ipts;
  short _initLobe;
  short _nLayers;
  short _octaves;
  short _step;
  int _iwidth;
  int _iheight;
  double _offset[3] = {};
};

}  // namespace kestrel

#endif
