"""The bounds on one connection (requests in flight, unread replies) and on the listener (a full
descriptor table): a client that goes beyond them is held back, not served without bound, and
nothing else stops. Each test starts its own orchestrator."""

import array
import fcntl
import json
import resource
import select
import socket
import termios
import time

import pytest

from orchestrator_fixtures import Orchestrator, kc, orchestrator, wait_for  # noqa: F401
from reliability_support import fds

MAX_IN_FLIGHT = 4096
# Long enough for a request the orchestrator was free to read to be read and answered; what the
# tests wait for afterwards does not depend on it.
SETTLE_SECONDS = 1.0


def unread_bytes(sock):
    """What the orchestrator has not yet read of what was sent on `sock`."""
    count = array.array("i", [0])
    fcntl.ioctl(sock.fileno(), termios.TIOCOUTQ, count)
    return count[0]


def line(req_id, type_, **payload):
    return json.dumps({"req_id": req_id, "type": type_, "payload": payload}).encode() + b"\n"


@pytest.mark.parametrize("waits, held_back", [(MAX_IN_FLIGHT - 1, False), (MAX_IN_FLIGHT, True)])
def test_a_connection_reads_no_more_while_its_requests_in_flight_are_at_the_limit(
        kc, orchestrator, waits, held_back):
    terminal = kc.spawn("quiet", command="exec cat")
    raw = orchestrator.raw()
    raw.sock.sendall(b"".join(line(i, "WaitUntil", id=terminal, pattern="GO", timeout_ms=600_000)
                              for i in range(1, waits + 1)))
    wait_for(lambda: unread_bytes(raw.sock) == 0, timeout=30, what="the waits to be read")
    probe = waits + 1
    raw.send("List", {}, req_id=probe)
    if not held_back:
        # One below the limit, the next request is read and answered at once.
        assert raw.reply()["req_id"] == probe
    else:
        time.sleep(SETTLE_SECONDS)
        assert unread_bytes(raw.sock) > 0, "the request beyond the limit was read"
    kc.write(terminal, "GO\r")
    replies = [raw.reply() for _ in range(waits + (1 if held_back else 0))]
    assert all(reply["status"] == "success" for reply in replies)
    order = [reply["req_id"] for reply in replies]
    if held_back:
        # Read only once a wait had finished, so answered after it.
        assert order.index(probe) > 0
        order.remove(probe)
    assert sorted(order) == list(range(1, waits + 1))
    raw.close()


def test_requests_wait_to_run_while_a_connection_has_its_cap_of_replies_unread(kc, orchestrator):
    # About 700 KB a reply: a hundred of them fill the 64 MiB of unread replies.
    history = kc.spawn("history", command=f"yes {'0123456789' * 7} | head -n 10000; "
                       "echo done; exec sleep 600", max_lines=10_000)
    target = kc.spawn("target", command="exec cat")
    kc.wait_until(history, "done", 30_000)
    stuck = socket.socket(socket.AF_UNIX)
    stuck.connect(str(orchestrator.socket_path))
    reads = 150
    # The write comes after the reads in one chunk, so it starts after every one of them.
    stuck.sendall(b"".join(line(i, "ScreenRead", id=history, history=True)
                           for i in range(1, reads + 1))
                  + line(reads + 1, "ScreenWrite", id=target, text="MARK\r"))
    time.sleep(SETTLE_SECONDS)
    assert "MARK" not in kc.read(target), "a request ran with the cap of replies unread"
    # Reading the replies makes room: the write runs, and every request gets its reply.
    reader = stuck.makefile("rb")
    replies = [json.loads(reader.readline()) for _ in range(reads + 1)]
    assert [reply["status"] for reply in replies] == ["success"] * (reads + 1)
    assert sorted(reply["req_id"] for reply in replies) == list(range(1, reads + 2))
    assert "MARK" in kc.wait_until(target, "MARK", 10_000)
    reader.close()
    stuck.close()


def cpu_seconds(pid):
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / 100  # utime and stime, in clock ticks


def test_a_full_descriptor_table_holds_new_connections_back_without_spinning(runtime_dir):
    running = Orchestrator(runtime_dir)
    try:
        spare = 4
        # A connection just closed (the fixture's probe) may still hold a descriptor here, so
        # connections are opened until one is not served, rather than exactly `spare` of them.
        limit = fds(running.pid) + spare
        resource.prlimit(running.pid, resource.RLIMIT_NOFILE, (limit, limit))
        served = []
        while True:
            # The kernel queues each connection, whether or not the orchestrator has a
            # descriptor for it.
            connection = running.raw()
            connection.send("Hello", {"client_version": "t"})
            if not select.select([connection.sock], [], [], SETTLE_SECONDS)[0]:
                break
            assert connection.reply()["status"] == "success"
            served.append(connection)
            assert len(served) <= spare + 1, "the descriptor limit does not hold"
        waiting = connection
        assert served, "no connection was served"
        cpu_before = cpu_seconds(running.pid)
        assert not select.select([waiting.sock], [], [], SETTLE_SECONDS)[0]
        assert cpu_seconds(running.pid) - cpu_before < 0.5, "the listener spins on a full table"
        # The connections it has are served as before.
        assert served[0].call("Hello", client_version="t")["status"] == "success"
        # A descriptor coming free lets the waiting connection in.
        served.pop().close()
        assert waiting.reply()["status"] == "success"
        for connection in served + [waiting]:
            connection.close()
    finally:
        running.stop()
