"""Fake of the local trading client program: a threaded TCP server on 127.0.0.1.

Stand-in for the remote peer only (tests use it; it never ships). It speaks
the frame format: a 12-byte header "<4sII" (magic, packet type, body length
N), N bytes of JSON text in GBK, one zero byte.

Scripting, per request code (``ReqType``):

- ``answer(code, result=..., error=..., delay=0, reply=None)``: every request
  with that code gets one response carrying its ``id``: ``{"id", "result"}``,
  ``{"id", "error"}`` or, with ``reply``, that mapping (``id`` added unless the
  mapping holds one) or, when ``reply`` is a callable, what it returns for the
  request. ``delay`` is seconds, or a callable of the request giving seconds:
  replies with different delays go out of order.
- ``on(code, handler)``: ``handler(conn, request)`` does what it wants with the
  connection (``conn.reply``, ``conn.send_json``, ``conn.send_raw``, ``conn.drop``).
- Requests with no script are recorded and left unanswered.

The handshake (code 594176) is scripted by ``permission``: True or False is
sent as ``Permission``; ``NO_PERMISSION`` leaves ``Permission`` out of
``result``; ``NO_RESULT`` leaves ``result`` out. ``answer(594176, ...)``
overrides it.

Sending on its own: ``push(body)`` sends a Push to every open connection;
``conn.send_frame(type_value, body_bytes, magic=None, length=None,
trailer=b"\\0")`` writes any frame, also with a wrong magic or a length that
does not match; ``conn.send_raw(bytes)`` writes raw bytes (in pieces with
``pieces``/``pause``); ``conn.drop()`` closes the connection.
``conn.half_close()`` ends the program's sending side (the client reads the
end of the stream); ``conn.stall()``, called from a handler, stops reading
the connection until it is dropped, so the client's sends fill the socket.

Every received frame is kept: ``conn.frames`` as ``(header, body, trailer)``
bytes, ``requests`` as decoded mappings (in arrival order, over all
connections). ``wait_for(predicate, timeout)`` polls a condition.
"""
import json
import socket
import struct
import threading
import time

from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType

HANDSHAKE = 594176
NO_PERMISSION = object()
NO_RESULT = object()
HEADER = struct.Struct("<4sII")


def link_threads():
    """The live threads of the client's links: receive and push threads."""
    return [t for t in threading.enumerate() if t.name in ("pellio-recv", "pellio-push") and t.is_alive()]


def in_threads(target, count, timeout=30.0):
    """Runs target(k) for k in range(count), each on a thread of its own, and waits for them."""
    threads = [threading.Thread(target=target, args=(k,)) for k in range(count)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout)


def frame(type_value, body, magic=b"\xaa", length=None, trailer=b"\x00"):
    """The bytes of one frame."""
    n = len(body) if length is None else length
    return HEADER.pack(magic, type_value, n) + body + trailer


def gbk_json(obj):
    """A body as the program sends it: JSON with Chinese text kept, in GBK."""
    return json.dumps(obj, ensure_ascii=False, separators=(",", ":")).encode("gbk")


