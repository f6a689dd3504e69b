"""Fake of the natural-language stock question service: a real HTTP server on 127.0.0.1.

Stand-in for the remote peer only (tests use it; it never ships). It answers
``GET <url>?query=...&startDate=...&endDate=...&parserVersion=...`` with what
the test queued:

- ``pool(result, status_msg="ok")``: a JSON answer with ``status_code`` 0 and
  the mapping ``result`` (leave ``result`` as ``ABSENT`` to send no key);
- ``refuse(status_code, status_msg)``: a JSON answer with that status
  (``ABSENT`` for either leaves the key out);
- ``answer_json(value, status=200)``: any JSON value;
- ``answer_body(data, status=200)``: raw bytes (not UTF-8, not JSON, ...);
- each takes ``delay`` (seconds before the answer is sent).

Queued answers are used one per request, in order; once the queue is empty,
``default`` answers (a pool with an empty result unless changed; None: status
500 "no answer queued", so an unexpected request fails). Every
request is recorded in ``requests`` with its path, its query parameters as
ordered ``(name, value)`` pairs, the raw query string and its headers.
"""
import http.server
import json
import urllib.parse

from fakes.httpbase import LoopbackFake

ABSENT = object()


class Request(object):
    """One request as the server received it."""

    def __init__(self, method, path, query, headers, body):
        self.method = method
        self.path = path
        self.query = query
        self.params = urllib.parse.parse_qsl(query, keep_blank_values=True)
        self.headers = headers
        self.body = body

    def __repr__(self):
        return "Request(%s %s?%s)" % (self.method, self.path, self.query)


class Answer(object):
    def __init__(self, status, body, delay=0, content_type="application/json"):
        self.status, self.body, self.delay, self.content_type = status, body, delay, content_type


def _json_answer(value, status=200, delay=0):
    return Answer(status, json.dumps(value, ensure_ascii=False).encode("utf-8"), delay)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeQubix/1"

    def log_message(self, format, *args):
        pass

    def _handle(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        fake._record(Request(self.command, path, query, list(self.headers.items()), body))
        if self.command != "GET":
            return self._reply(Answer(405, b"method not allowed", content_type="text/plain"))
        if path != fake.path:
            return self._reply(Answer(404, b"not found", content_type="text/plain"))
        answer = fake._next()
        if answer is None:
            return self._reply(Answer(500, b"no answer queued", content_type="text/plain"))
        if answer.delay and fake._wait(answer.delay):
            return
        self._reply(answer)

    do_GET = do_POST = _handle

    def _reply(self, answer):
        try:
            self.send_response(answer.status)
            self.send_header("Content-Type", answer.content_type)
            self.send_header("Content-Length", str(len(answer.body)))
            self.end_headers()
            self.wfile.write(answer.body)
        except OSError:
            pass  # the client is gone


class FakeQubix(LoopbackFake):
    """A running fake question service; `url` is its address, `close()` stops it."""

    path = "/api/question"

    def __init__(self):
        self.requests = []
        self.default = _json_answer({"status_code": 0, "status_msg": "ok", "result": {}})
        self._queue = []
        self._serve(_Handler, "fake-qubix")
        self.url = "http://%s:%d%s" % (self.host, self.port, self.path)

    # -- test interface

    def pool(self, result=ABSENT, status_msg="ok", delay=0):
        value = {"status_code": 0, "status_msg": status_msg}
        if result is not ABSENT:
            value["result"] = result
        return self.answer_json(value, delay=delay)

    def refuse(self, status_code=ABSENT, status_msg=ABSENT, delay=0):
        value = {}
        if status_code is not ABSENT:
            value["status_code"] = status_code
        if status_msg is not ABSENT:
            value["status_msg"] = status_msg
        return self.answer_json(value, delay=delay)

    def answer_json(self, value, status=200, delay=0):
        return self._push(_json_answer(value, status, delay))

    def answer_body(self, data, status=200, delay=0):
        return self._push(Answer(status, bytes(data), delay, "text/plain"))

    # -- server side

    def _push(self, answer):
        with self._lock:
            self._queue.append(answer)
        return self

    def _next(self):
        with self._lock:
            return self._queue.pop(0) if self._queue else self.default

    def _record(self, request):
        with self._lock:
            self.requests.append(request)
