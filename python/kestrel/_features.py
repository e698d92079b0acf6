"""kestrel.Features: the interest points of one image and their descriptors.

Conventions: x is the column and y the row, in pixels of the input image,
origin top-left (pixel (0, 0) covers [0, 1) x [0, 1)); scale is the detection
scale in pixels (the point's circular region has radius 2.5 x scale);
orientation is in radians, 0 along increasing column, growing
counterclockwise as the image is seen; strength is the detector's response
(0 for described regions); laplace is the sign of the Laplacian, +1 or -1
(0 for regions).
"""

from __future__ import annotations

import numpy as np

REGION_RADIUS = 2.5  # a point's region has radius REGION_RADIUS x scale

_COLUMNS = ("scale", "orientation", "strength")


class Features:
    """Interest points as numpy arrays, one row per point.

    xy: N x 2 float64 (x, y); scale, orientation, strength: N float64;
    laplace: N int8; descriptors: N x L float64.

    len(f) is N. f[k], f[a:b], f[mask] (a boolean array of N) and
    f[indices] (an integer array) give Features of the chosen points, their
    arrays copied.
    """

    __slots__ = ("xy", "scale", "orientation", "strength", "laplace", "descriptors")

    def __init__(self, xy=None, scale=None, orientation=None, strength=None, laplace=None, descriptors=None):
        xy = np.zeros((0, 2)) if xy is None else xy
        self.xy = _real(xy, "xy")
        if self.xy.ndim != 2 or self.xy.shape[1] != 2:
            raise ValueError(f"xy must be N x 2, not {self.xy.shape}")
        n = self.xy.shape[0]
        for name, value in zip(_COLUMNS, (scale, orientation, strength)):
            column = np.zeros(n) if value is None else _real(value, name)
            if column.shape != (n,):
                raise ValueError(f"{name} must have shape ({n},), not {column.shape}")
            object.__setattr__(self, name, column)
        laplace = np.zeros(n, dtype=np.int8) if laplace is None else np.asarray(laplace)
        if laplace.shape != (n,):
            raise ValueError(f"laplace must have shape ({n},), not {laplace.shape}")
        if laplace.size and (laplace.dtype.kind not in "iub" or np.any(np.abs(laplace.astype(np.int64)) > 1)):
            raise ValueError("laplace must hold -1, 0 or +1")
        self.laplace = laplace.astype(np.int8)
        descriptors = np.zeros((n, 0)) if descriptors is None else _real(descriptors, "descriptors")
        if descriptors.ndim != 2 or descriptors.shape[0] != n:
            raise ValueError(f"descriptors must be {n} x L, not {descriptors.shape}")
        self.descriptors = descriptors

    @property
    def length(self) -> int:
        """Descriptor values per point (L)."""
        return self.descriptors.shape[1]

    @property
    def radius(self) -> np.ndarray:
        """The radius of each point's circular region, 2.5 x scale, in pixels."""
        return REGION_RADIUS * self.scale

    def __len__(self) -> int:
        return self.xy.shape[0]

    def __getitem__(self, key) -> "Features":
        if isinstance(key, (int, np.integer)):
            n = len(self)
            if not -n <= key < n:
                raise IndexError(f"point {key} of {n}")
            key = slice(key % n, key % n + 1)
        elif not isinstance(key, slice):
            key = np.asarray(key)
            if key.dtype == bool:
                if key.shape != (len(self),):
                    raise IndexError(f"a mask must have shape ({len(self)},), not {key.shape}")
            elif key.dtype.kind not in "iu" or key.ndim != 1:
                raise IndexError("index with an int, a slice, a boolean mask or a 1-D integer array")
        return Features(
            xy=self.xy[key].copy(),
            scale=self.scale[key].copy(),
            orientation=self.orientation[key].copy(),
            strength=self.strength[key].copy(),
            laplace=self.laplace[key].copy(),
            descriptors=self.descriptors[key].copy(),
        )

    def __eq__(self, other) -> bool:
        if not isinstance(other, Features):
            return NotImplemented
        return all(
            getattr(self, name).shape == getattr(other, name).shape
            and np.array_equal(getattr(self, name), getattr(other, name))
            for name in self.__slots__
        )

    __hash__ = None

    def __repr__(self) -> str:
        return f"kestrel.Features({len(self)} points, descriptor length {self.length})"


def _real(value, name: str) -> np.ndarray:
    array = np.asarray(value)
    if array.dtype.kind not in "fiu":
        raise ValueError(f"{name} must hold real numbers, not dtype {array.dtype}")
    return np.ascontiguousarray(array, dtype=np.float64)
