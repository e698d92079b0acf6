"""kestrel: interest points of grey images, their descriptors and matching.

Conventions: images are H x W arrays, row 0 at the top; positions are
x = column, y = row in pixels, origin top-left.

    import kestrel
    image = kestrel.read_image("a.pgm")        # H x W float64
    f = kestrel.detect(image)                  # kestrel.Features
    pairs = kestrel.match(f, kestrel.detect(kestrel.read_image("b.pgm")))

Modules: kestrel.evaluate (accuracy, repeatability, matching score),
kestrel.plot (pictures of points and matches, with matplotlib).
Files that cannot be read or written raise OSError, refused settings and
malformed arrays ValueError, with the library's messages.
"""

from ._features import Features
from ._kestrel import (
    describe,
    detect,
    distances,
    match,
    match_boxes,
    match_claims,
    match_epipolar,
    match_limits,
    match_strips,
    read_image,
    read_points,
    write_points,
)

__all__ = [
    "Features",
    "describe",
    "detect",
    "distances",
    "match",
    "match_boxes",
    "match_claims",
    "match_epipolar",
    "match_limits",
    "match_strips",
    "read_image",
    "read_points",
    "write_points",
]
