"""The link against a hostile program and a busy script, over real TCP.

A peer that half-closes and stops reading, floods pushes, sends odd ids and
escaped member names; callbacks re-registered and the client closed from
other threads, with thread switches made frequent; memory limits in a
subprocess.
"""
import errno
import json
import sys
import threading
import time

import pytest

from fakes.pellio import HANDSHAKE, frame, in_threads, link_threads
from korvane.mod.tradeapi.sdk import gatelink
from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gateclient import PellioClient

DISCONNECTED = "服务端连接断开。"


@pytest.fixture
def switchy():
    """Thread switches every few microseconds, so races show."""
    old = sys.getswitchinterval()
    sys.setswitchinterval(1e-5)
    try:
        yield
    finally:
        sys.setswitchinterval(old)


def rounds(seconds, at_most):
    """Round numbers while time is left (at least one round)."""
    deadline = time.monotonic() + seconds
    for n in range(at_most):
        if n and time.monotonic() > deadline:
            return
        yield n


def settle(predicate, timeout=5.0):
    deadline = time.monotonic() + timeout
    while not predicate() and time.monotonic() < deadline:
        time.sleep(0.002)
    return predicate()


# ------------------------------------------------------------------ close


@pytest.mark.parametrize("half_close", [True, False], ids=["half-closed", "stalled"])
def test_close_returns_while_a_send_is_blocked(fake, half_close):
    def hello(conn, request):
        conn.reply(request, {"result": {"Permission": True}})
        if half_close:
            conn.half_close()
        conn.stall()  # reads nothing more: the client's send fills the socket
    fake.on(HANDSHAKE, hello)
    client = PellioClient(port=fake.port)
    if half_close:
        client.session._recv_d.join(5)  # the end of the stream ended the receive thread
        assert not client.session._recv_d.is_alive()
    failed = []

    def big_request():
        try:
            client.call_rpc_json({"ReqType": 81, "params": {"blob": "x" * (16 << 20)}})
        except Exception as e:
            failed.append(e)
    sender = threading.Thread(target=big_request, daemon=True)
    sender.start()
    sender.join(0.3)
    assert sender.is_alive()  # blocked in its send
    closer = threading.Thread(target=client.close, daemon=True)
    closer.start()
    closer.join(5)
    assert not closer.is_alive()
    sender.join(5)
    assert not sender.is_alive()
    assert isinstance(failed[0], OSError) and failed[0].errno == errno.EPIPE
    assert settle(lambda: link_threads() == [])


# ------------------------------------------------------------------ pushes and registrations


def test_every_push_reaches_exactly_one_callback_while_callbacks_change(fake, client, switchy):
    got = []

    def callback(t, body):
        got.append(body["n"])
    client.register_callback(callback)
    conn = fake.last_connection()
    sent = 0
    for _ in rounds(2.0, 3):
        raw = b"".join(frame(PacketType.Push.value, b'{"n":%d}' % (sent + i)) for i in range(10000))
        sender = threading.Thread(target=conn.send_raw, args=(raw, 200))
        sender.start()
        while sender.is_alive():
            client.register_callback(callback)
        sent += 10000
    settle(lambda: len(got) >= sent)
    assert sorted(got) == list(range(sent))


def test_close_while_other_threads_register(fake, switchy):
    for _ in rounds(2.0, 30):
        client = PellioClient(port=fake.port)
        started = threading.Event()
        stop = threading.Event()
        errors = []

        def registering():
            try:
                while not stop.is_set():
                    client.register_callback(lambda t, b: None)
                    started.set()
            except Exception as e:  # shown by the assertion below
                errors.append(e)
        threads = [threading.Thread(target=registering) for _ in range(2)]
        for t in threads:
            t.start()
        started.wait(5)
        client.close()
        # every push thread that was started has ended with close
        assert link_threads() == []
        stop.set()
        for t in threads:
            t.join(5)
        assert not errors
        assert link_threads() == []
        # a registration after close starts no thread
        client.register_callback(lambda t, b: None)
        assert link_threads() == []


def test_close_from_a_callback_while_pushes_and_registrations_go_on(fake, switchy):
    for _ in rounds(1.5, 10):
        client = PellioClient(port=fake.port)
        closed = threading.Event()

        def closing(t, body):
            if body["n"] == 50:
                client.close()
                closed.set()
        client.register_callback(closing)
        conn = fake.last_connection()
        conn.send_raw(b"".join(frame(PacketType.Push.value, b'{"n":%d}' % i) for i in range(100)))
        deadline = time.monotonic() + 5
        while not closed.wait(0.001) and time.monotonic() < deadline:
            client.register_callback(closing)
        assert closed.is_set()
        assert settle(lambda: link_threads() == [])


# ------------------------------------------------------------------ failures of the receive thread


class Refusing(object):
    def __init__(self, error):
        self.error = error

    def __call__(self, fields):
        raise self.error


