"""The steps a wait is made of, so that each wait is written once for both APIs.

A wait is a generator that yields steps and is sent their results (or thrown their failures):
`Wait` is one wait command on the orchestrator that may take up to `limit` seconds, perhaps with
text to type once it waits; `Call` is a quick call. `Terminal` runs the steps on the caller's thread; `kelto.aio` awaits them, with the
waits of all its terminals held by one request at a time.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Generator, NamedTuple, Optional, Tuple, TypeVar, Union

from ._errors import KeltoError

__all__ = ["Wait", "Call", "Step", "Steps", "Outcome", "advance"]

T = TypeVar("T")


class Wait(NamedTuple):
    """A wait command on terminal `terminal_id`, made by `command(timeout_ms)`: its result is
    the command's whole result; a failure is raised as the package's exception, with that
    result in its `reply`. `write` is typed into the terminal once the wait has started, so
    that nothing it brings can come before the wait looks. `stable_ms` marks a
    WaitUntilStable."""

    command: Callable[[int], Dict[str, Any]]
    terminal_id: int
    limit: float
    quick: bool
    write: Optional[str] = None
    stable_ms: Optional[int] = None


class Call(NamedTuple):
    """A call that answers at once."""

    call: Callable[[], Any]


Step = Union[Wait, Call]
Steps = Generator[Step, Any, T]

# What a step gave: its result, or the failure to throw into the wait.
Outcome = Tuple[Any, Optional[KeltoError]]


def advance(steps: "Steps[Any]", outcome: Outcome) -> Tuple[bool, Any]:
    """Hands `outcome` to the wait: (True, its result) once it has finished, else (False, its
    next step)."""
    value, error = outcome
    try:
        return False, steps.send(value) if error is None else steps.throw(error)
    except StopIteration as finished:
        return True, finished.value
