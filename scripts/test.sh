#!/usr/bin/env bash
# Builds everything and runs every test twice: in the normal build (build/)
# and in the build with AddressSanitizer and UndefinedBehaviorSanitizer
# (build-asan/, optimised with -O1 so that the tests stay quick).
#   KESTREL_TEST_BUILDS="normal" or "asan" runs only that one.
# The normal build also builds the Python package's extension module and runs
# its tests (tests/python) with KESTREL_PYTHON (default /usr/bin/python3,
# Debian's interpreter, which has numpy and pytest).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
jobs=$(nproc)
builds=${KESTREL_TEST_BUILDS:-normal asan}

for kind in $builds; do
  start=$(date +%s)
  case $kind in
    normal)
      dir=build
      cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DKESTREL_BUILD_PYTHON=ON \
        -DKESTREL_PYTHON="${KESTREL_PYTHON:-/usr/bin/python3}" >/dev/null
      ;;
    asan)
      dir=build-asan
      cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" \
        -DKESTREL_SANITIZE=ON >/dev/null
      # A finding aborts the process (status 134 through the tests' runner),
      # so that it is never mistaken for a program's own failure status 1.
      export ASAN_OPTIONS=abort_on_error=1:detect_leaks=1:strict_string_checks=1:check_initialization_order=1
      export UBSAN_OPTIONS=abort_on_error=1:halt_on_error=1:print_stacktrace=1
      ;;
    *) echo "unknown build kind: $kind" >&2; exit 1 ;;
  esac
  cmake --build "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs"
  if [ "$kind" = normal ]; then
    KESTREL_BUILD_DIR="$dir" "${KESTREL_PYTHON:-/usr/bin/python3}" -m pytest -q -p no:cacheprovider tests/python
  fi
  echo "== $kind build and tests: $(( $(date +%s) - start )) s"
done
