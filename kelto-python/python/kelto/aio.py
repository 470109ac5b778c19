"""kelto for asyncio: the same API as coroutines.

    import asyncio, kelto.aio

    async def main():
        async with await kelto.aio.spawn("bash --norc") as term:
            print((await term.run("uname")).output)

    asyncio.run(main())

Waits (`expect`, `run`, `wait_for`, `wait_stable`, `wait_exit`) hold no thread: all pending
waits of a client share one request on the orchestrator that answers when one of their
terminals changes (see kelto/_watch.py), so any number of terminals can be awaited at once.
Calls that answer at once (writes, reads, spawning) run on a small shared pool of threads: up to
`MAX_CONCURRENT_CALLS` of them run together and the rest queue.
"""

from __future__ import annotations

import asyncio
import functools
import json
import os
import re
import time
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Mapping, Optional, Tuple, TypeVar, Union, overload

from . import _client
from ._connection import Connection
from ._errors import KeltoError, TimeoutExpired
from ._records import Completed, TerminalInfo, TerminalState
from ._steps import Outcome, Step, Steps, Wait, advance
from ._terminal import ExpectList, PatternLike, Terminal, _compile
from ._transcript import TranscriptSink
from ._watch import Watcher

__all__ = ["spawn", "list", "Client", "AsyncTerminal", "MAX_CONCURRENT_CALLS"]

MAX_CONCURRENT_CALLS = 16
_pool = ThreadPoolExecutor(max_workers=MAX_CONCURRENT_CALLS, thread_name_prefix="kelto-aio")

T = TypeVar("T")


async def _run(call: Callable[..., T], *args: Any, **kwargs: Any) -> T:
    loop = asyncio.get_running_loop()
    return await loop.run_in_executor(_pool, functools.partial(call, *args, **kwargs))


_watchers: "weakref.WeakKeyDictionary[Connection, Watcher]" = weakref.WeakKeyDictionary()


def _watcher(connection: Connection) -> Watcher:
    watcher = _watchers.get(connection)
    if watcher is None:
        watcher = _watchers.setdefault(connection, Watcher(connection, _pool))
    return watcher


async def _drive(terminal: Terminal, steps: "Steps[T]") -> T:
    """Runs the steps of one of the terminal's waits: waits in the watch, calls on the pool."""
    watcher = _watcher(terminal.client._connection)
    outcome: Outcome = (None, None)
    while True:
        finished, step = advance(steps, outcome)
        if finished:
            return step  # type: ignore[no-any-return]
        outcome = await _outcome(watcher, terminal, step)


async def _outcome(watcher: Watcher, terminal: Terminal, step: Step) -> Outcome:
    try:
        if not isinstance(step, Wait):
            return await _run(step.call), None
        if step.stable_ms is not None:
            return {"content": await _stable(watcher, step.terminal_id, step.stable_ms,
                                             step.limit)}, None
        if step.write is not None:
            # The wait starts before the text is typed, so that it counts from the cursor as it
            # was: a first look without waiting, then the text, then the wait in the watch.
            try:
                return await _run(terminal._timed, step._replace(limit=0.0)), None
            except TimeoutExpired as failure:
                if failure.reply is None:
                    raise
                step = step._replace(command=_from(step.command, failure.reply))
        return await watcher.until(step.terminal_id, step.command, step.limit), None
    except KeltoError as failure:
        return None, failure


def _from(make: Callable[[int], Dict[str, Any]],
          reply: Dict[str, Any]) -> Callable[[int], Dict[str, Any]]:
    """The same wait, counted from where the reply says it began."""
    begun = "{0}.{1}".format(*json.loads(reply["summary"])["from"])

    def wait(ms: int) -> Dict[str, Any]:
        step = make(ms)
        kind, rest = step["payload"]["action"].split(":", 1)
        action = f"{kind}:{begun}{rest[rest.index(';'):]}"
        return dict(step, payload=dict(step["payload"], action=action))
    return wait


async def _stable(watcher: Watcher, terminal_id: int, stable_ms: int, limit: float) -> str:
    """WaitUntilStable in the watch: the screen's text unchanged for `stable_ms`."""
    quiet = stable_ms / 1000
    deadline = time.monotonic() + limit
    state, text = await watcher.state(terminal_id)
    since = time.monotonic()
    while True:
        now = time.monotonic()
        if now - since >= quiet:
            return text
        if now >= deadline:
            raise TimeoutExpired(
                f"timed out after {int(limit * 1000)} ms: the screen of terminal {terminal_id} "
                f"did not stay unchanged for {stable_ms} ms", screen=text,
                terminal_id=terminal_id)
        if await watcher.changed(terminal_id, state, min(since + quiet, deadline) - now) is None:
            continue
        state, screen = await watcher.state(terminal_id)
        if screen != text:  # a change that leaves the text as it was does not count
            text, since = screen, time.monotonic()