@pytest.mark.parametrize("error", [MemoryError(), ValueError("no record")])
def test_a_failing_receive_thread_ends_the_link(fake, client, logs, monkeypatch, error):
    fake.on(84, lambda conn, request: None)  # the reply comes as a push that cannot be built
    waiting = []

    def caller():
        try:
            client.call_rpc_json({"ReqType": 84, "params": {}})
        except RuntimeError as e:
            waiting.append(e.args)
    threads = [threading.Thread(target=caller) for _ in range(3)]
    for t in threads:
        t.start()
    fake.wait_for(lambda: len(fake.requests_with(84)) == 3)
    monkeypatch.setattr(gatelink, "NameDict", Refusing(error))
    fake.push({"n": 1})
    for t in threads:
        t.join(5)
    assert waiting == [(DISCONNECTED,)] * 3
    fields = logs.named("recv_data_fail")[0].fields
    assert fields["error"] == type(error).__name__ and fields["reason"] == str(error)
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        client.call_rpc_json({"ReqType": 84, "params": {}})


def test_out_of_memory_in_the_receive_thread_ends_the_link(fake, py):
    fake.answer(85, reply={"result": "x" * (40 << 20)})
    code = """
    import logging, resource, sys, threading
    from korvane.mod.tradeapi.sdk.gateclient import PellioClient

    failed = []

    class Records(logging.Handler):
        def emit(self, record):
            if record.args and record.args[0] == "recv_data_fail":
                failed.append(record.fields)
    log = logging.getLogger("korvane.system_log")
    log.setLevel(logging.DEBUG)
    log.addHandler(Records())
    client = PellioClient(port=%d)
    # a 40 MiB reply cannot be held within 24 MiB more than the process holds
    usage = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (usage + (24 << 20), resource.RLIM_INFINITY))
    for _ in range(2):
        try:
            client.call_rpc_json({"ReqType": 85, "params": {}})
        except RuntimeError as e:
            print(e.args[0])
    print(failed)
    client.close()
    """ % fake.port
    proc = py(code)
    lines = proc.stdout.splitlines()
    assert lines[:2] == [DISCONNECTED, DISCONNECTED]
    assert lines[2] == str([{"error": "MemoryError", "reason": "std::bad_alloc"}])
    assert "Traceback" not in proc.stderr and "Exception" not in proc.stderr


# ------------------------------------------------------------------ memory over many registrations


def test_registrations_release_their_queues_and_threads(fake, py):
    code = """
    import gc, queue, resource, threading, time
    from korvane.mod.tradeapi.sdk.gateclient import PellioClient

    page = resource.getpagesize()
    usage = int(open("/proc/self/statm").read().split()[0]) * page
    resource.setrlimit(resource.RLIMIT_AS, (usage + (1 << 30), resource.RLIM_INFINITY))

    def rss():
        gc.collect()
        return int(open("/proc/self/statm").read().split()[1]) * page

    def counts(threads):
        # the earlier push threads end on their own, soon after a registration
        deadline = time.monotonic() + 5
        while True:
            gc.collect()
            found = [0, 0]
            for o in gc.get_objects():
                found[0] += isinstance(o, queue.Queue)
                found[1] += isinstance(o, threading.Thread) and o.name == "pellio-push"
            found = tuple(found)
            if found[1] <= threads or time.monotonic() > deadline:
                return found
            time.sleep(0.005)

    client = PellioClient(port=%d)
    try:
        callback = lambda t, b: None
        for _ in range(300):
            client.register_callback(callback)
        counts(1)
        before = rss()
        for _ in range(10000):
            client.register_callback(callback)
        print(counts(1))
        print(rss() - before < (1 << 20), rss() - before)
    finally:
        client.close()
    gc.collect()
    print(counts(0), client._pushers)
    """ % fake.port
    lines = py(code).stdout.splitlines()
    assert lines[0] == "(2, 1)"  # the session's default queue; the live registration
    assert lines[1].startswith("True"), lines[1]
    assert lines[2] == "(2, 0) []"  # the closed session's table keeps its last route


# ------------------------------------------------------------------ reply ids


ODD_IDS = ["\ud800", "\udfff\ud800", 7, 7.0, None, True, ["7"], {"id": "7"}, "7\u4e2d", "\u4e2d"]


@pytest.mark.parametrize("odd", ODD_IDS, ids=repr)
def test_replies_with_odd_ids_are_discarded(fake, client, logs, monkeypatch, odd):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    stale = json.dumps({"id": odd, "result": "stale"}).encode()

    def answer(conn, request):
        conn.send_frame(PacketType.Response.value, stale)  # while the caller waits
        conn.reply(request, {"result": "mine"})
    fake.on(86, answer)
    conn = fake.last_connection()
    conn.send_frame(PacketType.Response.value, stale)  # before anyone waits
    fake.wait_for(lambda: [r.fields["data"] for r in logs.named("recv_data")] == [stale + b"\x00"])
    for _ in range(2):
        assert client.call_rpc_json({"ReqType": 86, "params": {}})["result"] == "mine"
    assert [r.fields["data"] for r in logs.named("recv_data")].count(stale + b"\x00") == 3
    assert unraisable == [] and client.session._queue.empty()


