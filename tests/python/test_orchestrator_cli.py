"""End-to-end: the `kelto` command line (ls, watch, send, keys, close, stop, --idle-exit) as a
client of a real orchestrator, each test in its own runtime directory."""

import json
import os
import subprocess
import time

import pytest

from orchestrator_fixtures import Orchestrator, find_kelto, orchestrator, wait_for  # noqa: F401


def kelto(runtime_dir, *args, check=True, timeout=30):
    binary = find_kelto()
    if binary is None:
        pytest.skip("kelto is not built")
    done = subprocess.run([str(binary), *args], capture_output=True, text=True, timeout=timeout,
                          env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir)))
    if check:
        assert done.returncode == 0, (done.returncode, done.stderr)
    return done


def spawn(conn, title, command):
    reply = conn.call("Spawn", title=title, command=command)
    assert reply["status"] == "success", reply
    return reply["id"]


def wait_screen(conn, terminal, pattern):
    reply = conn.call("WaitUntil", id=terminal, pattern=pattern, timeout_ms=10_000)
    assert reply["status"] == "success", reply
    return reply["content"]


def open_ids(conn):
    return [item["id"] for item in json.loads(conn.call("List", all=True)["content"])]


def test_help_lists_every_command_and_option():
    done = kelto("/nonexistent", "--help")
    for word in ["kelto ls", "kelto watch ID [--once]", "kelto send ID TEXT...",
                 "kelto keys ID KEY...", "kelto close ID|all", "kelto stop", "--idle-exit",
                 "--max-terminals"]:
        assert word in done.stdout
    usage = kelto("/nonexistent", "keys", "--help")
    assert usage.stdout.startswith("Usage: kelto keys ID KEY...")


@pytest.mark.parametrize("args, message", [
    (["send", "1"], "send needs a terminal id and the text to type"),
    (["keys", "x", "Up"], "invalid terminal id 'x'"),
    (["close"], "close needs one terminal id, or all"),
    (["watch", "1", "2"], "unexpected argument '2'"),
    (["ls", "extra"], "ls takes no arguments"),
    (["stop", "now"], "stop takes no arguments"),
    (["keys", "1", ""], "invalid key name ''"),
    (["keys", "1", "Up", "a b"], "invalid key name 'a b'"),
    # Captured, the output is no terminal: the live view would fill it with escape sequences.
    (["watch", "1"], "watch without --once needs a terminal as its output; use --once"),
])
def test_bad_arguments_are_usage_errors(tmp_path, args, message):
    done = kelto(tmp_path, *args, check=False)
    assert done.returncode == 2
    assert f"kelto: {message}\n" in done.stderr and "Usage: kelto " + args[0] in done.stderr


def test_ls_shows_every_terminal(orchestrator):
    conn = orchestrator.raw()
    running = spawn(conn, "editor \x1b[31m", "exec sleep 600")
    ended = spawn(conn, "build", "exit 3")
    wait_for(lambda: conn.call("GetProcessState", id=ended)["running"] is False,
             what="the program's end")
    lines = kelto(orchestrator.runtime_dir, "ls").stdout.splitlines()
    assert lines[0].split() == ["ID", "TITLE", "SIZE", "STATE", "IDLE"]
    rows = {line.split()[0]: line for line in lines[1:]}
    assert rows.keys() == {str(running), str(ended)}
    # A title cannot write escape sequences into the user's terminal.
    assert rows[str(running)].split()[1:5] == ["editor", "?[31m", "80x24", "running"]
    assert rows[str(ended)].split()[1:5] == ["build", "80x24", "exited", "3"]


def test_watch_once_prints_what_read_gives(orchestrator):
    conn = orchestrator.raw()
    terminal = spawn(conn, "t", "printf 'one\\n  two  \\n\\nthree wide 日本\\n'; exec sleep 600")
    wait_screen(conn, terminal, "three")
    done = kelto(orchestrator.runtime_dir, "watch", str(terminal), "--once")
    assert done.stdout == conn.call("ScreenRead", id=terminal)["content"] + "\n"
    missing = kelto(orchestrator.runtime_dir, "watch", "--once", "999", check=False)
    assert missing.returncode == 1 and missing.stderr == "kelto: no terminal with id 999\n"


