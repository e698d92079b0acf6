"""kestrel.collection: the features and matches of a collection of images, in HDF5 files.

Conventions: positions are x = column, y = row in pixels, origin top-left, as
in kestrel.Features; an image's name is its path relative to the folder it
was found in (or its file name when named itself), with "/" between folders.

    python3 -m kestrel extract IMAGES... --output features.h5 [detector options]
    python3 -m kestrel match features.h5 --pairs exhaustive --output matches.h5

Features file: one group per image, at the image's name (its folders are
nested groups), holding
    keypoints    N x 2 float64   x, y
    scales, orientations, strengths   N float64
    laplace      N int8          +1 / -1
    descriptors  N x L float64
    image_size   2 int64         width, height
and as attributes the detector options (DETECTOR_OPTIONS' names) and digest,
a digest of the feature arrays.

Matches file: one group per pair at encode(name0) + "/" + encode(name1)
(encode writes "%" as "%25" and "/" as "%2F"), with attributes image0,
image1 (the names), mode, and digest0, digest1 (the digests of the features
matched), holding
    matches0     N0 int32        the partner's index in image 1, or -1
    distances0   N0 float64      the pair's descriptor distance (squared
                                 Euclidean, as kestrel.distances), NaN
                                 where there is no partner

The work runs serially, on a local Dask cluster (workers=N) or on a running
Dask scheduler (scheduler=ADDRESS): workers compute, each on one thread; only
this process reads and writes the HDF5 files. At most 2 tasks per worker
thread are in flight. A group is written whole (datasets, then attributes)
and a run skips the groups already complete with the same settings (for a
pair: the same mode and features).
"""

from __future__ import annotations

import argparse
import hashlib
import os
import pathlib
import shlex
import sys
from collections import OrderedDict
from dataclasses import dataclass

import numpy as np

import kestrel

# (name, type, default, help) of the detector's options, the keywords of
# kestrel.detect; stored as attributes of each image's group.
DETECTOR_OPTIONS = (
    ("threshold", float, 4.0, "response threshold (the program's -thres / 10000)"),
    ("double", bool, False, "work on the image enlarged twice (-d)"),
    ("initial_lobe", int, 3, "initial lobe size (-ms)"),
    ("octaves", int, 4, "octaves (-oc)"),
    ("step", int, 2, "initial sampling step (-ss)"),
    ("upright", bool, False, "no orientation (-u)"),
    ("extended", bool, False, "8 values per descriptor cell (-e)"),
    ("index_size", int, 4, "descriptor cells per side (-in)"),
)

# The files a folder contributes, by extension (case-insensitive); a file
# that then cannot be read is reported.
IMAGE_EXTENSIONS = (".pgm", ".ppm", ".png", ".jpg", ".jpeg", ".tif", ".tiff")

FEATURE_DATASETS = ("keypoints", "scales", "orientations", "strengths", "laplace", "descriptors", "image_size")
MATCH_DATASETS = ("matches0", "distances0")
MATCH_MODES = ("mutual", "oneway")

TASKS_PER_THREAD = 2   # tasks in flight for each worker thread
PAIRS_PER_TASK = 8     # pairs one matching task does (a task costs more than a pair)
CACHED_FEATURES = 64   # feature sets match keeps read (and sent to the cluster)
SCHEDULER_TIMEOUT = 30  # seconds to wait for a scheduler's answer

# Exit statuses: some images or pairs failed (the others done); the command
# could not run at all.
STATUS_SOME_FAILED = 1
STATUS_REFUSED = 2


class Refused(Exception):
    """A command that cannot run: its one-line message."""


# --- names ---

def encode(name: str) -> str:
    """A name as one HDF5 link name: "%" as "%25", "/" as "%2F"."""
    return name.replace("%", "%25").replace("/", "%2F")


def decode(link: str) -> str:
    """The name encode(name) was made from."""
    return link.replace("%2F", "/").replace("%2f", "/").replace("%25", "%")


def pair_path(name0: str, name1: str) -> str:
    """The group of the pair (name0, name1) in a matches file."""
    return encode(name0) + "/" + encode(name1)


