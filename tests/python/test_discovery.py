"""Which orchestrator a client starts when none is running: an installed one (the interpreter's
scripts directory, where pip puts it) before any program that merely lies in the current
directory."""

import os
import pathlib
import signal
import socket
import struct
import subprocess
import sys

import pytest

import kelto_python
from orchestrator_fixtures import SOCKET_NAME, find_kelto, wait_for

MODULE_DIR = pathlib.Path(kelto_python.__file__).resolve().parent

# Stands in for a program planted in an untrusted checkout: it leaves a trace, then serves.
PLANTED = '#!/bin/sh\necho "$0" >> "{log}"\nexec "{real}" "$@"\n'

CLIENT = """
from kelto_python import KeltoClient
client = KeltoClient()
terminal = client.spawn("probe", command="echo started-by-discovery; exec sleep 60")
client.wait_until(terminal, "started-by-discovery", 10_000)
client.close(terminal)
"""


def orchestrator_pid(socket_path):
    with socket.socket(socket.AF_UNIX) as probe:
        probe.connect(str(socket_path))
        credentials = probe.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED,
                                       struct.calcsize("3i"))
    return struct.unpack("3i", credentials)[0]


def is_running(pid):
    try:
        stat = pathlib.Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return False
    return stat[stat.rindex(")") + 2] not in "ZX"


@pytest.fixture
def real_kelto():
    binary = find_kelto()
    if binary is None:
        pytest.skip("kelto is not built (target/release/kelto or target/debug/kelto)")
    return binary.resolve()


def test_the_installed_orchestrator_is_started_and_a_planted_one_is_not(
        tmp_path, runtime_dir, real_kelto):
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True)
    installed = venv / "bin" / "kelto"
    installed.symlink_to(real_kelto)
    checkout = tmp_path / "checkout"
    planted_log = tmp_path / "planted.log"
    for place in ("kelto", "target/debug/kelto", "target/release/kelto"):
        planted = checkout / place
        planted.parent.mkdir(parents=True, exist_ok=True)
        planted.write_text(PLANTED.format(log=planted_log, real=real_kelto))
        planted.chmod(0o755)
    env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir), PATH="/usr/bin:/bin",
               PYTHONPATH=str(MODULE_DIR))
    env.pop("KELTO_ORCHESTRATOR", None)

    subprocess.run([str(venv / "bin" / "python"), "-c", CLIENT], cwd=checkout, env=env,
                   check=True, timeout=60)

    pid = orchestrator_pid(runtime_dir / SOCKET_NAME)
    try:
        argv0 = pathlib.Path(f"/proc/{pid}/cmdline").read_bytes().split(b"\0")[0]
        assert argv0 == bytes(installed)
        assert not planted_log.exists(), planted_log.read_text()
    finally:
        os.kill(pid, signal.SIGTERM)
        wait_for(lambda: not is_running(pid), what="the started orchestrator to end")
