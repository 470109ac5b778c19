"""The waits of many asyncio tasks, held by one request at a time.

A wait of `kelto.aio` does not hold a thread of its own. Its terminal joins the watch: one thread
per client keeps one `changes:` request in flight on the orchestrator (see docs/orchestrator.md,
"Watching many terminals"), which lists the state of every terminal that a wait is pending on
and answers once one of them has changed. The thread then checks the waits of the changed
terminals, all in one batch of zero-time waits, settles those that ended, and watches again. A
new wait wakes the watch so that it is listed at once. When its time is up, a wait leaves the
watch and checks once more itself, which gives the screen its failure carries.

A wait for a still screen (`until_stable`) is the one that no zero-time check can settle: the
orchestrator's WaitUntilStable counts from its own start, and its request would hold a thread
for all of its time. It waits in the watch for changes of its terminal and compares the text
after each, by the same rule.
"""

from __future__ import annotations

import asyncio
import secrets
import threading
import time
from concurrent.futures import Executor
from typing import Any, Callable, Dict, List, Optional, Tuple, TypeVar

from ._connection import Connection, command, failure_of
from ._errors import KeltoError, NoSuchTerminal, TimeoutExpired
from ._waiting import outlive_at_exit, released_at_exit

__all__ = ["Watcher"]

T = TypeVar("T")

# How long one watch request waits at most; a watch with nothing left to wait for ends then.
_WATCH_MS = 1000

_GONE = -1


class _Pending:
    """One wait in the watch: for `check` (a wait command, given its time limit) to succeed, or
    with `check` None for the terminal's state to leave `state`."""

    __slots__ = ("terminal_id", "check", "state", "future", "loop", "settled")

    def __init__(self, terminal_id: int, check: Optional[Callable[[int], Dict[str, Any]]],
                 state: Optional[int],
                 loop: asyncio.AbstractEventLoop) -> None:
        self.terminal_id = terminal_id
        self.check = check
        self.state = state  # None: not known yet, so the first watch reports it
        self.future: "asyncio.Future[Any]" = loop.create_future()
        self.loop = loop
        self.settled = False


