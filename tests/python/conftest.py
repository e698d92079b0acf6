"""Shared fixtures of the Python package's tests.

The package is imported from the CMake build (KESTREL_BUILD_DIR, by default
build/ of the repository: build/python holds kestrel with its extension) and
the programs are run from its bin/. With KESTREL_PYTHON_INSTALLED=1 the
installed package is tested instead (the programs still come from the build).
"""

import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("KESTREL_BUILD_DIR", ROOT / "build")).resolve()
BIN = BUILD / "bin"
# Where the package is imported from, ahead of sys.path (also for the
# interpreters the tests start).
PACKAGE_PATHS = [] if os.environ.get("KESTREL_PYTHON_INSTALLED") == "1" else [str(BUILD / "python")]
sys.path[:0] = PACKAGE_PATHS

import kestrel  # noqa: E402


def run(program, *args, cwd=None):
    """Runs a program of the build; returns its standard output. A failure fails the test."""
    done = subprocess.run([str(BIN / program), *map(str, args)], cwd=cwd, capture_output=True, text=True)
    assert done.returncode == 0, f"{program} {' '.join(map(str, args))}: {done.stderr}"
    return done.stdout


def write_pgm(path, pixels):
    """An 8-bit binary PGM of a uint8 array."""
    pixels = np.asarray(pixels, dtype=np.uint8)
    with open(path, "wb") as out:
        out.write(b"P5\n%d %d\n255\n" % (pixels.shape[1], pixels.shape[0]))
        out.write(pixels.tobytes())


def scene(rows, columns, seed, blobs=40):
    """A grey scene of dark and bright blobs of many sizes, uint8."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:rows, 0:columns].astype(np.float64)
    image = np.full((rows, columns), 0.5)
    for _ in range(blobs):
        cx, cy = rng.uniform(0, columns), rng.uniform(0, rows)
        sigma = rng.uniform(1.5, 6.0)
        image += rng.choice([-1.0, 1.0]) * rng.uniform(0.2, 0.4) * np.exp(
            -((x - cx) ** 2 + (y - cy) ** 2) / (2 * sigma**2))
    image += rng.normal(0, 0.01, image.shape)
    return np.clip(np.round(image * 255), 0, 255).astype(np.uint8)


# Two views of one scene, image 2 being image 1 moved by SHIFT (x, y).
SHIFT = (6, 4)


@pytest.fixture(scope="session")
def pair(tmp_path_factory):
    """(directory, pixels1, pixels2): image1.pgm and image2.pgm written there."""
    directory = tmp_path_factory.mktemp("pair")
    canvas = scene(170, 220, seed=7, blobs=500)
    pixels1 = canvas[4:164, 6:214]
    pixels2 = canvas[0:160, 0:208]
    assert pixels1.shape == pixels2.shape == (160, 208)
    write_pgm(directory / "image1.pgm", pixels1)
    write_pgm(directory / "image2.pgm", pixels2)
    return directory, pixels1, pixels2


@pytest.fixture(scope="session")
def program_points(pair):
    """The detector's point files of the two images (default settings)."""
    directory, _, _ = pair
    for k in (1, 2):
        run("kestrel", "-i", f"image{k}.pgm", "-o", f"image{k}.kestrel", "-q", cwd=directory)
    return directory / "image1.kestrel", directory / "image2.kestrel"
