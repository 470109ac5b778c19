"""The memory budget: clients that read nothing, batches that make their replies late, requests
in flight, wake keys and huge lines cost the orchestrator a bounded amount of memory, and other
clients are served meanwhile. KELTO_TEST_SCALE=full runs the sizes of docs/reliability.md."""

import json
import socket
import threading
import time

from orchestrator_fixtures import Orchestrator, kc, orchestrator, wait_for  # noqa: F401
from reliability_support import FULL, percentile, rss_kib, scaled

MIB = 1024  # in KiB, as rss_kib counts


class Watch:
    """While it runs: another client's reads of a small terminal, timed, and the orchestrator's
    peak RSS."""

    def __init__(self, client, terminal, pid):
        self.client, self.terminal, self.pid = client, terminal, pid
        self.latencies, self.peak = [], rss_kib(pid)
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run)

    def _run(self):
        while not self.done.is_set():
            started = time.monotonic()
            assert self.client.read(self.terminal) == "quiet"
            self.latencies.append(time.monotonic() - started)
            self.peak = max(self.peak, rss_kib(self.pid))
            time.sleep(0.002)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.done.set()
        self.thread.join(30)

    def report(self, what, baseline):
        print(f"\n{what}: RSS {baseline // MIB} -> peak {self.peak // MIB} MiB; another client's "
              f"reads p50 {percentile(self.latencies, 0.5) * 1e3:.2f} ms, "
              f"p99 {percentile(self.latencies, 0.99) * 1e3:.2f} ms, "
              f"max {max(self.latencies) * 1e3:.1f} ms")


def quiet_terminal(client):
    terminal = client.spawn("quiet", command="echo quiet; exec sleep 600")
    client.wait_until(terminal, "quiet", 10_000)
    return terminal


def history_terminal(client, lines):
    """A terminal whose history holds about 70 bytes a line."""
    terminal = client.spawn("history", command=f"yes {'0123456789' * 7} | head -n {lines}; "
                            "echo done; exec sleep 600", max_lines=lines)
    client.wait_until(terminal, "done", 60_000)
    return terminal


def silent_connection(orchestrator):
    """A connection that is never read from."""
    connection = socket.socket(socket.AF_UNIX)
    connection.connect(str(orchestrator.socket_path))
    return connection


def request(req_id, type_, **payload):
    return json.dumps({"req_id": req_id, "type": type_, "payload": payload}).encode() + b"\n"


def send_in_background(connection, data):
    """Sends `data` from a thread of its own: the orchestrator may stop reading it."""
    def send():
        try:
            connection.sendall(data)
        except OSError:
            pass  # cut off
    thread = threading.Thread(target=send, daemon=True)
    thread.start()
    return thread


def test_batches_that_read_after_a_wait_make_no_more_replies_than_the_client_reads(
        kc, orchestrator):
    # Each batch passes the start of its request while nothing is queued, and makes its large
    # reply only after its wait: without a check before each command all of them would.
    history = history_terminal(kc, scaled(250_000, 10_000))
    quiet = quiet_terminal(kc)
    batches, wait_ms = scaled(3000, 600), scaled(6000, 1000)
    batch = {"commands": [{"type": "Wait", "payload": {"timeout_ms": wait_ms}},
                          {"type": "ScreenRead", "payload": {"id": history, "history": True}}]}
    baseline = rss_kib(orchestrator.pid)
    stuck = silent_connection(orchestrator)
    send_in_background(stuck, b"".join(request(i, "Batch", **batch) for i in range(batches)))
    with Watch(kc, quiet, orchestrator.pid) as watch:
        time.sleep(wait_ms / 1000 + 3)
    watch.report(f"{batches} batches waiting {wait_ms} ms, then a history read, never read",
                 baseline)
    # Without the budget: 600 replies of 700 KB (420 MB); with it, the connection's share.
    assert watch.peak - baseline < 200 * MIB, (baseline, watch.peak)
    assert percentile(watch.latencies, 0.99) < 0.5
    stuck.close()


def test_requests_in_flight_are_bounded_by_the_connections_share(kc, orchestrator):
    # 20 MiB writes to a program that reads nothing: each would be held until the terminal takes
    # it.
    idle = kc.spawn("idle", command="exec sleep 600")
    quiet = quiet_terminal(kc)
    writes = scaled(60, 24)
    text = "x" * (20 << 20)
    baseline = rss_kib(orchestrator.pid)
    writer = silent_connection(orchestrator)
    line = request(1, "ScreenWrite", id=idle, text=text)
    sender = send_in_background(writer, line * writes)
    with Watch(kc, quiet, orchestrator.pid) as watch:
        time.sleep(scaled(10, 4))
    watch.report(f"{writes} writes of 20 MiB to a program that reads nothing", baseline)
    assert sender.is_alive(), "the orchestrator read every request"
    # Without the budget every write read was held: 480 MB. With it, what the connection's share
    # lets in, with the line being read and the one being decoded.
    assert watch.peak - baseline < 200 * MIB, (baseline, watch.peak)
    writer.close()
    kc.close(idle)


def test_connections_that_never_read_share_one_budget(runtime_dir):
    # 256 MiB: half of it, 128 MiB, for replies and requests of every connection together.
    running = Orchestrator(runtime_dir, "--max-memory-mb", "256")
    try:
        import kelto_python
        client = kelto_python.KeltoClient()
        history = history_terminal(client, 10_000)
        quiet = quiet_terminal(client)
        connections, reads = scaled(30, 8), scaled(200, 100)
        baseline = rss_kib(running.pid)
        silent = [silent_connection(running) for _ in range(connections)]
        for connection in silent:
            send_in_background(connection, b"".join(
                request(i, "ScreenRead", id=history, history=True) for i in range(reads)))
        with Watch(client, quiet, running.pid) as watch:
            time.sleep(4)
        watch.report(f"{connections} connections x {reads} history reads of 700 KB, never read",
                     baseline)
        # Without one budget each connection held 64 MiB queued and 64 MiB being written.
        assert watch.peak - baseline < 256 * MIB, (baseline, watch.peak)
        assert percentile(watch.latencies, 0.99) < 0.5
        for connection in silent:
            connection.close()
        del client
    finally:
        assert running.stop() in (None, (0, ""))


