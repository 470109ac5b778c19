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

# What `pip install .` produces: the abi3 wheel with the module, the stubs and the orchestrator.
wheel_dir=$(mktemp -d)
trap 'rm -rf "$wheel_dir"' EXIT
python -m pip wheel . --no-build-isolation -q -w "$wheel_dir/dist"
python -m venv "$wheel_dir/venv"
"$wheel_dir/venv/bin/pip" install -q --no-index "$wheel_dir"/dist/kelto-*-cp39-abi3-*.whl
(cd "$wheel_dir" && venv/bin/python -c 'import kelto_python; assert kelto_python.__all__ == ["KeltoClient"]' \
  && venv/bin/python -c 'import kelto, kelto.aio; assert kelto.__file__' \
  && test -f venv/lib/python3*/site-packages/kelto/py.typed \
  && venv/bin/kelto --version && test -f venv/lib/python3*/site-packages/kelto_python-stubs/py.typed)
echo "wheel ok"

PYTHONPATH="$PWD/build/release/kelto-python" python -m pytest -q -n 2 tests/python
