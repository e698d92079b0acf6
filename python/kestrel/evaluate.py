"""kestrel.evaluate: how well points and matches agree with a known homography.

Conventions
  - Positions are x = column, y = row in pixels, origin top-left, as in
    kestrel.Features. H is a 3 x 3 homography taking image-1 positions to
    image-2 positions: (u, v, w) = H (x, y, 1), the image-2 point (u / w, v / w).
  - An image's extent is given by its shape (rows, columns), as numpy gives
    it; the image covers [0, columns] x [0, rows].
  - A region is an ellipse (x, y, a, b, c): the points (px, py) with
    a dx^2 + 2 b dx dy + c dy^2 <= 1, (dx, dy) = (px - x, py - y). A point's
    region is the circle of radius 2.5 x scale (a = c = 1 / (2.5 scale)^2,
    b = 0), the ellipse of the point file.
"""

from __future__ import annotations

from typing import Iterable, NamedTuple, Optional, Tuple

import numpy as np

from ._features import REGION_RADIUS, Features

OVERLAP_ERROR = 0.4   # the largest overlap error of corresponding regions
NORMAL_RADIUS = 30.0  # the radius the reference region is scaled to
SAMPLES = 128         # grid samples per side of the box an overlap is measured in
_CHUNK = 256          # pairs measured at once (bounds the memory of the grids)


# --- homographies ---

def _homography(H) -> np.ndarray:
    H = np.asarray(H, dtype=np.float64)
    if H.shape != (3, 3):
        raise ValueError(f"H must be 3 x 3, not {H.shape}")
    if not np.all(np.isfinite(H)):
        raise ValueError("H holds a value that is not finite")
    if np.linalg.matrix_rank(H) < 3:
        raise ValueError("H is singular")
    return H


def _points(xy, name: str) -> np.ndarray:
    if isinstance(xy, Features):
        xy = xy.xy
    xy = np.asarray(xy, dtype=np.float64)
    if xy.ndim != 2 or xy.shape[1] != 2:
        raise ValueError(f"{name} must be N x 2, not {xy.shape}")
    return xy


