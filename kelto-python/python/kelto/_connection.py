"""The connection to the orchestrator, renewed after it ends.

A `KeltoClient` whose connection has ended fails every later call with "channel closed". This
wrapper drops such a client and opens a new one on the next call; terminals live on in the
orchestrator, so they are found again by their ids. A call that was in flight when the
connection ended raises ConnectionLost; one that only reads is tried once more on the new
connection.
"""

from __future__ import annotations

import threading
from typing import Any, Dict, List, Mapping, Optional, Sequence

from kelto_python import KeltoClient

from ._errors import ConnectionLost, KeltoError, error_from_message

__all__ = ["Connection", "command", "failure_of"]

_CHANNEL_CLOSED = "channel closed"


class Connection:
    """Sends commands through one `KeltoClient` at a time, replacing it once it has failed."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._client: Optional[KeltoClient] = None

    def client(self) -> KeltoClient:
        client = self._client  # the common case, without the lock: one read of a reference
        if client is not None:
            return client
        with self._lock:
            if self._client is None:
                try:
                    self._client = KeltoClient()
                except RuntimeError as error:
                    raise ConnectionLost(str(error)) from None
            return self._client

    def _dropped(self, client: KeltoClient) -> None:
        with self._lock:
            if self._client is client:
                self._client = None

    def call(self, method: str, *args: Any, retry: bool = False, **kwargs: Any) -> Any:
        """Calls one method of the client; failures become the package's exceptions.

        `retry`: the call only reads, so after a lost connection it is sent once more on a new
        one instead of failing.
        """
        for attempt in (0, 1):
            client = self.client()
            try:
                return getattr(client, method)(*args, **kwargs)
            except RuntimeError as error:
                message = str(error)
                if message.endswith(_CHANNEL_CLOSED):
                    self._dropped(client)
                    if retry and attempt == 0:
                        continue
                raise error_from_message(message) from None
        raise AssertionError("unreachable")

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

    def close(self) -> None:
        with self._lock:
            self._client = None


def failure_of(result: Dict[str, Any]) -> KeltoError:
    """The exception for a failed command's result."""
    return error_from_message(result.get("error", ""), result.get("content"), result)


def command(kind: str, **payload: Any) -> Dict[str, Any]:
    """One command as `execute` and `batch` take it."""
    return {"type": kind, "payload": payload}