def find_images(paths) -> list[tuple[str, str]]:
    """(name, path) of every image named or found in the folders named.

    Folders are searched recursively for IMAGE_EXTENSIONS; names are unique
    (Refused otherwise), in the order given, each folder's sorted."""
    found: list[tuple[str, str]] = []
    for given in map(pathlib.Path, paths):
        if given.is_dir():
            files = sorted(p for p in given.rglob("*") if p.is_file() and p.suffix.lower() in IMAGE_EXTENSIONS)
            found += [(p.relative_to(given).as_posix(), str(p)) for p in files]
        elif given.exists():
            found.append((given.name, str(given)))
        else:
            raise Refused(f"Sorry, could not open: {given}")
    seen: dict[str, str] = {}
    for name, path in found:
        if name in seen:
            raise Refused(f"two images have the name {name}: {seen[name]} and {path}")
        seen[name] = path
    # A name may not also be a folder of another (its group holds theirs).
    for name, path in found:
        parts = name.split("/")
        for k in range(1, len(parts)):
            folder = "/".join(parts[:k])
            if folder in seen:
                raise Refused(f"the image {seen[folder]} has the name of the folder of {path}: {folder}")
    return found


# --- the workers' tasks (run in any process; they touch no HDF5 file) ---

class Failure:
    """What a task gives for input it refuses: the one-line message."""

    def __init__(self, message: str):
        self.message = message


def guarded(function, *args):
    """function(*args), or a Failure for the OSError or ValueError it raises
    (other exceptions are faults and go through)."""
    try:
        return function(*args)
    except (OSError, ValueError) as error:
        return Failure(str(error) or type(error).__name__)


def extract_image(path: str, options: dict) -> dict:
    """The features of one image file as FEATURE_DATASETS arrays.

    Raises OSError when the file cannot be read."""
    image = kestrel.read_image(path)
    f = kestrel.detect(image, threads=1, **options)
    return {
        "keypoints": f.xy,
        "scales": f.scale,
        "orientations": f.orientation,
        "strengths": f.strength,
        "laplace": f.laplace,
        "descriptors": f.descriptors,
        "image_size": np.array([image.shape[1], image.shape[0]], dtype=np.int64),
    }


def match_pair(f0: kestrel.Features, f1: kestrel.Features, mode: str) -> dict:
    """matches0 and distances0 of a pair (see the module's description)."""
    pairs = kestrel.match(f0, f1, mode=mode, threads=1)
    matches = np.full(len(f0), -1, dtype=np.int32)
    matches[pairs[:, 0]] = pairs[:, 1]
    distances = np.full(len(f0), np.nan)
    distances[pairs[:, 0]] = pair_distances(f0.descriptors[pairs[:, 0]], f1.descriptors[pairs[:, 1]])
    return {"matches0": matches, "distances0": distances}


def match_pairs(feature_pairs, mode: str) -> list:
    """For each (f0, f1) of feature_pairs, match_pair's result or a Failure."""
    return [guarded(match_pair, f0, f1, mode) for f0, f1 in feature_pairs]


def pair_distances(d0: np.ndarray, d1: np.ndarray) -> np.ndarray:
    """Row k: the squared distance of d0[k] and d1[k], the terms added in
    index order, each operation rounded on its own (the matchers' value)."""
    total = np.zeros(d0.shape[0])
    for k in range(d0.shape[1]):
        difference = d0[:, k] - d1[:, k]
        total = total + difference * difference
    return total


# --- running tasks ---

