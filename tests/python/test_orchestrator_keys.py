"""End-to-end: named keys (ScreenControl key:...), the terminal state in List, close-with-client
and Inspect's rounding, against the real orchestrator.

Keys are checked with tests/support/key_reporter.py, a curses program that shows the key codes
it receives: in keypad mode curses turns on the application modes and decodes what a real
terminal sends into KEY_* codes; in normal mode it shows the bytes.
"""

import json
import pathlib
import shlex
import subprocess
import sys
import textwrap
import time

import pytest

from orchestrator_fixtures import orchestrator, wait_for  # noqa: F401

REPORTER = pathlib.Path(__file__).resolve().parents[1] / "support" / "key_reporter.py"


def spawn(conn, command, **extra):
    reply = conn.call("Spawn", title="t", command=command, **extra)
    assert reply["status"] == "success", reply
    return reply["id"]


def wait_screen(conn, terminal, pattern, timeout_ms=10_000):
    reply = conn.call("WaitUntil", id=terminal, pattern=pattern, timeout_ms=timeout_ms)
    assert reply["status"] == "success", reply
    return reply["content"]


def reporter(conn, mode):
    terminal = spawn(conn, f"exec {shlex.quote(sys.executable)} {shlex.quote(str(REPORTER))} {mode}")
    wait_screen(conn, terminal, f"ready {mode}")
    return terminal


def keys(conn, terminal, names):
    return conn.call("ScreenControl", id=terminal, action="key:" + names)


def received(conn, terminal, names, count):
    """Presses `names` and gives the codes the program got, once it has got `count` more."""
    before = conn.call("ScreenRead", id=terminal)["content"]
    already = len(before.split("got: ")[1].split()) - 1 if "got: " in before else 0
    assert keys(conn, terminal, names)["status"] == "success"
    pattern = r"got: (\S+ ){%d}\." % (already + count)
    screen = wait_screen(conn, terminal, pattern)
    return screen.split("got: ")[1].split()[already:-1]


def entry(conn, terminal):
    listed = json.loads(conn.call("List", all=True)["content"])
    return next(item for item in listed if item["id"] == terminal)


@pytest.mark.parametrize("mode, names, expected", [
    ("keypad", "Up Down Left Right", ["KEY_UP", "KEY_DOWN", "KEY_LEFT", "KEY_RIGHT"]),
    ("keypad", "Home End PageUp PgDn Insert Delete",
     ["KEY_HOME", "KEY_END", "KEY_PPAGE", "KEY_NPAGE", "KEY_IC", "KEY_DC"]),
    ("keypad", "F1 F4 F5 F12", ["KEY_F(1)", "KEY_F(4)", "KEY_F(5)", "KEY_F(12)"]),
    ("keypad", "S-Tab BSpace", ["KEY_BTAB", "KEY_BACKSPACE"]),
    ("normal", "Up", ["27", "91", "65"]),
    ("normal", "Enter Tab Escape Space", ["13", "9", "27", "32"]),
    ("normal", "C-c C-a M-x q", ["3", "1", "27", "120", "113"]),
    ("normal", "é", ["195", "169"]),
])
def test_named_keys_arrive_as_a_real_terminal_sends_them(orchestrator, mode, names, expected):
    conn = orchestrator.raw()
    terminal = reporter(conn, mode)
    assert received(conn, terminal, names, len(expected)) == expected


def test_modes_show_in_list_and_unknown_keys_type_nothing(orchestrator):
    conn = orchestrator.raw()
    normal = reporter(conn, "normal")
    keypad = reporter(conn, "keypad")
    assert entry(conn, normal)["application_cursor_keys"] is False
    assert entry(conn, keypad)["application_cursor_keys"] is True
    assert entry(conn, keypad)["application_keypad"] is True

    failed = keys(conn, keypad, "Up Nope Down")
    assert failed["status"] == "error" and failed["error"] == "unknown key `Nope`"
    # Nothing of a failed action is typed: the next key is the first to arrive.
    assert received(conn, keypad, "x", 1) == ["120"]


def test_list_shows_the_programs_terminal_state(orchestrator):
    conn = orchestrator.raw()
    script = textwrap.dedent("""\
        import sys
        sys.stdout.write("\\x1b]2;build: step 2\\x07\\x1b[?25l\\x1b[4;7Hhere")
        sys.stdout.flush()
        sys.stdin.readline()
    """)
    terminal = spawn(conn, f"exec {shlex.quote(sys.executable)} -c {shlex.quote(script)}")
    wait_screen(conn, terminal, "here")
    state = entry(conn, terminal)
    assert state["window_title"] == "build: step 2"
    assert (state["cursor_row"], state["cursor_col"], state["cursor_visible"]) == (3, 10, False)
    assert state["running"] is True and state["exit_code"] is None
    with open(f"/proc/{state['pid']}/cmdline", "rb") as cmdline:
        assert b"build: step 2" in cmdline.read()

    plain = spawn(conn, "exit 4")
    wait_for(lambda: entry(conn, plain)["running"] is False, what="the program's end")
    ended = entry(conn, plain)
    assert ended["exit_code"] == 4 and ended["window_title"] == ""
    assert ended["cursor_visible"] is True and ended["application_keypad"] is False


def test_inspect_rounds_the_stall_index(orchestrator):
    stall = orchestrator.raw().call("Inspect")["stall_index"]
    assert stall == int(stall)


CLIENT = textwrap.dedent("""\
    import json, socket, sys
    path, reconnect = sys.argv[1], sys.argv[2] == "reconnect"
    def connect():
        s = socket.socket(socket.AF_UNIX); s.connect(path); return s, s.makefile("rb")
    def call(conn, type_, **payload):
        conn[0].sendall(json.dumps({"req_id": 1, "type": type_, "payload": payload}).encode() + b"\\n")
        return json.loads(conn[1].readline())
    conn = connect()
    terminal = call(conn, "Spawn", title="mine", command="exec sleep 600")["id"]
    reply = call(conn, "ScreenControl", id=terminal, action="close-with-client")
    assert reply["status"] == "success", reply
    if reconnect:
        conn[0].close()
        conn = connect()
        call(conn, "List")
    print(terminal, flush=True)
    sys.stdin.readline()
""")


@pytest.mark.parametrize("reconnect", [False, True])
def test_close_with_client_closes_when_the_client_process_ends(orchestrator, reconnect):
    conn = orchestrator.raw()
    other = spawn(conn, "exec sleep 600")
    client = subprocess.Popen(
        [sys.executable, "-c", CLIENT, str(orchestrator.socket_path),
         "reconnect" if reconnect else "stay"],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        terminal = int(client.stdout.readline())
        open_ids = lambda: {item["id"] for item in json.loads(conn.call("List", all=True)["content"])}
        # The client's first connection is closed by now when it reconnected: its terminal stays.
        assert terminal in open_ids()
        client.stdin.close()
        assert client.wait(10) == 0
        wait_for(lambda: terminal not in open_ids(), what="the client's terminal to close")
        assert other in open_ids()
    finally:
        client.kill()
        client.wait()


def test_close_with_client_needs_an_open_terminal(orchestrator):
    reply = orchestrator.raw().call("ScreenControl", id=99, action="close-with-client")
    assert reply["status"] == "error" and reply["error"] == "no terminal with id 99"
