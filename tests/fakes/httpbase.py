"""A loopback HTTP server for fakes of remote peers: ephemeral port, one thread per request.

`LoopbackFake` starts the server on 127.0.0.1 with the given handler class
(the handler reaches the fake as ``self.server.fake``) and stops it on
`close()` or at the end of a ``with`` block; `_wait(seconds)` sleeps for a
delayed answer and is cut short when the fake closes.
"""
import http.server
import socketserver
import threading


class LoopbackServer(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    block_on_close = False
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # a client that gave up (time-out) leaves a broken pipe behind


class LoopbackFake(object):
    def _serve(self, handler, name):
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._server = LoopbackServer(("127.0.0.1", 0), handler)
        self._server.fake = self
        self.host, self.port = self._server.server_address[:2]
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        name=name, daemon=True)
        self._thread.start()

    def _wait(self, seconds):
        """Sleep `seconds`; True when the fake is closing meanwhile."""
        return self._stop.wait(seconds)

    def close(self):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(5)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()
