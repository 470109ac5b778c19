#!/usr/bin/env bash
# Builds the C++ core for Windows with MinGW-w64 and runs its tests under Wine, in a Wine prefix
# of the build's own (created on the first run); then the Windows wheel's Python tests there
# (scripts/windows_python_tests.sh). Exits non-zero when a build or a test fails.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${KELTO_WINDOWS_TESTS:-1}" != 1 ]; then
  echo "Windows tests skipped (KELTO_WINDOWS_TESTS=${KELTO_WINDOWS_TESTS})"
  exit 0
fi
for tool in x86_64-w64-mingw32-g++-posix wine wineboot wineserver; do
  if ! command -v "$tool" >/dev/null; then
    echo "$tool is missing: scripts/setup.sh installs it (g++-mingw-w64-x86-64, wine)" >&2
    exit 1
  fi
done
root=$PWD
build=$root/build/windows

cmake=cmake
[ -x .venv/bin/cmake ] && cmake=$root/.venv/bin/cmake
"$cmake" -S tests/windows -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" >/dev/null
"$cmake" --build "$build" -j 2

export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all
# No .NET or HTML engine: their installers would only slow the prefix's creation down.
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  echo "Creating the Wine prefix $WINEPREFIX"
  wineboot --init >/dev/null 2>&1
  wineserver -w
fi

# The tests share the pipe's one fixed name, so the program runs once, its tests one by one.
status=0
(cd "$build" && timeout --kill-after=10 600 wine kelto_windows_test.exe --gtest_brief=1) ||
  status=$?
if [ "$status" -ne 0 ]; then
  # A failed run may leave stand-in orchestrators behind; they live in this prefix only.
  wineserver -k 2>/dev/null || true
  echo "Windows tests failed (exit status $status)" >&2
  exit "$status"
fi

# The module itself, from the Windows wheel, on Windows CPython 3.9 and 3.13.
status=0
timeout --kill-after=10 1800 scripts/windows_python_tests.sh || status=$?
if [ "$status" -ne 0 ]; then
  wineserver -k 2>/dev/null || true
  echo "Windows Python tests failed (exit status $status)" >&2
fi
exit "$status"
