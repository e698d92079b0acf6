"""python3 -m kestrel extract / match: HDF5 files of a collection, serial, on a
local Dask cluster and through a running scheduler, against the programs.

One image is a PNG: the collection reads every format the programs read.
"""

import os
import shutil
import re
import socket
import subprocess
import sys
import time

import numpy as np
import pytest

from conftest import BIN, PACKAGE_PATHS, kestrel, run

h5py = pytest.importorskip("h5py")
pytest.importorskip("distributed")

from kestrel import collection  # noqa: E402

# (name, scene options): two scenes, three views each; one in a subfolder each.
VIEWS = [
    ("a0.pgm", ["--seed", "1"]),
    ("a1.pgm", ["--seed", "1", "--angle", "5"]),
    ("sub/a2.pgm", ["--seed", "1", "--scale", "1.1"]),
    ("b0.pgm", ["--seed", "2"]),
    ("b1.pgm", ["--seed", "2", "--angle", "-4", "--scale", "0.95"]),
    ("sub/b2.png", ["--seed", "2", "--angle", "3"]),
]
NAMES = sorted(name for name, _ in VIEWS)
CORRUPT = "corrupt.pgm"
MATCHED = re.compile(r"Matched feature (\d+) in image 1 with feature (\d+)")
DEFAULTS = {name: default for name, _, default, _ in collection.DETECTOR_OPTIONS}


def environment():
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(PACKAGE_PATHS + [env.get("PYTHONPATH", "")])
    return env


def command(*args, cwd=None):
    """python3 -m kestrel args: (status, standard error)."""
    done = subprocess.run([sys.executable, "-m", "kestrel", *map(str, args)], cwd=cwd, env=environment(),
                          capture_output=True, text=True, timeout=300)
    return done.returncode, done.stderr


def contents(path):
    """Every dataset and attribute of an HDF5 file: {name: (value, attributes)}."""
    items = {}

    def visit(name, item):
        value = item[()] if isinstance(item, h5py.Dataset) else None
        items[name] = (value, dict(item.attrs))
    with h5py.File(path, "r") as f:
        f.visititems(visit)
    return items


def assert_same(path1, path2):
    a, b = contents(path1), contents(path2)
    assert sorted(a) == sorted(b)
    for name in a:
        (v1, attrs1), (v2, attrs2) = a[name], b[name]
        assert attrs1 == attrs2, name
        if v1 is not None:
            assert v1.dtype == v2.dtype and v1.shape == v2.shape, name
            assert np.array_equal(v1, v2, equal_nan=v1.dtype.kind == "f"), name


def reported_pairs(text):
    """The pairs of a matcher's report, in its order."""
    pairs = [(int(i), int(j)) for i, j in MATCHED.findall(text)]
    return np.array(pairs, dtype=np.int64).reshape(-1, 2)


@pytest.fixture(scope="module")
def folder(tmp_path_factory):
    """The images (with a truncated one) and the programs' point files of each."""
    root = tmp_path_factory.mktemp("collection")
    images, points = root / "images", root / "points"
    for name, options in VIEWS:
        (images / name).parent.mkdir(parents=True, exist_ok=True)
        (points / name).parent.mkdir(parents=True, exist_ok=True)
        if name.endswith(".png"):   # the scene as a grey PNG
            from PIL import Image
            pgm = images / (name + ".pgm")
            run("scene", pgm, 160, 120, *options)
            Image.fromarray(np.round(kestrel.read_image(pgm) * 255).astype(np.uint8), "L").save(images / name)
            pgm.unlink()
        else:
            run("scene", images / name, 160, 120, *options)
        run("kestrel", "-i", images / name, "-o", points / name, "-q")
    (images / CORRUPT).write_bytes((images / "a0.pgm").read_bytes()[:100])
    (images / "notes.txt").write_text("not an image\n")
    return root


@pytest.fixture(scope="module")
def serial(folder):
    """The serial run's features and matches files."""
    features, matches = folder / "serial-features.h5", folder / "serial-matches.h5"
    status, errors = command("extract", folder / "images", "--output", features)
    assert status == 1
    assert errors.splitlines() == [f"{folder / 'images' / CORRUPT}: Input image ends after 85 of 19200 pixel bytes"]
    status, errors = command("match", features, "--pairs", "exhaustive", "--output", matches)
    assert (status, errors) == (0, "")
    return features, matches


MODES = [("mutual", ["-s"]), ("oneway", [])]


