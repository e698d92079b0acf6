"""kestrel.plot renders PNG files without a display."""

import os
import subprocess
import sys

import numpy as np
import pytest

from conftest import PACKAGE_PATHS, kestrel

PNG_SIGNATURE = b"\x89PNG\r\n\x1a\n"


def png_size(path):
    data = path.read_bytes()
    assert data[:8] == PNG_SIGNATURE
    return int.from_bytes(data[16:20], "big"), int.from_bytes(data[20:24], "big")


def test_plots_render_to_png_without_a_display(pair, tmp_path):
    _, pixels1, pixels2 = pair
    # A fresh interpreter with no display, so that the backend is chosen there.
    script = f"""
import sys
sys.path[:0] = {PACKAGE_PATHS!r}
import numpy as np, kestrel, kestrel.plot
a, b = np.load({str(tmp_path / 'a.npy')!r}), np.load({str(tmp_path / 'b.npy')!r})
f1, f2 = kestrel.detect(a), kestrel.detect(b)
matches = np.array([[0, 0], [1, 2], [2, 1]])
figure = kestrel.plot.draw_matches(a, b, f1, f2, matches, correct=np.array([True, False, True]),
                                   path={str(tmp_path / 'matches.png')!r})
import matplotlib
print(matplotlib.get_backend(), type(figure).__name__)
kestrel.plot.draw_keypoints(b, f2, path={str(tmp_path / 'points.png')!r})
kestrel.plot.draw_matches(a, b, f1, f2, np.zeros((0, 2), dtype=int), path={str(tmp_path / 'none.png')!r})
"""
    np.save(tmp_path / "a.npy", pixels1)
    np.save(tmp_path / "b.npy", pixels2)
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "MPLBACKEND")}
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["agg", "Figure"]
    rows, columns = pixels1.shape
    assert png_size(tmp_path / "matches.png") == (2 * columns, rows)
    assert png_size(tmp_path / "points.png") == (columns, rows)
    assert png_size(tmp_path / "none.png") == (2 * columns, rows)


def test_plots_refuse_malformed_input(pair):
    import kestrel.plot

    _, pixels1, pixels2 = pair
    f = kestrel.detect(pixels1)
    with pytest.raises(ValueError, match="index"):
        kestrel.plot.draw_matches(pixels1, pixels2, f, f, [[0, len(f)]])
    with pytest.raises(ValueError, match="booleans"):
        kestrel.plot.draw_matches(pixels1, pixels2, f, f, [[0, 0]], correct=[True, False])
    with pytest.raises(ValueError, match="2-D"):
        kestrel.plot.draw_keypoints(np.zeros((3, 4, 5)), f)
