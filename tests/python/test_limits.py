"""Every limit of the orchestrator answers with a clear error and leaves the connection usable."""

import json
import os
import resource

import pytest

from orchestrator_fixtures import Orchestrator, kc, orchestrator, wait_for  # noqa: F401


@pytest.fixture
def limited(runtime_dir):
    running = Orchestrator(runtime_dir, "--max-line-bytes", "1024", "--max-terminals", "2",
                           "--max-scrollback", "100", "--scrollback", "50")
    yield running
    assert running.stop() in (None, (0, ""))


def nested_batch(depth):
    command = {"type": "Wait", "payload": {"timeout_ms": 0}}
    for _ in range(depth):
        command = {"type": "Batch", "payload": {"commands": [command]}}
    return command


def test_each_limit_gives_its_own_error(limited):
    raw = limited.raw()
    assert raw.call("Spawn", title="one", command="exec sleep 600")["status"] == "success"
    assert raw.call("Spawn", title="two", command="exec sleep 600")["status"] == "success"
    cases = [
        (("Spawn", {"title": "three", "command": "exec sleep 600"}),
         "terminal limit reached: 2 terminals are open (close some, or raise --max-terminals)"),
        (("Spawn", {"title": "t", "max_lines": 101}),
         "max_lines 101 is above the limit of 100 lines"),
    ]
    for (type_, payload), error in cases:
        reply = raw.call(type_, **payload)
        assert (reply["status"], reply["error"]) == ("error", error)

    raw.send_line(b'{"req_id":50,"type":"ScreenWrite","payload":{"id":1,"text":"' + b"x" * 2000
                  + b'"}}')
    assert raw.reply() == {"req_id": 50, "status": "error", "duration_ms": 0,
                           "error": "request line longer than the limit of 1024 bytes"}
    assert raw.call("Hello", client_version="x")["status"] == "success"


def test_batches_nested_too_deep_are_answered(orchestrator):
    raw = orchestrator.raw()
    raw.send_line(json.dumps({"req_id": 51, **nested_batch(70)}).encode())
    reply = raw.reply()
    assert (reply["req_id"], reply["status"]) == (51, "error")
    assert reply["error"].startswith("arrays and objects nested deeper than 127 levels at byte ")


def test_strings_a_spawn_keeps_are_bounded(kc):
    cases = [
        ({"title": "t" * 4097}, "title is 4097 bytes long, above the limit of 4096 bytes"),
        ({"title": "t", "command": "true #" + "c" * 131_072},
         "command is 131078 bytes long, above the limit of 131072 bytes"),
        ({"title": "t", "env": {"BIG": "v" * 131_072}},
         "environment variable `BIG` is 131076 bytes long, above the limit of 131072 bytes"),
        ({"title": "t", "env": {f"V{i}": "v" * 100_000 for i in range(11)}},
         "env is 1100034 bytes long, above the limit of 1048576 bytes"),
    ]
    for payload, error in cases:
        with pytest.raises(RuntimeError) as caught:
            kc.execute({"type": "Spawn", "payload": payload})
        assert str(caught.value) == "Execution failed: " + error
    assert kc.execute({"type": "Spawn", "payload": {"title": "t" * 4096, "command": "true"}})[
        "status"] == "success"


def test_a_request_cannot_build_a_reply_beyond_the_limit(kc):
    # Four terminals whose List entries take about 130 KB each: a batch of 150 Lists would build
    # about 78 MB of reply.
    for i in range(4):
        kc.spawn(f"big{i}", command="exec sleep 600 #" + "c" * 130_000)
    for parallel in (False, True):
        with pytest.raises(RuntimeError) as caught:
            kc.batch([{"type": "List", "payload": {}}] * 150, parallel=parallel)
        message = str(caught.value)
        assert message.startswith("Batch failed: reply too large: the result of the batch's first ")
        assert message.endswith("takes more than the limit of 67108864 bytes (64 MiB)")
    assert kc.batch([{"type": "List", "payload": {}}] * 10)["status"] == "success"


def test_spawn_is_refused_at_the_memory_limit(runtime_dir):
    running = Orchestrator(runtime_dir, "--max-memory-mb", "1")
    try:
        reply = running.raw().call("Spawn", title="t", command="exec sleep 600")
    finally:
        assert running.stop() in (None, (0, ""))
    assert reply["status"] == "error"
    assert reply["error"].startswith("memory limit reached: ")
    assert reply["error"].endswith(" MiB in use, limit 1 MiB")


def test_spawn_past_the_descriptor_limit_names_it_and_spawns_again_once_one_closes(runtime_dir):
    # Each terminal holds one descriptor: with the limit just above what the orchestrator holds,
    # a few spawns fit and the next one is told which limit it met.
    running = Orchestrator(runtime_dir)
    try:
        raw = running.raw()
        assert raw.call("Hello", client_version="x")["status"] == "success"
        held = len(os.listdir(f"/proc/{running.pid}/fd"))
        _, hard = resource.prlimit(running.pid, resource.RLIMIT_NOFILE)
        resource.prlimit(running.pid, resource.RLIMIT_NOFILE, (held + 3, hard))
        ids = []
        for i in range(10):
            reply = raw.call("Spawn", title=f"t{i}", command="exec sleep 600")
            if reply["status"] != "success":
                break
            ids.append(reply["id"])
        assert 1 <= len(ids) <= 3
        assert (reply["status"], reply["error"]) == (
            "error", f"cannot open a terminal: the orchestrator holds as many file descriptors "
            f"as it may ({held + 3}, RLIMIT_NOFILE: ulimit -n), and each terminal takes one")
        assert raw.call("ScreenClose", target="single", id=ids[0])["status"] == "success"
        assert raw.call("Spawn", title="again", command="exec sleep 600")["status"] == "success"
    finally:
        assert running.stop() in (None, (0, ""))
