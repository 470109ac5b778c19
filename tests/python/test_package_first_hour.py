"""End-to-end: what agent authors reach for first (transcripts, sendline, signals, end of input,
expect with a list), each beside what pexpect does with the same program."""

import io
import json
import subprocess
import sys

import pytest

import kelto
from package_fixtures import client, orchestrator, python_script, script_env  # noqa: F401

pexpect = pytest.importorskip("pexpect")

# A program that reads a line and answers it reversed, then reports how it ended.
REVERSER = (f"{sys.executable} -c \"import signal, sys; "
            "signal.signal(signal.SIGTERM, lambda *_: (print('got TERM', flush=True), "
            "sys.exit(3))); print(input('name? ')[::-1], flush=True); input()\"")


def pexpected(command, logfile_read=None):
    child = pexpect.spawn("/bin/sh", ["-c", command], encoding="utf-8", timeout=10)
    child.logfile_read = logfile_read
    return child


def test_a_transcript_holds_every_line_once_in_order_however_the_screen_scrolled(client, tmp_path):
    count = 50_000
    path = tmp_path / "session.log"
    with client.spawn("sh", ready=True, rows=10, env={"PS1": "$ "}, log=path) as term:
        assert term.run(f"seq 1 {count}", timeout=60).exit_code == 0
        term.sendline("echo after")
        term.expect("^after$")
    kelto_lines = path.read_text().splitlines()
    # pexpect's logfile holds the bytes as they came, with the line ends the terminal made.
    raw = io.StringIO()
    child = pexpected(f"seq 1 {count}; echo after", logfile_read=raw)
    child.expect(pexpect.EOF, timeout=60)
    pexpect_lines = raw.getvalue().replace("\r\n", "\n").splitlines()
    numbered = [str(n) for n in range(1, count + 1)]
    assert [line for line in kelto_lines if line.isdigit()] == numbered
    assert [line for line in pexpect_lines if line.isdigit()] == numbered
    # Besides the output: the typed lines and the prompts, each once.
    assert [line for line in kelto_lines if not line.isdigit()] == [
        f"$ seq 1 {count}", "$ echo after", "after", "$"]


def test_a_cast_file_is_an_asciicast_that_players_load(client, tmp_path):
    path = tmp_path / "session.cast"
    with client.spawn("sh -c 'echo one; sleep 0.3; echo two'", cols=70, rows=12,
                      log=path) as term:
        assert term.wait_exit() == 0
    header, *events = [json.loads(line) for line in path.read_text().splitlines()]
    assert header["version"] == 2 and (header["width"], header["height"]) == (70, 12)
    assert isinstance(header["timestamp"], int)
    assert [event[1:] for event in events] == [["o", "one\r\n"], ["o", "two\r\n"]]
    assert events[1][0] - events[0][0] >= 0.25  # the time each line came
    pytest.importorskip("asciinema")
    shown = subprocess.run([sys.executable, "-m", "asciinema", "cat", str(path)],
                           capture_output=True, text=True, timeout=60)
    assert shown.returncode == 0, shown.stderr
    assert shown.stdout.replace("\r\n", "\n") == "one\ntwo\n"


def test_log_to_a_file_object_and_stopping_at_close(client):
    log = io.StringIO()
    term = client.spawn("cat")
    term.log_to(log)
    term.sendline("first")
    term.expect("^first$")  # the echo
    term.expect("^first$")  # what cat wrote
    term.write("unfinished")
    term.expect("unfinished")
    term.close()  # the line the cursor is on is written too
    assert log.getvalue() == "first\nfirst\nunfinished\n"
    before = {terminal.id for terminal in client.list()}
    with pytest.raises(TypeError, match="a file opened for text"):
        client.spawn("cat", log=io.BytesIO())
    assert {terminal.id for terminal in client.list()} == before


