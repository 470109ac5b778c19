"""Fixtures for the module's tests: a fake orchestrator process and a client connected to it."""

import base64
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

import pytest

import kelto_python

FAKE_SCRIPT = pathlib.Path(__file__).resolve().parent.parent / "support" / "fake_orchestrator.py"


def _b64(data):
    if isinstance(data, str):
        data = data.encode("utf-8", "surrogatepass")
    return base64.b64encode(data).decode()


# Wine now and then fails a process start with ERROR_INTERNAL_ERROR (1359) when several
# processes start at once; a second attempt succeeds. Any other failure is the test's.
_TRANSIENT_START_ERRORS = {1359}


def _start_process(argv, **options):
    for attempt in range(3):
        try:
            return subprocess.Popen(argv, **options)
        except OSError as error:
            if getattr(error, "winerror", None) not in _TRANSIENT_START_ERRORS or attempt == 2:
                raise


class FakeOrchestrator:
    """Steers a fake orchestrator process that listens in `runtime_dir`.

    Each method is one command to the process and waits for its answer, so whatever a method
    queues is in place before the test's next call to the client.
    """

    def __init__(self, runtime_dir):
        self.runtime_dir = pathlib.Path(runtime_dir)
        self._lock = threading.Lock()
        self._process = _start_process(
            [sys.executable, str(FAKE_SCRIPT), str(self.runtime_dir)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        ready = self._process.stdout.readline()
        if not ready:
            raise RuntimeError("the fake orchestrator did not start")

    def _call(self, op, **args):
        with self._lock:
            if self._process.poll() is not None:
                raise RuntimeError("the fake orchestrator is not running")
            self._process.stdin.write(json.dumps(dict(args, op=op)) + "\n")
            self._process.stdin.flush()
            answer = self._process.stdout.readline()
        if not answer:
            raise RuntimeError("the fake orchestrator went away")
        answer = json.loads(answer)
        if not answer["ok"]:
            if answer["error"].startswith("TimeoutError"):
                raise TimeoutError(answer["error"])
            raise RuntimeError(answer["error"])
        return answer["value"]

    def respond(self, **members):
        """Queues {"req_id": id, "status": "success", "duration_ms": 0, **members} for the
        next request."""
        self._call("respond", members=members)

    def respond_raw(self, *lines):
        """Queues raw output for the next request: each item one write, "{req_id}" replaced."""
        self._call("respond_raw", items=[_b64(line) for line in lines])

    def hold(self, n):
        """Collects the next n requests unanswered, then answers them in reverse order."""
        self._call("hold", n=n)

    def send_raw(self, data):
        self._call("send_raw", data=_b64(data))

    def close_connection(self):
        self._call("close_connection")

    def kill(self):
        with self._lock:
            self._process.kill()
            self._process.wait()

    def requests(self):
        return self._call("requests")

    def received(self):
        return base64.b64decode(self._call("received"))

    def wait_requests(self, n, timeout=5):
        return self._call("wait_requests", n=n, timeout=timeout)

    def greet_with(self, **members):
        self._call("greet_with", members=members)

    def wait_disconnects(self, n=1, timeout=5):
        """Waits until clients have closed n connections."""
        self._call("wait_disconnects", n=n, timeout=timeout)

    def stop(self):
        with self._lock:
            if self._process.poll() is None:
                self._process.stdin.close()
                try:
                    self._process.wait(timeout=5)
                except subprocess.TimeoutExpired:
                    self._process.kill()
                    self._process.wait()
            self._process.stdout.close()
            if not self._process.stdin.closed:
                self._process.stdin.close()


@pytest.fixture
def runtime_dir(monkeypatch):
    """A fresh private runtime directory, set as XDG_RUNTIME_DIR for the test."""
    # mkdtemp makes it 0700 and keeps the socket path well under the 108-byte limit.
    path = tempfile.mkdtemp(prefix="kelto-")
    monkeypatch.setenv("XDG_RUNTIME_DIR", path)
    yield pathlib.Path(path)
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def fake(runtime_dir):
    orchestrator = FakeOrchestrator(runtime_dir)
    yield orchestrator
    orchestrator.stop()


@pytest.fixture
def client(fake):
    connected = kelto_python.KeltoClient()
    yield connected
    del connected
