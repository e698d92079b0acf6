// placeholder until detection lands: finds no points.
#include "fasthessian.h"
namespace kestrel {
// Lobe and map count derive from the filter size by integer division: size 9 gives lobe 3 and 5
// maps. _initLobe must stay declared before _nLayers, which reads it. iimage must not be null, as
// its size is read here.
FastHessian::FastHessian(Image* iimage, std::vector<Ipoint>& ipts, double threshold, bool doubled,
                         short initialFilterSize, short samplingStep, short octaves)
    : _iimage(iimage), _blobThreshold(threshold), _doubled(doubled), _ipts(&ipts),
      _initLobe(static_cast<short>(initialFilterSize / 3)), _nLayers(static_cast<short>(_initLobe + 2)),
      _octaves(octaves), _step(static_cast<short>(samplingStep * (doubled ? 2 : 1))),
      _iwidth(iimage->getWidth()), _iheight(iimage->getHeight()) {}
FastHessian::~FastHessian() = default;
void FastHessian::allocateOctave() {}
void FastHessian::getInterestPoints() {}
void FastHessian::setIimage(Image* iimage) { _iimage = iimage; }
}  // namespace kestrel
