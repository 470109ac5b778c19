"""The steps a wait is made of, so that each wait is written once for both APIs.

A wait is a generator that yields steps and is sent their results (or thrown their failures):
`Wait` is one wait command on the orchestrator that may take up to `limit` seconds, perhaps with
text to type once it waits; `Call` is a quick call. `drive` runs the steps on the caller's
thread; `kelto.aio` awaits them, with the waits of all its terminals held by one request at a
time. What a wait sends is made here for both: `request` (the command, with its text to type),
`counted_from` (the same wait once its text is typed).
"""

from __future__ import annotations

import json
from typing import (TYPE_CHECKING, Any, Callable, Dict, Generator, NamedTuple, Optional, Tuple,
                    TypeVar, Union)

from ._connection import failure_of
from ._errors import KeltoError
from ._waiting import interruptible

if TYPE_CHECKING:
    from ._connection import TerminalConnection

__all__ = ["Wait", "Call", "Step", "Steps", "Outcome", "advance", "drive", "run_wait", "at",
           "summary"]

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

    def request(self) -> Dict[str, Any]:
        """The command with its time limit, and the text to type in the same command."""
        wait = self.command(int(self.limit * 1000))
        if self.write is None:
            return wait
        payload = wait["payload"]
        return {"type": "ScreenControl",
                "payload": {"id": payload["id"], "action": _typing(payload["action"], self.write)}}

    def at_once(self) -> "Wait":
        """The same wait, answering at once: a look without waiting."""
        return self._replace(limit=0.0, quick=True)

    def counted_from(self, reply: Dict[str, Any]) -> "Wait":
        """The same wait without its text, counted from where `reply` (that of this wait, which
        typed the text) says the new output began: the cursor moved with what was typed."""
        begun = at(summary(reply)["from"])
        make = self.command

        def wait(ms: int) -> Dict[str, Any]:
            step = make(ms)
            kind, rest = step["payload"]["action"].split(":", 1)
            action = f"{kind}:{begun}{rest[rest.index(';'):]}"
            return dict(step, payload=dict(step["payload"], action=action))
        return self._replace(command=wait, write=None)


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


def drive(connection: "TerminalConnection", steps: "Steps[T]") -> T:
    """Runs `steps` on this thread: quick steps directly, longer waits interruptibly."""
    outcome: Outcome = (None, None)
    while True:
        finished, step = advance(steps, outcome)
        if finished:
            return step  # type: ignore[no-any-return]
        try:
            if isinstance(step, Wait):
                outcome = (run_wait(connection, step), None)
            else:
                outcome = (step.call(), None)
        except KeltoError as failure:
            outcome = (None, failure)


def run_wait(connection: "TerminalConnection", step: Wait) -> Dict[str, Any]:
    """Runs one wait with its time limit; interruptible unless quick."""
    request = step.request()
    if step.quick:
        return _one(connection, request)
    return interruptible(lambda: _one(connection, request))


def _one(connection: "TerminalConnection", request: Dict[str, Any]) -> Dict[str, Any]:
    # A batch, not execute: a failed wait's reply carries where the output stood.
    result: Dict[str, Any] = connection.call("batch", [request])["sub_results"][0]
    if result["status"] != "success":
        raise failure_of(result)
    return result


def at(position: Any) -> str:
    """A position as the orchestrator's actions write it: LINE.COL."""
    return f"{position[0]}.{position[1]}"


def _typing(action: str, text: str) -> str:
    """An output action (expect: or marks:) that also types `text` once its wait has started:
    the text after a marks: action's kinds, or after an expect: action's flags with a `w` and
    its length in bytes among them (docs/orchestrator.md, "Output as positions")."""
    if action.startswith("marks:"):
        return f"{action};{text}"
    flags_end = action.index(";", action.index(";", action.index(";") + 1) + 1)
    return (f"{action[:flags_end]}w{len(text.encode('utf-8', 'surrogatepass'))};{text}"
            f"{action[flags_end:]}")


# The summaries of output actions are JSON objects the orchestrator writes without blanks, so
# the C scanner behind json.loads reads them directly (json.loads costs three Python calls more,
# which show in every round trip).
_scan_json: Callable[[str, int], Tuple[Any, int]] = getattr(json.JSONDecoder(), "scan_once")


def summary(reply: Dict[str, Any]) -> Dict[str, Any]:
    """The `summary` of an output action's reply, decoded."""
    decoded: Dict[str, Any] = _scan_json(reply["summary"], 0)[0]
    return decoded
