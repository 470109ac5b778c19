"""The programs the clients talk to, each started in a runtime directory of its own (a fresh
0700 temporary directory that becomes XDG_RUNTIME_DIR), and stopped by its own process id."""

from __future__ import annotations

import contextlib
import os
import shutil
import socket
import subprocess
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path
from typing import Iterator, Sequence

SOCKET_NAME = "keltohub-skill"


@dataclass
class Server:
    runtime_dir: str
    socket_path: str
    pid: int


@contextlib.contextmanager
def _runtime_dir() -> Iterator[str]:
    path = tempfile.mkdtemp(prefix="kelto-bench-")  # created with mode 0700
    try:
        yield path
    finally:
        shutil.rmtree(path, ignore_errors=True)


def _stop(proc: subprocess.Popen) -> None:
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=10)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


@contextlib.contextmanager
def responder(tools_dir: Path, sizes: Sequence[int]) -> Iterator[Server]:
    """bench_responder serving prepared contents of the given sizes."""
    with _runtime_dir() as rdir:
        sock = os.path.join(rdir, SOCKET_NAME)
        proc = subprocess.Popen([str(tools_dir / "bench_responder"), sock, *map(str, sizes)],
                                stdout=subprocess.PIPE, text=True)
        try:
            if proc.stdout.readline().strip() != "ready":
                raise RuntimeError("bench_responder did not start")
            yield Server(rdir, sock, proc.pid)
        finally:
            _stop(proc)


def _wait_for_socket(path: str, proc: subprocess.Popen, timeout: float) -> None:
    deadline = time.monotonic() + timeout
    while True:
        if proc.poll() is not None:
            raise RuntimeError(f"the orchestrator exited with status {proc.returncode}")
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as probe:
            try:
                probe.connect(path)
                return
            except OSError:
                pass
        if time.monotonic() > deadline:
            raise RuntimeError("the orchestrator did not open its socket")
        time.sleep(0.01)


@contextlib.contextmanager
def orchestrator(binary: Path, env: dict | None = None,
                 options: Sequence[str] = ()) -> Iterator[Server]:
    """The real orchestrator, headless, until the block ends; `env` adds to its environment,
    `options` to its command line."""
    with _runtime_dir() as rdir:
        env = dict(os.environ, **(env or {}), XDG_RUNTIME_DIR=rdir)
        proc = subprocess.Popen([str(binary), "--headless", "--no-takeover", *options], env=env,
                                cwd=rdir, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        try:
            sock = os.path.join(rdir, SOCKET_NAME)
            _wait_for_socket(sock, proc, timeout=10)
            yield Server(rdir, sock, proc.pid)
        finally:
            _stop(proc)


@contextlib.contextmanager
def client_environment(server: Server) -> Iterator[None]:
    """Points KeltoClient() at `server`: the module finds the socket through XDG_RUNTIME_DIR.
    The working directory moves to the runtime directory too, so that a client that misses the
    socket finds no orchestrator to start."""
    saved_env = os.environ.get("XDG_RUNTIME_DIR")
    saved_cwd = os.getcwd()
    os.environ["XDG_RUNTIME_DIR"] = server.runtime_dir
    os.chdir(server.runtime_dir)
    try:
        yield
    finally:
        os.chdir(saved_cwd)
        if saved_env is None:
            os.environ.pop("XDG_RUNTIME_DIR", None)
        else:
            os.environ["XDG_RUNTIME_DIR"] = saved_env
