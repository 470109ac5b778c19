"""End-to-end: named keys (ScreenControl key:...), the terminal state in List, close-with-client
and Inspect's rounding, against the real orchestrator.

Keys are checked with tests/support/key_reporter.py, a curses program that shows the key codes
it receives: in keypad mode curses turns on the application modes and decodes what a real
terminal sends into KEY_* codes; in normal mode it shows the bytes.
"""

import json
import os
import pathlib
import shlex
import signal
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
    ("normal", "C-m C-i C-j C-[", ["13", "9", "10", "27"]),
    ("normal", "é", ["195", "169"]),
])
def test_named_keys_arrive_as_a_real_terminal_sends_them(orchestrator, mode, names, expected):
    conn = orchestrator.raw()
    terminal = reporter(conn, mode)
    assert received(conn, terminal, names, len(expected)) == expected


RAW_READER = pathlib.Path(__file__).resolve().parents[1] / "support" / "raw_key_reader.py"


def _hex(text):
    return " ".join(f"{byte:02x}" for byte in text.encode())


def _csi(rest):
    return _hex("\x1b[" + rest)


def _ss3(final):
    return _hex("\x1bO" + final)


# Every key name (aliases included) and the modifiers on characters and keys, with the bytes a
# raw-mode program reads from a real terminal: under the default modes, in application
# cursor-key mode (ESC [ ? 1 h) and in application keypad mode (ESC =). One value: the same in
# every mode; three: normal, cursor, keypad.
KEY_TABLE = [
    ("Enter", "0d"), ("Tab", "09"), ("S-Tab", _csi("Z")), ("Escape", "1b"), ("Esc", "1b"),
    ("Space", "20"), ("BSpace", "7f"), ("Backspace", "7f"),
    *[(name, (_csi(final), _ss3(final), _csi(final)))
      for name, final in [("Up", "A"), ("Down", "B"), ("Right", "C"), ("Left", "D"),
                          ("Home", "H"), ("End", "F")]],
    ("PageUp", _csi("5~")), ("PgUp", _csi("5~")), ("PageDown", _csi("6~")),
    ("PgDn", _csi("6~")), ("Insert", _csi("2~")), ("Delete", _csi("3~")),
    ("F1", _ss3("P")), ("F2", _ss3("Q")), ("F3", _ss3("R")), ("F4", _ss3("S")),
    *[(f"F{n}", _csi(code + "~")) for n, code in
      [(5, "15"), (6, "17"), (7, "18"), (8, "19"), (9, "20"), (10, "21"), (11, "23"), (12, "24")]],
    *[(f"KP{n}", (_hex(str(n)), _hex(str(n)), _ss3("pqrstuvwxy"[n]))) for n in range(10)],
    *[(name, (_hex(char), _hex(char), _ss3(final))) for name, char, final in
      [("KPEnter", "\r", "M"), ("KPPlus", "+", "k"), ("KPMinus", "-", "m"),
       ("KPMultiply", "*", "j"), ("KPDivide", "/", "o"), ("KPPeriod", ".", "n"),
       ("KPComma", ",", "l"), ("KPEqual", "=", "X")]],
    ("q", "71"), ("A", "41"), (":", "3a"), ("é", "c3 a9"), ("日", "e6 97 a5"),
    # Ctrl: the control byte, whatever the case of the letter, also for i, j and m.
    ("C-a", "01"), ("C-A", "01"), ("C-z", "1a"), ("C-c", "03"), ("C-d", "04"), ("C-s", "13"),
    ("C-q", "11"), ("C-m", "0d"), ("C-i", "09"), ("C-j", "0a"), ("C-[", "1b"), ("C-\\", "1c"),
    ("C-]", "1d"), ("C-^", "1e"), ("C-_", "1f"), ("C-@", "00"), ("C-?", "7f"),
    ("C-Space", "00"), ("C-S-a", "01"),
    # Alt: ESC, then the key's bytes, the whole character.
    ("M-x", "1b 78"), ("M-X", "1b 58"), ("M-:", "1b 3a"), ("M-Space", "1b 20"),
    ("M-é", "1b c3 a9"), ("M-日", "1b e6 97 a5"), ("C-M-x", "1b 18"), ("M-C-m", "1b 0d"),
    ("M-Enter", "1b 0d"), ("M-BSpace", "1b 7f"), ("M-Escape", "1b 1b"), ("M-Tab", "1b 09"),
    # No traditional byte: the CSI u form; modified cursor and function keys: CSI 1;<mod>.
    ("S-Space", _csi("32;2u")), ("C-1", _csi("49;5u")), ("C--", _csi("45;5u")),
    ("C-é", _csi("233;5u")), ("C-Enter", _csi("13;5u")),
    ("C-Up", _csi("1;5A")), ("S-Up", _csi("1;2A")), ("M-Up", _csi("1;3A")),
    ("C-S-Up", _csi("1;6A")), ("C-Home", _csi("1;5H")), ("C-F1", _csi("1;5P")),
    ("S-F5", _csi("15;2~")), ("C-Delete", _csi("3;5~")),
]


