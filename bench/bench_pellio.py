"""The trading client link against the same protocol written in Python.

1. Frame bodies: N encodes of a request mapping and N decodes of a reply
   body (20 position rows with Chinese names, in GBK) through the session's
   `_encode_json_data` / `_decode_json_data`, against the same steps in
   Python: json.dumps with compact separators and the GBK encoding, and the
   trailing-zero strip, GBK decoding and json.loads. The frame header steps
   (struct.pack / struct.unpack of "<4sII" and the trailer) are added to the
   Python side's timing as the "frame" line, since the session does them
   inside send_packet and its receive thread, not in a function of their own.
2. Round trips: M request/reply exchanges per second over loopback with a
   lean echo server in a separate process, through PellioClient.call_rpc_json
   and through a pure-Python client of the same protocol (socket, receive
   thread, queue per packet type, NameDict payloads, PacketType members, the
   same debug log calls), each against a fresh server connection.

    python3 bench/bench_pellio.py [--n 100000] [--m 20000]
"""
import argparse
import json
import os
import queue
import socket
import struct
import subprocess
import sys
import threading
import time

from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
from korvane.mod.tradeapi.sdk.utils import NameDict
from korvane.utils.logger import system_log

HEADER = struct.Struct("<4sII")

REQUEST = {"ReqType": 594177, "method": "stockzel", "params": {"FunID": 1, "fund_token": "0123456789abcdef"}}
ROWS = [{"SecurityID": "6000%02d" % i, "SecurityName": "浦发银行", "CurrentQty": 1000 + i, "EnableQty": 900,
         "CostPrice": 10.25 + i, "LastPrice": 11.5, "MarketValue": 11500.0, "IncomeBalance": -12.5,
         "Market": "沪A", "Remark": ""} for i in range(20)]
REPLY = {"id": "7", "result": {"Array": ROWS}}
REPLY_BODY = json.dumps(REPLY, ensure_ascii=False, separators=(",", ":")).encode("gbk")

SERVER = r'''
import json, socket, struct, sys
H = struct.Struct("<4sII")
rows = json.loads(sys.argv[1])
tail = json.dumps({"result": {"Array": rows}}, ensure_ascii=False, separators=(",", ":")).encode("gbk")[1:]
ls = socket.socket(); ls.bind(("127.0.0.1", 0)); ls.listen(4)
print(ls.getsockname()[1], flush=True)
while True:
    c, _ = ls.accept()
    c.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    buf = b""
    while True:
        while len(buf) < 12:
            d = c.recv(65536)
            if not d: break
            buf += d
        if len(buf) < 12: break
        n = H.unpack_from(buf)[2]
        while len(buf) < 13 + n:
            d = c.recv(65536)
            if not d: break
            buf += d
        if len(buf) < 13 + n: break
        body = buf[12:12 + n]; buf = buf[13 + n:]
        i = body.rfind(b'"id":"')
        rid = body[i + 6:body.index(b'"', i + 6)]
        if b"594176" in body:
            out = b'{"id":"' + rid + b'","result":{"Permission":true}}'
        else:
            out = b'{"id":"' + rid + b'",' + tail
        c.sendall(H.pack(b"\xaa", 2, len(out)) + out + b"\x00")
    c.close()
'''


def timed(fn, n):
    start = time.perf_counter()
    fn(n)
    return time.perf_counter() - start


def bench_codec(session, n):
    encode, decode = session._encode_json_data, session._decode_json_data
    body = REPLY_BODY + b"\x00"

    def cpp_encode(k):
        for _ in range(k):
            encode(REQUEST)

    def cpp_decode(k):
        for _ in range(k):
            decode(REPLY_BODY)

    dumps, loads, pack, unpack = json.dumps, json.loads, HEADER.pack, HEADER.unpack_from
    frame_in = HEADER.pack(b"\xaa", 2, len(REPLY_BODY)) + body

    def py_encode(k):
        for _ in range(k):
            dumps(REQUEST, separators=(",", ":")).encode("gbk")

    def py_decode(k):
        for _ in range(k):
            loads(body.rstrip(b"\x00").decode("gbk"))

    def py_frame_encode(k):
        for _ in range(k):
            b = dumps(REQUEST, separators=(",", ":")).encode("gbk")
            pack(b"\xaa", 1, len(b)) + b + b"\x00"

    def py_frame_decode(k):
        for _ in range(k):
            unpack(frame_in)
            loads(frame_in[12:].rstrip(b"\x00").decode("gbk"))

    assert encode(REQUEST) == dumps(REQUEST, separators=(",", ":")).encode("gbk")
    assert decode(REPLY_BODY) == loads(REPLY_BODY.decode("gbk"))
    results = {}
    for name, cpp, py in [("encode", cpp_encode, py_encode), ("decode", cpp_decode, py_decode)]:
        c = min(timed(cpp, n) for _ in range(3))
        p = min(timed(py, n) for _ in range(3))
        results[name] = (c, p)
    fe = min(timed(py_frame_encode, n) for _ in range(3))
    fd = min(timed(py_frame_decode, n) for _ in range(3))
    return results, fe, fd


