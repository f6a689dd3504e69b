"""Fuzz the link's byte readers (run under AddressSanitizer; not a CI test).

Feeds random and mutated bodies to the session's JSON body decoder (ASCII,
GBK, escapes, numbers, nesting) and compares with json.loads; random byte
streams (frames with random headers, lengths, magic and fund_token members)
to a live session's receive thread; random inputs to framecodec.decode;
random bodies holding fund_token members (names spelled with escapes, values
of every type, bodies cut short) whose "recv_data" record must show no token
and, for whole bodies, exactly the body with those values hidden.

Then a stress run against the fake program: clients with several requesting
threads (replies late and out of order, stale replies with odd ids, random
junk frames and pushes in between), a thread re-registering the push
callback, and close() from another thread at a random moment. Every call
must end (its own reply, or the link's errors), close() must return, and
no link thread may outlive the client.

    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
        PYTHONPATH=<asan build> python bench/fuzz_pellio.py [--seconds 300]
"""
import argparse
import json
import logging
import os
import queue
import random
import re
import socket
import struct
import sys
import threading
import time

from hypothesis import HealthCheck, assume, given, settings, strategies as st

from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
from korvane.mod.tradeapi.sdk.gatelink import PellioSession
from korvane.mod.tradeapi.sdk.protogen import framecodec

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "tests"))
from fakes.pellio import FakePellio, frame, link_threads  # noqa: E402

json_values = st.recursive(
    st.none() | st.booleans() | st.integers() | st.floats() | st.text(),
    lambda inner: st.lists(inner, max_size=5) | st.dictionaries(st.text(max_size=8), inner, max_size=5),
    max_leaves=30)

TOKENS = [b'{', b'}', b'[', b']', b',', b':', b'"', b'\\', b'\\u', b'd83d', b'\\ude00', b'1', b'-', b'.', b'e',
          b'E+', b'0', b'9' * 20, b'NaN', b'-Infinity', b'true', b'null', b' ', b'\x01', "中".encode("gbk"),
          b'\x81', b'\xff', b'\x80', b'"fund_token"', b'"id"']


def expected(data):
    try:
        return ("ok", repr(json.loads(data.decode("gbk"))))
    except Exception as e:
        return ("error", type(e).__name__)


