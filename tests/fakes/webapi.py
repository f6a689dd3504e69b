"""Fake of the platform's web API: a real HTTP server on 127.0.0.1.

Stand-in for the remote peer only (tests use it; it never ships). It speaks
the client's protocol:

- ``POST <url>login`` with a JSON body ``{"passport": P, "action": A}``:
  ``login`` (P is Base64 of a pickled ``(user, password)`` tuple) hands out a
  new token; ``refresh`` (P is a token this server handed out) hands out
  another. Answers are JSON ``{"meta": {"code", "message"}, "data": ...}``.
- ``POST <url>api/sdk_<name>``: a remote call; the body is a pickle of the
  keyword dict. Answers come from ``on_call``: status 200 with a pickle of
  zlib-compressed msgpack (or of zlib-compressed pickle), or any status with
  a raw body.

Knobs (plain attributes, change them at any time):

- ``refuse_login`` / ``refuse_refresh``: answer the login / refresh with
  ``refusal`` (meta code ``refusal_code``, message ``refusal_message``,
  data ``refusal_data``).
- ``login_reply`` / ``refresh_reply``: when not None, sent instead of the
  normal answer: bytes as the raw body, anything else as JSON.
- ``notice``: the "notice" of login and refresh answers; ``ABSENT`` leaves the
  key out, None sends null.
- ``check_bearer``: remote calls whose bearer token this server did not hand
  out by a refresh are answered 401 (on by default).
- ``delay`` (seconds) with ``delay_count`` (how many remote calls to delay,
  None: all): the answer waits, which gives the client a read time-out.
  ``auth_delay`` does the same for login and refresh.
- ``drop``: remote calls get no answer; the connection is closed.

Every request is recorded in ``requests`` (method, path, headers in the order
received, decoded keywords or JSON body).
"""
import base64
import collections
import http.server
import io
import json
import pickle
import secrets
import zlib

import msgpack

from fakes.httpbase import LoopbackFake

ABSENT = object()

LOGIN = "login"
CALL_PREFIX = "api/sdk_"


class Request(object):
    """One request as the server received it."""

    def __init__(self, method, path, headers, body):
        self.method = method
        self.path = path
        self.headers = headers
        self.body = body
        self.kwargs = None
        self.json = None

    def header(self, name):
        """The value of the first header called `name` (any case), or None."""
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return None

    def __repr__(self):
        return "Request(%s %s)" % (self.method, self.path)


class _NoGlobals(pickle.Unpickler):
    """Loads a login passport: a tuple of texts needs no global at all."""

    def find_class(self, module, name):
        raise pickle.UnpicklingError("global %s.%s refused in a passport" % (module, name))


class _DataOnly(pickle.Unpickler):
    """Loads the keywords the client under test sends: data types only."""

    ROOTS = ("numpy", "pandas", "datetime", "collections", "copyreg", "_codecs", "pytz", "zoneinfo")
    BUILTINS = {"set", "frozenset", "slice", "complex", "bytearray", "list", "dict", "tuple", "object", "range"}

    def find_class(self, module, name):
        root = module.split(".", 1)[0]
        if (module == "builtins" and name in self.BUILTINS) or root in self.ROOTS:
            return super().find_class(module, name)
        raise pickle.UnpicklingError("global %s.%s refused in call keywords" % (module, name))


def encode_answer(value, encoding):
    """The body of a status-200 answer carrying `value`."""
    if encoding == "msgpack":
        return pickle.dumps(zlib.compress(msgpack.packb(value, use_bin_type=True)))
    if encoding == "pickle":
        return pickle.dumps(zlib.compress(pickle.dumps(value)))
    if encoding == "raw":
        return value.encode("utf-8") if isinstance(value, str) else bytes(value)
    raise ValueError("unknown answer encoding %r" % (encoding,))


