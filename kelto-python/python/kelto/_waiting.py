"""Blocking calls that Ctrl-C can interrupt.

A call into the module holds the thread until the orchestrator answers, and Python runs its
signal handlers only between calls. A wait that may last longer than a moment therefore runs on
a helper thread while the main thread sleeps on an event, which a signal does interrupt: the
KeyboardInterrupt comes at once, and the abandoned wait ends on its own on the orchestrator's
side within its time limit (it changes nothing on the terminal).

An abandoned wait must not come back while the interpreter shuts down (a thread that returns
into Python then is ended in the middle of the module's call, which aborts the process), so the
end of the program waits a moment for those still running; most end within a second.
"""

from __future__ import annotations

import atexit
import threading
import time
from typing import Any, Callable, List, Set, Tuple, TypeVar, cast

__all__ = ["interruptible", "outlive_at_exit", "released_at_exit", "QUICK_S"]

T = TypeVar("T")

# Waits up to this long run directly on the caller's thread: no hand-off for quick answers.
QUICK_S = 0.1

# How long the end of the program waits for abandoned waits to come back.
_EXIT_GRACE_S = 2.0

_abandoned: Set[threading.Thread] = set()


@atexit.register
def _await_abandoned() -> None:
    deadline = time.monotonic() + _EXIT_GRACE_S
    for thread in list(_abandoned):
        thread.join(max(0.0, deadline - time.monotonic()))


def outlive_at_exit(thread: threading.Thread) -> None:
    """Has the end of the program wait a moment for `thread`, a daemon thread that calls into
    the module, as it does for abandoned waits."""
    _abandoned.add(thread)


def released_at_exit() -> None:
    """The calling thread, registered with `outlive_at_exit`, is done with the module."""
    _abandoned.discard(threading.current_thread())


def interruptible(call: Callable[[], T]) -> T:
    """Runs `call` so that a KeyboardInterrupt in the main thread cuts the wait for it short."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    done = threading.Event()
    outcome: List[Tuple[bool, Any]] = []

    def run() -> None:
        try:
            outcome.append((True, call()))
        except BaseException as error:  # handed to the waiting caller
            outcome.append((False, error))
        done.set()
        _abandoned.discard(threading.current_thread())

    helper = threading.Thread(target=run, name="kelto-wait", daemon=True)
    helper.start()
    try:
        done.wait()
    except BaseException:
        _abandoned.add(helper)
        raise
    ok, value = outcome[0]
    if ok:
        return cast(T, value)
    raise value
