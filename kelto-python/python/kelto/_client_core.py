"""What a client shares with its terminals and with kelto.aio."""

from __future__ import annotations

import threading
from typing import TYPE_CHECKING, Dict, List, Optional

from ._connection import Connection, command
from ._errors import KeltoError

if TYPE_CHECKING:
    from ._client import Client

__all__ = ["ClientCore", "core_of"]


class ClientCore:
    """What a client's terminals share with it: the connection, and the terminals to close with
    the client, each with the run of the orchestrator it was opened on. It holds no reference
    to the client, so that the client's finalizer can close them."""

    def __init__(self) -> None:
        self.connection = Connection()
        self._owned: Dict[int, Optional[str]] = {}
        self._lock = threading.Lock()

    def own(self, terminal_id: int, origin: Optional[str]) -> None:
        with self._lock:
            self._owned[terminal_id] = origin

    def forget(self, terminal_id: int) -> None:
        with self._lock:
            self._owned.pop(terminal_id, None)

    def close_owned(self) -> None:
        with self._lock:
            owned = sorted(self._owned.items())
            self._owned.clear()
        by_origin: Dict[Optional[str], List[int]] = {}
        for id_, origin in owned:
            by_origin.setdefault(origin, []).append(id_)
        for origin, ids in by_origin.items():
            # One round trip for all of them; a terminal closed meanwhile is no error, and those
            # of an orchestrator that has stopped are gone (their ids may be another's by now).
            try:
                self.connection.call(
                    "batch", [command("ScreenClose", id=i, target="single") for i in ids],
                    parallel=True, origin=origin, terminal_id=ids[0])
            except KeltoError:
                pass


def core_of(client: "Client") -> ClientCore:
    """The core that `client` shares with its terminals and with kelto.aio."""
    return client._core
