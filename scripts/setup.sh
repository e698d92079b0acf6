#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine (run as root).
set -euo pipefail
need=()
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v g++ >/dev/null 2>&1 || need+=(g++)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev)
# The Python package: its extension module, tests and plots, for Debian's
# interpreter /usr/bin/python3; the collection commands' HDF5 files, Dask
# clusters and progress bar.
for package in python3-dev python3-venv python3-numpy python3-setuptools python3-pytest pybind11-dev \
               python3-pybind11 python3-matplotlib \
               python3-h5py python3-dask python3-distributed python3-tqdm; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || need+=("$package")
done
if [ ${#need[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi
