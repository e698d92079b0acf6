"""kestrel.evaluate on cases worked out by hand."""

import numpy as np
import pytest

from conftest import kestrel
from kestrel import evaluate

SHIFT = np.array([[1.0, 0.0, 7.0], [0.0, 1.0, -3.0], [0.0, 0.0, 1.0]])
DOUBLE = np.diag([2.0, 2.0, 1.0])


def points(xy, scale):
    xy = np.asarray(xy, dtype=float)
    return kestrel.Features(xy=xy, scale=np.broadcast_to(np.asarray(scale, dtype=float), (len(xy),)).copy())


def test_match_accuracy_counts_matches_within_each_threshold():
    xy1 = np.array([[10.0, 10.0], [20.0, 5.0], [0.0, 0.0], [50.0, 40.0]])
    # Partners of the mapped points at distances 0, 1.5, 5 (a 3-4-5 offset), 12.
    mapped = xy1 + [7.0, -3.0]
    xy2 = mapped + [[0.0, 0.0], [1.5, 0.0], [3.0, 4.0], [0.0, -12.0]]
    matches = np.array([[0, 0], [1, 1], [2, 2], [3, 3]])
    accuracy = evaluate.match_accuracy(xy1, xy2, matches, SHIFT)
    assert np.array_equal(accuracy, [0.25, 0.5, 0.5, 0.5, 0.75, 0.75, 0.75, 0.75, 0.75, 0.75])
    # Other thresholds, Features instead of arrays, matches in another order.
    assert np.array_equal(evaluate.match_accuracy(points(xy1, 1), points(xy2, 1), matches[::-1], SHIFT,
                                                  thresholds=[0, 1.5, 12, 100]), [0.25, 0.5, 1.0, 1.0])
    # A partner that is another point's is wrong.
    assert np.array_equal(evaluate.match_accuracy(xy1, xy2, [[0, 1]], SHIFT, thresholds=[1]), [0.0])
    assert np.all(np.isnan(evaluate.match_accuracy(xy1, xy2, np.zeros((0, 2), dtype=int), SHIFT)))


def test_homographies_map_points_and_ellipses():
    H = np.array([[2.0, 0.0, 1.0], [0.0, 3.0, -2.0], [0.0, 0.0, 1.0]])
    assert np.array_equal(evaluate.map_points(H, [[1.0, 1.0], [0.0, 2.0]]), [[3.0, 1.0], [1.0, 4.0]])
    projective = np.array([[1.0, 0.0, 0.0], [0.0, 1.0, 0.0], [0.5, 0.0, 1.0]])
    assert np.allclose(evaluate.map_points(projective, [[2.0, 4.0]]), [[1.0, 2.0]])
    # A circle of radius 2 scaled by 2 across and 3 down: semi-axes 4 and 6.
    mapped = evaluate.map_ellipses(H, [[1.0, 1.0, 0.25, 0.0, 0.25]])
    assert np.allclose(mapped, [[3.0, 1.0, 1 / 16, 0.0, 1 / 36]])


@pytest.mark.parametrize("first, second, error, tolerance", [
    ([0, 0, 0.01, 0, 0.01], [0, 0, 0.01, 0, 0.01], 0.0, 0.0),                  # identical
    ([0, 0, 0.2, 0.05, 0.1], [0, 0, 0.2, 0.05, 0.1], 0.0, 0.0),                # identical ellipses
    ([0, 0, 0.01, 0, 0.01], [25, 0, 0.01, 0, 0.01], 1.0, 0.0),                 # disjoint circles of radius 10
    ([0, 0, 0.01, 0, 0.01], [0, 0, 0.0025, 0, 0.0025], 0.75, 0.005),           # radius 10 inside radius 20
    # Circles of radius 1 at distance 1: the lens has area 2pi/3 - sqrt(3)/2.
    ([0, 0, 1, 0, 1], [1, 0, 1, 0, 1],
     1 - (2 * np.pi / 3 - np.sqrt(3) / 2) / (2 * np.pi - (2 * np.pi / 3 - np.sqrt(3) / 2)), 0.005),
    # Ellipses with axes 2 x 1 and 1 x 2 about one centre: the overlap error
    # of a shape and its quarter turn, 1 - I / (4 pi - I), I = 8 atan(1/2).
    ([0, 0, 0.25, 0, 1], [0, 0, 1, 0, 0.25], 1 - 8 * np.arctan(0.5) / (4 * np.pi - 8 * np.arctan(0.5)), 0.005),
])
def test_overlap_errors(first, second, error, tolerance):
    measured = evaluate.overlap_errors([first], [second])[0]
    assert abs(measured - error) <= tolerance
    assert abs(evaluate.overlap_errors([second], [first])[0] - error) <= tolerance