class Watcher:
    """The watch of one client's connection; its thread runs while a wait is pending."""

    def __init__(self, connection: Connection, pool: Executor) -> None:
        self._connection = connection
        self._pool = pool
        self._key = secrets.token_hex(8)
        self._lock = threading.Lock()
        self._pending: Dict[_Pending, None] = {}
        self._thread: Optional[threading.Thread] = None
        self._watching = False

    # The waits ---------------------------------------------------------------------------

    async def until(self, terminal_id: int, check: Callable[[int], Dict[str, Any]],
                    limit: float) -> Dict[str, Any]:
        """Waits up to `limit` seconds for the wait command `check(timeout_ms)` to succeed and
        returns its result; its failures (the program ended, the terminal was closed, the time
        is up) are raised as the package's exceptions."""
        pending = _Pending(terminal_id, check, None, asyncio.get_running_loop())
        if await self._join(pending, limit):
            return pending.future.result()  # type: ignore[no-any-return]
        return await self._quick(lambda: self._check_now(check))

    async def changed(self, terminal_id: int, state: int, limit: float) -> Optional[int]:
        """Waits up to `limit` seconds for the terminal's state to leave `state`; returns the new
        state, or None when the time is up."""
        pending = _Pending(terminal_id, None, state, asyncio.get_running_loop())
        if await self._join(pending, limit):
            return pending.future.result()  # type: ignore[no-any-return]
        return None

    async def until_stable(self, terminal_id: int, stable_ms: int, limit: float) -> str:
        """Waits up to `limit` seconds for the screen's text to stay unchanged for `stable_ms`,
        counted from now or from its last change, and returns it, as the orchestrator's
        WaitUntilStable does (whose request would hold a thread for all of its time); a change
        that leaves the text as it was does not count."""
        quiet = stable_ms / 1000
        deadline = time.monotonic() + limit
        state, text = await self.state(terminal_id)
        since = time.monotonic()
        while True:
            now = time.monotonic()
            if now - since >= quiet:
                return text
            if now >= deadline:
                raise TimeoutExpired(
                    f"timed out after {int(limit * 1000)} ms: the screen of terminal "
                    f"{terminal_id} did not stay unchanged for {stable_ms} ms", screen=text,
                    terminal_id=terminal_id)
            if await self.changed(terminal_id, state, min(since + quiet, deadline) - now) is None:
                continue
            state, screen = await self.state(terminal_id)
            if screen != text:
                text, since = screen, time.monotonic()

    async def state(self, terminal_id: int) -> Tuple[int, str]:
        """The terminal's state and screen, read together."""
        def read() -> Tuple[int, str]:
            found, screen = self._connection.steps([
                command("ScreenControl", id=0, action=f"changes:{terminal_id}=-;0"),
                command("ScreenRead", id=terminal_id, history=False)], retry=True)
            states = _parse_states(found["content"])
            return states.get(terminal_id, _GONE), screen["content"]
        return await self._quick(read)

    async def _join(self, pending: _Pending, limit: float) -> bool:
        """Puts `pending` in the watch for up to `limit` seconds; True when it was settled."""
        with self._lock:
            self._pending[pending] = None
            if self._thread is None:
                self._thread = threading.Thread(target=self._serve, name="kelto-watch",
                                                daemon=True)
                outlive_at_exit(self._thread)
                self._thread.start()
                wake = False
            else:
                wake = self._watching
        try:
            if wake:
                await self._quick(self._wake)
            done, _ = await asyncio.wait({pending.future}, timeout=max(0.0, limit))
            return bool(done)
        finally:
            with self._lock:
                self._pending.pop(pending, None)
                idle = not self._pending and self._watching
            if idle:  # let the thread end now rather than when its watch times out
                asyncio.get_running_loop().run_in_executor(self._pool, self._wake_quietly)

    async def _quick(self, call: Callable[[], T]) -> T:
        return await asyncio.get_running_loop().run_in_executor(self._pool, call)

    def _check_now(self, check: Callable[[int], Dict[str, Any]]) -> Dict[str, Any]:
        return self._connection.steps([check(0)], retry=True)[0]

    def _wake(self) -> None:
        self._connection.execute("ScreenControl", id=0, action=f"changes:wake;{self._key}")

    def _wake_quietly(self) -> None:
        try:
            self._wake()
        except KeltoError:
            pass  # the watch ends on its own within its time

    # The thread --------------------------------------------------------------------------

    def _serve(self) -> None:
        while True:
            with self._lock:
                waits = [pending for pending in self._pending if not pending.settled]
                if not waits:
                    self._thread = None
                    released_at_exit()
                    return
                self._watching = True
            try:
                changed = self._watch(waits)
            except KeltoError as error:
                for pending in waits:
                    self._settle(pending, error=error)
                continue
            finally:
                with self._lock:
                    self._watching = False
            due = [pending for pending in waits if pending.terminal_id in changed]
            checks = []
            for pending in due:
                state = changed[pending.terminal_id]
                if pending.check is not None:
                    pending.state = state
                    checks.append(pending)
                elif state == _GONE:
                    self._settle(pending, error=NoSuchTerminal(
                        f"no terminal with id {pending.terminal_id}",
                        terminal_id=pending.terminal_id))
                else:
                    self._settle(pending, value=state)
            if checks:
                self._check(checks)

    def _watch(self, waits: List[_Pending]) -> Dict[int, int]:
        """One watch request over the terminals of `waits`; the states that changed."""
        states: Dict[int, Optional[int]] = {}
        for pending in waits:
            known = states.get(pending.terminal_id, pending.state)
            states[pending.terminal_id] = (None if known is None or pending.state is None
                                           else min(known, pending.state))
        listing = ",".join(f"{id_}={'-' if state is None else state}"
                           for id_, state in states.items())
        reply = self._connection.execute(
            "ScreenControl", retry=True, id=0,
            action=f"changes:{listing};{_WATCH_MS};{self._key}")
        return _parse_states(reply["content"])

    def _check(self, checks: List[_Pending]) -> None:
        """Checks the waits whose terminals changed, at once; settles those that ended."""
        steps = [p.check(0) for p in checks]  # type: ignore[misc]
        try:
            results = self._connection.call("batch", steps, stop_on_error=False,
                                            retry=True)["sub_results"]
        except KeltoError as error:
            for pending in checks:
                self._settle(pending, error=error)
            return
        for pending, result in zip(checks, results):
            if result["status"] == "success":
                self._settle(pending, value=result)
                continue
            failure = failure_of(result)
            if not isinstance(failure, TimeoutExpired):  # a zero-time wait that did not match
                self._settle(pending, error=failure)

    def _settle(self, pending: _Pending, value: Any = None,
                error: Optional[BaseException] = None) -> None:
        pending.settled = True

        def apply() -> None:
            if pending.future.done():
                return
            if error is not None:
                pending.future.set_exception(error)
            else:
                pending.future.set_result(value)

        try:
            pending.loop.call_soon_threadsafe(apply)
        except RuntimeError:
            pass  # its event loop is closed: nobody waits for it any more


def _parse_states(content: str) -> Dict[int, int]:
    states: Dict[int, int] = {}
    for item in filter(None, content.split(",")):
        id_, _, state = item.partition("=")
        states[int(id_)] = _GONE if state == "gone" else int(state)
    return states
