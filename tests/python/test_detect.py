"""detect, describe, read_image and the point files against the detector program, byte for byte."""

import numpy as np
import pytest

from conftest import kestrel, run, write_pgm

# (keyword options of detect, the program's options) for one behaviour each.
SETTINGS = [
    ({}, []),
    ({"threshold": 1.5}, ["-thres", "15000"]),
    ({"double": True}, ["-d"]),
    ({"upright": True}, ["-u"]),
    ({"extended": True}, ["-e"]),
    ({"index_size": 3}, ["-in", "3"]),
    ({"initial_lobe": 5, "octaves": 3, "step": 1}, ["-ms", "5", "-oc", "3", "-ss", "1"]),
]


@pytest.mark.parametrize("options, args", SETTINGS, ids=[" ".join(a) or "default" for _, a in SETTINGS])
def test_detect_writes_the_programs_bytes(pair, tmp_path, options, args):
    directory, pixels, _ = pair
    run("kestrel", "-i", directory / "image1.pgm", "-o", tmp_path / "program.kestrel", "-q", *args)
    features = kestrel.detect(kestrel.read_image(directory / "image1.pgm"), **options)
    assert len(features) > 10
    kestrel.write_points(tmp_path / "python.kestrel", features)
    assert (tmp_path / "python.kestrel").read_bytes() == (tmp_path / "program.kestrel").read_bytes()
    # The pixels as uint8 give the same bits as the file's values.
    assert kestrel.detect(pixels, **options) == features


def test_write_points_without_laplace_is_the_programs_nl(pair, tmp_path):
    directory, pixels, _ = pair
    run("kestrel", "-i", directory / "image1.pgm", "-o", tmp_path / "program.kestrel", "-q", "-nl")
    kestrel.write_points(tmp_path / "python.kestrel", kestrel.detect(pixels), laplace=False)
    assert (tmp_path / "python.kestrel").read_bytes() == (tmp_path / "program.kestrel").read_bytes()


def test_read_image_gives_the_samples_over_maxval(tmp_path):
    pixels = np.arange(12, dtype=np.uint8).reshape(3, 4) * 20
    write_pgm(tmp_path / "small.pgm", pixels)
    image = kestrel.read_image(tmp_path / "small.pgm")
    assert image.dtype == np.float64 and image.shape == (3, 4)
    assert np.array_equal(image, pixels / 255.0)


def test_image_layouts_and_dtypes_give_the_same_features(pair):
    _, pixels, _ = pair
    expected = kestrel.detect(pixels)
    wide = np.zeros((pixels.shape[0], 2 * pixels.shape[1]), dtype=np.uint8)
    wide[:, ::2] = pixels
    padded = np.zeros((pixels.shape[0] + 3, pixels.shape[1] + 5))
    padded[1:-2, 2:-3] = pixels / 255.0
    variants = {
        "uint16 (s x 257 / 65535 = s / 255)": pixels.astype(np.uint16) * 257,
        "big-endian uint16": (pixels.astype(np.uint16) * 257).astype(">u2"),
        "float64": pixels / 255.0,
        "columns not adjacent": wide[:, ::2],
        "column-major": np.asfortranarray(pixels),
        "rows of a larger array": padded[1:-2, 2:-3],
    }
    for name, image in variants.items():
        assert kestrel.detect(image) == expected, name
    # Rows upwards (a negative stride) and columns leftwards: copied.
    for image in (np.flipud(pixels), np.fliplr(pixels / 255.0)):
        assert kestrel.detect(image) == kestrel.detect(image.copy())


def test_float32_is_used_as_float64(pair):
    _, pixels, _ = pair
    image = (pixels / 255.0).astype(np.float32)
    assert kestrel.detect(image) == kestrel.detect(image.astype(np.float64))


def test_describe_writes_what_the_program_writes_for_regions(pair, tmp_path):
    directory, pixels, _ = pair
    # x y a b c: circles and ellipses, values exact in binary.
    regions = np.array([
        [40.5, 30.25, 0.015625, 0.0, 0.015625],
        [70.0, 50.0, 0.0625, 0.0078125, 0.03125],
        [20.75, 60.5, 0.25, 0.0, 0.25],
        [100.0, 45.0, 0.00390625, -0.0009765625, 0.0078125],
    ])
    with open(tmp_path / "regions", "w") as out:
        out.write(f"1\n{len(regions)}\n")
        for row in regions:
            out.write(" ".join(repr(float(v)) for v in row) + "\n")
    for options, args in [({}, []), ({"upright": True, "extended": True}, ["-u", "-e"])]:
        run("kestrel", "-p1", tmp_path / "regions", "-i", directory / "image1.pgm", "-o",
            tmp_path / "program.kestrel", "-q", *args)
        features = kestrel.describe(pixels, regions, **options)
        assert len(features) == len(regions) and np.all(features.strength == 0)
        kestrel.write_points(tmp_path / "python.kestrel", features)
        assert (tmp_path / "python.kestrel").read_bytes() == (tmp_path / "program.kestrel").read_bytes()


def test_read_points_round_trip(program_points, tmp_path):
    path, _ = program_points
    features = kestrel.read_points(path)
    assert features.length == 64 and len(features) > 10
    assert set(np.unique(features.laplace)) <= {-1, 1}
    kestrel.write_points(tmp_path / "again.kestrel", features)
    assert (tmp_path / "again.kestrel").read_bytes() == path.read_bytes()


def test_features_index_like_arrays(pair):
    _, pixels, _ = pair
    f = kestrel.detect(pixels)
    n = len(f)
    head = f[:5]
    assert isinstance(head, kestrel.Features) and len(head) == 5
    assert np.array_equal(head.descriptors, f.descriptors[:5])
    last = f[-1]
    assert len(last) == 1 and np.array_equal(last.xy, f.xy[n - 1:])
    mask = f.laplace > 0
    bright = f[mask]
    assert len(bright) == np.count_nonzero(mask) and np.all(bright.laplace == 1)
    chosen = f[np.array([3, 0, 3])]
    assert np.array_equal(chosen.scale, f.scale[[3, 0, 3]])
    with pytest.raises(IndexError):
        f[n]
    with pytest.raises(IndexError):
        f[np.ones(n + 1, dtype=bool)]
    assert f[2:4] == f[np.array([2, 3])] and f[2:4] != f[2:5]


def test_threads_detect_at_once_with_the_same_results(pair):
    from concurrent.futures import ThreadPoolExecutor

    _, pixels1, pixels2 = pair
    expected = [kestrel.detect(pixels1), kestrel.detect(pixels2)]
    with ThreadPoolExecutor(max_workers=4) as pool:
        results = list(pool.map(kestrel.detect, [pixels1, pixels2] * 4))
    assert all(result == expected[k % 2] for k, result in enumerate(results))


@pytest.mark.parametrize("threads", [1, 2, 3, 7])
def test_every_thread_count_gives_the_same_features_and_pairs(pair, threads):
    _, pixels1, pixels2 = pair
    one = [kestrel.detect(pixels, threads=1) for pixels in (pixels1, pixels2)]
    many = [kestrel.detect(pixels, threads=threads) for pixels in (pixels1, pixels2)]
    assert many == one
    assert np.array_equal(kestrel.match(*many, threads=threads), kestrel.match(*one, threads=1))
    assert np.array_equal(kestrel.match(*many, mode="oneway", threads=threads), kestrel.match(*one, mode="oneway", threads=1))