class Connection(object):
    """One accepted connection: its reader thread and a lock for writing."""

    def __init__(self, server, sock):
        self.server = server
        self.sock = sock
        self.frames = []
        self.closed = False
        self._send_lock = threading.Lock()
        self._dropped = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def start(self):
        self._thread.start()

    # -- reading
    def _read(self, n):
        chunks = []
        while n:
            try:
                data = self.sock.recv(n)
            except OSError:
                return None
            if not data:
                return None
            chunks.append(data)
            n -= len(data)
        return b"".join(chunks)

    def _run(self):
        try:
            while True:
                header = self._read(12)
                if header is None:
                    return
                magic, type_value, n = HEADER.unpack(header)
                rest = self._read(n + 1)
                if rest is None:
                    return
                body, trailer = rest[:n], rest[n:]
                self.frames.append((header, body, trailer))
                try:
                    request = json.loads(body.decode("gbk"))
                except ValueError:
                    request = None
                self.server._received(self, type_value, request)
        finally:
            self.closed = True

    # -- writing
    def send_raw(self, data, pieces=1, pause=0.0):
        step = max(1, -(-len(data) // pieces))
        with self._send_lock:
            for i in range(0, len(data), step):
                try:
                    self.sock.sendall(data[i:i + step])
                except OSError:
                    return
                if pause:
                    time.sleep(pause)

    def send_frame(self, type_value, body, magic=None, length=None, trailer=b"\x00"):
        self.send_raw(frame(type_value, body, self.server.magic if magic is None else magic, length, trailer))

    def send_json(self, packet_type, obj):
        self.send_frame(packet_type.value, gbk_json(obj))

    def reply(self, request, obj):
        """A response to `request`: `obj` with the request's id added."""
        body = dict(obj)
        body.setdefault("id", request.get("id"))
        self.send_json(PacketType.Response, body)

    def half_close(self):
        try:
            self.sock.shutdown(socket.SHUT_WR)
        except OSError:
            pass

    def stall(self):
        """Blocks the reading thread (from a handler) until the connection is dropped."""
        self._dropped.wait()

    def drop(self):
        self.closed = True
        self._dropped.set()
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class FakePellio(object):
    """The fake program; `port` is its ephemeral port on 127.0.0.1."""

    def __init__(self, permission=True, magic=b"\xaa"):
        self.permission = permission
        self.magic = magic
        self.connections = []
        self.requests = []
        self._handlers = {}
        self._timers = []
        self._lock = threading.Lock()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(16)
        self.host, self.port = self._listener.getsockname()
        self._accepting = True
        self._acceptor = threading.Thread(target=self._accept, daemon=True)
        self._acceptor.start()

    def _accept(self):
        while self._accepting:
            try:
                sock, _ = self._listener.accept()
            except OSError:
                return
            conn = Connection(self, sock)
            with self._lock:
                self.connections.append(conn)  # listed before it answers the handshake
            conn.start()

    # -- scripting
    def on(self, code, handler):
        self._handlers[code] = handler

    def answer(self, code, result=None, error=None, delay=0, reply=None):
        def handler(conn, request):
            if callable(reply):
                body = reply(request)
            elif reply is not None:
                body = reply
            elif error is not None:
                body = {"error": error}
            else:
                body = {"result": result}
            wait = delay(request) if callable(delay) else delay
            if wait:
                timer = threading.Timer(wait, conn.reply, (request, body))
                timer.daemon = True
                self._timers.append(timer)
                timer.start()
            else:
                conn.reply(request, body)
        self._handlers[code] = handler

    def _handshake(self, conn, request):
        if self.permission is NO_RESULT:
            conn.reply(request, {"error": {"message": "no"}})
        elif self.permission is NO_PERMISSION:
            conn.reply(request, {"result": {}})
        else:
            conn.reply(request, {"result": {"Permission": self.permission}})

    def _received(self, conn, type_value, request):
        with self._lock:
            self.requests.append(request)
        if not isinstance(request, dict) or type_value != PacketType.Request.value:
            return
        code = request.get("ReqType")
        handler = self._handlers.get(code)
        if handler is None and code == HANDSHAKE:
            handler = self._handshake
        if handler is not None:
            handler(conn, request)

    # -- sending on its own
    def push(self, body):
        """A Push to every open connection (waiting for the first to be accepted)."""
        self.wait_for(self.open_connections)
        for conn in self.open_connections():
            conn.send_json(PacketType.Push, body)

    def open_connections(self):
        with self._lock:
            return [c for c in self.connections if not c.closed]

    def last_connection(self, timeout=5.0):
        self.wait_for(lambda: self.connections, timeout)
        return self.connections[-1]

    def drop_all(self):
        for conn in self.open_connections():
            conn.drop()

    def wait_for(self, predicate, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if predicate():
                return True
            time.sleep(0.005)
        raise AssertionError("condition not met within %.1f s" % timeout)

    def requests_with(self, code):
        return [r for r in list(self.requests) if isinstance(r, dict) and r.get("ReqType") == code]

    def close(self):
        self._accepting = False
        for timer in self._timers:
            timer.cancel()
        try:
            self._listener.close()
        except OSError:
            pass
        for conn in list(self.connections):
            if not conn.closed:
                conn.drop()


def main():
    """Run the fake as a program: prints its port, serves until killed.

    Arguments: ``--refuse`` answers the handshake with Permission false;
    ``--echo CODE`` answers requests with that code with their params as result;
    ``--push-every SECONDS`` sends a push to every connection periodically;
    ``--drop-after SECONDS`` drops every connection after that time.
    """
    import argparse
    import sys
    parser = argparse.ArgumentParser()
    parser.add_argument("--refuse", action="store_true")
    parser.add_argument("--echo", type=int, action="append", default=[])
    parser.add_argument("--push-every", type=float, default=0)
    parser.add_argument("--drop-after", type=float, default=0)
    args = parser.parse_args()
    fake = FakePellio(permission=not args.refuse)
    for code in args.echo:
        fake.answer(code, reply=lambda r: {"result": r.get("params")})
    sys.stdout.write("%d\n" % fake.port)
    sys.stdout.flush()
    start = time.monotonic()
    n = 0
    while True:
        time.sleep(args.push_every or 0.05)
        if args.push_every:
            n += 1
            fake.push({"params": {"n": n}})
        if args.drop_after and time.monotonic() - start > args.drop_after:
            fake.drop_all()
            args.drop_after = 0


if __name__ == "__main__":
    main()
