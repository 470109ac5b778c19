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
import re
import weakref
from concurrent.futures import ThreadPoolExecutor
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar, Union, overload

from . import _client
from ._connection import Connection
from ._core import ExpectList, PatternLike, TerminalCore, compile_pattern
from ._errors import KeltoError, TimeoutExpired
from ._records import Completed, TerminalInfo, TerminalState
from ._spawn_options import (ClientSpawnOptions, SpawnOptions, Unpack, check,
                             spawn_signature)
from ._steps import Outcome, Step, Steps, Wait, advance, run_wait
from ._terminal import Terminal, core_of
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


async def _drive(core: TerminalCore, steps: "Steps[T]") -> T:
    """Runs the steps of one of the terminal's waits: waits in the watch, calls on the pool."""
    watcher = _watcher(core.connection.shared)
    outcome: Outcome = (None, None)
    while True:
        finished, step = advance(steps, outcome)
        if finished:
            return step  # type: ignore[no-any-return]
        outcome = await _outcome(watcher, core, step)


async def _outcome(watcher: Watcher, core: TerminalCore, step: Step) -> Outcome:
    try:
        if not isinstance(step, Wait):
            return await _run(step.call), None
        if step.stable_ms is not None:
            return {"content": await watcher.until_stable(step.terminal_id, step.stable_ms,
                                                          step.limit)}, None
        if step.write is not None:
            # The wait starts before the text is typed, so that it counts from the cursor as it
            # was: a first look without waiting, then the text, then the wait in the watch.
            try:
                return await _run(run_wait, core.connection, step.at_once()), None
            except TimeoutExpired as failure:
                if failure.reply is None:
                    raise
                step = step.counted_from(failure.reply)
        return await watcher.until(step.terminal_id, step.command, step.limit), None
    except KeltoError as failure:
        return None, failure


class AsyncTerminal:
    """A `kelto.Terminal` whose methods are coroutines; `sync` is the terminal itself."""

    def __init__(self, terminal: Terminal) -> None:
        self.sync = terminal
        self.id = terminal.id
        self._core = core_of(terminal)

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
        steps = self._core.expect_steps(compile_pattern(expect), timeout, write=text)
        return await _drive(self._core, steps)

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
        await _drive(self._core, self._core.prompt_steps(timeout))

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
        return await _drive(self._core, self._core.wait_for_steps(pattern, timeout))

    async def wait_stable(self, ms: int = 200, timeout: float = 10.0) -> str:
        """See `kelto.Terminal.wait_stable`."""
        return await _drive(self._core, self._core.wait_stable_steps(ms, timeout))

    async def wait_exit(self, timeout: float = 10.0) -> int:
        """See `kelto.Terminal.wait_exit`."""
        return await _drive(self._core, self._core.wait_exit_steps(timeout))

    @overload
    async def expect(self, pattern: PatternLike, timeout: float = 10.0) -> "re.Match[str]": ...

    @overload
    async def expect(self, pattern: ExpectList,
                     timeout: float = 10.0) -> Tuple[int, Optional["re.Match[str]"]]: ...

    async def expect(self, pattern: Union[PatternLike, ExpectList], timeout: float = 10.0) -> Any:
        """See `kelto.Terminal.expect`."""
        return await _drive(self._core, self._core.expect_any_steps(pattern, timeout))

    async def run(self, command_line: str, timeout: float = 30.0) -> Completed:
        """See `kelto.Terminal.run`."""
        return await _drive(self._core, self._core.run_steps(command_line, timeout))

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

    @spawn_signature(ClientSpawnOptions, method=True)
    async def spawn(self, command_line: Optional[str] = None,
                    **options: Unpack[ClientSpawnOptions]) -> AsyncTerminal:
        """See `kelto.Client.spawn`."""
        check("spawn", options, ClientSpawnOptions)
        return AsyncTerminal(await _run(self.sync.spawn, command_line, **options))

    async def list(self, all: bool = True) -> List[TerminalInfo]:
        """See `kelto.Client.list`."""
        return await _run(self.sync.list, all)

    async def close(self) -> None:
        """See `kelto.Client.close`."""
        await _run(self.sync.close)


@spawn_signature(SpawnOptions)
async def spawn(command_line: Optional[str] = None,
                **options: Unpack[SpawnOptions]) -> AsyncTerminal:
    """See `kelto.spawn`: a new terminal of the default client."""
    check("spawn", options, SpawnOptions)
    return await Client(_client.default_client()).spawn(command_line, **options)


async def list(all: bool = True) -> List[TerminalInfo]:  # noqa: A001
    """See `kelto.list`."""
    return await _run(_client.default_client().list, all)
