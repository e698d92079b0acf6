#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (run as root).
set -euo pipefail
need=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
command -v pkg-config >/dev/null 2>&1 || need+=(pkg-config)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# Image codecs, with the static archives the programs are linked with.
for package in libpng-dev libjpeg-dev libtiff-dev; do
  installed "$package" || need+=("$package")
done
# The Python package: its extension module, tests and plots, for Debian's
# interpreter /usr/bin/python3; the collection commands' HDF5 files, Dask
# clusters and progress bar.
for package in python3-dev python3-venv python3-numpy python3-setuptools python3-pytest pybind11-dev \
               python3-pybind11 python3-matplotlib python3-pil \
               python3-h5py python3-dask python3-distributed python3-tqdm; do
  installed "$package" || need+=("$package")
done
# OpenMP runtime for clang builds (GCC brings its own).
installed libomp-dev || need+=(libomp-dev)
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi
