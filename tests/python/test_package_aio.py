"""kelto.aio: waits of many terminals at once, without a thread per wait."""

import asyncio
import re
import threading
import time

import pytest

import kelto
import kelto.aio
from package_fixtures import client, orchestrator, shell  # noqa: F401


def test_forty_waits_at_once_hold_no_thread_each(client):
    # More waits than the pool has threads: were each wait to hold one, they would take turns.
    terminals = [kelto.aio.AsyncTerminal(shell(client)) for _ in range(40)]
    assert len(terminals) > 2 * kelto.aio.MAX_CONCURRENT_CALLS

    async def one(index, term):
        await term.write(f"sleep 2; echo done-{index}\r")
        found = await term.expect(r"^done-(?P<n>\d+)$", timeout=30)
        return int(found["n"])

    async def main():
        peak = threading.active_count()
        started = time.monotonic()
        waits = asyncio.gather(*(one(i, term) for i, term in enumerate(terminals)))
        while not waits.done():
            peak = max(peak, threading.active_count())
            await asyncio.sleep(0.05)
        return await waits, time.monotonic() - started, peak

    numbers, took, peak = asyncio.run(main())
    assert numbers == list(range(40))
    assert took < 5.5  # taking turns, 40 two-second waits on 16 threads would take 6 s and more
    assert peak <= kelto.aio.MAX_CONCURRENT_CALLS + 3  # the pool, the watch, the main thread


def test_every_kind_of_wait_in_the_watch(client):
    async def main():
        term = kelto.aio.AsyncTerminal(shell(client))
        await term.write("sleep 0.3; echo one\r")
        assert (await term.expect(r"^one$")).group(0) == "one"
        await term.write("echo two\r")
        assert "two" in await term.wait_for(r"two")
        await term.write("for i in 1 2 3; do echo tick; sleep 0.1; done\r")
        started = time.monotonic()
        screen = await term.wait_stable(400, timeout=10)
        assert re.findall(r"(?m)^tick$", screen) == ["tick"] * 3 and screen.endswith("ok>")
        assert time.monotonic() - started >= 0.4
        with pytest.raises(kelto.TimeoutExpired) as expired:
            await term.expect("never", timeout=0.3)
        assert "tick" in expired.value.screen
        # One process group for the whole loop: an interactive shell's own loop loses an interrupt
        # that lands between two of its commands, and would never read the exit.
        await term.write("sh -c 'while :; do date +%N; sleep 0.05; done'\r")
        with pytest.raises(kelto.TimeoutExpired):
            await term.wait_stable(1000, timeout=0.5)
        await term.interrupt()
        await term.write("exit 7\r")
        assert await term.wait_exit(10) == 7

    asyncio.run(main())


def test_a_cancelled_wait_leaves_the_watch_and_the_terminal_usable(client):
    async def main():
        term = kelto.aio.AsyncTerminal(shell(client))
        other = kelto.aio.AsyncTerminal(shell(client))
        await term.write("sleep 1; echo late\r")
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(term.expect("^late$"), 0.2)
        # A wait on another terminal is not held up by the one given up.
        await other.write("echo here\r")
        await other.expect("^here$", timeout=5)
        assert (await term.expect("^late$", timeout=5)).group(0) == "late"

    asyncio.run(main())


def test_closing_a_terminal_ends_its_wait(client):
    async def main():
        term = kelto.aio.AsyncTerminal(shell(client))
        closer = client.terminal(term.id)
        asyncio.get_running_loop().call_later(0.3, closer.close)
        with pytest.raises(kelto.NoSuchTerminal):
            await term.expect("never", timeout=10)

    asyncio.run(main())


def test_the_first_hour_methods_as_coroutines(client, tmp_path):
    log = tmp_path / "session.log"

    async def main():
        aio = kelto.aio.Client(client)
        term = await aio.spawn("sh", ready=True, env={"PS1": "$ "}, log=log)
        await term.sendline("sleep 0.2; echo 'warning: disk'")
        index, found = await term.expect([r"^error: (.*)$", r"^warning: (.*)$"])
        await term.wait_prompt()
        assert (await term.run("echo a; echo b")).lines == ["a", "b"]
        await term.close()
        with_eof = await aio.spawn("cat")
        await with_eof.eof()
        assert await with_eof.wait_exit() == 0
        ended = await aio.spawn("sleep 30")
        await ended.terminate()
        assert await ended.wait_exit() == 143
        assert await ended.expect(["never", kelto.EOF]) == (1, None)
        await ended.close()
        return index, found.group(1)

    assert asyncio.run(main()) == (1, "disk")
    assert log.read_text().splitlines()[-4:] == ["$ echo a; echo b", "a", "b", "$"]


# A screen that keeps changing while its text stays: the cursor goes home and the one character
# there is rewritten in another colour, every 50 ms.
_RECOLOURING = ("sh -c 'printf X; i=0; while :; do i=$((1 - i)); "
                "printf \"\\033[H\\033[3$((i + 1))mX\"; sleep 0.05; done'")


@pytest.mark.parametrize("face", ["blocking", "asyncio"])
def test_a_change_that_leaves_the_text_does_not_unsettle_the_screen(client, face):
    # The blocking wait is the orchestrator's WaitUntilStable; the asyncio one is held by the
    # watch, which sees every change of the screen and must count only those of its text.
    term = client.spawn(_RECOLOURING)
    term.wait_for("X")
    started = time.monotonic()
    if face == "blocking":
        screen = term.wait_stable(300, timeout=5)
    else:
        screen = asyncio.run(kelto.aio.AsyncTerminal(term).wait_stable(300, timeout=5))
    assert screen == "X" and 0.3 <= time.monotonic() - started < 3
    assert term.state().running
