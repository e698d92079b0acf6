"""Every refused input raises its exception, with the library's message where it has one."""

import numpy as np
import pytest

from conftest import kestrel, write_pgm

IMAGE = np.full((40, 50), 0.5)


def features(n, length=4, laplace=1):
    return kestrel.Features(xy=np.zeros((n, 2)), scale=np.ones(n), laplace=np.full(n, laplace),
                            descriptors=np.zeros((n, length)))


def test_files_that_cannot_be_read_or_written_raise_os_error(tmp_path):
    missing = tmp_path / "missing.pgm"
    with pytest.raises(OSError, match=f"Sorry, could not open: {missing}"):
        kestrel.read_image(missing)
    (tmp_path / "text.pgm").write_text("not an image\n")
    with pytest.raises(OSError, match="PGM"):
        kestrel.read_image(tmp_path / "text.pgm")
    (tmp_path / "short.kestrel").write_text("3\n2\n1 2 0.04 0 0.04 1 0.5 0.5\n")
    with pytest.raises(OSError, match="short.kestrel"):
        kestrel.read_points(tmp_path / "short.kestrel")
    with pytest.raises(OSError):
        kestrel.read_points(tmp_path / "missing.kestrel")
    with pytest.raises(OSError):
        kestrel.write_points(tmp_path / "no" / "such" / "dir.kestrel", features(1))


@pytest.mark.parametrize("image, message", [
    (np.zeros((4, 5, 3)), "2-D"),
    (np.zeros(20), "2-D"),
    (np.zeros((40, 50), dtype=np.int32), "dtype int32"),
    (np.zeros((40, 50), dtype=bool), "dtype bool"),
    ("image.pgm", "2-D"),
    (np.zeros((0, 5)), "An image needs at least 1 x 1 pixels"),
])
def test_malformed_images_raise_value_error(image, message):
    with pytest.raises(ValueError, match=message):
        kestrel.detect(image)


@pytest.mark.parametrize("options, message", [
    ({"step": 0}, "Sampling step -ss 0"),
    ({"initial_lobe": 0}, "Lobe size -ms 0"),
    ({"index_size": 0}, "Descriptor size -in 0"),
    ({"index_size": 20000, "extended": True}, "Descriptor size -in 20000"),
    ({"threads": -1}, "threads"),
])
def test_refused_settings_raise_value_error(options, message):
    with pytest.raises(ValueError, match=message):
        kestrel.detect(IMAGE, **options)


@pytest.mark.parametrize("regions, message", [
    (np.zeros((2, 4)), "5 columns"),
    (np.array([[10.0, 10.0, np.nan, 0.0, 0.1]]), "not finite"),
    (np.array([[10.0, np.inf, 0.1, 0.0, 0.1]]), "not finite"),
    (np.array([[10.0, 10.0, 0.0, 0.0, 0.0]]), "row 0"),
    (np.array([["a", "b", "c", "d", "e"]]), "real numbers"),
])
def test_malformed_regions_raise_value_error(regions, message):
    with pytest.raises(ValueError, match=message):
        kestrel.describe(IMAGE, regions)


def test_inconsistent_features_are_refused():
    with pytest.raises(ValueError):
        kestrel.Features(xy=np.zeros((3, 2)), scale=np.ones(2))
    with pytest.raises(ValueError):
        kestrel.Features(xy=np.zeros((3, 3)))
    with pytest.raises(ValueError):
        kestrel.Features(xy=np.zeros((2, 2)), laplace=[2, 0])
    with pytest.raises(TypeError):
        kestrel.write_points("x.kestrel", np.zeros((3, 2)))
    broken = features(3)
    broken.scale = np.ones(2)   # the arrays are public: checked again on the way in
    with pytest.raises(ValueError, match="one row per point"):
        kestrel.write_points("x.kestrel", broken)


def test_refused_matching_inputs_raise_value_error():
    f = features(3)
    cases = [
        (lambda: kestrel.match(f, f, mode="both"), "mode"),
        (lambda: kestrel.match(f, f, threads=-2), "threads"),
        (lambda: kestrel.match(f, features(3, length=8)), ""),
        (lambda: kestrel.match(f, f, length=9), ""),
        (lambda: kestrel.distances(f, features(2, length=5)), ""),
        (lambda: kestrel.match_boxes(f, f, np.zeros((2, 4)), np.zeros((3, 4))), "one row per point"),
        (lambda: kestrel.match_boxes(f, f, np.zeros((3, 3)), np.zeros((3, 4))), "4 columns"),
        (lambda: kestrel.match_strips(f, f, np.zeros((3, 8)), np.zeros((3, 4))), "8 columns"),
        (lambda: kestrel.match_limits(f, f, np.zeros((3, 8)), np.zeros((3, 8)), np.zeros((3, 4)),
                                      np.zeros((3, 4)), absolute=np.nan), "finite"),
        (lambda: kestrel.match_claims(f, f, np.zeros((3, 8)), np.zeros((3, 8)), np.zeros((3, 4)),
                                      np.zeros((2, 4))), "one row per point"),
        (lambda: kestrel.match_epipolar(f, f, np.zeros((2, 3))), "3 x 3"),
        (lambda: kestrel.match_epipolar(f, f, np.full((3, 3), np.inf)), "not finite"),
        (lambda: kestrel.match_epipolar(f, f, np.zeros((3, 3)), mode="two"), "mode"),
    ]
    for call, message in cases:
        with pytest.raises(ValueError, match=message):
            call()


def test_diagnostics_come_as_warnings():
    # A region far outside the image: its descriptor cannot be scaled.
    with pytest.warns(RuntimeWarning, match="^Kestrel::normalise: NaN fever"):
        f = kestrel.describe(IMAGE, [[500.0, 500.0, 0.01, 0.0, 0.01]])
    assert len(f) == 1
    with pytest.raises(ValueError, match="Image doubling"):
        kestrel.detect(np.zeros((1, 1)), double=True)
