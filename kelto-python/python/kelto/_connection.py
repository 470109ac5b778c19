"""The connection to the orchestrator, renewed after it ends.

A `KeltoClient` whose connection has ended fails every later call with "channel closed". This
wrapper drops such a client and opens a new one on the next call; terminals live on in the
orchestrator, so they are found again by their ids.

Each connection learns which run of the orchestrator it reached (`instance`). When a call fails
because the connection ended, the new connection tells what became of the request: reaching a
new run of the orchestrator means the old one stopped, and took with it everything the request
could have done there, so the request is sent once more; a terminal's request then finds its
terminal gone. Reaching the same run, a request that may have arrived raises ConnectionLost,
and one that only reads is sent once more.
"""

from __future__ import annotations

import json
import threading
from typing import Any, Dict, List, Mapping, Optional, Sequence

from kelto_python import KeltoClient

from ._errors import ConnectionLost, KeltoError, NoSuchTerminal, error_from_message, own_message

__all__ = ["Connection", "TerminalConnection", "command", "failure_of"]

_CHANNEL_CLOSED = "channel closed"


class _Commands:
    """`execute` and `steps`, written once over `call`."""

    def call(self, method: str, *args: Any, retry: bool = False, **kwargs: Any) -> Any:
        raise NotImplementedError

    def execute(self, kind: str, retry: bool = False, **payload: Any) -> Dict[str, Any]:
        """Runs one command and returns its whole reply."""
        result: Dict[str, Any] = self.call("execute", {"type": kind, "payload": payload},
                                           retry=retry)
        return result

    def steps(self, commands: Sequence[Mapping[str, Any]], retry: bool = False,
              stop_on_error: bool = True) -> List[Dict[str, Any]]:
        """Runs commands in order as one batch and returns their results; the first failed step
        raises its error, with the screen that its result carries."""
        results: List[Dict[str, Any]] = self.call(
            "batch", list(commands), stop_on_error=stop_on_error, retry=retry)["sub_results"]
        for result in results:
            if result["status"] != "success":
                raise failure_of(result)
        return results


class Connection(_Commands):
    """Sends commands through one `KeltoClient` at a time, replacing it once it has failed."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._client: Optional[KeltoClient] = None
        self._instance: Optional[str] = None  # the run of the orchestrator `_client` reached

    def client(self) -> KeltoClient:
        client = self._client  # the common case, without the lock: one read of a reference
        if client is not None:
            return client
        with self._lock:
            if self._client is None:
                try:
                    client = KeltoClient()
                except RuntimeError as error:
                    raise ConnectionLost(own_message(str(error))) from None
                self._instance = _instance_of(client)
                self._client = client
            return self._client

    def instance(self) -> Optional[str]:
        """The run of the orchestrator that the connection reaches (None: one that does not
        say); connects when there is no connection."""
        self.client()
        return self._instance

    def current_instance(self) -> Optional[str]:
        """The run of the orchestrator that the connection reached last, without connecting."""
        return self._instance

    def _dropped(self, client: KeltoClient) -> None:
        with self._lock:
            if self._client is client:
                self._client = None

    def call(self, method: str, *args: Any, retry: bool = False, origin: Optional[str] = None,
             terminal_id: Optional[int] = None, **kwargs: Any) -> Any:
        """Calls one method of the client; failures become the package's exceptions.

        `retry`: the call only reads, so after a lost connection it is sent once more on a new
        one instead of failing. `origin`: the run of the orchestrator where terminal
        `terminal_id`, which the call is about, was opened; on another run it is gone.
        """
        for attempt in (0, 1):
            client = self.client()
            instance = self._instance
            if origin is not None and instance is not None and origin != instance:
                raise NoSuchTerminal(
                    f"terminal {terminal_id} is gone: the orchestrator it was opened on has "
                    "stopped", terminal_id=terminal_id)
            try:
                return getattr(client, method)(*args, **kwargs)
            except RuntimeError as error:
                message = str(error)
                if not message.endswith(_CHANNEL_CLOSED):
                    raise error_from_message(message) from None
                self._dropped(client)
                if attempt == 0 and (retry or self._restarted(instance)):
                    continue
                raise ConnectionLost(
                    f"the connection to the orchestrator ended during {method}; it may have "
                    "been carried out") from None
        raise AssertionError("unreachable")

    def _restarted(self, instance: Optional[str]) -> bool:
        """Whether a new connection reaches another run of the orchestrator than `instance`."""
        try:
            now = self.instance()
        except KeltoError:
            return False
        return instance is not None and now is not None and now != instance

    def bound(self, terminal_id: int, origin: Optional[str]) -> "TerminalConnection":
        return TerminalConnection(self, terminal_id, origin)

    def close(self) -> None:
        with self._lock:
            self._client = None


class TerminalConnection(_Commands):
    """The connection as one terminal uses it: its calls fail with NoSuchTerminal, sending
    nothing, once the orchestrator the terminal was opened on has stopped."""

    __slots__ = ("shared", "terminal_id", "origin")

    def __init__(self, shared: Connection, terminal_id: int, origin: Optional[str]) -> None:
        self.shared = shared
        self.terminal_id = terminal_id
        self.origin = origin

    def call(self, method: str, *args: Any, retry: bool = False, **kwargs: Any) -> Any:
        return self.shared.call(method, *args, retry=retry, origin=self.origin,
                                terminal_id=self.terminal_id, **kwargs)


def _instance_of(client: KeltoClient) -> Optional[str]:
    try:
        instance = json.loads(client.get_info(True)["summary"]).get("instance")
    except (RuntimeError, KeyError, TypeError, ValueError):
        return None
    return instance if isinstance(instance, str) else None


def failure_of(result: Dict[str, Any]) -> KeltoError:
    """The exception for a failed command's result."""
    return error_from_message(result.get("error", ""), result.get("content"), result)


def command(kind: str, **payload: Any) -> Dict[str, Any]:
    """One command as `execute` and `batch` take it."""
    return {"type": kind, "payload": payload}