def test_a_stop_signal_ends_the_orchestrator_while_held_back_requests_keep_it_busy(runtime_dir):
    # Clients that never read have their history reads let go one after another; each keeps the
    # loop busy for a while, and SIGTERM must still end the orchestrator within a second.
    running = Orchestrator(runtime_dir)
    try:
        import kelto_python
        client = kelto_python.KeltoClient()
        history = history_terminal(client, scaled(250_000, 100_000))
        silent = [silent_connection(running) for _ in range(30)]
        for connection in silent:
            send_in_background(connection, b"".join(
                request(i, "ScreenRead", id=history, history=True) for i in range(200)))
        quiet = quiet_terminal(client)
        with Watch(client, quiet, running.pid):
            time.sleep(2)
        for connection in silent:
            connection.close()
        del client
        started = time.monotonic()
        outcome = running.stop()
        took = time.monotonic() - started
        assert outcome is not None and outcome[0] == 0, outcome
        assert took < 1.0, took
    finally:
        running.stop()


def changes(connection, action, req_id):
    connection.send_line(request(req_id, "ScreenControl", id=0, action="changes:" + action)[:-1])
    return connection.reply()


def test_wake_keys_are_bounded_and_belong_to_their_connection(kc, orchestrator):
    terminal = kc.spawn("idle", command="exec sleep 600")
    kc.wait_until_stable(terminal, 100, 10_000)
    state = kc.execute({"type": "ScreenControl", "payload": {
        "id": 0, "action": f"changes:{terminal}=-;0"}})["content"].split("=")[1]
    watch = lambda key, ms: {"type": "ScreenControl", "payload": {  # noqa: E731
        "id": 0, "action": f"changes:{terminal}={state};{ms};{key}"}}
    hog = orchestrator.raw()
    # A key longer than 256 bytes is refused, in a wake and in a watch.
    for action in ("wake;" + "k" * scaled(20 << 20, 1 << 20), f"{terminal}={state};0;" + "k" * 257):
        reply = changes(hog, action, 1)
        assert reply["status"] == "error" and "longer than the limit of 256" in reply["error"]
    # 4096 wakes that no watch takes fill the connection's own keys; the next one fails.
    keys = ["mine"] + [f"hog{i}" for i in range(4096)]
    hog.send_line(b"".join(request(i, "ScreenControl", id=0, action=f"changes:wake;{key}")
                           for i, key in enumerate(keys))[:-1])
    replies = sorted((hog.reply() for _ in keys), key=lambda r: r["req_id"])
    assert all(r["status"] == "success" for r in replies[:4096])
    assert replies[4096]["error"].startswith("too many wakes that no watch has taken")
    # Another client's wakes are not lost, and the hog's wake with that client's key does not
    # end that client's watch.
    started = time.monotonic()
    assert kc.execute(watch("mine", 400))["content"] == ""
    assert time.monotonic() - started >= 0.39
    kc.execute({"type": "ScreenControl", "payload": {"id": 0, "action": "changes:wake;mine"}})
    started = time.monotonic()
    assert kc.execute(watch("mine", 10_000))["content"] == ""
    assert time.monotonic() - started < 1
    # The hog's keys go with it: a new connection's watch is not ended by them.
    hog.close()
    again = orchestrator.raw()
    started = time.monotonic()
    assert changes(again, f"{terminal}={state};300;hog7", 1)["content"] == ""
    assert time.monotonic() - started >= 0.29


def test_a_huge_key_action_is_refused_without_stalling_others(kc, orchestrator):
    # Refused by its size alone, before the names are parsed (they took three times the line and
    # stalled every client for seconds) and whether or not the terminal exists.
    quiet = quiet_terminal(kc)
    names = "a " * (scaled(60_000_000, 8_000_000) // 2) + "a"
    line = request(7, "ScreenControl", id=4_000_000, action="key:" + names)
    raw = orchestrator.raw()
    baseline = rss_kib(orchestrator.pid)
    with Watch(kc, quiet, orchestrator.pid) as watch:
        raw.send_line(line[:-1])
        reply = raw.reply()
    watch.report(f"a {len(line) / 1e6:.0f} MB key: action", baseline)
    assert reply["status"] == "error" and "longer than the limit of 65536" in reply["error"]
    assert len(reply["error"]) < 400
    assert watch.peak - baseline < 2.5 * len(line) / 1024, (baseline, watch.peak)
    assert max(watch.latencies) < 0.25


def test_a_batch_of_many_commands_lets_others_run(kc, orchestrator):
    quiet = quiet_terminal(kc)
    commands = [{"type": "Wait", "payload": {"timeout_ms": 0}}] * 100_000
    raw = orchestrator.raw()
    baseline = rss_kib(orchestrator.pid)
    with Watch(kc, quiet, orchestrator.pid) as watch:
        time.sleep(0.1)
        for _ in range(scaled(5, 2)):
            raw.send("Batch", {"commands": commands})
            reply = raw.reply()
            assert len(reply["sub_results"]) == 100_000
        time.sleep(0.1)
    watch.report("a batch of 100,000 Wait(0)", baseline)
    assert max(watch.latencies) < 0.1, max(watch.latencies)
