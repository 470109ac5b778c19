"""The steps a wait is made of, so that each wait is written once for both APIs.

A wait is a generator that yields steps and is sent their results (or thrown their failures):
`Wait` is one wait command on the orchestrator that may take up to `limit` seconds; `Call` is a
quick call. `Terminal` runs the steps on the caller's thread; `kelto.aio` awaits them, with the
waits of all its terminals held by one request at a time.
"""

from __future__ import annotations

from typing import Any, Callable, Dict, Generator, NamedTuple, Optional, Tuple, TypeVar, Union

from ._errors import KeltoError

__all__ = ["Wait", "Call", "Step", "Steps", "Outcome", "advance"]

T = TypeVar("T")


class Wait(NamedTuple):
    """A WaitUntil or WaitUntilStable command (without its time limit): its result is the
    screen it ended with; a failure is raised as the package's exception."""

    command: Dict[str, Any]
    limit: float
    quick: bool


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
