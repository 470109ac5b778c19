"""Blocking calls that Ctrl-C can interrupt.

A call into the module holds the thread until the orchestrator answers, and Python runs its
signal handlers only between calls. A wait that may last longer than a moment therefore runs on
a helper thread while the main thread sleeps on an event, which a signal does interrupt: the
KeyboardInterrupt comes at once, and the abandoned wait ends on its own on the orchestrator's
side within its time limit (it changes nothing on the terminal).
"""

from __future__ import annotations

import threading
from typing import Callable, TypeVar

__all__ = ["interruptible", "QUICK_S"]

T = TypeVar("T")

# Waits up to this long run directly on the caller's thread: no hand-off for quick answers.
QUICK_S = 0.1


def interruptible(call: Callable[[], T]) -> T:
    """Runs `call` so that a KeyboardInterrupt in the main thread cuts the wait for it short."""
    if threading.current_thread() is not threading.main_thread():
        return call()
    done = threading.Event()
    outcome: list = []

    def run() -> None:
        try:
            outcome.append((True, call()))
        except BaseException as error:  # handed to the waiting caller
            outcome.append((False, error))
        done.set()

    threading.Thread(target=run, name="kelto-wait", daemon=True).start()
    done.wait()
    ok, value = outcome[0]
    if ok:
        return value
    raise value
