"""kestrel.plot: pictures of points and matches, drawn with matplotlib.

Images are shown in grey with row 0 at the top and x = column, y = row, as
kestrel.Features gives positions. Without a display (no DISPLAY or
WAYLAND_DISPLAY) matplotlib's Agg backend is chosen before pyplot is first
imported. Each function returns its matplotlib Figure and, given a path,
saves it there as PNG.
"""

from __future__ import annotations

import os

import numpy as np

from ._features import Features

CORRECT_COLOUR = "lime"
WRONG_COLOUR = "red"
MATCH_COLOUR = "yellow"
KEYPOINT_COLOUR = "cyan"


def _pyplot():
    import matplotlib

    if not (os.environ.get("DISPLAY") or os.environ.get("WAYLAND_DISPLAY")):
        matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    return plt


def _grey(image, name: str) -> np.ndarray:
    image = np.asarray(image)
    if image.ndim != 2:
        raise ValueError(f"{name} must be a 2-D array, not {image.ndim}-D")
    if image.dtype.kind == "u":
        return image / float(np.iinfo(image.dtype).max)
    if image.dtype.kind != "f":
        raise ValueError(f"{name} must be an unsigned or float array, not dtype {image.dtype}")
    return image


def _finish(plt, figure, path):
    if path is not None:
        figure.savefig(os.fspath(path), format="png")
    return figure


def _circles(axes, f: Features, dx: float = 0.0, colour: str = KEYPOINT_COLOUR):
    """Each point as a circle of its region's radius (2.5 x scale) with a
    radius drawn along its orientation (counterclockwise as the image is
    seen, rows growing downwards)."""
    from matplotlib.collections import LineCollection, PatchCollection
    from matplotlib.patches import Circle

    x, y, r = f.xy[:, 0] + dx, f.xy[:, 1], f.radius
    axes.add_collection(PatchCollection([Circle((px, py), pr) for px, py, pr in zip(x, y, r)],
                                        facecolor="none", edgecolor=colour, linewidth=0.6))
    ends = np.stack([x + r * np.cos(f.orientation), y - r * np.sin(f.orientation)], axis=1)
    axes.add_collection(LineCollection(np.stack([np.column_stack([x, y]), ends], axis=1),
                                       colors=colour, linewidths=0.6))


def draw_keypoints(img, f: Features, path=None):
    """The image with each point of f as a circle of its region's size and a
    line from its centre along its orientation. Saved as PNG when path is
    given; returns the Figure."""
    if not isinstance(f, Features):
        raise TypeError("f must be kestrel.Features")
    grey = _grey(img, "img")
    plt = _pyplot()
    rows, columns = grey.shape
    figure = plt.figure(figsize=(max(columns, 1) / 100, max(rows, 1) / 100), dpi=100)
    axes = figure.add_axes([0, 0, 1, 1])
    axes.imshow(grey, cmap="gray", vmin=0.0, vmax=1.0, interpolation="nearest")
    _circles(axes, f)
    axes.set_xlim(-0.5, columns - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    axes.set_axis_off()
    return _finish(plt, figure, path)


def draw_matches(img1, img2, f1: Features, f2: Features, matches, correct=None, path=None):
    """The two images side by side (image 1 left, image 2 right, tops
    aligned) and a line for each match (M x 2, index in f1, index in f2):
    green where correct (M booleans) is true, red where false, yellow when
    correct is not given. Saved as PNG when path is given; returns the
    Figure."""
    if not isinstance(f1, Features) or not isinstance(f2, Features):
        raise TypeError("f1 and f2 must be kestrel.Features")
    grey1, grey2 = _grey(img1, "img1"), _grey(img2, "img2")
    matches = np.asarray(matches)
    if matches.size == 0:
        matches = np.zeros((0, 2), dtype=np.int64)
    if matches.ndim != 2 or matches.shape[1] != 2 or matches.dtype.kind not in "iu":
        raise ValueError(f"matches must be an M x 2 integer array, not {matches.shape} {matches.dtype}")
    if np.any(matches < 0) or np.any(matches[:, 0] >= len(f1)) or np.any(matches[:, 1] >= len(f2)):
        raise ValueError("matches hold an index outside the points")
    if correct is not None:
        correct = np.asarray(correct)
        if correct.shape != (len(matches),) or correct.dtype != bool:
            raise ValueError(f"correct must be {len(matches)} booleans")
    rows = max(grey1.shape[0], grey2.shape[0])
    columns = grey1.shape[1] + grey2.shape[1]
    canvas = np.zeros((rows, columns))
    canvas[: grey1.shape[0], : grey1.shape[1]] = grey1
    canvas[: grey2.shape[0], grey1.shape[1]:] = grey2

    from matplotlib.collections import LineCollection

    plt = _pyplot()
    figure = plt.figure(figsize=(max(columns, 1) / 100, max(rows, 1) / 100), dpi=100)
    axes = figure.add_axes([0, 0, 1, 1])
    axes.imshow(canvas, cmap="gray", vmin=0.0, vmax=1.0, interpolation="nearest")
    start = f1.xy[matches[:, 0]]
    end = f2.xy[matches[:, 1]] + [grey1.shape[1], 0.0]
    if correct is None:
        colours = [MATCH_COLOUR] * len(matches)
    else:
        colours = [CORRECT_COLOUR if ok else WRONG_COLOUR for ok in correct]
    axes.add_collection(LineCollection(np.stack([start, end], axis=1), colors=colours, linewidths=0.8))
    axes.set_xlim(-0.5, columns - 0.5)
    axes.set_ylim(rows - 0.5, -0.5)
    axes.set_axis_off()
    return _finish(plt, figure, path)
