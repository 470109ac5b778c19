#!/usr/bin/env bash
# What `pip install .` gives a user: the abi3 wheel with the module, the stubs and the
# orchestrator, portable across Linux machines (a manylinux tag; libvterm and RE2 inside the
# orchestrator), and a client that, from a fresh virtual environment and a directory with no
# `kelto` in it, starts the installed orchestrator, also where libvterm and RE2 are not installed.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python -m pip wheel . --no-build-isolation -q -w "$work/dist"
wheel=$(ls "$work"/dist/kelto-*-cp39-abi3-linux_*.whl)
auditwheel show "$wheel" | tee "$work/show.txt"
tr -s '\n ' '  ' < "$work/show.txt" | grep -q 'consistent with the following platform tag: "manylinux_'
# Nothing to graft: repair only gives the wheel the tag it qualifies for.
auditwheel repair -w "$work/repaired" "$wheel" >/dev/null 2>&1
wheel=$(ls "$work"/repaired/kelto-*-cp39-abi3-manylinux_*.whl)
python -m venv "$work/venv"
"$work/venv/bin/pip" install -q --no-index "$wheel"

venv=$work/venv
module=$(ls "$venv"/lib/python3*/site-packages/kelto_python*.so)
test -f "$(dirname "$module")/kelto_python-stubs/py.typed"
test -f "$(dirname "$module")/kelto/py.typed"
if ldd "$venv/bin/kelto" "$module" | grep -E 'libvterm|libre2'; then
  echo "the installed wheel still needs the system's libvterm or RE2"
  exit 1
fi

# From an empty directory with a private runtime directory and only the system's PATH: the
# client finds the orchestrator in the environment's scripts directory, starts it, works, and
# the orchestrator is stopped again. The orchestrator it started must be the installed one.
cat > "$work/client.py" <<'PY'
import os, pathlib, signal, socket, struct, sys, time
import kelto_python
from kelto_python import KeltoClient
assert kelto_python.__all__ == ["KeltoClient"]
import kelto, kelto.aio
assert kelto.__file__
client = KeltoClient()
terminal = client.spawn("wheel", command="echo installed-orchestrator-ok; exec sleep 60")
client.wait_until(terminal, "installed-orchestrator-ok", 10_000)
client.close(terminal)
del client
sock = pathlib.Path(os.environ["XDG_RUNTIME_DIR"], "keltohub-skill")
with socket.socket(socket.AF_UNIX) as probe:
    probe.connect(str(sock))
    pid = struct.unpack("3i", probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
started = os.path.realpath(f"/proc/{pid}/exe")
os.kill(pid, signal.SIGTERM)
deadline = time.monotonic() + 30
while sock.exists() and time.monotonic() < deadline:
    time.sleep(0.05)
assert started == os.path.realpath(sys.argv[1]), (started, sys.argv[1])
assert not sock.exists(), "the orchestrator did not stop"
print("client from a fresh environment ok")
PY
mkdir -m 700 "$work/run" "$work/empty"
run_client=(env -u KELTO_ORCHESTRATOR PATH=/usr/bin:/bin XDG_RUNTIME_DIR="$work/run"
            "$venv/bin/python" "$work/client.py" "$venv/bin/kelto")

# Hide the system's libvterm and RE2 from the loader: in a private mount namespace each of their
# shared objects is the empty file. The first check shows that they are hidden indeed.
hidden=$(ldconfig -p | awk '$1 ~ /^lib(vterm|re2)\.so/ {print $NF}' | sort -u)
if [ -n "$hidden" ] && unshare -rm true 2>/dev/null; then
  # shellcheck disable=SC2016
  (cd "$work/empty" && unshare -rm sh -c '
    for library in $0; do mount --bind /dev/null "$library"; done
    for library in $0; do
      if "$1" -c "import ctypes, sys; ctypes.CDLL(sys.argv[1])" "$library" 2>/dev/null; then
        echo "$library is not hidden"; exit 1
      fi
    done
    "$2" --version && shift 2 && "$@"' "$hidden" "$venv/bin/python" "$venv/bin/kelto" \
    "${run_client[@]}")
else
  echo "no private mount namespace here: checking without hiding the libraries"
  "$venv/bin/kelto" --version
  (cd "$work/empty" && "${run_client[@]}")
fi
echo "wheel ok"