class PyLink(object):
    """The same protocol in Python: what the benchmark compares against."""

    def __init__(self, port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE, 1)
        self.sock.connect(("127.0.0.1", port))
        self.counter = 5
        self.closed = False
        self.packet_queue = {}
        self.queue = queue.Queue()
        self.logger = system_log
        self.thread = threading.Thread(target=self.recv_data, daemon=True)
        self.thread.start()
        reply = self.request_json({"ReqType": 594176, "params": {"ProgramName": "pellio_sdk",
                                                                 "ProgramID": "pellio_sdk_abcdefgh"}})
        assert reply["result"]["Permission"]

    def read(self, n):
        parts = []
        while n:
            d = self.sock.recv(n)
            if not d:
                return None
            parts.append(d)
            n -= len(d)
        return b"".join(parts)

    def recv_data(self):
        while not self.closed:
            try:
                h = self.read(12)
                if h is None:
                    break
                magic, t, n = HEADER.unpack(h)
                if not magic.startswith(b"\xaa"):
                    continue
                data = self.read(n + 1)
                if data is None:
                    break
            except OSError:
                break
            payload = NameDict({"packet_type": PacketType(t), "data": data.rstrip(b"\x00")})
            self.packet_queue.get(payload.packet_type, self.queue).put((t, payload))
            self.logger.debug("recv_data", extra={"length": n, "data": data})
        self.queue.put((-1, "服务端连接断开。"))

    def send_packet(self, packet_type, data):
        body = json.dumps(data, separators=(",", ":")).encode("gbk")
        self.sock.sendall(HEADER.pack(b"\xaa", packet_type.value, len(body)) + body + b"\x00")
        self.logger.debug("send_packet", extra={"length": len(body), "data": body})

    def request_json(self, args):
        self.counter += 1
        rid = str(self.counter)
        body = dict(args)
        body["id"] = rid
        self.send_packet(PacketType.Request, body)
        while True:
            code, payload = self.queue.get()
            if code < 0:
                raise RuntimeError(payload)
            if payload.packet_type != PacketType.Response:
                continue
            reply = json.loads(payload.data.decode("gbk")) if payload.data else payload.data
            if reply["id"] == rid:
                return reply

    def close(self):
        self.closed = True
        self.sock.shutdown(socket.SHUT_RDWR)  # wakes the receive thread's read
        self.sock.close()
        self.thread.join()


def bench_round_trips(m):
    server = subprocess.Popen([sys.executable, "-c", SERVER, json.dumps(ROWS)], stdout=subprocess.PIPE, text=True)
    try:
        port = int(server.stdout.readline())
        rates = {}
        for _ in range(2):
            for name, make, call in [
                ("PellioClient", lambda: PellioClient(port=port), lambda c: c.call_rpc_json(REQUEST)),
                ("pure Python", lambda: PyLink(port), lambda c: c.request_json(REQUEST)),
            ]:
                c = make()
                for _ in range(500):
                    call(c)
                start = time.perf_counter()
                for _ in range(m):
                    reply = call(c)
                rate = m / (time.perf_counter() - start)
                assert reply["result"]["Array"][0]["SecurityName"] == "浦发银行"
                c.close()
                rates[name] = max(rates.get(name, 0), rate)
        return rates
    finally:
        server.kill()
        server.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100000)
    parser.add_argument("--m", type=int, default=20000)
    args = parser.parse_args()

    from korvane.mod.tradeapi.sdk.gatelink import PellioSession
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    session = PellioSession("127.0.0.1", listener.getsockname()[1])
    results, fe, fd = bench_codec(session, args.n)
    session.close()
    listener.close()
    print("frame bodies, %d each:" % args.n)
    for name, (c, p) in results.items():
        print("  %-7s C++ %.3f s   Python %.3f s   ratio %.2fx" % (name, c, p, p / c))
    ce, cd = results["encode"][0], results["decode"][0]
    print("  frame encode (Python with struct header) %.3f s: ratio %.2fx" % (fe, fe / ce))
    print("  frame decode (Python with struct header) %.3f s: ratio %.2fx" % (fd, fd / cd))
    print("  encode+decode together: ratio %.2fx (bodies) %.2fx (frames)" % (
        (results["encode"][1] + results["decode"][1]) / (ce + cd), (fe + fd) / (ce + cd)))

    rates = bench_round_trips(args.m)
    print("round trips, %d each (20-row reply):" % args.m)
    for name, rate in rates.items():
        print("  %-12s %8.0f /s" % (name, rate))
    print("  ratio %.2fx" % (rates["PellioClient"] / rates["pure Python"]))


if __name__ == "__main__":
    main()
