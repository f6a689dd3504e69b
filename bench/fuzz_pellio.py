"""Fuzz the link's byte readers (run under AddressSanitizer; not a CI test).

Feeds random and mutated bodies to the session's JSON body decoder (ASCII,
GBK, escapes, numbers, nesting) and compares with json.loads; random byte
streams (frames with random headers, lengths, magic and fund_token members)
to a live session's receive thread; random inputs to framecodec.decode.

    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
        PYTHONPATH=<asan build> python bench/fuzz_pellio.py [--seconds 300]
"""
import argparse
import json
import queue
import socket
import struct
import time

from hypothesis import HealthCheck, assume, given, settings, strategies as st

from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gatelink import PellioSession
from korvane.mod.tradeapi.sdk.protogen import framecodec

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
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    q = queue.Queue()
    session = PellioSession("127.0.0.1", listener.getsockname()[1], packet_queue={t: q for t in PacketType})
    peer, _ = listener.accept()
    deadline = end = time.monotonic() + seconds
    counts = {"bodies": 0, "streams": 0, "codec": 0}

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

    end = deadline
    for i, test in enumerate((bodies_raw, bodies_tokens, bodies_valid, streams, codec)):
        deadline = min(end, time.monotonic() + (end - time.monotonic()) / (5 - i))
        while time.monotonic() < deadline:
            test()
    session.close()
    peer.close()
    print("fuzzed for %.0f s:" % seconds, counts)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--seconds", type=float, default=300)
    run(parser.parse_args().seconds)
