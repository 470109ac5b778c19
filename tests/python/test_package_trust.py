"""End-to-end: terminals an agent can trust across orchestrator restarts and its own mistakes.
Each test drives the `kelto` package against a real orchestrator."""

import re
import subprocess
import sys

import pytest

import kelto
from orchestrator_fixtures import Orchestrator, find_kelto
from package_fixtures import client, orchestrator, shell  # noqa: F401


def kelto_command(runtime_dir, *args):
    return subprocess.run([str(find_kelto()), *args], capture_output=True, text=True, timeout=30,
                          env={"XDG_RUNTIME_DIR": str(runtime_dir), "PATH": "/usr/bin:/bin"})


def test_a_terminal_of_a_stopped_orchestrator_is_gone_not_someone_elses(orchestrator):  # noqa: F811
    kelto._client._default = None
    connected = kelto.Client()
    first = shell(connected)
    second = shell(connected)
    stopped = kelto_command(orchestrator.runtime_dir, "stop")
    assert stopped.returncode == 0, stopped.stderr
    restarted = Orchestrator(orchestrator.runtime_dir)
    try:
        # Nothing was in flight: the spawn reconnects and goes through.
        newer = shell(connected)
        other = shell(connected)
        assert {newer.id, other.id}.isdisjoint({first.id, second.id})
        for old in (first, second):
            with pytest.raises(kelto.NoSuchTerminal, match=rf"terminal {old.id} is gone"):
                old.run("echo typed via an old terminal")
            with pytest.raises(kelto.NoSuchTerminal):
                old.write("echo typed via an old terminal\r")
            old.close()  # gone: closing it does nothing
        for live in (newer, other):
            assert "typed via" not in live.history()
            assert live.run("echo still mine").output == "still mine"
        connected.close()
    finally:
        restarted.stop()


def test_ids_continue_across_restarts_of_the_same_users_orchestrator(runtime_dir):
    import kelto_python

    seen = []
    for _ in range(3):
        running = Orchestrator(runtime_dir)
        try:
            module = kelto_python.KeltoClient()
            seen += [module.spawn("t", command="exit 0") for _ in range(2)]
            del module
        finally:
            running.stop()
    assert seen == sorted(seen) and len(set(seen)) == 6


def test_closing_twice_or_after_someone_else_closed_does_nothing(client, orchestrator):  # noqa: F811
    term = client.spawn("sleep 30")
    assert term.close() == 129
    assert term.close() is None
    with client.spawn("sleep 30") as other:
        closed = kelto_command(orchestrator.runtime_dir, "close", str(other.id))
        assert closed.returncode == 0, closed.stderr
    # The agent's own exception comes through a block whose terminal vanished.
    with pytest.raises(ZeroDivisionError):
        with client.spawn("sleep 30") as vanished:
            kelto_command(orchestrator.runtime_dir, "close", str(vanished.id))
            1 / 0
    with pytest.raises(kelto.NoSuchTerminal) as missing:
        term.read()
    assert missing.value.terminal_id == term.id
    assert str(missing.value) == f"no terminal with id {term.id}"  # the package's own words


def test_failures_name_what_the_caller_asked_for(client):
    term = shell(client, title="builder")
    cases = [
        (lambda: term.run("sleep 5", timeout=1),
         "timed out after 1 s: 'sleep 5' did not end on terminal {id} ('builder')"),
        (lambda: term.expect(r"^never$", timeout=0.5),
         "timed out after 0.5 s: '^never$' did not appear in the new output of terminal {id} "
         "('builder')"),
        (lambda: term.expect([r"^never$", "nor this"], timeout=0.5),
         "timed out after 0.5 s: none of '^never$', 'nor this' appeared in the new output of "
         "terminal {id} ('builder')"),
        (lambda: term.wait_for("never", timeout=0.3),
         "timed out after 0.3 s: 'never' did not appear on the screen of terminal {id} "
         "('builder')"),
        (lambda: term.wait_stable(500, timeout=0.3),
         "timed out after 0.3 s: the screen of terminal {id} ('builder') did not stay unchanged "
         "for 500 ms"),
        (lambda: term.wait_exit(timeout=0.3),
         "timed out after 0.3 s: the program of terminal {id} ('builder') did not exit"),
    ]
    for call, message in cases:
        if "wait_stable" in message or "stay unchanged" in message:
            term.write("sleep 0.1; echo busy; sleep 0.1; echo busy; sleep 0.1; echo busy\r")
        with pytest.raises(kelto.TimeoutExpired) as timed_out:
            call()
        assert str(timed_out.value) == message.format(id=term.id)
        assert timed_out.value.terminal_id == term.id
        term.interrupt()
        term.expect(r"ok> ?$")
    # A shell without prompt marks gets the command line typed with marks of its own: the
    # screen shows it as the caller wrote it.
    plain = shell(client, "sh -c 'exec sh -i'", cols=40, title="plain")
    with pytest.raises(kelto.TimeoutExpired) as timed_out:
        plain.run("sleep 5", timeout=1)
    assert "printf" not in timed_out.value.screen and "sleep 5" in timed_out.value.screen
    with client.spawn("sh -c 'echo started; exit 3'", title="short") as short:
        with pytest.raises(kelto.ProgramExited) as exited:
            short.wait_for("never")
        assert str(exited.value) == (f"the program of terminal {short.id} ('short') exited with "
                                     "code 3 before 'never' appeared on the screen")


