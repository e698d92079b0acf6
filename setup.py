"""Builds the extension module kestrel._kestrel with CMake (the target
_kestrel of this repository's build, for the interpreter running this
script) and installs it with the package's Python modules.

    /usr/bin/python3 -m venv --system-site-packages v
    v/bin/python -m pip install --no-build-isolation .

Needs cmake, a C++17 compiler, pybind11 (Debian: pybind11-dev) and the
interpreter's headers (python3-dev); nothing is downloaded.
KESTREL_CMAKE_ARGS adds arguments to the CMake configuration.
"""

import os
import pathlib
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = pathlib.Path(__file__).resolve().parent


class CMakeBuild(build_ext):
    def build_extension(self, extension):
        build = pathlib.Path(self.build_temp).resolve() / "cmake"
        configure = [
            "cmake", "-S", str(ROOT), "-B", str(build),
            "-DCMAKE_BUILD_TYPE=Release",
            "-DKESTREL_BUILD_PYTHON=ON",
            "-DKESTREL_BUILD_TESTS=OFF",
            f"-DKESTREL_PYTHON={sys.executable}",
            *shlex.split(os.environ.get("KESTREL_CMAKE_ARGS", "")),
        ]
        subprocess.run(configure, check=True)
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL", str(os.cpu_count() or 1))
        subprocess.run(["cmake", "--build", str(build), "--target", "_kestrel", "-j", jobs], check=True)
        built = build / "python" / "kestrel" / pathlib.Path(self.get_ext_filename(extension.name)).name
        target = pathlib.Path(self.get_ext_fullpath(extension.name))
        target.parent.mkdir(parents=True, exist_ok=True)
        self.copy_file(str(built), str(target))


setup(ext_modules=[Extension("kestrel._kestrel", sources=[])], cmdclass={"build_ext": CMakeBuild})
