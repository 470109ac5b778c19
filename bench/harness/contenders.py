"""The three clients of the request benchmarks, behind one small interface: timed `read` calls
of a given content size, and calls per second from several threads sharing one client."""

from __future__ import annotations

import os
import subprocess
import sys
import threading
import time
from pathlib import Path
from typing import Callable

from .plain_client import PlainClient
from .servers import Server, client_environment

MODULE, PLAIN, FLOOR = "module", "plain Python", "floor (C++)"
_BENCH_DIR = Path(__file__).resolve().parent.parent


def _timed_calls(read: Callable[[int], str], size: int, calls: int, warmup: int) -> list[int]:
    for _ in range(warmup):
        read(size)
    samples = [0] * calls
    clock = time.perf_counter_ns
    for i in range(calls):
        start = clock()
        read(size)
        samples[i] = clock() - start
    return samples


def _calls_per_second(read: Callable[[int], str], size: int, threads: int,
                      duration: float) -> float:
    """Every thread calls `read` until a shared deadline; the rate counts the calls still in
    flight at the deadline and the time they took."""
    start_line = threading.Barrier(threads + 1)
    counts = [0] * threads
    deadline = [0.0]

    def work(slot: int) -> None:
        start_line.wait()
        end, clock, n = deadline[0], time.perf_counter, 0
        while clock() < end:
            read(size)
            n += 1
        counts[slot] = n

    workers = [threading.Thread(target=work, args=(i,)) for i in range(threads)]
    for w in workers:
        w.start()
    start = time.perf_counter()
    deadline[0] = start + duration
    start_line.wait()
    for w in workers:
        w.join()
    return sum(counts) / (time.perf_counter() - start)


class PythonContender:
    """A Python client with a `read(id)` method; both Python contenders share this frame, so
    the measuring code around each call is the same."""

    def __init__(self, name: str, client, closer: Callable[[], None] | None = None) -> None:
        self.name = name
        self._client = client
        self._closer = closer

    def check(self, size: int) -> None:
        got = len(self._client.read(size))
        if got != size:
            raise RuntimeError(f"{self.name}: read({size}) returned {got} characters")

    def timed_reads(self, size: int, calls: int, warmup: int) -> list[int]:
        return _timed_calls(self._client.read, size, calls, warmup)

    def calls_per_second(self, size: int, threads: int, duration: float) -> float:
        return _calls_per_second(self._client.read, size, threads, duration)

    def close(self) -> None:
        if self._closer:
            self._closer()
        self._client = None


def module_contender(server: Server) -> PythonContender:
    from kelto_python import KeltoClient

    with client_environment(server):
        return PythonContender(MODULE, KeltoClient())


def plain_contender(server: Server) -> PythonContender:
    client = PlainClient(server.socket_path)
    return PythonContender(PLAIN, client, client.close)


class FloorContender:
    """bench_floor, one process per batch; it times its own calls."""

    name = FLOOR

    def __init__(self, tools_dir: Path, server: Server) -> None:
        self._program = str(tools_dir / "bench_floor")
        self._socket = server.socket_path

    def check(self, size: int) -> None:
        self.timed_reads(size, 1, 0)

    def timed_reads(self, size: int, calls: int, warmup: int) -> list[int]:
        done = subprocess.run([self._program, self._socket, str(size), str(calls), str(warmup)],
                              capture_output=True, text=True)
        if done.returncode != 0:
            raise RuntimeError(f"bench_floor failed: {done.stderr.strip()}")
        return [int(line) for line in done.stdout.split()]

    def close(self) -> None:
        pass


class FreshReader:
    """Starts each contender in a new process that connects and times its first `read`: what a
    user's first large reply costs, before anything in the process is warm."""

    def __init__(self, tools_dir: Path, module_dir: Path, server: Server) -> None:
        python_path = os.pathsep.join([str(module_dir), str(_BENCH_DIR)])
        env = dict(os.environ, XDG_RUNTIME_DIR=server.runtime_dir, PYTHONPATH=python_path)
        script = [sys.executable, "-m", "harness.fresh_read"]
        self._commands = {
            MODULE: (lambda size: [*script, "module", server.socket_path, str(size)]),
            PLAIN: (lambda size: [*script, "plain", server.socket_path, str(size)]),
            FLOOR: (lambda size: [str(tools_dir.resolve() / "bench_floor"), server.socket_path,
                                  str(size), "1", "0"]),
        }
        self._env = env
        self._cwd = server.runtime_dir  # a client that misses the socket finds no orchestrator

    @property
    def names(self) -> list:
        return list(self._commands)

    def first_read_ns(self, name: str, size: int) -> int:
        done = subprocess.run(self._commands[name](size), capture_output=True, text=True,
                              env=self._env, cwd=self._cwd)
        if done.returncode != 0:
            raise RuntimeError(f"fresh {name} failed: {done.stderr.strip()}")
        return int(done.stdout.split()[-1])
