// placeholder until the descriptor lands.
#include "kestrel.h"
namespace kestrel {
Kestrel::Kestrel(Image* iimage, bool doubleImage, bool upright, bool extended, int indexSize)
    : _iimage(iimage), _doubled(doubleImage), _upright(upright), _extended(extended),
      _vectLength((extended ? 8 : 4) * indexSize * indexSize), _indexSize(indexSize) {}
Kestrel::Kestrel() = default;
Kestrel::~Kestrel() = default;
void Kestrel::setIpoint(Ipoint* ipoint) { _ipoint = ipoint; }
void Kestrel::assignOrientation() {}
void Kestrel::makeDescriptor() { _ipoint->ivec.reset(new double[_vectLength]()); }
}  // namespace kestrel
