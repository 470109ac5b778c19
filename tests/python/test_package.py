"""End-to-end: the `kelto` package driving real programs through a real orchestrator."""

import asyncio
import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import kelto
import kelto.aio
from orchestrator_fixtures import ROOT, wait_for
from package_fixtures import client, orchestrator, python_script, script_env, shell  # noqa: F401


@pytest.mark.parametrize("rows", [24, 3])  # on 3 rows, every line scrolls the screen
def test_expect_never_matches_the_prompt_that_was_already_there(client, rows):
    # The prompt stays on the screen while the command runs: a wait on the screen alone would
    # return at once. expect() must wait for the next one.
    term = shell(client, rows=rows)
    for _ in range(5):
        started = time.monotonic()
        term.write("sleep 0.3\r")
        term.expect(r"ok> ?$")
        assert time.monotonic() - started >= 0.29
    term.write("echo one; sleep 0.2; echo two\r")
    assert term.expect(r"^(?P<word>one|two)$")["word"] == "one"
    assert term.expect(r"^(?P<word>one|two)$")["word"] == "two"


def test_expect_sees_output_that_scrolled_off_the_screen(client):
    term = shell(client, rows=5)
    term.write("seq 1 300\r")
    found = term.expect(r"^(?P<n>17)$")
    assert found["n"] == "17" and found.string[found.pos:].startswith("seq 1 300\n1\n")


@pytest.mark.parametrize("pattern, value", [
    (r"^val=(?P<v>\w+)$", "new"),  # read alike by RE2: the orchestrator waits for it
    (r"(?<=val=)(?P<v>\w+)$", "new"),  # a lookbehind: Python's alone
    (r"(?i)^VAL=(?P<v>\w+)$", "new"),  # inline flags
    (r"^val=(?P<v>\d)$", "\u0663"),  # a digit to Python, not to RE2
    (r"^val=(?P<v>\w{3})$", "new"),  # braces in the pattern, which the action carries as they are
])
def test_expect_takes_any_python_pattern_and_never_an_old_match(client, pattern, value):
    term = shell(client)
    old = "old" if value == "new" else "\u0662"
    assert term.run(f"echo val={old}").output == f"val={old}"
    term.expect(r"ok> ?$")  # typed before the prompt, the line would be echoed before it
    term.write(f"sleep 0.2; echo val={value}\r")
    assert term.expect(pattern)["v"] == value


@pytest.mark.parametrize("command", ["sh -i", "bash --norc -i"])
def test_run_returns_output_and_exit_code(client, command):
    term = shell(client, command, rows=10)
    cases = [
        ("echo hello", "hello", 0),
        ("printf 'no newline'", "no newline", 0),
        ("ls /no/such/path >/dev/null 2>&1", "", 2),
        ("exit_with() { return $1; }; exit_with 7", "", 7),
        ("seq 1 100", "\n".join(map(str, range(1, 101))), 0),  # scrolls far off 10 rows
        ("echo 'a # not a comment'  # a comment", "a # not a comment", 0),
        ("for w in x y; do\n echo $w\ndone", "x\ny", 0),
        ("cd /tmp", "", 0),
        ("pwd", "/tmp", 0),
    ]
    for line, output, exit_code in cases:
        result = term.run(line)
        assert (result.output, result.exit_code) == (output, exit_code), line
    with pytest.raises(kelto.CommandFailed) as failed:
        term.run("false").check()
    assert failed.value.exit_code == 1


@pytest.fixture
def orchestrator_env(monkeypatch):
    monkeypatch.setenv("ONLY_IN_ORCHESTRATOR", "1")