def test_watch_redraws_until_interrupted(orchestrator):
    conn = orchestrator.raw()
    watched = spawn(conn, "watched", "exec cat")
    conn.call("ScreenWrite", id=watched, text="first line\r")
    wait_screen(conn, watched, "first line")
    # The live view runs on a terminal of the same orchestrator, so its screen can be read.
    viewer = spawn(conn, "viewer", f"exec {find_kelto()} watch {watched}")
    wait_screen(conn, viewer, rf"(?s)kelto watch {watched} - running.*first line")
    conn.call("ScreenWrite", id=watched, text="second line\r")
    wait_screen(conn, viewer, "(?s)first line.*second line")
    assert conn.call("ScreenControl", id=viewer, action="interrupt")["status"] == "success"
    wait_for(lambda: conn.call("GetProcessState", id=viewer)["running"] is False,
             what="the viewer's end")
    assert conn.call("GetProcessState", id=viewer)["exit_code"] == 0
    # The user's screen is given back: the alternate screen is left.
    assert json.loads(conn.call("List", all=True)["content"])[1]["alternate_screen"] is False


def test_send_keys_and_close(orchestrator):
    conn = orchestrator.raw()
    shell = spawn(conn, "shell", "PS1='ok> ' exec sh -i")
    wait_screen(conn, shell, "(?m)^ok>$")
    kelto(orchestrator.runtime_dir, "send", str(shell), "echo", "$((6*7))")
    kelto(orchestrator.runtime_dir, "keys", str(shell), "Enter")
    wait_screen(conn, shell, "(?m)^42$")
    bad = kelto(orchestrator.runtime_dir, "keys", str(shell), "Nope", check=False)
    assert bad.returncode == 1 and bad.stderr == "kelto: unknown key `Nope`\n"

    other = spawn(conn, "other", "exec sleep 600")
    kelto(orchestrator.runtime_dir, "close", str(shell))
    assert open_ids(conn) == [other]
    gone = kelto(orchestrator.runtime_dir, "close", str(shell), check=False)
    assert gone.returncode == 1 and gone.stderr == f"kelto: no terminal with id {shell}\n"
    assert kelto(orchestrator.runtime_dir, "close", "all").stdout == "closed 1 terminal\n"
    assert open_ids(conn) == []


def test_stop_closes_everything_and_ends_the_orchestrator(runtime_dir):
    server = Orchestrator(runtime_dir)
    try:
        conn = server.raw()
        spawn(conn, "t", "exec sleep 600")
        pid = json.loads(conn.call("List")["content"])[0]["pid"]
        conn.close()
        kelto(runtime_dir, "stop")
        # stop returns once the orchestrator has exited.
        assert server.process.poll() == 0
        assert not server.socket_path.exists()
        wait_for(lambda: not os.path.exists(f"/proc/{pid}"), what="the terminal's program to end")
    finally:
        assert server.stop() is None
    assert kelto(runtime_dir, "stop").stdout == "no orchestrator is running\n"


def test_a_command_starts_an_orchestrator_when_none_runs(runtime_dir):
    socket_path = runtime_dir / "keltohub-skill"
    try:
        assert kelto(runtime_dir, "ls").stdout.splitlines() == ["ID  TITLE  SIZE  STATE  IDLE"]
        assert socket_path.exists()
    finally:
        kelto(runtime_dir, "stop")
    assert not socket_path.exists()


def test_idle_exit_waits_for_connections_and_terminals_to_go(runtime_dir):
    server = Orchestrator(runtime_dir, "--idle-exit", "1")
    try:
        conn = server.raw()
        terminal = spawn(conn, "t", "exec sleep 600")
        conn.close()
        # A terminal keeps it alive with no connection.
        time.sleep(2)
        assert server.process.poll() is None
        kelto(runtime_dir, "close", str(terminal))
        assert server.process.wait(10) == 0
        assert not server.socket_path.exists()
    finally:
        server.stop()


def test_a_server_too_busy_to_queue_us_is_not_taken_for_none(runtime_dir):
    # A listener that never accepts, with its queue of new connections full.
    import socket
    socket_path = runtime_dir / "keltohub-skill"
    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    listener.bind(str(socket_path))
    listener.listen(0)
    queued = []
    try:
        while True:
            waiting = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            waiting.setblocking(False)
            queued.append(waiting)
            try:
                waiting.connect(str(socket_path))
            except BlockingIOError:
                break
        inode = socket_path.stat().st_ino
        binary = find_kelto() or pytest.skip("kelto is not built")
        env = dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir))
        # Neither reports "no orchestrator", and `ls`, which starts one when none runs, starts
        # none beside a busy one.
        calls = [subprocess.Popen([str(binary), command], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True, env=env)
                 for command in ("ls", "stop")]
        for call in calls:
            out, err = call.communicate(timeout=30)
            assert call.returncode != 0 and out == ""
            assert "accepts no connection: its queue of new connections stayed full" in err, err
        assert socket_path.stat().st_ino == inode
    finally:
        for waiting in queued:
            waiting.close()
        listener.close()
