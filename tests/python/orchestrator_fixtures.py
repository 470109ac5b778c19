"""Runs the real `kelto` orchestrator for end-to-end tests, each in its own runtime directory.

The binary is $KELTO_BIN when set, else the newest of target/release/kelto and
target/debug/kelto under the repository's root (where the build puts it).
"""

import json
import os
import pathlib
import signal
import socket
import subprocess
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
SOCKET_NAME = "keltohub-skill"


def find_kelto():
    explicit = os.environ.get("KELTO_BIN")
    if explicit:
        return pathlib.Path(explicit)
    built = [ROOT / "target" / kind / "kelto" for kind in ("release", "debug")]
    built = [path for path in built if path.is_file()]
    return max(built, key=lambda path: path.stat().st_mtime) if built else None


def wait_for(condition, timeout=10.0, what="condition"):
    """Polls `condition` until it returns something true; fails the test after `timeout`."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.01)


class Orchestrator:
    """One `kelto` process serving `runtime_dir`."""

    def __init__(self, runtime_dir, *args, takeover=False):
        binary = find_kelto()
        if binary is None:
            pytest.skip("kelto is not built (target/release/kelto or target/debug/kelto)")
        self.runtime_dir = pathlib.Path(runtime_dir)
        self.socket_path = self.runtime_dir / SOCKET_NAME
        flags = ["--headless"] + ([] if takeover else ["--no-takeover"])
        self.process = subprocess.Popen(
            [str(binary), *flags, *args],
            env=dict(os.environ, XDG_RUNTIME_DIR=str(self.runtime_dir)),
            stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        wait_for(lambda: self.process.poll() is not None or self.accepts(),
                 what="the orchestrator's socket")
        if self.process.poll() is not None:
            raise AssertionError("kelto exited at start: " + self.process.stderr.read().decode())

    @property
    def pid(self):
        return self.process.pid

    def accepts(self):
        with socket.socket(socket.AF_UNIX) as probe:
            try:
                probe.connect(str(self.socket_path))
                return True
            except OSError:
                return False

    def raw(self):
        return RawConnection(self.socket_path)

    def terminate(self, timeout=10):
        self.process.send_signal(signal.SIGTERM)
        return self.process.wait(timeout)

    def kill(self):
        self.process.kill()
        self.process.wait()

    def stop(self):
        """Ends the orchestrator with SIGTERM if it still runs. Returns (exit status, standard
        error) of that shutdown, or None when it had already ended."""
        outcome = None
        if self.process.poll() is None:
            try:
                outcome = (self.terminate(), self.process.stderr.read().decode(errors="replace"))
            except subprocess.TimeoutExpired:
                self.kill()
                outcome = ("did not stop within 10 s", "")
        self.process.stderr.close()
        return outcome


class RawConnection:
    """Speaks the wire protocol directly: JSON lines with request ids."""

    def __init__(self, path):
        self.sock = socket.socket(socket.AF_UNIX)
        self.sock.settimeout(20)
        self.sock.connect(str(path))
        self.reader = self.sock.makefile("rb")
        self.next_id = 1

    def close(self):
        self.reader.close()
        self.sock.close()

    def send_line(self, data):
        self.sock.sendall(data + b"\n")

    def send(self, type_, payload, req_id=None):
        if req_id is None:
            req_id, self.next_id = self.next_id, self.next_id + 1
        self.send_line(json.dumps({"req_id": req_id, "type": type_, "payload": payload}).encode())
        return req_id

    def reply(self):
        line = self.reader.readline()
        if not line:
            raise EOFError("the orchestrator closed the connection")
        return json.loads(line)

    def call(self, type_, **payload):
        req_id = self.send(type_, payload)
        answer = self.reply()
        assert answer["req_id"] == req_id
        return answer


@pytest.fixture
def orchestrator(runtime_dir):
    """A real orchestrator serving the test's runtime directory (XDG_RUNTIME_DIR is set)."""
    running = Orchestrator(runtime_dir)
    yield running
    outcome = running.stop()
    # A clean shutdown, and nothing on standard error (a sanitizer's report, for one).
    assert outcome in (None, (0, "")), outcome


@pytest.fixture
def kc(orchestrator):
    """A KeltoClient connected to the real orchestrator."""
    import kelto_python

    connected = kelto_python.KeltoClient()
    yield connected
    del connected