def run(seconds):
    logging.getLogger("korvane.system_log").addHandler(logging.NullHandler())  # junk frames are logged
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    q = queue.Queue()
    session = PellioSession("127.0.0.1", listener.getsockname()[1], packet_queue={t: q for t in PacketType})
    peer, _ = listener.accept()
    deadline = end = time.monotonic() + seconds
    counts = {"bodies": 0, "streams": 0, "codec": 0, "tokens": 0}

    def check_body(data):
        counts["bodies"] += 1
        try:
            got = ("ok", repr(session._decode_json_data(data))) if data else ("ok", repr(data))
        except Exception as e:
            got = ("error", type(e).__name__)
        want = expected(data) if data else ("ok", repr(data))
        assert got == want, (data, got, want)

    cfg = settings(max_examples=500, deadline=None, database=None,
                   suppress_health_check=list(HealthCheck))

    @cfg
    @given(st.binary(max_size=200))
    def bodies_raw(data):
        if time.monotonic() > deadline:
            return
        check_body(data)

    @cfg
    @given(st.lists(st.sampled_from(TOKENS), max_size=40))
    def bodies_tokens(parts):
        if time.monotonic() > deadline:
            return
        check_body(b"".join(parts))

    @cfg
    @given(json_values)
    def bodies_valid(value):
        if time.monotonic() > deadline:
            return
        for text in (json.dumps(value), json.dumps(value, ensure_ascii=False)):
            try:
                data = text.encode("gbk")
            except UnicodeEncodeError:
                data = text.encode("gbk", "ignore")
            check_body(data)
        try:
            assert session._encode_json_data(value) == json.dumps(value, separators=(",", ":")).encode()
        except (TypeError, ValueError):
            pass

    flush = struct.pack("<4sII", b"\xaa", 3, 2) + b"{}\x00"

    @cfg
    @given(st.lists(st.tuples(st.sampled_from([b"\xaa", b"\xaa\x01", b"\x00", b""]), st.integers(0, 5),
                              st.integers(0, 300), st.binary(max_size=300)), max_size=6))
    def streams(frames):
        if time.monotonic() > deadline:
            return
        counts["streams"] += 1
        raw = b"".join(struct.pack("<4sII", m, t, n) + body[:n] + b"\x00" for m, t, n, body in frames)
        raw += b"\x00" * 400  # completes any body still being read
        # the reading rule, in Python: where the next header starts, what arrives
        want, o = [], 0
        while len(raw) - o >= 12:
            magic, t, n = struct.unpack_from("<4sII", raw, o)
            if not magic.startswith(b"\xaa"):
                o += 12
                continue
            if o + 13 + n > len(raw):
                # a header made of body bytes claims more: complete it, or
                # leave out a stream whose claim is too long to send
                assume(n < 100000)
                raw += b"\x00" * (o + 13 + n - len(raw) + 12)
                continue
            if t in (1, 2, 3):
                want.append((t, raw[o + 12:o + 13 + n].rstrip(b"\x00")))
            o += 13 + n
        assert len(raw) - o < 12
        raw += b"\x00" * (12 - (len(raw) - o)) + flush
        peer.sendall(raw)
        got = []
        while True:
            code, payload = q.get(timeout=10)
            if payload.data == b"{}" and len(got) >= len(want):
                break
            got.append((code, payload.data))
        assert got == want, (got, want)

    @cfg
    @given(st.binary(max_size=64) | st.builds(bytearray, st.binary(max_size=64)))
    def codec(data):
        if time.monotonic() > deadline:
            return
        counts["codec"] += 1
        n = int.from_bytes(bytes(data[:4]), "little")
        assert framecodec.decode(data) == data[4 + n:]

    shown = []

    class Shown(logging.Handler):
        def emit(self, record):
            if record.args and record.args[0] == "recv_data":
                shown.append(record.fields["data"])

    def show(body):
        """The "recv_data" record of `body` received as a push."""
        del shown[:]
        peer.sendall(struct.pack("<4sII", b"\xaa", PacketType.Push.value, len(body)) + body + b"\x00")
        q.get(timeout=10)
        return shown[-1][:-1]

    @cfg
    @given(token_bodies())
    def tokens(case):
        if time.monotonic() > deadline:
            return
        counts["tokens"] += 1
        body, cut = case
        got = show(body[:cut])
        assert b"SECRET" not in got, (body[:cut], got)
        if cut == len(body):
            # whole bodies: exactly the body with each token's value hidden
            text = re.sub(r'(?<!")\*\*\*(?!")', '"***"', got.decode("gbk"))
            assert json.loads(text) == hidden(json.loads(body.decode("gbk"))), (body, got)

    log = logging.getLogger("korvane.system_log")
    handler = Shown()
    end = deadline
    tests = (bodies_raw, bodies_tokens, bodies_valid, streams, codec, tokens)
    for i, test in enumerate(tests):
        deadline = min(end, time.monotonic() + (end - time.monotonic()) / (len(tests) - i))
        if test is tokens:
            log.setLevel(logging.DEBUG)
            log.addHandler(handler)
        while time.monotonic() < deadline:
            test()
    log.removeHandler(handler)
    log.setLevel(logging.NOTSET)
    session.close()
    peer.close()
    print("fuzzed for %.0f s:" % seconds, counts)


# ------------------------------------------------------------------ the token in the logs

NAME = "fund_token"
plain_text = st.text(st.characters(blacklist_characters="*", blacklist_categories=("Cs",)), max_size=6)


def spelled(rnd):
    """fund_token as a JSON name, each character plain or escaped."""
    return "".join(c if rnd.random() < 0.5 else ("\\u%04x" if rnd.random() < 0.5 else "\\u%04X") % ord(c)
                   for c in NAME)


def secret(value, n=[0]):
    """The value with every text in it made a secret (the log must hide it)."""
    if isinstance(value, str):
        n[0] += 1
        return "SECRET%d" % n[0]
    if isinstance(value, list):
        return [secret(v) for v in value]
    if isinstance(value, dict):
        return {k: secret(v) for k, v in value.items()}
    return value


def hidden(value):
    if isinstance(value, dict):
        return {k: ("***" if k == NAME else hidden(v)) for k, v in value.items()}
    if isinstance(value, list):
        return [hidden(v) for v in value]
    return value


