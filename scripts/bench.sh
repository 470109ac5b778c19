#!/usr/bin/env bash
# Runs every benchmark once and writes bench/results/ (see bench/README.md). Expects `make build`
# to have built build/release (the module) and target/release/kelto (the orchestrator); builds the
# benchmarks' own two programs, installs pexpect and matplotlib into .venv and, when missing,
# tmux from Debian (a contender of benchmark 6). Arguments are passed on to bench/run.py (for
# example --quick, or --only 1,3).
set -euo pipefail
cd "$(dirname "$0")/.."

[ -x .venv/bin/python ] || scripts/setup.sh
.venv/bin/python -m pip install -q pexpect matplotlib
if ! command -v tmux >/dev/null; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  { $sudo_cmd apt-get update -qq &&
    DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq tmux >/dev/null; } ||
    echo "bench.sh: tmux could not be installed; benchmark 6 runs without it" >&2
fi
.venv/bin/cmake -S bench -B build/bench-tools -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
.venv/bin/cmake --build build/bench-tools -j 2 >/dev/null

module_dir=${KELTO_MODULE_DIR:-build/release/kelto-python}
orchestrator=${KELTO_ORCHESTRATOR:-target/release/kelto}
for needed in "$orchestrator" build/bench-tools/bench_responder build/bench-tools/bench_floor; do
  [ -x "$needed" ] || { echo "bench.sh: $needed is missing; run make build first" >&2; exit 1; }
done
ls "$module_dir"/kelto_python*.so >/dev/null 2>&1 ||
  { echo "bench.sh: no kelto_python module in $module_dir; run make build first" >&2; exit 1; }

# Absolute paths: the servers run in runtime directories of their own.
exec .venv/bin/python bench/run.py --module-dir "$(realpath "$module_dir")" \
  --orchestrator "$(realpath "$orchestrator")" \
  --tools build/bench-tools --results bench/results "$@"
