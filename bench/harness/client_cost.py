"""Benchmark 5: what a client and a session cost. Construction time with the orchestrator up,
threads and resident memory that an idle client adds to the Python process, and resident memory
that an idle session adds to the orchestrator."""

from __future__ import annotations

import gc
import os
import time
from dataclasses import dataclass

from . import stats
from .contenders import MODULE, PLAIN
from .plain_client import PlainClient
from .servers import Server
from .stats import Spread


def _status_kib(pid: int | str, field: str) -> int:
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(f"no {field} in /proc/{pid}/status")


def _thread_count() -> int:
    return len(os.listdir("/proc/self/task"))


@dataclass
class CostPlan:
    constructions: int = 30
    idle_clients: int = 8
    idle_sessions: int = 16


@dataclass
class ClientCost:
    construct_ms: dict  # contender -> Spread over constructions, ms
    threads_per_client: float
    rss_kib_per_client: float


def _construction_times(make_module, server: Server, plan: CostPlan) -> dict:
    makers = {MODULE: make_module, PLAIN: lambda: PlainClient(server.socket_path)}
    times = {name: [] for name in makers}
    for _, name in stats.turns(list(makers), plan.constructions):
        start = time.perf_counter()
        client = makers[name]()
        times[name].append((time.perf_counter() - start) * 1000)
        if name == PLAIN:
            client.close()
        del client
    return {name: Spread.of(t) for name, t in times.items()}


def measure_client_cost(make_module, server: Server, plan: CostPlan) -> ClientCost:
    construct = _construction_times(make_module, server, plan)
    warm = make_module()  # libraries and first-use allocations are not a per-client cost
    gc.collect()
    threads_before, rss_before = _thread_count(), _status_kib("self", "VmRSS")
    clients = [make_module() for _ in range(plan.idle_clients)]
    gc.collect()
    threads_after, rss_after = _thread_count(), _status_kib("self", "VmRSS")
    del clients, warm
    n = plan.idle_clients
    return ClientCost(construct, (threads_after - threads_before) / n,
                      (rss_after - rss_before) / n)


def measure_session_memory(client, server: Server, count: int, **spawn_args) -> float:
    """Orchestrator resident memory per idle session, KiB. Run on a fresh orchestrator: memory
    that earlier sessions gave back would otherwise be reused and hide the cost."""
    first = client.spawn("idle", command="cat", **spawn_args)  # the orchestrator's own warm-up
    client.wait_until_stable(first, 100, 5000)
    before = _status_kib(server.pid, "VmRSS")
    sessions = [client.spawn(f"idle-{i}", command="cat", **spawn_args) for i in range(count)]
    for term in sessions:
        client.wait_until_stable(term, 100, 5000)
    after = _status_kib(server.pid, "VmRSS")
    for term in [first, *sessions]:
        client.close(term)
    return (after - before) / count
