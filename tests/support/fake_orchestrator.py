"""A scriptable stand-in for the orchestrator, run as its own process.

Usage: fake_orchestrator.py <runtime_dir>

It listens on <runtime_dir>/keltohub-skill (on Windows: the named pipe \\.\pipe\keltohub-skill,
the runtime directory unused) and answers every request line. The test process
steers it through stdin/stdout: one JSON command per line in, one JSON answer per line out
(see Controller below). It must be a separate process because the client's constructor keeps
the interpreter lock for the whole connect.

Replies: the first request on each connection is the greeting and gets the greeting answer.
Every later request takes the next queued action (a reply with given members, or raw output);
with nothing queued it gets {"req_id": id, "status": "success", "duration_ms": 0}. A hold
collects the next n requests unanswered, then answers them in reverse order.
"""

import base64
import json
import os
import socket
import sys
import threading
import time

if sys.platform == "win32":
    import _winapi

SOCKET_NAME = "keltohub-skill"
PIPE_NAME = r"\\.\pipe\keltohub-skill"
PIPE_TYPE_BYTE = PIPE_READMODE_BYTE = 0  # a byte stream; _winapi names only the message modes

# Between two items of one raw reply, so that they reach the client as separate reads.
SPLIT_WRITE_PAUSE_S = 0.02


def reply_line(req_id, members):
    line = {"req_id": req_id, "status": "success", "duration_ms": 0}
    line.update(members)
    return [json.dumps(line, separators=(",", ":")).encode() + b"\n"]


def raw_items(req_id, items):
    data = [base64.b64decode(item) for item in items]
    if req_id is None:
        return data
    return [item.replace(b"{req_id}", str(req_id).encode()) for item in data]


class SocketListener:
    """The Unix socket <runtime_dir>/keltohub-skill; accept() gives a connected socket."""

    def __init__(self, runtime_dir):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(os.path.join(runtime_dir, SOCKET_NAME))
        self.sock.listen(8)

    def accept(self):
        return self.sock.accept()[0]


class PipeStream:
    """The server end of one named-pipe connection, with the socket calls Connection uses.

    Overlapped, so that a write from one thread can go out while another thread waits in a
    read (synchronous I/O on one handle is serialised)."""

    def __init__(self, handle):
        self.handle = handle
        self.lock = threading.Lock()
        self.pending_read = None
        self.shut = False

    def recv(self, size):
        """Up to size bytes; b"" once the client has gone or shutdown() was called."""
        with self.lock:
            if self.shut:
                return b""
            try:
                self.pending_read, _ = _winapi.ReadFile(self.handle, size, overlapped=True)
            except OSError:
                return b""
            read = self.pending_read
        try:
            _, error = read.GetOverlappedResult(True)
        except OSError:
            return b""
        finally:
            with self.lock:
                self.pending_read = None
        return bytes(read.getbuffer()) if error == 0 else b""

    def sendall(self, data):
        view = memoryview(data)
        while view:
            write, _ = _winapi.WriteFile(self.handle, view, overlapped=True)
            written, error = write.GetOverlappedResult(True)
            if error:
                raise OSError(error, "writing to the pipe failed")
            view = view[written:]

    def shutdown(self, how):
        with self.lock:
            self.shut = True
            if self.pending_read is not None:
                self.pending_read.cancel()

    def close(self):
        # The client still reads what was written, then sees the pipe end.
        _winapi.CloseHandle(self.handle)


class PipeListener:
    """The named pipe \\.\pipe\keltohub-skill. An instance is always ready before the previous
    one is handed out, so a client never finds the pipe missing or busy between two accepts."""

    def __init__(self):
        self.ready = self.new_instance(first=True)

    @staticmethod
    def new_instance(first=False):
        # The first instance also claims the name: a second fake fails instead of sharing it.
        open_mode = _winapi.PIPE_ACCESS_DUPLEX | _winapi.FILE_FLAG_OVERLAPPED
        if first:
            open_mode |= _winapi.FILE_FLAG_FIRST_PIPE_INSTANCE
        return _winapi.CreateNamedPipe(
            PIPE_NAME, open_mode,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | _winapi.PIPE_WAIT,
            _winapi.PIPE_UNLIMITED_INSTANCES, 65536, 65536, _winapi.NMPWAIT_WAIT_FOREVER,
            _winapi.NULL)

    def accept(self):
        handle, self.ready = self.ready, None
        try:
            waiting = _winapi.ConnectNamedPipe(handle, overlapped=True)
        except OSError as error:
            # A client that connected and already closed again: the next accept serves on.
            if error.winerror != _winapi.ERROR_NO_DATA:
                raise
            waiting = None
        self.ready = self.new_instance()
        if waiting is not None:
            waiting.GetOverlappedResult(True)
        return PipeStream(handle)


def listen(runtime_dir):
    if sys.platform == "win32":
        return PipeListener()
    return SocketListener(runtime_dir)


