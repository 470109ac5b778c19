"""`expect` and `run` of the package on the orchestrator's positions and the shells' prompt marks:
output that looks like old output is still new, and nothing of the machinery shows."""

import os
import subprocess
import sys

import pytest

import kelto
import kelto.aio
from orchestrator_fixtures import find_kelto
from package_fixtures import client, orchestrator, shell  # noqa: F401

PROMPT = r"^\$ ?$"


def bash(client, **options):
    terminal = client.spawn("bash --norc", env={"PS1": "$ "}, **options)
    terminal.expect(PROMPT)
    return terminal


def test_the_same_round_trip_three_hundred_times(client):
    term = bash(client)
    for _ in range(300):
        term.write("echo hi\r")
        term.expect(PROMPT, timeout=3)
    for _ in range(50):  # typed and awaited in one request
        assert term.write("echo hi\r", expect=r"^hi$", timeout=3).group() == "hi"


def test_a_repl_gives_the_same_answer_again_and_again(client):
    repl = client.spawn(f"{sys.executable} -q -i")
    repl.expect(r"^>>> ?$")
    for _ in range(30):
        repl.write("1+1\r")
        repl.expect(r"^2$", timeout=3)
        repl.expect(r"^>>> ?$", timeout=3)


def test_output_longer_than_the_scrollback_twice(client):
    term = bash(client)
    for _ in range(2):
        term.write("seq 1 12000; echo DONE\r")
        term.expect(r"^DONE$", timeout=20)
        term.expect(PROMPT)


def test_run_keeps_the_tail_of_output_longer_than_the_scrollback_and_says_how_much_went(client):
    term = bash(client, scrollback=1000)
    for _ in range(4):
        result = term.run("seq 1 200000", timeout=60)
        lines = result.output.split("\n")
        assert (result.exit_code, lines[-1], result.truncated) == (0, "200000", True)
        assert result.lost_lines + len(lines) == 200000
        assert lines[0] == str(result.lost_lines + 1)


CASES = [
    ("true", "", 0),
    ("false", "", 1),
    ("(exit 3)", "", 3),
    ("echo '$ '; echo '$'", "$\n$", 0),  # the prompt's own text in the output
    (":", "", 0),
    ("printf 'no newline'", "no newline", 0),
    ("for w in x y; do\n  echo $w\ndone", "x\ny", 0),
    ("echo one\necho two\n(exit 4)", "one\ntwo", 4),
    ("seq 1 40", "\n".join(map(str, range(1, 41))), 0),  # scrolls past the screen
    # Lines longer than the width come back whole, one wrapping where a space ends a row.
    ("printf 'a%.0s' $(seq 1 200); echo; printf 'word %.0s' $(seq 1 40); echo",
     "a" * 200 + "\n" + "word " * 39 + "word", 0),
]


@pytest.mark.parametrize("command", ["bash --norc", "sh", "zsh", "env sh"])  # env: no marks
def test_run_gives_the_output_and_exit_code_of_each_command(client, command):
    term = client.spawn(command, env={"PS1": "$ "}, rows=10)
    term.expect(PROMPT)
    term.run("true")
    assert term._at_prompt is (command != "env sh")  # whether the shell writes prompt marks
    for line, output, exit_code in CASES:
        result = term.run(line)
        assert (result.output, result.exit_code, result.truncated) == (output, exit_code, False), \
            line
    # The next prompt is new output after a run; what is typed next counts from after it.
    term.expect(PROMPT)
    assert term.write("echo after\r", expect=r"^after$").group() == "after"


def test_run_while_the_last_prompt_is_still_on_its_way(client):
    # The shell writes each prompt, with the end of the command before it, a while after the
    # command: that end is not the end of the next command.
    term = bash(client)
    term.run("trap 'sleep 0.2' DEBUG")
    term.write("echo x1y\r")
    term.expect(r"^x1y$")
    for code in range(3, 6):
        assert term.run(f"echo {code}; (exit {code})") == kelto.Completed(str(code), code)


def test_nothing_of_the_machinery_shows(client, orchestrator):  # noqa: F811
    term = bash(client)
    term.run("echo visible")
    term.run("false")
    screen = term.read()
    assert screen == "$ echo visible\nvisible\n$ false\n$"
    assert term.history() == screen
    watched = subprocess.run([str(find_kelto()), "watch", str(term.id), "--once"],
                             capture_output=True, text=True, check=True,
                             env=dict(os.environ,
                                      XDG_RUNTIME_DIR=str(orchestrator.runtime_dir))).stdout
    assert watched == screen + "\n"


def test_scrollback_sets_the_lines_a_terminal_keeps(client):
    term = bash(client, scrollback=50, rows=10)
    term.run("seq 1 500")
    assert len(term.history().split("\n")) == 50 + 10


async def _aio_round_trips():
    async with await kelto.aio.spawn("bash --norc", env={"PS1": "$ "}) as term:
        await term.expect(PROMPT)
        for _ in range(20):
            await term.write("echo hi\r")
            await term.expect(PROMPT, timeout=3)
        assert (await term.write("echo there\r", expect=r"^there$")).group() == "there"
        assert (await term.run("(exit 6)")).exit_code == 6


def test_asyncio_shares_the_same_waits(client):
    import asyncio
    asyncio.run(_aio_round_trips())