def test_repeatability_of_shifted_and_scaled_points():
    xy = np.array([[40.0, 40.0], [100.0, 60.0], [60.0, 110.0], [150.0, 130.0]])
    f1 = points(xy, [2.0, 3.0, 1.6, 4.0])
    shape = (200, 200)
    # The same regions moved by H: all four correspond, one to one, in order.
    f2 = points(xy + [7.0, -3.0], f1.scale)
    found = evaluate.correspondences(f1, f2, SHIFT, shape, shape)
    assert np.array_equal(found.pairs, [[0, 0], [1, 1], [2, 2], [3, 3]]) and np.all(found.errors == 0)
    assert evaluate.repeatability(f1, f2, SHIFT, shape, shape) == 1.0
    # Image 2 twice as large: positions and scales doubled.
    f2 = points(2 * xy, 2 * f1.scale)
    assert evaluate.repeatability(f1, f2, DOUBLE, shape, (400, 400)) == 1.0
    # Scales off by a factor of 2: areas 1:4, overlap error 0.75.
    f2 = points(2 * xy, f1.scale)
    assert evaluate.repeatability(f1, f2, DOUBLE, shape, (400, 400)) == 0.0
    assert evaluate.repeatability(f1, f2, DOUBLE, shape, (400, 400), overlap_error=0.8) == 1.0


def test_repeatability_counts_regions_inside_the_other_image():
    f1 = points([[20.0, 20.0], [60.0, 60.0], [97.0, 50.0], [50.0, 50.0]], 2.0)
    # Image 2 is image 1 moved by (-10, 0) and 90 wide. Image-1 point 2 (x 87
    # there, radius 5) reaches past column 90; image-2 point 2 is its partner
    # and reaches past column 100 of image 1; image-2 point 3 maps back to
    # x 2, its circle past column 0; image-2 point 4 has no partner.
    H = np.array([[1.0, 0.0, -10.0], [0.0, 1.0, 0.0], [0.0, 0.0, 1.0]])
    f2 = points([[10.0, 20.0], [50.0, 61.0], [87.0, 50.0], [-8.0, 30.0], [70.0, 80.0]], 2.0)
    found = evaluate.correspondences(f1, f2, H, (100, 100), (100, 90))
    assert (found.counted1, found.counted2) == (3, 3)
    # Point 1 is one pixel off: after scaling to radius 30 that is a small error.
    assert np.array_equal(found.pairs, [[0, 0], [1, 1]]) and 0 < found.errors[1] < 0.1
    assert evaluate.repeatability(f1, f2, H, (100, 100), (100, 90)) == 2 / 3
    # matching score: only matches that are correspondences count.
    matches = np.array([[0, 0], [1, 2], [3, 1]])
    assert evaluate.matching_score(f1, f2, H, (100, 100), (100, 90), matches) == 1 / 3


def test_correspondences_are_one_to_one_by_increasing_error():
    f1 = points([[50.0, 50.0]], 4.0)
    f2 = points([[52.0, 50.0], [50.0, 50.5], [50.0, 50.0]], 4.0)
    identity = np.eye(3)
    found = evaluate.correspondences(f1, f2, identity, (100, 100), (100, 100))
    assert np.array_equal(found.pairs, [[0, 2]])


def test_evaluation_refuses_bad_input():
    f = points([[1.0, 1.0]], 1.0)
    with pytest.raises(ValueError):
        evaluate.match_accuracy([[0.0, 0.0]], [[0.0, 0.0]], [[0, 1]], SHIFT)
    with pytest.raises(ValueError):
        evaluate.match_accuracy([[0.0, 0.0]], [[0.0, 0.0]], [[0, 0]], np.eye(2))
    with pytest.raises(ValueError):
        evaluate.repeatability(f, f, np.zeros((3, 3)), (10, 10), (10, 10))
    with pytest.raises(ValueError):
        evaluate.repeatability(f, f, np.eye(3), (10, 10), (10, 10), overlap_error=2)
    with pytest.raises(TypeError):
        evaluate.repeatability(f.xy, f, np.eye(3), (10, 10), (10, 10))