@dataclass
class Runner:
    """Where tasks run: in this process (client None) or on a Dask cluster."""

    client: object = None
    cluster: object = None

    @classmethod
    def start(cls, workers: int | None, scheduler: str | None) -> "Runner":
        if workers is None and scheduler is None:
            return cls()
        import dask
        from dask.distributed import Client, LocalCluster
        if scheduler is not None:
            try:
                return cls(Client(scheduler, timeout=SCHEDULER_TIMEOUT))
            except (OSError, ValueError) as error:
                raise Refused(f"Sorry, could not reach the scheduler {scheduler}: {error}") from None
        # The workers are forked from a server that has imported Dask once:
        # they start in about half the time spawned ones take.
        with dask.config.set({"distributed.worker.multiprocessing-method": "forkserver"}):
            cluster = LocalCluster(n_workers=workers, processes=True, threads_per_worker=1, host="127.0.0.1",
                                   dashboard_address=None)
        return cls(Client(cluster), cluster)

    def close(self):
        if self.client is not None:
            self.client.close()
        if self.cluster is not None:
            self.cluster.close()

    def share(self, value):
        """value, made an argument for run's tasks: on a cluster it is sent
        once (to a worker, whence others fetch it) and tasks name it."""
        return value if self.client is None else self.client.scatter(value, hash=False)

    def in_flight(self) -> int:
        threads = sum(self.client.nthreads().values()) if self.client is not None else 1
        return TASKS_PER_THREAD * max(threads, 1)

    def run(self, function, jobs):
        """Yields (key, guarded(function, *args)) for each (key, args) of
        jobs, in the order they finish; jobs is consumed as tasks finish."""
        if self.client is None:
            for key, args in jobs:
                yield key, guarded(function, *args)
            return
        from dask.distributed import as_completed
        jobs = iter(jobs)
        keys = {}
        running = as_completed()

        def submit_next() -> bool:
            for key, args in jobs:
                future = self.client.submit(guarded, function, *args, pure=False)
                keys[future.key] = key
                running.add(future)
                return True
            return False

        for _ in range(self.in_flight()):
            if not submit_next():
                break
        for future in running:
            key = keys.pop(future.key)
            result = future.result()
            future.release()
            submit_next()
            yield key, result


class Progress:
    """A progress bar on a terminal (tqdm, else a one-line counter); nothing
    otherwise. write() prints a line without breaking the bar."""

    def __init__(self, total: int, what: str):
        self.total, self.what, self.done, self.bar = total, what, 0, None
        self.shown = sys.stderr.isatty()
        if self.shown:
            try:
                from tqdm import tqdm
                self.bar = tqdm(total=total, desc=what, unit=what.split()[-1], file=sys.stderr)
            except ImportError:
                pass

    def step(self):
        self.done += 1
        if self.bar is not None:
            self.bar.update()
        elif self.shown:
            sys.stderr.write(f"\r{self.what}: {self.done}/{self.total}")
            sys.stderr.flush()

    def write(self, line: str):
        if self.bar is not None:
            self.bar.write(line, file=sys.stderr)
        else:
            if self.shown:
                sys.stderr.write("\r\033[K")
            print(line, file=sys.stderr)

    def close(self):
        if self.bar is not None:
            self.bar.close()
        elif self.shown:
            sys.stderr.write("\n")


def _message(error: Exception) -> str:
    return str(error) or type(error).__name__


# --- the commands ---

def _open(path, mode):
    import h5py
    try:
        return h5py.File(path, mode)
    except OSError as error:
        raise Refused(f"Sorry, could not open: {path}" + (f" ({os.strerror(error.errno)})" if error.errno else "")) \
            from None


def _complete(group, datasets, attributes: dict) -> bool:
    import h5py
    return (isinstance(group, h5py.Group)
            and all(isinstance(group.get(d), h5py.Dataset) for d in datasets)
            and all(k in group.attrs and group.attrs[k] == v for k, v in attributes.items()))


def _store(out, path: str, arrays: dict, attributes: dict):
    """Writes a group whole: any old one at path is replaced; attributes last."""
    if path in out:
        del out[path]
    group = out.create_group(path)
    for name, array in arrays.items():
        group.create_dataset(name, data=array)
    for name, value in attributes.items():
        group.attrs[name] = value
    out.flush()


def digest(arrays: dict) -> str:
    """The digest of an image's feature arrays (FEATURE_DATASETS)."""
    h = hashlib.sha256()
    for name in FEATURE_DATASETS:
        array = np.ascontiguousarray(arrays[name])
        h.update(f"{name} {array.dtype.str} {array.shape}".encode())
        h.update(array.tobytes())
    return h.hexdigest()