def test_serial_results_are_the_programs(folder, serial, tmp_path):
    features, matches = serial
    with h5py.File(features, "r") as f:
        assert collection.image_names(f) == NAMES
        loaded = {}
        for name in NAMES:
            group = f[name]
            assert {k: v for k, v in group.attrs.items() if k != "digest"} == DEFAULTS
            assert list(group["image_size"][()]) == [160, 120]
            loaded[name] = collection.read_features(group)
            kestrel.write_points(tmp_path / "points", loaded[name])
            assert (tmp_path / "points").read_bytes() == (folder / "points" / name).read_bytes(), name
    oneway = tmp_path / "oneway.h5"
    assert collection.match(features, "exhaustive", oneway, "oneway", collection.Runner()) == (15, 0)
    for (mode, flags), path in zip(MODES, [matches, oneway]):
        matched = 0
        with h5py.File(path, "r") as m:
            for i, a in enumerate(NAMES):
                for b in NAMES[i + 1:]:
                    group = m[collection.encode(a)][collection.encode(b)]
                    assert (group.attrs["image0"], group.attrs["image1"], group.attrs["mode"]) == (a, b, mode)
                    partner, distance = group["matches0"][()], group["distances0"][()]
                    assert partner.dtype == np.int32 and partner.shape == (len(loaded[a]),)
                    expected = reported_pairs(run("mutualsearch", *flags, "-k1", folder / "points" / a,
                                                  "-k2", folder / "points" / b))
                    ours = np.flatnonzero(partner >= 0)
                    assert np.array_equal(np.column_stack([ours, partner[ours]]), expected), (mode, a, b)
                    assert np.all(np.isnan(distance[partner < 0]))
                    table = kestrel.distances(loaded[a], loaded[b])
                    assert np.array_equal(distance[ours], table[ours, partner[ours]])
                    matched += len(ours)
        assert matched > 100, mode


def test_local_cluster_gives_the_serial_results_and_runs_resume(folder, serial, tmp_path):
    features, matches = tmp_path / "features.h5", tmp_path / "matches.h5"
    status, errors = command("extract", folder / "images", "--output", features, "--workers", 2)
    assert status == 1
    assert errors.splitlines() == [f"{folder / 'images' / CORRUPT}: Input image ends after 85 of 19200 pixel bytes"]
    assert command("match", features, "--pairs", "exhaustive", "--output", matches, "--workers", 2) == (0, "")
    assert_same(features, serial[0])
    assert_same(matches, serial[1])
    # Again: only the corrupt image is tried, and no pair.
    runner = collection.Runner()
    images = collection.find_images([folder / "images"])
    assert [name for name, _ in images] == sorted(NAMES + [CORRUPT])
    assert collection.extract(images, features, DEFAULTS, runner) == (0, 1)
    assert collection.match(features, "exhaustive", matches, "mutual", runner) == (0, 0)
    assert_same(features, serial[0])
    assert_same(matches, serial[1])
    # Other settings redo the images they concern, and then the pairs of
    # those images: of a0 a1 b0 b1 sub/a2 sub/b2 in sequence, a0-a1 and a1-b0.
    assert collection.extract(images[:2], features, {**DEFAULTS, "upright": True}, runner) == (2, 0)
    with h5py.File(features, "r") as f:
        assert [bool(f[name].attrs["upright"]) for name in NAMES] == [True, True, False, False, False, False]
    assert collection.match(features, "sequential:1", matches, "mutual", runner) == (2, 0)
    assert collection.match(features, "sequential:1", matches, "mutual", runner) == (0, 0)


def test_names_and_pairs(tmp_path):
    for name in ["a.pgm", "sub/a.pgm", "50%/x%2Fy.pgm", "%25"]:
        assert "/" not in collection.encode(name)
        assert collection.decode(collection.encode(name)) == name
    assert collection.pair_path("sub/a.pgm", "b%.pgm") == "sub%2Fa.pgm/b%25.pgm"
    names = ["a", "b", "c", "d"]
    assert collection.pairs_of("exhaustive", names) == [("a", "b"), ("a", "c"), ("a", "d"), ("b", "c"), ("b", "d"),
                                                        ("c", "d")]
    assert collection.pairs_of("sequential:2", names) == [("a", "b"), ("a", "c"), ("b", "c"), ("b", "d"), ("c", "d")]
    (tmp_path / "pairs").write_text("# pairs\nd a\n\n'with space.pgm' b  # a comment\nd a\n")
    assert collection.pairs_of(str(tmp_path / "pairs"), names) == [("d", "a"), ("with space.pgm", "b")]