def test_the_terminals_process_is_the_program(client):
    program = f"{sys.executable} -c 'import os; print(\"pid\", os.getpid()); input()'"
    with client.spawn(program) as term:
        pid = int(term.expect(r"^pid (\d+)$").group(1))
        assert term.info().pid == pid
        with open(f"/proc/{pid}/cmdline", "rb") as cmdline:
            assert cmdline.read().split(b"\0")[0] == sys.executable.encode()
        term.terminate()
        assert term.wait_exit() == 128 + 15  # the signal reached the program itself
    # A command line that is more than one program keeps its shell.
    with client.spawn("echo one && echo two") as term:
        assert term.wait_exit() == 0 and term.read() == "one\ntwo"


@pytest.mark.parametrize("arguments, message", [
    ({"command_line": "no-such-program-kelto --flag"},
     "cannot start 'no-such-program-kelto': no such program on PATH"),
    ({"command_line": "./no-such-script"}, "cannot start './no-such-script': no such file"),
    ({"command_line": "sh", "cwd": "/no/such/directory"},
     "cannot start in '/no/such/directory': no such directory"),
    ({"command_line": "sh", "cwd": __file__}, f"cannot start in {__file__!r}: not a directory"),
])
def test_spawn_fails_at_once_naming_the_program_or_directory(client, arguments, message):
    before = {terminal.id for terminal in client.list()}
    with pytest.raises(kelto.SpawnFailed) as failed:
        client.spawn(**arguments)
    assert str(failed.value) == message
    assert {terminal.id for terminal in client.list()} == before


def test_typing_into_an_ended_program_fails_alike_for_text_and_keys(client):
    term = client.spawn("sh -c 'exit 5'")
    assert term.wait_exit() == 5
    for typing in (lambda: term.write("text"), lambda: term.send_keys("Up"),
                   lambda: term.sendline("text"), term.interrupt, term.eof):
        with pytest.raises(kelto.ProgramExited) as exited:
            typing()
        assert exited.value.exit_code == 5
        assert str(exited.value) == (f"the program of terminal {term.id} (\"sh -c 'exit 5'\") "
                                     "exited with code 5; nothing reads what is typed")
    term.close()


def test_an_unknown_key_has_its_own_error_and_messages_are_the_packages(client):
    with client.spawn("cat") as term:
        with pytest.raises(kelto.UnknownKey, match=r"^unknown key `Nope`$"):
            term.send_keys("Up", "Nope")
        with pytest.raises(kelto.InvalidPattern) as invalid:
            term.wait_for("(unclosed")
        with pytest.raises(kelto.NoSuchTerminal) as missing:
            client.terminal(99999).read()
    for error in (invalid.value, missing.value):
        assert not re.match(r"^\w[\w ]* failed: ", str(error)), str(error)


def test_ready_returns_at_the_first_prompt(client):
    # Typed before the first prompt, the line is echoed before the prompt, and the output
    # lands after the prompt on one line: a pattern anchored at the line's start misses it.
    for _ in range(10):
        with client.spawn("sh", ready=True, env={"PS1": "$ "}) as term:
            term.write("echo '[1/3] compiling'\r")
            assert term.expect(r"^\[1/3\] compiling$", timeout=5)
    with client.spawn("bash --norc", ready=True) as term:
        assert term.run("echo ready").output == "ready"
    # Not a shell: ready once it has printed and then been still.
    with client.spawn(f"{sys.executable} -q -i", ready=True) as repl:
        assert repl.read().endswith(">>>")


def test_a_client_of_a_stopped_orchestrator_closes_nothing_of_a_new_one(orchestrator, monkeypatch,  # noqa: F811
                                                                       tmp_path):
    # The new orchestrator serves another runtime directory, so its ids start again at 1: the
    # old client's terminal 1 must not be taken for the new terminal 1.
    old_client = kelto.Client()
    old = old_client.spawn("sleep 30")
    orchestrator.stop()
    fresh = tmp_path / "runtime"
    fresh.mkdir(mode=0o700)
    monkeypatch.setenv("XDG_RUNTIME_DIR", str(fresh))
    restarted = Orchestrator(fresh)
    try:
        new_client = kelto.Client()
        new = new_client.spawn("sleep 30")
        assert new.id == old.id
        old_client.close()  # as when the old client is collected
        old.close()
        assert new.state().running
        new_client.close()
    finally:
        restarted.stop()