def test_spawn_uses_the_callers_directory_and_environment(orchestrator_env, client, tmp_path,
                                                          monkeypatch):
    # The orchestrator was started with ONLY_IN_ORCHESTRATOR set; the caller no longer has it.
    monkeypatch.delenv("ONLY_IN_ORCHESTRATOR", raising=False)
    monkeypatch.setenv("FROM_CALLER", "caller's value")
    monkeypatch.chdir(tmp_path)
    term = shell(client, env={"EXTRA": "x y"})
    assert term.run("pwd").output == str(tmp_path)
    assert term.run('echo "$FROM_CALLER|$EXTRA|${ONLY_IN_ORCHESTRATOR-unset}|$TERM"').output == \
        "caller's value|x y|unset|xterm-256color"
    other = shell(client, cwd="/", env={"TERM": "dumb"})
    assert other.run('pwd; echo "$TERM"').output == "/\ndumb"
    assert [t.command for t in client.list() if t.id == other.id] == ["sh -i"]


def test_errors_name_their_cause_and_carry_the_screen(client):
    term = client.spawn("printf 'ready\\n'; read line; exit 3")
    term.expect("ready")
    with pytest.raises(kelto.TimeoutExpired) as timed_out:
        term.expect("never", timeout=0.3)
    assert timed_out.value.screen == "ready"
    with pytest.raises(kelto.TimeoutExpired) as screen_timeout:
        term.wait_for("never", timeout=0.2)
    assert screen_timeout.value.screen == "ready"
    with pytest.raises(kelto.InvalidPattern):
        term.expect("(unclosed")
    with pytest.raises(kelto.InvalidPattern, match="missing"):
        term.wait_for("(unclosed")
    term.write("\r")
    with pytest.raises(kelto.ProgramExited) as exited:
        term.expect("never")
    assert exited.value.exit_code == 3 and exited.value.screen == "ready"
    assert term.wait_exit() == 3
    assert term.state() == kelto.TerminalState(running=False, exit_code=3)
    term.close()
    with pytest.raises(kelto.NoSuchTerminal):
        term.read()
    for cls in (kelto.TimeoutExpired, kelto.ProgramExited, kelto.NoSuchTerminal,
                kelto.InvalidPattern, kelto.ConnectionLost):
        assert issubclass(cls, RuntimeError) and issubclass(cls, kelto.KeltoError)


def test_screens_sizes_and_listing(client):
    with client.spawn("printf 'a\\nb\\n'; exec sleep 30", title="lister", cols=50, rows=7) as term:
        term.wait_for("b")
        assert term.read() == "a\nb" and term.history() == "a\nb"
        assert term.diff().splitlines() == ["1| a", "2| b"]
        assert term.diff() == "(no change)"
        term.resize(60, 9)
        entry = term.info()
        assert (entry.title, entry.cols, entry.rows, entry.running) == ("lister", 60, 9, True)
        assert entry.command == "printf 'a\\nb\\n'; exec sleep 30"
        assert term.wait_stable(50) == "a\nb"
        assert term.extract(r"(?P<letter>[ab])") == [{"letter": "a"}, {"letter": "b"}]
    assert all(t.id != term.id for t in client.list())


def test_send_keys_by_name(client):
    term = shell(client, "bash --norc -i")
    term.write("echo first\r")
    term.expect(r"^first\nok> ?$")  # keys typed before the prompt would reach no line editor
    term.send_keys("Up", "End", "BSpace", "BSpace", "BSpace", "BSpace", "BSpace", "s", "e",
                   "c", "o", "n", "d", "Enter")
    term.expect(r"^second\nok> ?$")
    term.write("sh -c 'echo sleeping; exec sleep 30'\r")
    term.expect("^sleeping$")  # Ctrl+C now reaches the command
    term.send_keys("C-c")
    term.expect(r"ok> ?$")


def test_closing_or_collecting_the_client_closes_its_terminals(orchestrator):  # noqa: F811
    import gc

    first = kelto.Client()
    kept = first.spawn("sleep 30", own=False)
    owned = first.spawn("sleep 30")
    first.close()
    ids = {t.id for t in kelto.Client().list()}
    assert kept.id in ids and owned.id not in ids
    second = kelto.Client()
    collected = second.spawn("sleep 30").id
    del second
    gc.collect()
    assert collected not in {t.id for t in kelto.Client().list()}