def check_options(options: dict):
    """Refused when kestrel.detect refuses the options."""
    try:
        kestrel.detect(np.zeros((64, 64)), threads=1, **options)
    except ValueError as error:
        raise Refused(_message(error)) from None


def extract(images, output, options: dict, runner: Runner) -> tuple[int, int]:
    """Adds the features of the images (find_images' list) missing from the
    features file output; returns (images computed, images that failed).
    Each failure is reported in one line on standard error."""
    out = _open(output, "a")
    with out:
        paths = dict(images)
        jobs = [(name, (os.path.abspath(path), options)) for name, path in images
                if not _complete(out.get(name), FEATURE_DATASETS, options)]
        progress = Progress(len(jobs), "extract images")
        done = failed = 0
        try:
            for name, result in runner.run(extract_image, jobs):
                if isinstance(result, Failure):
                    progress.write(f"{paths[name]}: {result.message}")
                    failed += 1
                else:
                    _store(out, name, result, {**options, "digest": digest(result)})
                    done += 1
                progress.step()
        finally:
            progress.close()
    return done, failed


def read_features(group) -> kestrel.Features:
    """An image's group of a features file as kestrel.Features."""
    return kestrel.Features(xy=group["keypoints"][()], scale=group["scales"][()],
                            orientation=group["orientations"][()], strength=group["strengths"][()],
                            laplace=group["laplace"][()], descriptors=group["descriptors"][()])


def image_names(features_file) -> list[str]:
    """The names of the images of an open features file, sorted."""
    import h5py
    names = []

    def visit(name, item):
        if isinstance(item, h5py.Group) and _complete(item, FEATURE_DATASETS, {}) and "digest" in item.attrs:
            names.append(name)
    features_file.visititems(visit)
    return sorted(names)


def pairs_of(choice: str, names: list[str]) -> list[tuple[str, str]]:
    """The pairs "exhaustive", "sequential:K" or a pairs file (two names a
    line, shell quoting for names with spaces, "#" comments) give."""
    if choice == "exhaustive":
        return [(a, b) for i, a in enumerate(names) for b in names[i + 1:]]
    if choice.startswith("sequential:"):
        try:
            k = int(choice.split(":", 1)[1])
        except ValueError:
            k = 0
        if k < 1:
            raise Refused(f"--pairs {choice}: K must be a whole number of at least 1")
        return [(a, b) for i, a in enumerate(names) for b in names[i + 1:i + 1 + k]]
    try:
        text = pathlib.Path(choice).read_text()
    except (OSError, UnicodeDecodeError):
        raise Refused(f"Sorry, could not open: {choice}") from None
    pairs = []
    for number, line in enumerate(text.splitlines(), 1):
        try:
            fields = shlex.split(line, comments=True)
        except ValueError:
            fields = None
        if fields == []:
            continue
        if fields is None or len(fields) != 2:
            raise Refused(f"{choice}:{number}: expected two image names")
        pairs.append((fields[0], fields[1]))
    return list(dict.fromkeys(pairs))


