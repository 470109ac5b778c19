"""End-to-end: the module driving real programs on real terminals through the `kelto` orchestrator.

Every test starts its own orchestrator in a fresh runtime directory (see orchestrator_fixtures).
Nothing here sleeps for a fixed time: waits are for a condition, with a limit.
"""

import json
import os
import shlex
import signal
import socket
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import kelto_python
from orchestrator_fixtures import Orchestrator, find_kelto, kc, orchestrator, wait_for  # noqa: F401

PROMPT = "(?m)^ok> ?$"  # the prompt of shell(), on a line of its own


def shell(client, **extra):
    """An interactive sh with a known prompt, ready for input."""
    terminal = client.spawn("shell", command="exec sh -i", env={"PS1": "ok> "}, **extra)
    client.wait_until(terminal, PROMPT, 10_000)
    return terminal


def run_in(client, terminal, line, expect, timeout_ms=10_000):
    """Types a command line and waits until `expect` is on the screen."""
    client.write(terminal, line + "\r")
    return client.wait_until(terminal, expect, timeout_ms)


def python_program(source):
    return f"exec {shlex.quote(sys.executable)} -c {shlex.quote(textwrap.dedent(source))}"


def test_shell_command_output(kc):
    terminal = shell(kc)
    screen = run_in(kc, terminal, "echo $((6 * 7)); tty", r"/dev/pts/\d+")
    assert "\n42\n" in screen
    assert screen.splitlines()[-1] in kc.read(terminal).splitlines()
    kc.close(terminal)
    with pytest.raises(RuntimeError, match=f"^Read failed: no terminal with id {terminal}$"):
        kc.read(terminal)


def test_spawn_with_wait_returns_output_and_records(kc):
    result = kc.spawn("batch", command="printf 'name=a size=1\\nname=b size=22\\n'; exit 3",
                      wait=True, timeout_ms=10_000,
                      extract_pattern=r"name=(?P<name>\w+) size=(?P<size>\d+)")
    assert result["status"] == "success"
    assert result["content"] == "name=a size=1\nname=b size=22"
    assert result["exit_code"] == 3 and result["running"] is False
    assert result["extracted"] == [{"name": "a", "size": "1"}, {"name": "b", "size": "22"}]
    assert result["id"] >= 1 and "spawn_ms" in result


def test_python_repl(kc):
    repl = kc.spawn("repl", command=f"exec {sys.executable} -q -i")
    kc.wait_until(repl, "(?m)^>>>$", 10_000)
    screen = run_in(kc, repl, "sum(x * x for x in range(10))", "(?m)^285$")
    assert ">>> sum(x * x for x in range(10))" in screen
    run_in(kc, repl, "def twice(n):", r"(?m)^\.\.\.$")
    run_in(kc, repl, "    return 2 * n", r"(?m)^\.\.\.$")
    run_in(kc, repl, "", r"(?m)^>>>$")
    run_in(kc, repl, "twice(21)", "(?m)^42$")
    kc.write(repl, "raise SystemExit(9)\r")
    state = wait_for(lambda: (s := kc.execute({"type": "GetProcessState", "payload": {"id": repl}}))
                     ["running"] is False and s, what="the REPL to exit")
    assert state["exit_code"] == 9


def test_full_screen_program_uses_the_alternate_screen(kc):
    pytest.importorskip("curses")
    program = python_program("""
        import curses
        def main(screen):
            screen.addstr(3, 5, "CURSES READY")
            screen.refresh()
            screen.getch()
        curses.wrapper(main)
        print("back on the normal screen")
    """)
    terminal = kc.spawn("full", command="echo before; " + program, cols=60, rows=12)
    try:
        screen = kc.wait_until(terminal, "CURSES READY", 10_000)
    except RuntimeError as error:
        pytest.skip(f"curses cannot run here: {error}")
    assert "before" not in screen
    assert screen.splitlines()[3] == "     CURSES READY"
    listed = json.loads(kc.execute({"type": "List", "payload": {"all": True}})["content"])
    assert [t["alternate_screen"] for t in listed if t["id"] == terminal] == [True]

    kc.write(terminal, "q")
    screen = kc.wait_until(terminal, "back on the normal screen", 10_000)
    assert "before" in screen and "CURSES READY" not in screen
    listed = json.loads(kc.execute({"type": "List", "payload": {"all": True}})["content"])
    assert [t["alternate_screen"] for t in listed if t["id"] == terminal] == [False]