@pytest.mark.parametrize("ending", ["raise SystemExit(1)", "os._exit(1)", "os.kill(os.getpid(), 9)"])
def test_a_crashed_script_leaks_no_terminals(orchestrator, ending):  # noqa: F811
    checker = kelto.Client()
    before = {t.id for t in checker.list()}
    done = subprocess.run(python_script(f"""
        import os, kelto
        term = kelto.spawn("sleep 60")
        print(term.id, flush=True)
        {ending}
        """), env=script_env(), capture_output=True, text=True, timeout=60)
    spawned = int(done.stdout.split()[0])
    wait_for(lambda: spawned not in {t.id for t in checker.list()}, 10, "the terminal to close")
    assert {t.id for t in checker.list()} == before


def test_ctrl_c_interrupts_a_long_wait_and_the_terminal_stays_usable(orchestrator):  # noqa: F811
    script = subprocess.Popen(python_script("""
        import time, kelto
        term = kelto.spawn("sh -i", env={"PS1": "ok> ", "ENV": ""})
        term.expect("ok> ?$")
        print("waiting", flush=True)
        try:
            term.expect("never", timeout=60)
        except KeyboardInterrupt:
            print("interrupted", time.monotonic(), flush=True)
        print(term.run("echo $((6 * 7))").output, flush=True)
        """), env=script_env(), stdout=subprocess.PIPE, text=True)
    try:
        assert script.stdout.readline() == "waiting\n"
        time.sleep(0.5)  # well into the wait, past its quick first part
        sent = time.monotonic()
        script.send_signal(signal.SIGINT)
        word, when = script.stdout.readline().split()
        assert word == "interrupted" and float(when) - sent < 0.5
        assert script.stdout.readline() == "42\n"
        assert script.wait(30) == 0
    finally:
        script.kill()
        script.wait()


def test_waiting_uses_no_cpu(client, orchestrator):  # noqa: F811
    term = shell(client)
    term.write("sleep 2; echo finished\r")
    orchestrator_ticks = _cpu_ticks(orchestrator.pid)
    started_cpu, started = time.process_time(), time.monotonic()
    term.expect("^finished$")
    assert time.monotonic() - started >= 1.5
    assert time.process_time() - started_cpu < 0.1
    assert _cpu_ticks(orchestrator.pid) - orchestrator_ticks < 10  # 100 ms of its CPU


def _cpu_ticks(pid):
    with open(f"/proc/{pid}/stat") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_asyncio_waits_on_twenty_terminals_at_once(client):
    async def one(index):
        async with await kelto.aio.Client(client).spawn("sh -i", env={"PS1": "ok> ", "ENV": ""}) as term:
            await term.expect(r"ok> ?$")
            result = await term.run(f"sleep 1; echo {index}")
            return result.output

    async def main():
        started = time.monotonic()
        outputs = await asyncio.gather(*(one(i) for i in range(20)))
        return outputs, time.monotonic() - started

    outputs, took = asyncio.run(main())
    assert outputs == [str(i) for i in range(20)]
    assert took < 10  # one after another they would take 20 s


RELAY = """
import signal, socket, sys, threading
listen, target = sys.argv[1], sys.argv[2]
links = []

def pump(source, sink):
    try:
        while data := source.recv(65536):
            sink.sendall(data)
    except OSError:
        pass
    for end in (source, sink):
        try:
            end.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def cut(*_):
    for near in links:
        try:
            near.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
    links.clear()

signal.signal(signal.SIGUSR1, cut)
server = socket.socket(socket.AF_UNIX)
server.bind(listen)
server.listen()
print("ready", flush=True)
while True:
    near, _ = server.accept()
    far = socket.socket(socket.AF_UNIX)
    far.connect(target)
    links.append(near)
    for a, b in ((near, far), (far, near)):
        threading.Thread(target=pump, args=(a, b), daemon=True).start()
"""


