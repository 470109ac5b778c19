"""The client a user would write in a few lines instead of using the module: one socket, one
lock around each request, json.dumps out, readline and json.loads in."""

from __future__ import annotations

import json
import socket
import threading


class PlainClient:
    def __init__(self, socket_path: str) -> None:
        self._sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self._sock.connect(socket_path)
        self._lines = self._sock.makefile("rb")
        self._lock = threading.Lock()
        self._next_id = 1
        self._request("Hello", {"client_version": "kelto-client"})

    def close(self) -> None:
        self._lines.close()
        self._sock.close()

    def _request(self, kind: str, payload: dict) -> dict:
        with self._lock:
            req_id = self._next_id
            self._next_id += 1
            line = json.dumps({"req_id": req_id, "type": kind, "payload": payload})
            self._sock.sendall(line.encode() + b"\n")
            while True:
                raw = self._lines.readline()
                if not raw:
                    raise RuntimeError("connection closed")
                reply = json.loads(raw)
                if reply.get("req_id") == req_id:  # events and strays are skipped
                    break
        if reply.get("status") != "success":
            raise RuntimeError(reply.get("error", ""))
        return reply

    def read(self, term_id: int, history: bool = False) -> str:
        return self._request("ScreenRead", {"id": term_id, "history": history}).get("content", "")