def test_a_script_that_ends_without_closing_leaves_a_whole_transcript(orchestrator, tmp_path):  # noqa: F811
    path = tmp_path / "session.log"
    done = subprocess.run(python_script(f"""
        import kelto
        term = kelto.spawn("sh", ready=True, env={{"PS1": "$ "}}, log={str(path)!r})
        term.run("echo bye")
        """), env=script_env(), capture_output=True, text=True, timeout=60)
    assert done.returncode == 0, done.stderr
    assert path.read_text() == "$ echo bye\nbye\n$\n"


def test_expect_a_list_tells_which_pattern_matched_as_pexpect_does(client):
    script = "sleep 0.2; echo 'warning: disk 91%'; echo 'error: disk full'; sleep 30"
    patterns = [r"error: (\w+)", r"warning: (\w+)"]
    child = pexpected(script)
    assert child.expect(patterns) == 1 and child.match.group(1) == "disk"
    assert child.expect(patterns) == 0 and child.match.group(1) == "disk"
    assert child.expect(["never", pexpect.TIMEOUT], timeout=0.3) == 1
    child.terminate(force=True)
    with client.spawn(script) as term:
        index, found = term.expect(patterns)
        assert (index, found.group(1)) == (1, "disk")
        index, found = term.expect(patterns)
        assert (index, found.group(1)) == (0, "disk")
        assert term.expect(["never", kelto.TIMEOUT], timeout=0.3) == (1, None)
        with pytest.raises(kelto.TimeoutExpired):
            term.expect(["never", "nor this"], timeout=0.3)
    # The earliest match wins, whichever pattern it is; the end of the program is an entry.
    child = pexpected("echo late; echo early late")
    assert child.expect(["early", "late"]) == 1
    assert child.expect(["never", pexpect.EOF]) == 1
    with client.spawn("echo late; echo early late") as term:
        assert term.expect(["early", "late"])[0] == 1
        assert term.expect(["never", kelto.EOF]) == (1, None)
        with pytest.raises(kelto.ProgramExited):
            term.expect(["never", "nor this"])


def test_sendline_types_a_line_as_pexpect_does(client):
    child = pexpected(REVERSER)
    child.expect(r"name\?")
    child.sendline("kelto")
    child.expect("otlek")
    child.terminate(force=True)
    with client.spawn(REVERSER) as term:
        term.expect(r"name\?")
        term.sendline("kelto")
        assert term.expect(r"^(\w+)$").group(1) == "otlek"


@pytest.mark.parametrize("method, output, code, signal_number", [
    ("terminate", "got TERM", 3, None),  # the program's own handler runs
    ("kill", None, None, 9),
])
def test_terminate_and_kill_signal_the_program_as_pexpect_does(client, method, output, code,
                                                                signal_number):
    child = pexpected("exec " + REVERSER)
    child.expect(r"name\?")
    child.kill(15 if method == "terminate" else 9)
    if output:
        child.expect(output)
    child.expect(pexpect.EOF)
    child.close()
    assert (child.exitstatus, child.signalstatus) == (code, signal_number)
    with client.spawn(REVERSER) as term:
        term.expect(r"name\?")
        getattr(term, method)()
        if output:
            term.expect(output)
        assert term.wait_exit() == (code if code is not None else 128 + signal_number)


def test_eof_ends_the_programs_input_as_pexpect_does(client):
    counter = f"{sys.executable} -c \"import sys; print('words', len(sys.stdin.read().split()))\""
    child = pexpected(counter)
    child.sendline("a b c")
    child.sendeof()
    child.expect(r"words (\d+)")
    assert child.match.group(1) == "3"
    child.expect(pexpect.EOF)
    with client.spawn(counter) as term:
        term.sendline("a b c")
        term.eof()
        assert term.expect(r"words (\d+)").group(1) == "3"
        assert term.wait_exit() == 0


def test_completed_lines(client):
    with client.spawn("sh", ready=True) as term:
        assert term.run("printf 'a\\nb\\n'").lines == ["a", "b"]
        assert term.run("true").lines == []