@st.composite
def token_bodies(draw):
    leaves = st.none() | st.booleans() | st.integers() | st.floats(allow_nan=False, allow_infinity=False) | plain_text
    keys = st.sampled_from([NAME, NAME, "a", "params", "fund_tokens", "fund_toke", "中文"]) | plain_text
    tree = draw(st.recursive(leaves, lambda inner: st.lists(inner, max_size=4) | st.dictionaries(keys, inner, max_size=4),
                             max_leaves=20))

    def plant(value):
        if isinstance(value, dict):
            return {k: (secret(v) if k == NAME else plant(v)) for k, v in value.items()}
        if isinstance(value, list):
            return [plant(v) for v in value]
        return value
    tree = plant(tree)
    rnd = random.Random(draw(st.integers(0, 1 << 30)))
    seps = rnd.choice([(",", ":"), (", ", ": "), (" ,", " : ")])
    text = json.dumps(tree, separators=seps, ensure_ascii=rnd.random() < 0.5)
    text = re.sub('"%s"(?= ?:)' % NAME, lambda m: '"%s"' % spelled(rnd), text)
    body = text.encode("gbk", "replace") if not text.isascii() else text.encode()
    try:
        json.loads(body.decode("gbk"))
    except ValueError:
        body = json.dumps(tree, separators=seps).encode()  # text the codec cannot carry: escaped
        text = body.decode()
        body = re.sub('"%s"(?= ?:)' % NAME, lambda m: '"%s"' % spelled(rnd), text).encode()
    cut = draw(st.integers(0, len(body))) if draw(st.booleans()) else len(body)
    return body, cut


# ------------------------------------------------------------------ stress

ODD_IDS = ["\ud800", 7, 7.5, None, True, ["7"], {"id": "7"}, "7\u4e2d", "999"]


def stress(seconds, requesters=4):
    """Rounds of one client each: requests from several threads, pushes and
    re-registration, random frames, close() from another thread."""
    fake = FakePellio()
    counts = {"rounds": 0, "calls": 0, "replies": 0, "pushes": 0, "frames": 0}
    lock = threading.Lock()
    pushed = [0]

    def answer(conn, request):
        rnd = random.Random()
        for _ in range(rnd.randint(0, 3)):
            kind = rnd.randrange(4)
            if kind == 0:
                conn.send_frame(PacketType.Response.value, json.dumps({"id": rnd.choice(ODD_IDS)}).encode())
            elif kind == 1:
                # any type but a response (a response that does not decode fails its caller, as it should)
                conn.send_frame(rnd.choice([0, 1, 3, 4, 5]), bytes(rnd.randrange(256) for _ in range(rnd.randrange(40))))
            elif kind == 2:
                conn.send_raw(b"\x00" + bytes(rnd.randrange(256) for _ in range(11)))  # a header without the magic
            else:
                with lock:
                    pushed[0] += 1
                    n = pushed[0]
                conn.send_json(PacketType.Push, {"n": n})
            counts["frames"] += 1
        delay = rnd.choice([0, 0, 0.001, 0.005])
        body = {"result": request["params"]}
        if delay:
            timer = threading.Timer(delay, conn.reply, (request, body))
            timer.daemon = True
            timer.start()
        else:
            conn.reply(request, body)
    fake.on(90, answer)
    end = time.monotonic() + seconds
    try:
        while time.monotonic() < end:
            counts["rounds"] += 1
            client = PellioClient(port=fake.port)
            seen, problems = [], []

            def callback(t, body):
                seen.append(body["n"])

            def requesting(k):
                for i in range(10 ** 6):
                    params = {"k": k, "i": i}
                    try:
                        reply = client.call_rpc_json({"ReqType": 90, "params": params})
                    except (RuntimeError, OSError):
                        return
                    counts["calls"] += 1
                    if reply.get("result") != params:
                        problems.append(("reply", params, reply))
                        return
                    counts["replies"] += 1

            def registering():
                while not closed.is_set():
                    client.register_callback(callback)
                    time.sleep(random.random() * 0.005)

            closed = threading.Event()
            threads = [threading.Thread(target=requesting, args=(k,), daemon=True) for k in range(requesters)]
            threads.append(threading.Thread(target=registering, daemon=True))
            for t in threads:
                t.start()
            time.sleep(random.random() * 0.3)
            closer = threading.Thread(target=client.close, daemon=True)
            started = time.monotonic()
            closer.start()
            closer.join(10)
            assert not closer.is_alive(), "close() did not return"
            closed.set()
            for t in threads:
                t.join(10)
                assert not t.is_alive(), "a caller waits after close()"
            deadline = time.monotonic() + 5
            while link_threads() and time.monotonic() < deadline:
                time.sleep(0.01)
            assert link_threads() == [], link_threads()
            assert not problems, problems
            assert len(seen) == len(set(seen)), "a push reached two callbacks"
            counts["pushes"] += len(seen)
            if time.monotonic() - started > 6:
                print("slow close: %.1f s" % (time.monotonic() - started))
    finally:
        fake.close()
    print("stressed for %.0f s:" % seconds, counts)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=300)
    parser.add_argument("--stress", type=float, default=None, help="seconds of the stress run (default: a third)")
    args = parser.parse_args()
    stress_seconds = args.seconds / 3 if args.stress is None else args.stress
    run(args.seconds - stress_seconds)
    sys.setswitchinterval(1e-5)
    stress(stress_seconds)