def test_odd_ids_among_several_waiting_callers(fake, client, monkeypatch, switchy):
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)

    def answer(conn, request):
        for odd in ODD_IDS:
            conn.send_frame(PacketType.Response.value, json.dumps({"id": odd}).encode())
        conn.reply(request, {"result": request["params"]["n"]})
    fake.answer(87, reply=lambda r: {"result": r["params"]["n"]}, delay=0.001)
    fake.on(88, answer)
    results, errors = [], []

    def caller(k):
        try:
            for i in range(10):
                code = 87 if i % 2 else 88
                results.append(client.call_rpc_json({"ReqType": code, "params": {"n": k * 10 + i}})["result"])
        except Exception as e:  # shown by the assertion
            errors.append(e)
    in_threads(caller, 4)
    assert errors == [] and sorted(results) == list(range(40))
    assert unraisable == []


# ------------------------------------------------------------------ the token in the logs


MASKED = [
    # escaped names decode to fund_token
    (b'{"fund\\u005ftoken":"T1","x":1}', b'{"fund\\u005ftoken":"***","x":1}'),
    (b'{"\\u0066und_token":"T1"}', b'{"\\u0066und_token":"***"}'),
    (b'{"\\u0066\\u0075\\u006E\\u0064\\u005F\\u0074\\u006F\\u006B\\u0065\\u006E":"T1"}',
     b'{"\\u0066\\u0075\\u006E\\u0064\\u005F\\u0074\\u006F\\u006B\\u0065\\u006E":"***"}'),
    # any value, whole
    (b'{"fund_token": ["T1", "T2"], "x": 1}', b'{"fund_token": ***, "x": 1}'),
    (b'{"fund_token":{"a":"T1","b":["T2",{"c":"T3"}]},"x":"ok"}', b'{"fund_token":***,"x":"ok"}'),
    (b'{"fund_token":-12.5e3}', b'{"fund_token":***}'),
    (b'{"fund_token":true,"fund_token":null}', b'{"fund_token":***,"fund_token":***}'),
    (b'{"fund_token":"T1\\",\\"x\\":\\"T2"}', b'{"fund_token":"***"}'),
    # nested members
    (b'[{"a":[{"fund\\u005Ftoken":"T1"}]},{"fund_token":["T2"]}]', b'[{"a":[{"fund\\u005Ftoken":"***"}]},{"fund_token":***}]'),
    # texts that only look like the member
    (b'{"x":"\\"fund_token\\":\\"shown\\"","y":["fund_token"]}', b'{"x":"\\"fund_token\\":\\"shown\\"","y":["fund_token"]}'),
    (b'{"fund_tokens":"shown","fund_toke":"shown"}', b'{"fund_tokens":"shown","fund_toke":"shown"}'),
    # bodies that do not parse: to the end of the value, or of the body
    (b'{"fund\\u005ftoken":["T1","T2"', b'{"fund\\u005ftoken":***'),
    (b'{"fund_token":"T1","x":', b'{"fund_token":"***","x":'),
    (b'{"fund_token":"T1"T2","x":1}', b'{"fund_token":"***'),
    (b'{"fund_token" "T1"}', b'{"fund_token"***'),
    (b'{"x":"\xff","fund_token":{"a":["T1"]}}', b'{"x":"\xff","fund_token":***}'),
    (b"{'fund_token':'T1'}", b"{'fund_token':***}"),
    (b'{fund_token: T1 T2}', b'{fund_token: ***'),
    (b'{"a":"unterminated, "fund_token":"T1"}', b'{"a":"unterminated, "fund_token":"***"}'),
]


@pytest.mark.parametrize("body, shown", MASKED)
def test_token_masked_whatever_spells_it(fake, session, logs, body, shown):
    fake.last_connection().send_frame(PacketType.Push.value, body)
    session._queue.get(timeout=5)
    data = logs.named("recv_data")[-1].fields["data"]
    assert data == shown + b"\x00"
    for secret in (b"T1", b"T2", b"T3"):
        assert secret not in data


@pytest.mark.parametrize("token", [["T1", "T2"], {"a": "T1", "b": ["T2"]}, 123, "T1"], ids=repr)
def test_sent_token_masked_whatever_its_type(fake, client, logs, token):
    fake.answer(89, result=1)
    client.call_rpc_json({"ReqType": 89, "params": {"FunID": 1, "fund_token": token, "deep": [{"fund_token": token}]}})
    data = logs.named("send_packet")[-1].fields["data"]
    mask = b'"***"' if isinstance(token, str) else b"***"
    assert data == b'{"ReqType":89,"params":{"FunID":1,"fund_token":%s,"deep":[{"fund_token":%s}]},"id":"7"}' % (
        mask, mask)
    assert json.loads(fake.last_connection().frames[-1][1])["params"]["fund_token"] == token
