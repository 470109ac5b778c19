#!/usr/bin/env bash
# Everything the project checks: C++ unit tests (plain, under ASan/UBSan, and the client's under
# TSan), the Python tests against the module and the orchestrator, and an import of the abi3
# module on every Python 3.9+ found on the machine.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
export PATH="$PWD/.venv/bin:$PATH"
jobs=$(nproc)

cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DPython_EXECUTABLE="$PWD/.venv/bin/python" >/dev/null
cmake --build build/release -j "$jobs"
ctest --test-dir build/release --output-on-failure -j "$jobs"

cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE=ON -DKELTO_BUILD_PYTHON=OFF >/dev/null
cmake --build build/asan -j "$jobs"
ctest --test-dir build/asan --output-on-failure -j "$jobs"

# The request channel's threads (callers taking turns at reading, the writer) under TSan.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELTO_SANITIZE_THREADS=ON \
  -DKELTO_BUILD_PYTHON=OFF -DKELTO_BUILD_ORCHESTRATOR=OFF >/dev/null
cmake --build build/tsan -j "$jobs" --target kelto_client_test
TSAN_OPTIONS=halt_on_error=1 build/tsan/kelto/src/client/kelto_client_test --gtest_brief=1

scripts/check_abi3.sh build/release/kelto-python

scripts/windows_tests.sh

# What `pip install .` produces: a portable wheel, and a client that works from a fresh venv.
scripts/check_wheel.sh

PYTHONPATH="$PWD/build/release/kelto-python" python -m pytest -q -n 2 tests/python