class Connection:
    def __init__(self, sock):
        self.sock = sock
        self.write_lock = threading.Lock()
        self.greeted = False
        self.closed = False

    def write(self, chunks):
        with self.write_lock:
            for i, chunk in enumerate(chunks):
                if i:
                    time.sleep(SPLIT_WRITE_PAUSE_S)
                try:
                    self.sock.sendall(chunk)
                except OSError:
                    return

    def close(self):
        with self.write_lock:
            if self.closed:
                return
            self.closed = True
            try:
                self.sock.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.sock.close()


class Server:
    def __init__(self, runtime_dir):
        self.listener = listen(runtime_dir)
        self.state = threading.Condition()
        self.actions = []  # queued replies, FIFO: ("reply", members) or ("raw", items)
        self.hold_count = 0
        self.held = []  # (connection, chunks) waiting for the hold to fill
        self.greeting = {}
        self.requests = []
        self.received = bytearray()
        self.connection = None  # the latest one; close_connection and send_raw act on it
        self.connections_seen = 0
        self.disconnects = 0

    def serve(self):
        while True:
            conn = Connection(self.listener.accept())
            with self.state:
                self.connection = conn
                self.connections_seen += 1
                self.state.notify_all()
            threading.Thread(target=self.read_loop, args=(conn,), daemon=True).start()

    def read_loop(self, conn):
        pending = b""
        while True:
            try:
                data = conn.sock.recv(65536)
            except OSError:
                data = b""
            if not data:
                break
            with self.state:
                self.received += data
            pending += data
            *lines, pending = pending.split(b"\n")
            for line in lines:
                self.on_line(conn, line)
        conn.close()
        with self.state:
            self.disconnects += 1
            self.state.notify_all()

    def on_line(self, conn, line):
        try:
            request = json.loads(line)
        except ValueError:
            request = {"undecodable": line.decode("utf-8", "replace")}
        req_id = request.get("req_id") if isinstance(request, dict) else None
        # The reply is written before waiters learn of the request, so once wait_requests(n)
        # returns, the reply to request n (unless held) is on its way to the client.
        with self.state:
            self.requests.append(request)
            self.answer(conn, req_id)
            self.state.notify_all()

    def answer(self, conn, req_id):
        if not conn.greeted:
            conn.greeted = True
            conn.write(reply_line(req_id, self.greeting))
            return
        kind, what = self.actions.pop(0) if self.actions else ("reply", {})
        chunks = reply_line(req_id, what) if kind == "reply" else raw_items(req_id, what)
        if not self.hold_count:
            conn.write(chunks)
            return
        self.held.append((conn, chunks))
        if len(self.held) < self.hold_count:
            return
        for held_conn, held_chunks in reversed(self.held):
            held_conn.write(held_chunks)
        self.hold_count = 0
        self.held = []

    def wait(self, predicate, timeout):
        with self.state:
            return self.state.wait_for(predicate, timeout)


class Controller:
    """Runs the commands that arrive on stdin, answering each with one line on stdout."""

    def __init__(self, server):
        self.server = server

    def run(self):
        for line in sys.stdin:
            command = json.loads(line)
            try:
                answer = getattr(self, "op_" + command.pop("op"))(**command)
                out = {"ok": True, "value": answer}
            except Exception as error:  # reported to the test, which raises it there
                out = {"ok": False, "error": "%s: %s" % (type(error).__name__, error)}
            sys.stdout.write(json.dumps(out) + "\n")
            sys.stdout.flush()

    def op_respond(self, members):
        with self.server.state:
            self.server.actions.append(("reply", members))

    def op_respond_raw(self, items):
        with self.server.state:
            self.server.actions.append(("raw", items))

    def op_hold(self, n):
        with self.server.state:
            self.server.hold_count = n

    def op_greet_with(self, members):
        with self.server.state:
            self.server.greeting = members

    def op_send_raw(self, data):
        conn = self.server.connection
        if conn is None:
            raise RuntimeError("no client connected")
        conn.write([base64.b64decode(data)])

    def op_close_connection(self):
        conn = self.server.connection
        if conn is None:
            raise RuntimeError("no client connected")
        conn.close()

    def op_requests(self):
        with self.server.state:
            return list(self.server.requests)

    def op_received(self):
        with self.server.state:
            return base64.b64encode(bytes(self.server.received)).decode()

    def op_wait_requests(self, n, timeout):
        if not self.server.wait(lambda: len(self.server.requests) >= n, timeout):
            raise TimeoutError(
                "%d requests after %ss, wanted %d" % (len(self.server.requests), timeout, n))
        return self.op_requests()

    def op_wait_disconnects(self, n, timeout):
        if not self.server.wait(lambda: self.server.disconnects >= n, timeout):
            raise TimeoutError("%d disconnects after %ss, wanted %d" %
                               (self.server.disconnects, timeout, n))

    def op_stats(self):
        with self.server.state:
            return {"connections": self.server.connections_seen,
                    "disconnects": self.server.disconnects}


def main():
    server = Server(sys.argv[1])
    threading.Thread(target=server.serve, daemon=True).start()
    sys.stdout.write(json.dumps({"ready": True}) + "\n")
    sys.stdout.flush()
    Controller(server).run()  # ends when the test closes stdin


if __name__ == "__main__":
    main()