def map_points(H, xy) -> np.ndarray:
    """The image-2 positions (N x 2) of image-1 positions xy (N x 2) under H."""
    H = _homography(H)
    xy = _points(xy, "xy")
    u = H[0, 0] * xy[:, 0] + H[0, 1] * xy[:, 1] + H[0, 2]
    v = H[1, 0] * xy[:, 0] + H[1, 1] * xy[:, 1] + H[1, 2]
    w = H[2, 0] * xy[:, 0] + H[2, 1] * xy[:, 1] + H[2, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        return np.stack([u / w, v / w], axis=1)


def _matches(matches, n1: int, n2: int) -> np.ndarray:
    matches = np.asarray(matches)
    if matches.size == 0:
        return np.zeros((0, 2), dtype=np.int64)
    if matches.ndim != 2 or matches.shape[1] != 2 or matches.dtype.kind not in "iu":
        raise ValueError(f"matches must be an M x 2 integer array, not {matches.shape} {matches.dtype}")
    if np.any(matches < 0) or np.any(matches[:, 0] >= n1) or np.any(matches[:, 1] >= n2):
        raise ValueError("matches hold an index outside the points")
    return matches.astype(np.int64)


def match_accuracy(xy1, xy2, matches, H, thresholds: Iterable[float] = range(1, 11)) -> np.ndarray:
    """The fraction of correct matches at each pixel threshold.

    xy1 (N1 x 2), xy2 (N2 x 2): the points of images 1 and 2 (or their
    kestrel.Features); matches: M x 2 (index in xy1, index in xy2), as
    kestrel.match gives them; H: the homography from image 1 to image 2.
    A match (i, j) is correct at threshold t when H maps xy1[i] to within t
    pixels of xy2[j] (Euclidean distance <= t). Returns one fraction per
    threshold, float64; NaN for each when there are no matches.
    """
    xy1, xy2 = _points(xy1, "xy1"), _points(xy2, "xy2")
    matches = _matches(matches, len(xy1), len(xy2))
    thresholds = np.asarray(list(thresholds), dtype=np.float64)
    if thresholds.ndim != 1 or not np.all(np.isfinite(thresholds)):
        raise ValueError("thresholds must be finite numbers")
    if len(matches) == 0:
        return np.full(thresholds.shape, np.nan)
    mapped = map_points(H, xy1[matches[:, 0]])
    error = np.hypot(mapped[:, 0] - xy2[matches[:, 1], 0], mapped[:, 1] - xy2[matches[:, 1], 1])
    error = np.where(np.isfinite(error), error, np.inf)
    return np.array([np.count_nonzero(error <= t) / len(matches) for t in thresholds])


# --- regions ---

def ellipses(features: Features) -> np.ndarray:
    """The regions of points as an N x 5 array (x, y, a, b, c): circles of
    radius 2.5 x scale."""
    r2 = (REGION_RADIUS * features.scale) ** 2
    n = len(features)
    return np.column_stack([features.xy, 1.0 / r2, np.zeros(n), 1.0 / r2])


def map_ellipses(H, regions) -> np.ndarray:
    """Regions (N x 5) of image 1 as regions of image 2: the centre mapped by
    H, the shape by H's local affine approximation (its Jacobian) at the
    centre, A' = L^-T A L^-1."""
    H = _homography(H)
    regions = np.asarray(regions, dtype=np.float64).reshape(-1, 5)
    x, y = regions[:, 0], regions[:, 1]
    w = H[2, 0] * x + H[2, 1] * y + H[2, 2]
    with np.errstate(divide="ignore", invalid="ignore"):
        u = (H[0, 0] * x + H[0, 1] * y + H[0, 2]) / w
        v = (H[1, 0] * x + H[1, 1] * y + H[1, 2]) / w
        # L = [[l00, l01], [l10, l11]], the Jacobian of the mapping.
        l00 = (H[0, 0] - u * H[2, 0]) / w
        l01 = (H[0, 1] - u * H[2, 1]) / w
        l10 = (H[1, 0] - v * H[2, 0]) / w
        l11 = (H[1, 1] - v * H[2, 1]) / w
        det = l00 * l11 - l01 * l10
        # M = L^-1
        m00, m01, m10, m11 = l11 / det, -l01 / det, -l10 / det, l00 / det
    a, b, c = regions[:, 2], regions[:, 3], regions[:, 4]
    # A' = M^T A M
    a2 = m00 * (a * m00 + b * m10) + m10 * (b * m00 + c * m10)
    b2 = m00 * (a * m01 + b * m11) + m10 * (b * m01 + c * m11)
    c2 = m01 * (a * m01 + b * m11) + m11 * (b * m01 + c * m11)
    return np.column_stack([u, v, a2, b2, c2])


def _extent(regions: np.ndarray) -> Tuple[np.ndarray, np.ndarray]:
    """Half-width and half-height of each ellipse's bounding box."""
    a, b, c = regions[:, 2], regions[:, 3], regions[:, 4]
    with np.errstate(divide="ignore", invalid="ignore"):
        det = a * c - b * b
        return np.sqrt(c / det), np.sqrt(a / det)


def _inside(regions: np.ndarray, shape) -> np.ndarray:
    """Whether each ellipse lies wholly inside an image of this shape."""
    rows, columns = _shape(shape)
    hx, hy = _extent(regions)
    x, y = regions[:, 0], regions[:, 1]
    with np.errstate(invalid="ignore"):
        ok = (regions[:, 2] > 0) & (regions[:, 2] * regions[:, 4] - regions[:, 3] ** 2 > 0)
        return ok & (x - hx >= 0) & (x + hx <= columns) & (y - hy >= 0) & (y + hy <= rows)


def _shape(shape) -> Tuple[int, int]:
    shape = tuple(shape)
    if len(shape) < 2 or shape[0] < 0 or shape[1] < 0:
        raise ValueError(f"an image shape is (rows, columns), not {shape}")
    return shape[0], shape[1]


def overlap_errors(regions1, regions2, samples: int = SAMPLES) -> np.ndarray:
    """The overlap error 1 - |E1 & E2| / |E1 | E2| of each pair of ellipses.

    regions1, regions2: K x 5 (x, y, a, b, c) each, row k of one paired with
    row k of the other, in one image's coordinates. The areas are measured
    on a grid of samples x samples points spread over the box that bounds
    both ellipses (the points at the centres of its cells): identical
    ellipses give exactly 0, disjoint ones exactly 1.
    """
    r1 = np.asarray(regions1, dtype=np.float64).reshape(-1, 5)
    r2 = np.asarray(regions2, dtype=np.float64).reshape(-1, 5)
    if r1.shape != r2.shape:
        raise ValueError(f"regions1 and regions2 must have the same shape, not {r1.shape} and {r2.shape}")
    if samples < 1:
        raise ValueError("samples must be at least 1")
    out = np.empty(len(r1))
    for start in range(0, len(r1), _CHUNK):
        out[start:start + _CHUNK] = _overlap_chunk(r1[start:start + _CHUNK], r2[start:start + _CHUNK], samples)
    return out


def _overlap_chunk(r1: np.ndarray, r2: np.ndarray, samples: int) -> np.ndarray:
    hx1, hy1 = _extent(r1)
    hx2, hy2 = _extent(r2)
    x0 = np.minimum(r1[:, 0] - hx1, r2[:, 0] - hx2)
    x1 = np.maximum(r1[:, 0] + hx1, r2[:, 0] + hx2)
    y0 = np.minimum(r1[:, 1] - hy1, r2[:, 1] - hy2)
    y1 = np.maximum(r1[:, 1] + hy1, r2[:, 1] + hy2)
    t = (np.arange(samples) + 0.5) / samples
    px = x0[:, None, None] + (x1 - x0)[:, None, None] * t[None, None, :]
    py = y0[:, None, None] + (y1 - y0)[:, None, None] * t[None, :, None]

    def covered(r):
        dx = px - r[:, 0, None, None]
        dy = py - r[:, 1, None, None]
        return (r[:, 2, None, None] * dx * dx + 2 * r[:, 3, None, None] * dx * dy
                + r[:, 4, None, None] * dy * dy) <= 1

    in1, in2 = covered(r1), covered(r2)
    both = np.count_nonzero(in1 & in2, axis=(1, 2))
    either = np.count_nonzero(in1 | in2, axis=(1, 2))
    with np.errstate(invalid="ignore", divide="ignore"):
        return np.where(either > 0, 1.0 - both / np.maximum(either, 1), 1.0)


def _lens(r1: np.ndarray, r2: np.ndarray, d: np.ndarray) -> np.ndarray:
    """The area of the intersection of circles of radii r1, r2 whose centres
    lie d apart."""
    small = np.minimum(r1, r2)
    with np.errstate(invalid="ignore", divide="ignore"):
        u = np.clip((d * d + r1 * r1 - r2 * r2) / (2 * d * r1), -1.0, 1.0)
        v = np.clip((d * d + r2 * r2 - r1 * r1) / (2 * d * r2), -1.0, 1.0)
        kite = np.sqrt(np.maximum((-d + r1 + r2) * (d + r1 - r2) * (d - r1 + r2) * (d + r1 + r2), 0.0))
        area = r1 * r1 * np.arccos(u) + r2 * r2 * np.arccos(v) - 0.5 * kite
    area = np.where(d <= np.abs(r1 - r2), np.pi * small * small, area)
    return np.where(d >= r1 + r2, 0.0, area)


class Correspondences(NamedTuple):
    """Regions of two images that correspond under a homography.

    pairs: K x 2 (index in f1, index in f2), by increasing overlap error;
    errors: their K overlap errors; counted1, counted2: the points of each
    image whose region lies wholly inside the other image (the regions
    counted)."""

    pairs: np.ndarray
    errors: np.ndarray
    counted1: int
    counted2: int


def correspondences(f1: Features, f2: Features, H, shape1, shape2, overlap_error: float = OVERLAP_ERROR,
                    radius: float = NORMAL_RADIUS, samples: int = SAMPLES) -> Correspondences:
    """The one-to-one correspondences of the regions of f1 and f2.

    Regions are the points' circles of radius 2.5 x scale. A region counts
    when it lies wholly inside the other image once mapped there (image 1's
    by H, image 2's by H^-1, each by the local affine approximation at its
    centre). For each pair of counted regions, in image 2's coordinates,
    both ellipses are scaled about their own centres by the factor that
    gives the image-1 region (mapped) the radius `radius` (the square root
    of the product of its semi-axes); their overlap error is then
    1 - intersection / union (overlap_errors). Pairs with an error of at most
    `overlap_error` are taken in increasing error (ties: image-1 index, then
    image-2 index), each region in one pair at most.
    """
    if not isinstance(f1, Features) or not isinstance(f2, Features):
        raise TypeError("f1 and f2 must be kestrel.Features")
    H = _homography(H)
    if not 0 <= overlap_error <= 1:
        raise ValueError("overlap_error must lie in [0, 1]")
    if not radius > 0 or not np.isfinite(radius):
        raise ValueError("radius must be a positive number")
    e1, e2 = ellipses(f1), ellipses(f2)
    mapped1 = map_ellipses(H, e1)
    mapped2 = map_ellipses(np.linalg.inv(H), e2)
    keep1 = np.flatnonzero(_inside(mapped1, shape2) & np.isfinite(f1.scale) & (f1.scale > 0))
    keep2 = np.flatnonzero(_inside(mapped2, shape1) & np.isfinite(f2.scale) & (f2.scale > 0))
    empty = Correspondences(np.zeros((0, 2), dtype=np.int64), np.zeros(0), len(keep1), len(keep2))
    if len(keep1) == 0 or len(keep2) == 0:
        return empty

    a = mapped1[keep1]
    b = e2[keep2]
    det_a = a[:, 2] * a[:, 4] - a[:, 3] ** 2
    det_b = b[:, 2] * b[:, 4] - b[:, 3] ** 2
    # The shapes scaled by `factor` have the matrices A / factor^2.
    factor = radius * det_a ** 0.25          # radius / sqrt(semi-axis product)

    def largest_axis(r):
        half = 0.5 * (r[:, 2] + r[:, 4])
        smallest = half - np.sqrt((0.5 * (r[:, 2] - r[:, 4])) ** 2 + r[:, 3] ** 2)
        return 1.0 / np.sqrt(smallest)

    reach_a = factor * largest_axis(a)                       # per image-1 region
    axis_b = largest_axis(b)                                  # per image-2 region, before scaling
    distance = np.hypot(a[:, None, 0] - b[None, :, 0], a[:, None, 1] - b[None, :, 1])
    reach = reach_a[:, None] + factor[:, None] * axis_b[None, :]
    # Areas go as 1 / sqrt(det); the smaller over the larger bounds
    # intersection / union from above.
    area_a, area_b = 1.0 / np.sqrt(det_a), 1.0 / np.sqrt(det_b)
    ratio = np.minimum(area_a[:, None], area_b[None, :]) / np.maximum(area_a[:, None], area_b[None, :])
    i, j = np.nonzero((distance <= reach) & (ratio >= 1.0 - overlap_error))
    # The intersection lies within the lens of the circles about the
    # ellipses; the pairs whose bound on intersection / union is too small
    # are not measured.
    lens = _lens(reach_a[i], factor[i] * axis_b[j], distance[i, j])
    area1 = np.pi * factor[i] ** 2 * area_a[i]
    area2 = np.pi * factor[i] ** 2 * area_b[j]
    bound = np.minimum(lens, np.minimum(area1, area2))
    hopeful = bound >= (1.0 - overlap_error) * (area1 + area2 - bound) * (1 - 1e-9)
    i, j = i[hopeful], j[hopeful]
    if len(i) == 0:
        return empty
    scale = (1.0 / factor[i] ** 2)[:, None]
    first = a[i].copy()
    second = b[j].copy()
    first[:, 2:] *= scale
    second[:, 2:] *= scale
    errors = overlap_errors(first, second, samples)
    near = errors <= overlap_error
    i, j, errors = keep1[i[near]], keep2[j[near]], errors[near]
    order = np.lexsort((j, i, errors))
    used1, used2 = set(), set()
    pairs, kept = [], []
    for k in order:
        if i[k] in used1 or j[k] in used2:
            continue
        used1.add(i[k])
        used2.add(j[k])
        pairs.append((i[k], j[k]))
        kept.append(errors[k])
    return Correspondences(np.array(pairs, dtype=np.int64).reshape(-1, 2), np.array(kept), len(keep1), len(keep2))


def repeatability(f1: Features, f2: Features, H, shape1, shape2, overlap_error: float = OVERLAP_ERROR,
                  radius: float = NORMAL_RADIUS) -> float:
    """The repeatability of the points of two images related by H.

    The number of one-to-one region correspondences (see correspondences:
    regions of radius 2.5 x scale wholly inside the other image once mapped,
    shapes scaled so that the image-1 region has radius `radius`, overlap
    error 1 - intersection / union at most `overlap_error`) over the smaller
    of the two numbers of regions counted. shape1, shape2: (rows, columns)
    of the images. NaN when either image has no region counted.
    """
    found = correspondences(f1, f2, H, shape1, shape2, overlap_error, radius)
    smaller = min(found.counted1, found.counted2)
    return len(found.pairs) / smaller if smaller else float("nan")


def matching_score(f1: Features, f2: Features, H, shape1, shape2, matches=None, *, mode: str = "mutual",
                   overlap_error: float = OVERLAP_ERROR, radius: float = NORMAL_RADIUS) -> float:
    """The matching score of two images related by H.

    The number of matches (M x 2, index in f1, index in f2; by default
    kestrel.match(f1, f2, mode=mode)) that are correspondences of the
    regions (see correspondences), over the smaller of the two numbers of
    regions counted. NaN when either image has no region counted.
    """
    if matches is None:
        from . import match
        matches = match(f1, f2, mode=mode)
    matches = _matches(matches, len(f1), len(f2))
    found = correspondences(f1, f2, H, shape1, shape2, overlap_error, radius)
    smaller = min(found.counted1, found.counted2)
    if not smaller:
        return float("nan")
    corresponding = {(int(p), int(q)) for p, q in found.pairs}
    correct = sum((int(p), int(q)) in corresponding for p, q in matches)
    return correct / smaller