def test_resize_reaches_the_program(kc):
    terminal = shell(kc, cols=80, rows=24)
    # The next prompt may come after the next command's echo, so the size need not start a line.
    run_in(kc, terminal, "stty size", "(?m)24 80$")
    kc.execute({"type": "ScreenControl", "payload": {"id": terminal, "action": "resize:100x30"}})
    run_in(kc, terminal, "stty size", "(?m)30 100$")
    with pytest.raises(RuntimeError, match="unknown action `shrink`, expected one of interrupt, eof"):
        kc.execute({"type": "ScreenControl", "payload": {"id": terminal, "action": "shrink"}})
    with pytest.raises(RuntimeError, match="resize:COLSxROWS"):
        kc.execute({"type": "ScreenControl", "payload": {"id": terminal, "action": "resize:0x5"}})


@pytest.mark.parametrize("command, code", [
    ("exit 0", 0),
    ("exit 7", 7),
    ("kill -TERM $$", 128 + signal.SIGTERM),
    ("kill -KILL $$", 128 + signal.SIGKILL),
])
def test_exit_codes(kc, command, code):
    result = kc.spawn("exit", command=command, wait=True, timeout_ms=10_000)
    assert (result["running"], result["exit_code"]) == (False, code)


GIVES_UP_ITS_TERMINAL = python_program("""
    import fcntl, signal, sys, termios
    signal.signal(signal.SIGHUP, signal.SIG_IGN)
    for i in range(1, 30001):
        print(i)
    print("LAST", flush=True)
    fcntl.ioctl(0, termios.TIOCNOTTY)
    sys.exit(4)
""")


@pytest.mark.parametrize("command", [
    "seq 1 30000; echo LAST; exit 4",
    # The end of the session's leader hangs up the terminal, the process left behind too.
    "seq 1 30000; echo LAST; sleep 60 & exit 4",
    # No hang-up: the program gives up the terminal first, and the process it leaves keeps the
    # terminal open, so no end of its output ever comes.
    "trap '' HUP; sleep 60 & " + GIVES_UP_ITS_TERMINAL,
], ids=["alone", "leaving-a-process", "leaving-a-process-without-hang-up"])
def test_output_written_before_the_end_is_shown_with_it(kc, command):
    # Lots of output right before the end, read while the end is reported.
    result = kc.spawn("ending", command=command, wait=True, timeout_ms=10_000)
    assert (result["running"], result["exit_code"]) == (False, 4)
    assert result["content"].splitlines()[-3:] == ["29999", "30000", "LAST"]


def exit_code_when_done(client, terminal):
    state = wait_for(lambda: (s := client.execute(
        {"type": "GetProcessState", "payload": {"id": terminal}}))["running"] is False and s,
        what="the program to end")
    return state["exit_code"]


def test_interrupt_and_end_of_input(kc):
    trapped = kc.spawn("trap", command="trap 'echo interrupted; exit 5' INT; echo armed; "
                                       "while :; do sleep 0.1; done")
    kc.wait_until(trapped, "armed", 10_000)
    kc.execute({"type": "ScreenControl", "payload": {"id": trapped, "action": "interrupt"}})
    kc.wait_until(trapped, "interrupted", 10_000)
    assert exit_code_when_done(kc, trapped) == 5

    reader = kc.spawn("cat", command="cat; echo cat-done")
    kc.write(reader, "typed\r")
    kc.wait_until(reader, "(?m)^typed$", 10_000)
    kc.execute({"type": "ScreenControl", "payload": {"id": reader, "action": "eof"}})
    kc.wait_until(reader, "cat-done", 10_000)
    assert exit_code_when_done(kc, reader) == 0

    with pytest.raises(RuntimeError, match="exited with code 0; nothing to kill"):
        kc.execute({"type": "ScreenControl", "payload": {"id": reader, "action": "kill"}})


