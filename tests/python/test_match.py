"""match, distances and the constrained searches against the matcher programs' reports."""

import re

import numpy as np
import pytest

from conftest import SHIFT, kestrel, run

MATCHED = re.compile(r"Matched feature (\d+) in image 1 with feature (\d+)")


def reported(text):
    """The pairs of a matcher's report, in its order."""
    pairs = [(int(i), int(j)) for i, j in MATCHED.findall(text)]
    return np.array(pairs, dtype=np.int64).reshape(-1, 2)


def write_table(path, rows):
    """A region file for a matcher: an interest point file whose descriptor
    values are the rows (the position, shape and laplace are not used)."""
    with open(path, "w") as out:
        out.write(f"{rows.shape[1] + 1}\n{len(rows)}\n")
        for row in rows:
            out.write("0 0 1 0 1 1 " + " ".join(f"{v:.17g}" for v in row) + "\n")


@pytest.fixture(scope="module")
def points(program_points):
    path1, path2 = program_points
    return path1, path2, kestrel.read_points(path1), kestrel.read_points(path2)


@pytest.mark.parametrize("mode, flags", [("mutual", ["-s"]), ("oneway", [])])
def test_match_pairs_as_mutualsearch_reports_them(points, mode, flags):
    path1, path2, f1, f2 = points
    expected = reported(run("mutualsearch", *flags, "-k1", path1, "-k2", path2))
    pairs = kestrel.match(f1, f2, mode=mode)
    assert pairs.dtype == np.int64 and pairs.shape[1] == 2
    assert len(pairs) > 10
    assert np.array_equal(pairs, expected)


def test_distances_are_the_values_mutualsearch_lists(points):
    path1, path2, f1, f2 = points
    text = run("mutualsearch", "-d", "-k1", path1, "-k2", path2)
    matrix = kestrel.distances(f1, f2)
    assert matrix.shape == (len(f1), len(f2))
    ours = "".join(f"{i} {j} {matrix[i, j]:.6g}\n" for i in range(len(f1)) for j in range(len(f2)))
    assert ours == text


def regions_around(f, shift, rng):
    """Boxes (N x 4) and strips (N x 8) in the other image, most around the
    point moved by shift, some elsewhere; wide enough to admit several
    candidates; values exact in binary."""
    x = np.round(f.xy[:, 0] + shift[0])
    y = np.round(f.xy[:, 1] + shift[1])
    far = rng.random(len(f)) < 0.3
    x[far] += 40
    boxes = np.column_stack([x - 25, x + 25, y - 20, y + 20])
    # Horizontal strips from 25 left of the point, 50 long, 6 to each side.
    n = len(f)
    strips = np.column_stack([np.ones(n), np.zeros(n), np.zeros(n), np.ones(n), x - 25, y, np.full(n, 50.0),
                              np.full(n, 6.0)])
    return boxes, strips


def test_constrained_searches_pair_as_their_programs(points, tmp_path):
    path1, path2, f1, f2 = points
    rng = np.random.default_rng(3)
    boxes1, strips1 = regions_around(f1, SHIFT, rng)
    boxes2, strips2 = regions_around(f2, (-SHIFT[0], -SHIFT[1]), rng)
    for name, table in [("boxes1", boxes1), ("boxes2", boxes2), ("strips1", strips1), ("strips2", strips2)]:
        write_table(tmp_path / name, table)
    files = ["-k1", path1, "-k2", path2]
    box_args = ["-S1", tmp_path / "boxes1", "-S2", tmp_path / "boxes2"]
    strip_args = ["-S1", tmp_path / "strips1", "-S2", tmp_path / "strips2"]
    limited = [*strip_args, "-RS1", tmp_path / "boxes1", "-RS2", tmp_path / "boxes2"]
    cases = [
        ("boxsearch", box_args, lambda: kestrel.match_boxes(f1, f2, boxes1, boxes2)),
        ("stripsearch", strip_args, lambda: kestrel.match_strips(f1, f2, strips1, strips2)),
        ("stripsearch-limits", limited, lambda: kestrel.match_limits(f1, f2, strips1, strips2, boxes1, boxes2)),
        ("stripsearch-limits", [*limited, "-abs", "0.2", "-ratio", "0.6"],
         lambda: kestrel.match_limits(f1, f2, strips1, strips2, boxes1, boxes2, absolute=0.2, ratio=0.6)),
        ("coversearch", limited, lambda: kestrel.match_claims(f1, f2, strips1, strips2, boxes1, boxes2)),
    ]
    # The programs compare as many descriptor values as the last point file
    # they read has: the point files come last, so all of them.
    for program, args, search in cases:
        expected = reported(run(program, "-s", *args, *files))
        assert len(expected) > 5, program
        assert np.array_equal(search(), expected), program
    # With a box file last, 4 values.
    expected = reported(run("boxsearch", "-s", *files, *box_args))
    assert not np.array_equal(expected, kestrel.match_boxes(f1, f2, boxes1, boxes2))
    assert np.array_equal(kestrel.match_boxes(f1, f2, boxes1, boxes2, length=4), expected)
    # The claims' ratios are the ones coversearch reports.
    text = run("coversearch", "-s", *limited, *files)
    pairs, ratios = kestrel.match_claims(f1, f2, strips1, strips2, boxes1, boxes2, ratios=True)
    assert [f"{r:.6g}" for r in ratios] == re.findall(r"in image 2 (\S+) Ratio", text)


@pytest.mark.parametrize("mode, flags", [("mutual", ["-s"]), ("oneway", [])])
def test_epipolar_search_pairs_as_epipolarsearch(points, tmp_path, mode, flags):
    path1, path2, f1, f2 = points
    # Image 2 is image 1 moved by SHIFT: the line of p is y = p.y + SHIFT[1].
    F = np.array([[0.0, 0.0, 0.0], [0.0, 0.0, 1.0], [0.0, -1.0, -float(SHIFT[1])]])
    (tmp_path / "F").write_text(" ".join(f"{v:g}" for v in F.ravel()) + "\n")
    expected = reported(run("epipolarsearch", *flags, "-k1", path1, "-k2", path2, "-F", tmp_path / "F"))
    assert len(expected) > 5
    assert np.array_equal(kestrel.match_epipolar(f1, f2, F, mode=mode), expected)


def test_detected_features_match_as_their_files_do(pair, points):
    # Features straight from detect keep full precision; with the file's six
    # digits the pairs of this scene are the same.
    _, pixels1, pixels2 = pair
    _, _, f1, f2 = points
    pairs = kestrel.match(kestrel.detect(pixels1), kestrel.detect(pixels2))
    assert np.array_equal(pairs, kestrel.match(f1, f2))
    # And they are right: image 2 is image 1 moved by SHIFT.
    offset = f2.xy[pairs[:, 1]] - f1.xy[pairs[:, 0]]
    assert np.mean(np.all(np.abs(offset - SHIFT) < 1.0, axis=1)) > 0.9