class AsyncTerminal:
    """A `kelto.Terminal` whose methods are coroutines; `sync` is the terminal itself."""

    def __init__(self, terminal: Terminal) -> None:
        self.sync = terminal
        self.id = terminal.id

    def __repr__(self) -> str:
        return f"<kelto.aio.AsyncTerminal id={self.id}>"

    async def __aenter__(self) -> "AsyncTerminal":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    async def write(self, text: str, *, expect: Optional[PatternLike] = None,
                    timeout: float = 10.0) -> Optional["re.Match[str]"]:
        """See `kelto.Terminal.write`."""
        if expect is None:
            await _run(self.sync.write, text)
            return None
        steps = self.sync._expect_steps(_compile(expect), timeout, write=text)
        return await _drive(self.sync, steps)

    async def sendline(self, text: str = "", *, expect: Optional[PatternLike] = None,
                       timeout: float = 10.0) -> Optional["re.Match[str]"]:
        """See `kelto.Terminal.sendline`."""
        return await self.write(text + "\r", expect=expect, timeout=timeout)

    async def eof(self) -> None:
        """See `kelto.Terminal.eof`."""
        await _run(self.sync.eof)

    async def terminate(self) -> None:
        """See `kelto.Terminal.terminate`."""
        await _run(self.sync.terminate)

    async def kill(self) -> None:
        """See `kelto.Terminal.kill`."""
        await _run(self.sync.kill)

    async def log_to(self, log: TranscriptSink) -> None:
        """See `kelto.Terminal.log_to`."""
        await _run(self.sync.log_to, log)

    async def wait_prompt(self, timeout: float = 10.0) -> None:
        """See `kelto.Terminal.wait_prompt`."""
        await _drive(self.sync, self.sync._prompt_steps(timeout))

    async def send_keys(self, *keys: str) -> None:
        """See `kelto.Terminal.send_keys`."""
        await _run(self.sync.send_keys, *keys)

    async def interrupt(self) -> None:
        """See `kelto.Terminal.interrupt`."""
        await _run(self.sync.interrupt)

    async def read(self) -> str:
        """See `kelto.Terminal.read`."""
        return await _run(self.sync.read)

    async def history(self) -> str:
        """See `kelto.Terminal.history`."""
        return await _run(self.sync.history)

    async def diff(self) -> str:
        """See `kelto.Terminal.diff`."""
        return await _run(self.sync.diff)

    async def extract(self, pattern: str, history: bool = True) -> List[Dict[str, str]]:
        """See `kelto.Terminal.extract`."""
        return await _run(self.sync.extract, pattern, history)

    async def resize(self, cols: int, rows: int) -> None:
        """See `kelto.Terminal.resize`."""
        await _run(self.sync.resize, cols, rows)

    async def state(self) -> TerminalState:
        """See `kelto.Terminal.state`."""
        return await _run(self.sync.state)

    async def info(self) -> TerminalInfo:
        """See `kelto.Terminal.info`."""
        return await _run(self.sync.info)

    async def wait_for(self, pattern: str, timeout: float = 10.0) -> str:
        """See `kelto.Terminal.wait_for`."""
        return await _drive(self.sync, self.sync._wait_for_steps(pattern, timeout))

    async def wait_stable(self, ms: int = 200, timeout: float = 10.0) -> str:
        """See `kelto.Terminal.wait_stable`."""
        return await _drive(self.sync, self.sync._wait_stable_steps(ms, timeout))

    async def wait_exit(self, timeout: float = 10.0) -> int:
        """See `kelto.Terminal.wait_exit`."""
        return await _drive(self.sync, self.sync._wait_exit_steps(timeout))

    @overload
    async def expect(self, pattern: PatternLike, timeout: float = 10.0) -> "re.Match[str]": ...

    @overload
    async def expect(self, pattern: ExpectList,
                     timeout: float = 10.0) -> Tuple[int, Optional["re.Match[str]"]]: ...

    async def expect(self, pattern: Union[PatternLike, ExpectList], timeout: float = 10.0) -> Any:
        """See `kelto.Terminal.expect`."""
        return await _drive(self.sync, self.sync._expect_any_steps(pattern, timeout))

    async def run(self, command_line: str, timeout: float = 30.0) -> Completed:
        """See `kelto.Terminal.run`."""
        return await _drive(self.sync, self.sync._run_steps(command_line, timeout))

    async def close(self) -> Optional[int]:
        """See `kelto.Terminal.close`."""
        return await _run(self.sync.close)


class Client:
    """A `kelto.Client` whose methods are coroutines; `sync` is the client itself."""

    def __init__(self, client: Optional[_client.Client] = None) -> None:
        self.sync = client if client is not None else _client.Client()

    async def __aenter__(self) -> "Client":
        return self

    async def __aexit__(self, *exc_info: Any) -> None:
        await self.close()

    async def spawn(self, command_line: Optional[str] = None, *, title: Optional[str] = None,
                    cwd: Optional[Union[str, "os.PathLike[str]"]] = None,
                    env: Optional[Mapping[str, str]] = None, cols: Optional[int] = None,
                    rows: Optional[int] = None, scrollback: Optional[int] = None,
                    own: bool = True, ready: bool = False,
                    log: Optional[TranscriptSink] = None) -> AsyncTerminal:
        """See `kelto.Client.spawn`."""
        terminal = await _run(self.sync.spawn, command_line, title=title, cwd=cwd, env=env,
                              cols=cols, rows=rows, scrollback=scrollback, own=own,
                              ready=ready, log=log)
        return AsyncTerminal(terminal)

    async def list(self, all: bool = True) -> List[TerminalInfo]:
        """See `kelto.Client.list`."""
        return await _run(self.sync.list, all)

    async def close(self) -> None:
        """See `kelto.Client.close`."""
        await _run(self.sync.close)


async def spawn(command_line: Optional[str] = None, *, title: Optional[str] = None,
                cwd: Optional[Union[str, "os.PathLike[str]"]] = None,
                env: Optional[Mapping[str, str]] = None, cols: Optional[int] = None,
                rows: Optional[int] = None, scrollback: Optional[int] = None,
                ready: bool = False, log: Optional[TranscriptSink] = None) -> AsyncTerminal:
    """See `kelto.spawn`: a new terminal of the default client."""
    return await Client(_client.default_client()).spawn(
        command_line, title=title, cwd=cwd, env=env, cols=cols, rows=rows,
        scrollback=scrollback, ready=ready, log=log)


async def list(all: bool = True) -> List[TerminalInfo]:  # noqa: A001
    """See `kelto.list`."""
    return await _run(_client.default_client().list, all)