class _Answer(object):
    def __init__(self, answer, encoding, status):
        if encoding not in ("msgpack", "pickle", "raw"):
            raise ValueError("unknown answer encoding %r" % (encoding,))
        self.answer, self.encoding, self.status = answer, encoding, status


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeWebAPI/1"

    def log_message(self, format, *args):  # keep test output clean
        pass

    def do_GET(self):
        self._reply(405, b"method not allowed")

    def do_POST(self):
        fake = self.server.fake
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path.split("?", 1)[0]
        record = Request(self.command, path, list(self.headers.items()), body)
        fake._record(record)
        rel = path[len(fake.prefix):] if path.startswith(fake.prefix) else None
        if rel == LOGIN:
            self._auth(fake, record)
        elif rel is not None and rel.startswith(CALL_PREFIX):
            self._call(fake, record, rel[len(CALL_PREFIX):])
        else:
            self._reply(404, b"not found")

    # -- login and refresh

    def _auth(self, fake, record):
        try:
            record.json = json.loads(record.body.decode("utf-8"))
        except ValueError:
            return self._reply(400, b"body is not JSON")
        if fake.auth_delay and fake._wait(fake.auth_delay):
            return
        action = record.json.get("action") if isinstance(record.json, dict) else None
        passport = record.json.get("passport") if isinstance(record.json, dict) else None
        if action == "login":
            reply = fake._login(passport)
        elif action == "refresh":
            reply = fake._refresh(passport)
        else:
            reply = {"meta": {"code": 400, "message": "unknown action"}, "data": None}
        if isinstance(reply, (bytes, bytearray)):
            return self._reply(200, bytes(reply), "text/plain")
        self._reply(200, json.dumps(reply).encode("utf-8"), "application/json")

    # -- remote calls

    def _call(self, fake, record, name):
        try:
            record.kwargs = _DataOnly(io.BytesIO(record.body)).load()
        except Exception as exc:
            return self._reply(400, ("body is not a pickled keyword dict: %s" % exc).encode("utf-8"))
        if fake._take_delay() and fake._wait(fake.delay):
            return
        if fake.drop:
            self.close_connection = True
            return
        if fake.check_bearer and not fake._bearer_ok(record.header("Authorization")):
            return self._reply(401, "令牌无效".encode("utf-8"))
        entry = fake._answers.get(name)
        if entry is None:
            return self._reply(404, ("no answer for %s" % name).encode("utf-8"))
        try:
            value = entry.answer(record.kwargs) if callable(entry.answer) else entry.answer
            body = encode_answer(value, entry.encoding)
        except Exception as exc:
            return self._reply(500, str(exc).encode("utf-8"))
        self._reply(entry.status, body)

    def _reply(self, status, body, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class FakeWebAPI(LoopbackFake):
    """A running fake web API; `url` is its base URL, `close()` stops it."""

    refusal_code = 401
    refusal_message = "用户名或密码错误"
    refusal_data = None

    def __init__(self):
        self.refuse_login = False
        self.refuse_refresh = False
        self.login_reply = None
        self.refresh_reply = None
        self.notice = ABSENT
        self.check_bearer = True
        self.delay = 0
        self.delay_count = None
        self.auth_delay = 0
        self.drop = False
        self.requests = []
        self.logins = []          # (user, password) of each accepted login
        self.tokens = set()       # passports accepted by a refresh
        self.bearers = set()      # bearer tokens accepted by remote calls
        self._answers = {}
        self._serial = 0
        self.prefix = "/sdk/"
        self._serve(_Handler, "fake-webapi")
        self.url = "http://%s:%d%s" % (self.host, self.port, self.prefix)

    # -- test interface

    def on_call(self, name, answer, encoding="msgpack", status=200):
        """Answer remote call `name` with `answer` (a value, or a callable of the keyword dict)."""
        self._answers[name] = _Answer(answer, encoding, status)

    def calls(self, name):
        """Keyword dicts of the remote calls of `name`, in order."""
        path = self.prefix + CALL_PREFIX + name
        return [r.kwargs for r in self.requests if r.path == path]

    def auth_requests(self, action=None):
        """The login and refresh requests (JSON bodies), optionally of one action."""
        path = self.prefix + LOGIN
        return [r for r in self.requests
                if r.path == path and (action is None or (r.json or {}).get("action") == action)]

    def accept_token(self, token):
        """Let a refresh with `token` succeed (a passport written by an earlier login)."""
        self.tokens.add(token)

    # -- server side

    def _record(self, record):
        with self._lock:
            self.requests.append(record)

    def _new_token(self, kind):
        with self._lock:
            self._serial += 1
            return "%s-%d-%s" % (kind, self._serial, secrets.token_hex(8))

    def _reply_data(self, token):
        data = collections.OrderedDict(token=token)
        if self.notice is not ABSENT:
            data["notice"] = self.notice
        return {"meta": {"code": 200, "message": "success"}, "data": data}

    def _refusal(self):
        return {"meta": {"code": self.refusal_code, "message": self.refusal_message}, "data": self.refusal_data}

    def _login(self, passport):
        if self.login_reply is not None:
            return self.login_reply
        if self.refuse_login:
            return self._refusal()
        try:
            user, password = _NoGlobals(io.BytesIO(base64.b64decode(passport, validate=True))).load()
        except Exception:
            return {"meta": {"code": 400, "message": "passport unreadable"}, "data": None}
        self.logins.append((user, password))
        token = self._new_token("login")
        self.tokens.add(token)
        return self._reply_data(token)

    def _refresh(self, passport):
        if self.refresh_reply is not None:
            return self.refresh_reply
        if self.refuse_refresh or passport not in self.tokens:
            return {"meta": {"code": 401, "message": "token expired"}, "data": None}
        token = self._new_token("bearer")
        self.tokens.add(token)
        self.bearers.add(token)
        return self._reply_data(token)

    def _bearer_ok(self, value):
        return bool(value) and value.startswith("Bearer ") and value[len("Bearer "):] in self.bearers

    def _take_delay(self):
        with self._lock:
            if not self.delay:
                return False
            if self.delay_count is None:
                return True
            if self.delay_count <= 0:
                return False
            self.delay_count -= 1
            return True