def test_many_sessions_from_several_threads(kc):
    errors = []

    def work(thread):
        try:
            for round_ in range(3):
                tag = f"t{thread}r{round_}"
                result = kc.spawn(tag, command=f"echo {tag}-$((1 + {round_}))", wait=True,
                                  timeout_ms=20_000)
                assert result["content"] == f"{tag}-{1 + round_}", result
            terminal = shell(kc)
            screen = run_in(kc, terminal, f"echo thread-{thread}-done", f"(?m)^thread-{thread}-done$")
            assert "thread-" in screen
            kc.close(terminal)
        except Exception as error:  # collected for the main thread to report
            errors.append(error)

    threads = [threading.Thread(target=work, args=(n,)) for n in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(120)
    assert not errors
    assert kc.get_info()["pool_size"] == 0


def test_wait_until_failures_say_why(kc):
    quiet = kc.spawn("quiet", command="exec sleep 60")
    start = time.monotonic()
    with pytest.raises(RuntimeError, match=r"^WaitUntil failed: timed out after 200 ms: the "
                                           rf"pattern did not appear on the screen of terminal {quiet}$"):
        kc.wait_until(quiet, "never", 200)
    assert time.monotonic() - start >= 0.2

    ending = kc.spawn("ending", command="echo almost; exit 2")
    with pytest.raises(RuntimeError, match=rf"^WaitUntil failed: the program of terminal {ending} "
                                           "exited with code 2 before the pattern appeared$"):
        kc.wait_until(ending, "never", 60_000)

    with pytest.raises(RuntimeError, match=r"^WaitUntil failed: invalid pattern: missing \)"):
        kc.wait_until(quiet, "(unclosed", 1000)


def test_wait_until_does_not_hold_up_other_requests(kc):
    terminal = kc.spawn("idle", command="exec sleep 60")
    outcome = []
    waiter = threading.Thread(target=lambda: outcome.append(
        pytest.raises(RuntimeError, kc.wait_until, terminal, "never", 5_000)))
    waiter.start()
    for _ in range(20):
        assert kc.read(terminal) == ""
    assert waiter.is_alive()
    waiter.join(30)
    assert "timed out" in str(outcome[0].value)


def test_wait_until_stable(kc):
    terminal = kc.spawn("count", command="for i in 1 2 3; do echo step $i; sleep 0.05; done; "
                                         "exec sleep 60")
    screen = kc.wait_until_stable(terminal, 1000, 10_000)
    assert screen == "step 1\nstep 2\nstep 3"

    busy = kc.spawn("busy", command="while :; do date +%s%N; sleep 0.01; done")
    with pytest.raises(RuntimeError, match=r"^WaitUntilStable failed: timed out after 1500 ms: the "
                                           "screen of terminal .* did not stay unchanged for 1000 ms"):
        kc.wait_until_stable(busy, 1000, 1500)


def test_screen_diff_shows_what_changed(kc):
    terminal = shell(kc)
    kc.screen_diff(terminal)
    # The prompt after the output too: the shell may print it in a write of its own.
    run_in(kc, terminal, "echo diff-marker", "(?m)^diff-marker\nok> ?$")
    diff = kc.screen_diff(terminal)
    assert "| diff-marker" in diff
    assert kc.screen_diff(terminal) == "(no change)"


def test_extract_on_history(kc):
    terminal = kc.spawn("seq", command="seq 1 200 | sed 's/^/row /'; exec sleep 60", rows=10,
                        max_lines=1000)
    kc.wait_until(terminal, "(?m)^row 200$", 10_000)
    records = kc.extract(terminal, r"(?m)^row (?P<n>\d+)$")
    assert [r["n"] for r in records] == [str(n) for n in range(1, 201)]
    on_screen = kc.extract(terminal, r"(?m)^row (?P<n>\d+)$", False)
    assert [r["n"] for r in on_screen] == [str(n) for n in range(192, 201)]
    assert kc.read(terminal, True).count("\n") == 199

    capped = kc.spawn("capped", command="seq 1 200; exec sleep 60", rows=10, max_lines=50)
    kc.wait_until(capped, "(?m)^200$", 10_000)
    assert kc.read(capped, True).splitlines()[0] == "142"


def test_batch_parallel_and_stop_on_error(kc):
    terminals = [kc.spawn(f"b{n}", command=f"sleep 0.2; echo done-{n}; exec sleep 60")
                 for n in range(3)]
    waits = [{"type": "WaitUntil", "payload": {"id": t, "pattern": f"done-{n}", "timeout_ms": 10_000}}
             for n, t in enumerate(terminals)]
    result = kc.batch(waits, parallel=True)
    assert [r["status"] for r in result["sub_results"]] == ["success"] * 3
    assert [r["content"] for r in result["sub_results"]] == [f"done-{n}" for n in range(3)]

    # Only when both run at once can the wait see what the write makes the program print.
    echo = kc.spawn("echo", command="read line; echo got-$line; exec sleep 60")
    together = kc.batch([
        {"type": "WaitUntil", "payload": {"id": echo, "pattern": "got-ping", "timeout_ms": 10_000}},
        {"type": "ScreenWrite", "payload": {"id": echo, "text": "ping\r"}},
    ], parallel=True)
    assert [r["status"] for r in together["sub_results"]] == ["success", "success"]
    assert together["sub_results"][0]["content"].endswith("got-ping")

    failing = [
        {"type": "ScreenWrite", "payload": {"id": terminals[0], "text": "x"}},
        {"type": "ScreenRead", "payload": {"id": 4_000_000}},
        {"type": "ScreenRead", "payload": {"id": terminals[1]}},
    ]
    stopped = kc.batch(failing, stop_on_error=True)
    assert [r["status"] for r in stopped["sub_results"]] == ["success", "error"]
    assert stopped["sub_results"][1]["error"] == "no terminal with id 4000000"
    assert len(kc.batch(failing)["sub_results"]) == 3

    nested = kc.execute({"type": "Batch", "payload": {"commands": [
        {"type": "Batch", "payload": {"commands": failing[2:], "parallel": True}},
        {"type": "Hello", "payload": {"client_version": "nested"}}]}})
    assert nested["sub_results"][0]["sub_results"][0]["content"] == "done-1"
    assert nested["sub_results"][1]["version"] == "0.1.0"
    empty = kc.batch([])
    assert (empty["status"], empty["sub_results"]) == ("success", [])


def test_two_clients_at_once(kc):
    other = kelto_python.KeltoClient()
    terminal = kc.spawn("shared", command="cat")
    waiting = threading.Thread(target=lambda: kc.wait_until(terminal, "from the other client",
                                                            10_000))
    waiting.start()
    other.write(terminal, "from the other client\r")
    waiting.join(20)
    assert not waiting.is_alive()
    assert "from the other client" in other.read(terminal)


def test_reconnecting_client_finds_its_sessions(orchestrator):
    first = kelto_python.KeltoClient()
    terminal = first.spawn("kept", command="echo still here; exec sleep 60")
    first.wait_until(terminal, "still here", 10_000)
    del first
    second = kelto_python.KeltoClient()
    assert second.read(terminal) == "still here"
    assert second.spawn("next", command="exec sleep 60") == terminal + 1


def test_killing_the_orchestrator_fails_a_pending_wait(kc, orchestrator):
    terminal = kc.spawn("idle", command="exec sleep 60")
    failure = []

    def wait():
        try:
            kc.wait_until(terminal, "never", 60_000)
        except RuntimeError as error:
            failure.append(str(error))

    waiter = threading.Thread(target=wait)
    waiter.start()
    orchestrator.kill()
    waiter.join(20)
    assert failure == ["WaitUntil failed: channel closed"]


def test_get_info_measures_the_orchestrator(kc, orchestrator):
    kc.spawn("one", command="exec sleep 60")
    info = kc.get_info()
    assert info["version"] == "0.1.0"
    assert info["mem_usage_mb"] >= 1
    assert info["handle_count"] == len(os.listdir(f"/proc/{orchestrator.pid}/fd"))
    assert 0 <= info["stall_index"] < 5_000
    assert (info["active_terminals"], info["pool_size"], info["max_terminals"]) == (1, 1, 256)
    assert info["max_mem_mb"] > 0
    assert "summary" not in info
    metadata = json.loads(kc.get_info(True)["summary"])
    assert metadata["pid"] == orchestrator.pid and metadata["takeover"] == "refused"


def test_list_and_match_all(kc):
    running = kc.spawn("alpha", command="echo needle; exec sleep 60")
    ended = kc.spawn("beta", command="echo hay; exit 0")
    kc.wait_until(running, "needle", 10_000)
    exit_code_when_done(kc, ended)

    listed = kc.execute({"type": "List", "payload": {}})
    assert [t["title"] for t in json.loads(listed["content"])] == ["alpha"]
    everything = json.loads(kc.execute({"type": "List", "payload": {"all": True}})["content"])
    assert [(t["id"], t["running"], t["exit_code"]) for t in everything] == [
        (running, True, None), (ended, False, 0)]
    assert (listed["active_terminals"], listed["pool_size"]) == (1, 2)

    matches = kc.execute({"type": "MatchAll", "payload": {"pattern": "needle"}})["matches"]
    assert matches[0] == {"id": running, "matched": True, "certain": matches[0]["certain"]}
    assert matches[1] == {"id": ended, "matched": False, "certain": True}


def test_list_summary_shows_a_titles_control_characters_as_question_marks(kc):
    # Each could fake an entry of its own or act on the terminal the summary is printed to.
    title = "a\tb\nc\x1b]0;x\x07d\u009be\x7f"
    terminal = kc.spawn(title, command="exec sleep 60")
    summary = kc.execute({"type": "List", "payload": {}})["summary"]
    assert summary == f"{terminal}\ta?b?c?]0;x?d?e?\trunning\n"
    assert json.loads(kc.execute({"type": "List", "payload": {}})["content"])[0]["title"] == title


def test_takeover_is_refused_under_no_takeover(kc):
    with pytest.raises(RuntimeError, match="^Execution failed: takeover refused"):
        kc.execute({"type": "Takeover", "payload": {"version": "9.9.9"}})


def test_takeover_hands_over_the_socket(runtime_dir):
    yielding = Orchestrator(runtime_dir, takeover=True)
    try:
        connection = yielding.raw()
        connection.call("Hello", client_version="test")
        connection.call("Spawn", title="doomed", command="exec sleep 60")
        answer = connection.call("Takeover", version="9.9.9")
        assert answer["status"] == "success" and answer["version"] == "0.1.0"
        assert yielding.process.wait(10) == 0
        assert not yielding.socket_path.exists()
        successor = Orchestrator(runtime_dir)
        successor.stop()
    finally:
        yielding.stop()


def test_sigterm_closes_every_session_and_removes_the_socket(kc, orchestrator):
    terminal = kc.spawn("stubborn", command="trap '' HUP TERM; echo pid=$$; "
                                            "while :; do sleep 1; done")
    kc.wait_until(terminal, r"pid=\d+", 10_000)
    pid = int(kc.extract(terminal, r"pid=(?P<pid>\d+)", False)[0]["pid"])
    assert orchestrator.terminate() == 0
    assert not orchestrator.socket_path.exists()
    wait_for(lambda: not os.path.exists(f"/proc/{pid}"), what="the session's program to go")


def test_only_one_orchestrator_per_socket(orchestrator, runtime_dir):
    second = subprocess.run([str(find_kelto()), "--headless", "--no-takeover"],
                            env=dict(os.environ, XDG_RUNTIME_DIR=str(runtime_dir)),
                            capture_output=True, timeout=10)
    assert (second.returncode, second.stdout, second.stderr) == (0, b"", b"")
    assert orchestrator.process.poll() is None and orchestrator.accepts()


def test_stale_socket_file_is_replaced(runtime_dir):
    stale = socket.socket(socket.AF_UNIX)
    stale.bind(str(runtime_dir / "keltohub-skill"))
    stale.close()  # the file stays behind with nobody listening
    running = Orchestrator(runtime_dir)
    try:
        assert running.raw().call("Hello", client_version="t")["status"] == "success"
    finally:
        running.stop()


def test_socket_and_directory_are_private(orchestrator):
    assert orchestrator.socket_path.stat().st_mode & 0o777 == 0o600
    assert orchestrator.runtime_dir.stat().st_mode & 0o777 == 0o700


def test_command_line(orchestrator):
    binary = str(find_kelto())
    version = subprocess.run([binary, "--version"], capture_output=True, text=True, timeout=10)
    assert (version.returncode, version.stdout) == (0, "kelto 0.1.0\n")
    usage = subprocess.run([binary, "--help"], capture_output=True, text=True, timeout=10)
    assert usage.returncode == 0 and "--max-terminals" in usage.stdout
    bad = subprocess.run([binary, "--max-terminals=0"], capture_output=True, text=True, timeout=10)
    assert bad.returncode == 2 and "--max-terminals" in bad.stderr


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root to connect as another user")
def test_peer_of_another_user_is_refused(orchestrator):
    # Open the way for the other user, so that only the orchestrator's own check can refuse it.
    os.chmod(orchestrator.runtime_dir, 0o711)
    os.chmod(orchestrator.socket_path, 0o666)
    child = os.fork()
    if child == 0:  # as user nobody: 0 = refused without an answer, 1 = answered, 2 = other
        code = 2
        try:
            os.setuid(65534)
            with socket.socket(socket.AF_UNIX) as s:
                s.settimeout(10)
                s.connect(str(orchestrator.socket_path))
                s.sendall(b'{"req_id":1,"type":"Hello","payload":{"client_version":"x"}}\n')
                code = 0 if s.recv(100) == b"" else 1
        except (BrokenPipeError, ConnectionResetError):  # closed before or while we wrote
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(child, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    # Our own user is still served.
    assert orchestrator.raw().call("Hello", client_version="t")["status"] == "success"


def test_bad_lines_get_errors_without_harm(runtime_dir):
    running = Orchestrator(runtime_dir, "--max-line-bytes", "4096")
    try:
        raw = running.raw()
        raw.send_line(b'{"req_id":5,"type":"ScreenWrite","payload":{"id":1,"text":"'
                      + b"x" * 10_000 + b'"}}')
        assert raw.reply() == {"req_id": 5, "status": "error", "duration_ms": 0,
                               "error": "request line longer than the limit of 4096 bytes"}
        raw.send_line(b'{"req_id":6,"type":"Nope","payload":{}}')
        answer = raw.reply()
        assert answer["req_id"] == 6 and answer["error"].startswith("unknown variant `Nope`")
        raw.send_line(b"not json at all")
        raw.send_line(b"")
        raw.send_line(b'{"req_id":7,"type":"ScreenRead","payload":{"id":"one"}}')
        answer = raw.reply()
        assert answer["req_id"] == 7 and answer["status"] == "error"
        assert raw.call("Hello", client_version="t")["status"] == "success"
    finally:
        running.stop()


def test_replies_come_as_commands_finish(orchestrator):
    raw = orchestrator.raw()
    terminal = raw.call("Spawn", title="t", command="exec sleep 60")["id"]
    slow = raw.send("WaitUntil", {"id": terminal, "pattern": "never", "timeout_ms": 1_000})
    fast = raw.send("ScreenRead", {"id": terminal, "history": False})
    assert raw.reply()["req_id"] == fast
    late = raw.reply()
    assert late["req_id"] == slow and late["status"] == "error"


def test_half_closed_connection_still_gets_its_replies(orchestrator):
    raw = orchestrator.raw()
    raw.send("Spawn", {"title": "t", "command": "echo hi", "wait": True})
    raw.sock.shutdown(socket.SHUT_WR)
    assert raw.reply()["content"] == "hi"


def test_a_program_that_ends_just_after_a_close_is_reaped(kc):
    # A close asks after its program by pid and may look at every child; a program that ends
    # moments later, with no SIGCHLD after its own, is found by the look that follows.
    ending = kc.spawn("ending", command="echo pid=$$; exec sleep 600")
    pid = int(kc.wait_until(ending, r"pid=\d+", 10_000).split("pid=")[1].split()[0])
    for _ in range(3):
        kc.close(kc.spawn("closed", command="exec sleep 600"))
    os.kill(pid, signal.SIGKILL)
    assert exit_code_when_done(kc, ending) == 137