class Relay:
    """Forwards a runtime directory's socket to the orchestrator's and can cut every link. A
    process of its own: the client's constructor holds the interpreter lock while it connects."""

    def __init__(self, listen_dir, target):
        self.process = subprocess.Popen(
            [sys.executable, "-c", RELAY, str(listen_dir / "keltohub-skill"), str(target)],
            stdout=subprocess.PIPE, text=True)
        assert self.process.stdout.readline() == "ready\n"

    def cut(self):
        self.process.send_signal(signal.SIGUSR1)

    def close(self):
        self.process.kill()
        self.process.wait()
        self.process.stdout.close()


def test_a_lost_connection_is_renewed_and_terminals_are_found_again(orchestrator, tmp_path, monkeypatch):  # noqa: F811
    relay_dir = tmp_path / "relay"
    relay_dir.mkdir(mode=0o700)
    relay = Relay(relay_dir, orchestrator.socket_path)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(relay_dir))
    try:
        connected = kelto.Client()
        term = shell(connected)
        in_flight = []

        def wait():
            try:
                term.expect("never", timeout=20)
            except kelto.KeltoError as error:
                in_flight.append(error)

        waiter = threading.Thread(target=wait)
        waiter.start()
        time.sleep(0.3)
        relay.cut()
        waiter.join(20)
        assert len(in_flight) == 1 and isinstance(in_flight[0], kelto.ConnectionLost)
        assert term.run("echo still here").output == "still here"
        relay.cut()
        assert "ok>" in term.read()  # a reading call is sent again on a new connection
    finally:
        relay.close()


def test_import_from_the_project_root_finds_the_package():
    found = subprocess.run([sys.executable, "-c", "import kelto; print(kelto.__file__, kelto.spawn)"],
                           cwd=ROOT, env=script_env(), capture_output=True, text=True, timeout=60)
    assert found.returncode == 0, found.stderr
    assert found.stdout.split()[0].endswith(os.path.join("kelto", "__init__.py"))


def test_the_api_documents_itself():
    for name in ("spawn", "Client", "Terminal", "aio"):
        assert getattr(kelto, name).__doc__
    for method in ("expect", "run", "send_keys", "wait_exit", "close"):
        assert getattr(kelto.Terminal, method).__doc__
        assert getattr(kelto.aio.AsyncTerminal, method).__doc__
    assert (ROOT / "kelto-python" / "python" / "kelto" / "py.typed").exists()


def test_expect_after_repetitive_output_longer_than_the_scrollback(client):
    # The screen before the command is gone from the history, and the screen after it starts
    # with the same lines: the new text starts at the first line that differs, not inside it.
    term = shell(client, scrollback=100)
    for run in range(2):
        term.write(f"yes AAAA | head -n 3000; echo DONE''{run}\r")
        assert term.expect(rf"^DONE{run}$", timeout=20).group(0) == f"DONE{run}"


@pytest.mark.parametrize("face, owner", [
    (kelto.spawn, None), (kelto.Client.spawn, kelto.Client),
    (kelto.aio.spawn, None), (kelto.aio.Client.spawn, lambda: kelto.aio.Client(kelto.Client()))])
def test_every_spawn_takes_the_same_options_and_refuses_others(face, owner):
    import inspect

    parameters = inspect.signature(face).parameters
    options = {name: parameter.default for name, parameter in parameters.items()
               if parameter.kind is inspect.Parameter.KEYWORD_ONLY}
    assert options == {"title": None, "cwd": None, "env": None, "cols": None, "rows": None,
                       "scrollback": None, **({"own": True} if owner else {}), "ready": False,
                       "log": None}
    assert parameters["command_line"].default is None
    # Refused before anything is spawned: no orchestrator runs here.
    for name in ["titel"] + ([] if owner else ["own"]):
        with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
            called = face(*([owner()] if owner else []), "true", **{name: False})
            if asyncio.iscoroutine(called):
                asyncio.run(called)
