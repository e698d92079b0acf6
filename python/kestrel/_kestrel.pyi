# Type stub of the extension module kestrel._kestrel (python/src/bindings.cpp).
# Positions: x = column, y = row, pixels, origin top-left. Match arrays are
# M x 2 int64 (index in f1, index in f2).
from os import PathLike
from typing import Literal, Optional, Tuple, Union, overload

import numpy as np
import numpy.typing as npt

from ._features import Features

_Path = Union[str, bytes, "PathLike[str]"]
_Mode = Literal["mutual", "oneway"]

def read_image(path: _Path) -> npt.NDArray[np.float64]: ...
def detect(
    image: npt.ArrayLike,
    *,
    threshold: float = 4.0,
    double: bool = False,
    initial_lobe: int = 3,
    octaves: int = 4,
    step: int = 2,
    upright: bool = False,
    extended: bool = False,
    index_size: int = 4,
    threads: int = 0,
) -> Features: ...
def describe(
    image: npt.ArrayLike,
    regions: npt.ArrayLike,
    *,
    double: bool = False,
    upright: bool = False,
    extended: bool = False,
    index_size: int = 4,
    threads: int = 0,
) -> Features: ...
def read_points(path: _Path) -> Features: ...
def write_points(path: _Path, features: Features, laplace: bool = True) -> None: ...
def match(
    f1: Features, f2: Features, *, mode: _Mode = "mutual", threads: int = 0, length: Optional[int] = None
) -> npt.NDArray[np.int64]: ...
def distances(f1: Features, f2: Features, *, length: Optional[int] = None) -> npt.NDArray[np.float64]: ...
def match_boxes(
    f1: Features,
    f2: Features,
    boxes1: npt.ArrayLike,
    boxes2: npt.ArrayLike,
    *,
    threads: int = 0,
    length: Optional[int] = None,
) -> npt.NDArray[np.int64]: ...
def match_strips(
    f1: Features,
    f2: Features,
    strips1: npt.ArrayLike,
    strips2: npt.ArrayLike,
    *,
    threads: int = 0,
    length: Optional[int] = None,
) -> npt.NDArray[np.int64]: ...
def match_limits(
    f1: Features,
    f2: Features,
    strips1: npt.ArrayLike,
    strips2: npt.ArrayLike,
    boxes1: npt.ArrayLike,
    boxes2: npt.ArrayLike,
    *,
    absolute: float = 0.3,
    ratio: float = 0.7,
    threads: int = 0,
    length: Optional[int] = None,
) -> npt.NDArray[np.int64]: ...
@overload
def match_claims(
    f1: Features,
    f2: Features,
    strips1: npt.ArrayLike,
    strips2: npt.ArrayLike,
    boxes1: npt.ArrayLike,
    boxes2: npt.ArrayLike,
    *,
    absolute: float = 0.3,
    ratio: float = 0.7,
    threads: int = 0,
    length: Optional[int] = None,
    ratios: Literal[False] = False,
) -> npt.NDArray[np.int64]: ...
@overload
def match_claims(
    f1: Features,
    f2: Features,
    strips1: npt.ArrayLike,
    strips2: npt.ArrayLike,
    boxes1: npt.ArrayLike,
    boxes2: npt.ArrayLike,
    *,
    absolute: float = 0.3,
    ratio: float = 0.7,
    threads: int = 0,
    length: Optional[int] = None,
    ratios: Literal[True],
) -> Tuple[npt.NDArray[np.int64], npt.NDArray[np.float64]]: ...
def match_epipolar(
    f1: Features,
    f2: Features,
    F: npt.ArrayLike,
    *,
    mode: _Mode = "mutual",
    threads: int = 0,
    length: Optional[int] = None,
) -> npt.NDArray[np.int64]: ...