def match(features, pairs_spec: str, output, mode: str, runner: Runner) -> tuple[int, int]:
    """Adds the matches of the pairs missing from the matches file output;
    returns (pairs computed, pairs that failed). Each failure (a pair naming
    an image the features file lacks) is reported in one line on standard
    error."""
    if mode not in MATCH_MODES:
        raise Refused(f"mode must be one of {', '.join(MATCH_MODES)}, not {mode}")
    source = _open(features, "r")
    with source:
        names = image_names(source)
        pairs = pairs_of(pairs_spec, names)
        known = set(names)
        # The feature sets last used, shared with the runner's workers.
        cache: OrderedDict = OrderedDict()

        def features_of(name):
            if name not in cache:
                cache[name] = runner.share(read_features(source[name]))
                if len(cache) > CACHED_FEATURES:
                    cache.popitem(last=False)
            cache.move_to_end(name)
            return cache[name]

        out = _open(output, "a")
        with out:
            failed = 0
            todo = []
            for a, b in pairs:
                missing = [n for n in (a, b) if n not in known]
                if missing:
                    print(f"{a} {b}: no image {missing[0]} in {features}", file=sys.stderr)
                    failed += 1
                    continue
                attributes = {"image0": a, "image1": b, "mode": mode, "digest0": source[a].attrs["digest"],
                              "digest1": source[b].attrs["digest"]}
                if not _complete(out.get(pair_path(a, b)), MATCH_DATASETS, attributes):
                    todo.append(((a, b), attributes))
            progress = Progress(len(todo), "match pairs")
            done = 0
            attributes = dict(todo)
            keys = list(attributes)
            jobs = ((tuple(batch), ([(features_of(a), features_of(b)) for a, b in batch], mode))
                    for batch in (keys[k:k + PAIRS_PER_TASK] for k in range(0, len(keys), PAIRS_PER_TASK)))
            try:
                for batch, results in runner.run(match_pairs, jobs):
                    if isinstance(results, Failure):
                        results = [results] * len(batch)
                    for (a, b), result in zip(batch, results):
                        if isinstance(result, Failure):
                            progress.write(f"{a} {b}: {result.message}")
                            failed += 1
                        else:
                            _store(out, pair_path(a, b), result, attributes[a, b])
                            done += 1
                        progress.step()
            finally:
                progress.close()
    return done, failed


# --- the command line ---

def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python3 -m kestrel",
                                     description="Features and matches of image collections in HDF5 files.")
    commands = parser.add_subparsers(dest="command", required=True)

    def where(command):
        group = command.add_mutually_exclusive_group()
        group.add_argument("--workers", type=int, metavar="N",
                           help="a local cluster of N worker processes (one thread each)")
        group.add_argument("--scheduler", metavar="ADDRESS", help="a running Dask scheduler, e.g. tcp://host:8786")

    extract_command = commands.add_parser("extract", help="detect and describe the points of images")
    extract_command.add_argument("images", nargs="+", metavar="IMAGE",
                                 help="image files, or folders searched recursively")
    extract_command.add_argument("--output", required=True, help="the features file (HDF5), added to")
    for name, kind, default, text in DETECTOR_OPTIONS:
        flag = "--" + name.replace("_", "-")
        if kind is bool:
            extract_command.add_argument(flag, action="store_true", help=text)
        else:
            extract_command.add_argument(flag, type=kind, default=default, help=f"{text}; default {default}")
    where(extract_command)

    match_command = commands.add_parser("match", help="match the images of a features file")
    match_command.add_argument("features", help="a features file written by extract")
    match_command.add_argument("--pairs", required=True,
                               help="exhaustive, sequential:K (each image with the next K) or a file of two "
                                    "names a line")
    match_command.add_argument("--output", required=True, help="the matches file (HDF5), added to")
    match_command.add_argument("--mode", choices=MATCH_MODES, default="mutual",
                               help="mutual (mutualsearch -s) or oneway (its default); default mutual")
    where(match_command)
    return parser


def main(argv=None) -> int:
    arguments = _parser().parse_args(argv)
    if arguments.workers is not None and arguments.workers < 1:
        print("--workers must be at least 1", file=sys.stderr)
        return STATUS_REFUSED
    runner = None
    try:
        if arguments.command == "extract":
            options = {name: getattr(arguments, name) for name, *_ in DETECTOR_OPTIONS}
            check_options(options)
            images = find_images(arguments.images)
            runner = Runner.start(arguments.workers, arguments.scheduler)
            _, failed = extract(images, arguments.output, options, runner)
        else:
            if not os.path.isfile(arguments.features):
                raise Refused(f"Sorry, could not open: {arguments.features}")
            runner = Runner.start(arguments.workers, arguments.scheduler)
            _, failed = match(arguments.features, arguments.pairs, arguments.output, arguments.mode, runner)
    except Refused as error:
        print(error, file=sys.stderr)
        return STATUS_REFUSED
    except OSError as error:
        print(_message(error), file=sys.stderr)
        return STATUS_REFUSED
    finally:
        if runner is not None:
            runner.close()
    return STATUS_SOME_FAILED if failed else 0