# (arguments, status, message) of refused commands; {d} is the test's folder,
# a message ending in * the start of the line.
REFUSED = [
    (["extract", "{d}/missing.pgm", "--output", "{d}/f.h5"], 2, "Sorry, could not open: {d}/missing.pgm"),
    (["extract", "{d}/images", "--output", "{d}/f.h5", "--step", "0"], 2,
     "Sampling step -ss 0 is unusable: it must be 1 to 32767 (1 to 16383 with -d)"),
    (["extract", "{d}/images/a0.pgm", "{d}/images/sub/a0.pgm", "--output", "{d}/f.h5"], 2,
     "two images have the name a0.pgm: {d}/images/a0.pgm and {d}/images/sub/a0.pgm"),
    (["extract", "{d}/images/a0.pgm", "--output", "{d}/images", "--workers", "0"], 2, "--workers must be at least 1"),
    (["extract", "{d}/images/a0.pgm", "--output", "{d}/images"], 2, "Sorry, could not open: {d}/images (Is a directory)"),
    (["match", "{d}/missing.h5", "--pairs", "exhaustive", "--output", "{d}/m.h5"], 2,
     "Sorry, could not open: {d}/missing.h5"),
    (["match", "{d}/images/a0.pgm", "--pairs", "exhaustive", "--output", "{d}/m.h5"], 2,
     "Sorry, could not open: {d}/images/a0.pgm"),
    (["match", "{d}/f.h5", "--pairs", "sequential:x", "--output", "{d}/m.h5"], 2,
     "--pairs sequential:x: K must be a whole number of at least 1"),
    (["match", "{d}/f.h5", "--pairs", "{d}/bad-pairs", "--output", "{d}/m.h5"], 2,
     "{d}/bad-pairs:2: expected two image names"),
    (["match", "{d}/f.h5", "--pairs", "{d}/missing", "--output", "{d}/m.h5"], 2, "Sorry, could not open: {d}/missing"),
    (["match", "{d}/f.h5", "--pairs", "exhaustive", "--output", "{d}/m.h5", "--scheduler", "nonsense://x"], 2,
     "Sorry, could not reach the scheduler nonsense://x: *"),
    (["match", "{d}/f.h5", "--pairs", "{d}/pairs", "--output", "{d}/m.h5"], 1, "a0.pgm b9.pgm: no image b9.pgm in "
     "{d}/f.h5"),
    (["match", "{d}/f.h5", "--pairs", "{d}/lengths", "--output", "{d}/m.h5"], 1,
     "a0.pgm c0.pgm: the descriptor lengths differ (64 and 128)*"),
]


def test_refused_input_gets_one_line_and_a_status(tmp_path):
    d = tmp_path
    (d / "images" / "sub").mkdir(parents=True)
    run("scene", d / "images" / "a0.pgm", 64, 48, "--seed", "1")
    shutil.copy(d / "images" / "a0.pgm", d / "images" / "sub" / "a0.pgm")
    assert command("extract", d / "images" / "a0.pgm", "--output", d / "f.h5") == (0, "")
    shutil.copy(d / "images" / "a0.pgm", d / "c0.pgm")
    assert command("extract", d / "c0.pgm", "--output", d / "f.h5", "--extended") == (0, "")
    (d / "lengths").write_text("a0.pgm c0.pgm\n")
    (d / "bad-pairs").write_text("a0.pgm a0.pgm\na0.pgm\n")
    (d / "pairs").write_text("a0.pgm b9.pgm\na0.pgm a0.pgm\n")
    for arguments, status, message in REFUSED:
        got, errors = command(*[a.format(d=d) for a in arguments])
        message = message.format(d=d)
        assert got == status and errors.endswith("\n") and errors.count("\n") == 1, (arguments, errors)
        assert errors.startswith(message[:-1]) if message.endswith("*") else errors == message + "\n", arguments
    # The pair of known images was done, the refused one not.
    with h5py.File(d / "m.h5", "r") as m:
        assert m["a0.pgm/a0.pgm"].attrs["image1"] == "a0.pgm"
        assert "c0.pgm" not in m["a0.pgm"]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def test_a_running_scheduler_gives_the_serial_results(folder, serial, tmp_path):
    from distributed import Client

    port = free_port()
    address = f"tcp://127.0.0.1:{port}"
    log = open(tmp_path / "cluster.log", "w")
    processes = []
    try:
        processes.append(subprocess.Popen(
            ["dask", "scheduler", "--host", "127.0.0.1", "--port", str(port), "--no-dashboard"], env=environment(),
            stdout=log, stderr=log))
        for _ in range(2):
            processes.append(subprocess.Popen(
                ["dask", "worker", address, "--host", "127.0.0.1", "--nworkers", "1", "--nthreads", "1",
                 "--no-dashboard"], env=environment(), stdout=log, stderr=log))
        deadline = time.monotonic() + 120
        while True:
            try:
                with Client(address, timeout=5) as client:
                    client.wait_for_workers(2, timeout=max(1, deadline - time.monotonic()))
                    break
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.5)
        features, matches = tmp_path / "features.h5", tmp_path / "matches.h5"
        status, errors = command("extract", folder / "images", "--output", features, "--scheduler", address)
        assert status == 1
        assert errors.splitlines() == [f"{folder / 'images' / CORRUPT}: Input image ends after 85 of 19200 pixel bytes"]
        assert command("match", features, "--pairs", "exhaustive", "--output", matches, "--scheduler", address) == (
            0, "")
        assert_same(features, serial[0])
        assert_same(matches, serial[1])
    finally:
        for process in reversed(processes):
            process.terminate()
        for process in reversed(processes):
            try:
                process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait(timeout=30)
        log.close()