@pytest.mark.parametrize("mode", ["normal", "cursor", "keypad"])
def test_every_named_key_sends_what_a_raw_mode_program_reads_from_a_terminal(orchestrator, mode):
    conn = orchestrator.raw()
    terminal = spawn(conn, f"exec {shlex.quote(sys.executable)} {shlex.quote(str(RAW_READER))} {mode}",
                     cols=120, rows=10)
    wait_screen(conn, terminal, f"ready {mode}")
    column = {"normal": 0, "cursor": 1, "keypad": 2}[mode]
    for name, _ in KEY_TABLE:
        assert keys(conn, terminal, name)["status"] == "success", name
        assert conn.call("ScreenWrite", id=terminal, text="!")["status"] == "success"
    wait_screen(conn, terminal, r"(?m)^%d: " % (len(KEY_TABLE) - 1))
    history = conn.call("ScreenRead", id=terminal, history=True)["content"]
    got = dict(line.split(": ", 1) if ": " in line else (line.rstrip(":"), "")
               for line in history.splitlines() if line[:1].isdigit())
    wrong = []
    for index, (name, sent) in enumerate(KEY_TABLE):
        expected = sent[column] if isinstance(sent, tuple) else sent
        if got.get(str(index)) != expected:
            wrong.append(f"{name}: got {got.get(str(index))!r}, expected {expected!r}")
    assert not wrong, "\n".join(wrong)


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


SHARED_SOCKET_CLIENT = textwrap.dedent("""\
    import json, os, socket, sys, time
    path, terminal, order = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    s = socket.socket(socket.AF_UNIX); s.connect(path)
    def mark():
        s.sendall(json.dumps({"req_id": 1, "type": "ScreenControl",
                              "payload": {"id": terminal, "action": "close-with-client"}}).encode() + b"\\n")
        return json.loads(s.makefile("rb").readline())
    parent = os.getpid()
    child_ready, ready = os.pipe()
    if os.fork() != 0:
        os.close(ready)
        os.read(child_ready, 1)
        os._exit(0)  # the process that connected ends; its child keeps the socket
    if order == "before":
        print(json.dumps(mark()), flush=True)
    os.close(ready)
    while os.getppid() == parent:
        time.sleep(0.01)
    print(parent, os.getpid(), flush=True)
    if order == "after":
        sys.stdin.readline()
        print(json.dumps(mark()), flush=True)
    sys.stdin.readline()
""")


def _start_with_pid(pid, argv, attempts=500):
    """Starts `argv` as process `pid` (free again after its process ended), or gives None."""
    for _ in range(attempts):
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w") as last:
                last.write(str(pid - 1))
        except OSError:
            return None
        process = subprocess.Popen(argv)
        if process.pid == pid:
            return process
        process.kill()
        process.wait()
    return None


def _end(client, child):
    client.kill()
    client.wait()
    if child is not None:
        try:
            os.kill(child, signal.SIGKILL)
        except ProcessLookupError:
            pass


def _open_ids(conn):
    return {item["id"] for item in json.loads(conn.call("List", all=True)["content"])}


def _shared_socket_client(orchestrator, terminal, order):
    return subprocess.Popen(
        [sys.executable, "-c", SHARED_SOCKET_CLIENT, str(orchestrator.socket_path),
         str(terminal), order],
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)


def test_close_with_client_holds_to_the_process_that_connected_not_its_pid(orchestrator):
    """A child shares its parent's connection; the parent ends and its pid goes to an unrelated
    process. The child's close-with-client must not tie the terminal to that process."""
    conn = orchestrator.raw()
    terminal = spawn(conn, "exec sleep 600")
    client = _shared_socket_client(orchestrator, terminal, "after")
    child = None
    try:
        parent, child = map(int, client.stdout.readline().split())
        assert client.wait(10) == 0  # reaped: its pid is free for another process
        impostor = _start_with_pid(parent, ["sleep", "0.5"])
        if impostor is None:
            pytest.skip("cannot choose the next pid (needs root and /proc/sys/kernel/ns_last_pid)")
        client.stdin.write("mark\n")
        client.stdin.flush()
        reply = json.loads(client.stdout.readline())
        assert reply["status"] == "error", reply
        assert reply["error"] == (f"cannot watch the client's process {parent}: "
                                  "the process that opened this connection has exited")
        assert impostor.wait(10) == 0
        time.sleep(0.3)  # the watch would close at once when the impostor ends
        assert terminal in _open_ids(conn)
    finally:
        _end(client, child)


def test_close_with_client_on_a_shared_socket_belongs_to_the_process_that_connected(orchestrator):
    conn = orchestrator.raw()
    terminal = spawn(conn, "exec sleep 600")
    client = _shared_socket_client(orchestrator, terminal, "before")
    child = None
    try:
        assert json.loads(client.stdout.readline())["status"] == "success"
        # The process that connected has ended; the child goes on using the connection.
        _, child = map(int, client.stdout.readline().split())
        wait_for(lambda: terminal not in _open_ids(conn), what="the terminal to close")
        os.kill(child, 0)
        assert conn.call("GetProcessState", id=terminal)["status"] == "error"
    finally:
        _end(client, child)


def test_close_with_client_needs_an_open_terminal(orchestrator):
    reply = orchestrator.raw().call("ScreenControl", id=99, action="close-with-client")
    assert reply["status"] == "error" and reply["error"] == "no terminal with id 99"
