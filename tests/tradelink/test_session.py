"""PellioSession and PellioClient over real TCP against the fake program."""
import errno
import queue
import socket
import threading
import time

import pytest

from fakes.pellio import HANDSHAKE, NO_PERMISSION, NO_RESULT, FakePellio, in_threads, link_threads
from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
from korvane.mod.tradeapi.sdk.gatelink import PellioSession
from korvane.mod.tradeapi.sdk.utils import NameDict

DISCONNECTED = "服务端连接断开。"
AUTH_FAILED = "认证失败，请确认客户端是否开启"


def test_session_attributes(fake, session):
    assert list(vars(session))[:11] == ["ip", "port", "begin", "_id_counter", "_socket", "_closed", "packet_queue",
                                        "logger", "_queue", "_link", "_recv_d"]
    assert (session.ip, session.port, session.begin, session._id_counter) == ("127.0.0.1", fake.port, b"\xaa", 5)
    assert session._closed is False and session.packet_queue == {}
    assert isinstance(session._queue, queue.Queue) and session._recv_d.is_alive()
    from korvane.utils.logger import system_log
    assert session.logger is system_log
    assert session._socket.getsockopt(socket.SOL_SOCKET, socket.SO_KEEPALIVE) == 1
    alphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"
    keys = [session._key] + [session._gen_key() for _ in range(200)]
    for key in keys:
        assert len(key) == 8 and len(set(key)) == 8 and set(key) <= set(alphabet)
    assert len(set(keys)) > 190


def test_handshake_then_ids_from_six(fake, client):
    fake.answer(11, result={"ok": 1})
    conn = fake.last_connection()
    hello = fake.requests[0]
    assert hello == {"ReqType": HANDSHAKE, "params": {"ProgramName": "pellio_sdk",
                                                      "ProgramID": "pellio_sdk_" + client.session._key}, "id": "6"}
    assert b'"ReqType":594176' in conn.frames[0][1]
    assert client.call_rpc_json({"ReqType": 11, "params": {}}) == {"result": {"ok": 1}, "id": "7"}
    assert client.call_rpc_json({"ReqType": 11, "params": {}})["id"] == "8"
    assert client.session._get_context_id() == "9"
    assert (client.ip, client.port, client.session.ip) == ("127.0.0.1", fake.port, "127.0.0.1")
    assert list(vars(client))[:4] == ["ip", "port", "logger", "session"]


@pytest.mark.parametrize("permission, error, text", [
    (False, AssertionError, AUTH_FAILED), (0, AssertionError, AUTH_FAILED), ("", AssertionError, AUTH_FAILED),
    ([], AssertionError, AUTH_FAILED), (NO_PERMISSION, KeyError, "Permission"), (NO_RESULT, KeyError, "result"),
])
def test_refused_handshake(permission, error, text):
    fake = FakePellio(permission=permission)
    try:
        before = link_threads()
        with pytest.raises(error) as got:
            PellioClient(port=fake.port)
        assert text in str(got.value)
        # the refused session is closed and its receive thread gone before the error
        assert link_threads() == before
        fake.wait_for(lambda: all(c.closed for c in fake.connections))
    finally:
        fake.close()


@pytest.mark.parametrize("permission", [True, 1, "yes", [0], {"a": 1}])
def test_granted_handshake(permission):
    fake = FakePellio(permission=permission)
    try:
        PellioClient(port=fake.port).close()
    finally:
        fake.close()


def test_nothing_listening():
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    before = link_threads()
    with pytest.raises(ConnectionRefusedError):
        PellioClient(port=port)
    with pytest.raises(ConnectionRefusedError):
        PellioSession("127.0.0.1", port)
    assert link_threads() == before


def test_default_address_refused_when_nothing_listens():
    probe = socket.socket()
    try:
        probe.connect(("127.0.0.1", 9999))
    except OSError:
        pass
    else:
        pytest.skip("something listens on 127.0.0.1:9999")
    finally:
        probe.close()
    with pytest.raises(ConnectionRefusedError):
        PellioClient()


def test_close_without_session_is_quiet():
    client = PellioClient.__new__(PellioClient)
    assert client.close() is None


def test_replies_out_of_order_and_stray_packets(fake, client):
    # The first request is answered late; meanwhile a reply with another id,
    # a numeric id, and a push without a route arrive: all discarded.
    def late(conn, request):
        conn.send_json(PacketType.Response, {"id": "999", "result": 1})
        conn.send_json(PacketType.Response, {"id": int(request["id"]), "result": 2})
        conn.send_json(PacketType.Push, {"params": {}})
        conn.reply(request, {"result": "mine"})
    fake.on(21, late)
    assert client.call_rpc_json({"ReqType": 21, "params": {}}) == {"result": "mine", "id": "7"}
    assert client.session._queue.empty()


def test_concurrent_callers_each_get_their_reply(fake, client):
    """Several threads on the one session: replies out of order, none lost."""
    fake.answer(31, reply=lambda r: {"result": r["params"]["n"]}, delay=lambda r: 0.002 * (r["params"]["n"] % 7))
    results, errors = {}, []

    def caller(k):
        try:
            for i in range(15):
                n = k * 100 + i
                reply = client.call_rpc_json({"ReqType": 31, "params": {"n": n}})
                results[n] = reply["result"]
        except Exception as e:  # pragma: no cover - shown by the assertion
            errors.append(e)
    in_threads(caller, 8)
    assert not errors
    assert results == {n: n for n in results} and len(results) == 120


def test_link_end_reaches_every_waiting_caller(fake, client):
    fake.on(41, lambda conn, request: None)  # never answered
    errors = []

    def caller():
        try:
            client.call_rpc_json({"ReqType": 41, "params": {}})
        except RuntimeError as e:
            errors.append(str(e))
    threads = [threading.Thread(target=caller) for _ in range(4)]
    for t in threads:
        t.start()
    fake.wait_for(lambda: len(fake.requests_with(41)) == 4)
    fake.drop_all()
    for t in threads:
        t.join(10)
    assert errors == [DISCONNECTED] * 4
    # every later wait too, without blocking
    with pytest.raises(RuntimeError, match=DISCONNECTED):
        client.session.recv_packet()
    with pytest.raises((RuntimeError, OSError)):
        client.call_rpc_json({"ReqType": 41, "params": {}})


def test_dropped_connection_in_the_waiting_caller(fake, client):
    fake.on(42, lambda conn, request: conn.drop())
    with pytest.raises(RuntimeError) as got:
        client.call_rpc_json({"ReqType": 42, "params": {}})
    assert got.value.args == (DISCONNECTED,)
    client.session._recv_d.join(5)
    assert not client.session._recv_d.is_alive()
    # a new connection is a new session, numbered from 6 again
    fake.answer(43, result=1)
    again = PellioClient(port=fake.port)
    try:
        assert again.call_rpc_json({"ReqType": 43, "params": {}})["id"] == "7"
    finally:
        again.close()


def test_marker_on_default_queue(fake, session):
    fake.last_connection().drop()
    code, payload = session._queue.get(timeout=5)
    assert (code, payload) == (-1, DISCONNECTED)
    session._recv_d.join(5)
    assert not session._recv_d.is_alive()
    assert session._closed is False  # the socket stays until close
    session.close()
    assert session._closed is True and session._socket.fileno() == -1


def test_close_ends_the_receive_thread(fake, session):
    session.close()
    assert not session._recv_d.is_alive()
    assert session._queue.get(timeout=5) == (-1, DISCONNECTED)  # it was waiting in a read
    with pytest.raises(OSError) as got:
        session.send_packet(PacketType.Request, {})
    assert got.value.errno == errno.EBADF
    fake.wait_for(lambda: fake.last_connection().closed)


@pytest.mark.parametrize("body, error", [(b"\xff\xfe", UnicodeDecodeError), (b"{oops", ValueError),
                                         (b"", TypeError), (b"[1]", TypeError), (b'{"result":1}', KeyError)])
def test_awaited_reply_that_does_not_decode(fake, client, logs, body, error):
    fake.on(51, lambda conn, request: conn.send_frame(PacketType.Response.value, body))
    with pytest.raises(error):
        client.call_rpc_json({"ReqType": 51, "params": {}})
    if error in (UnicodeDecodeError, ValueError):
        assert [r.fields for r in logs.named("recv_packet_fail")][0]["reason"]
    # the link goes on
    fake.answer(52, result="fine")
    assert client.call_rpc_json({"ReqType": 52, "params": {}})["result"] == "fine"


def test_recv_packet_filters_by_type(session):
    q = queue.Queue()
    push = NameDict({"packet_type": PacketType.Push, "data": b'{"p":1}'})
    resp = NameDict({"packet_type": PacketType.Response, "data": b'{"r":1}'})
    q.put((3, push))
    q.put((2, resp))
    assert session.recv_packet(PacketType.Response, q) == (PacketType.Response, {"r": 1})
    assert q.empty()
    q.put((3, push))
    assert session.recv_packet(queue=q) == (PacketType.Push, {"p": 1})
    q.put((-5, "any marker"))
    with pytest.raises(RuntimeError, match="any marker"):
        session.recv_packet(queue=q)


def test_routing_table_is_the_callers_mapping(fake):
    table = {}
    s = PellioSession("127.0.0.1", fake.port, packet_queue=table)
    try:
        assert s.packet_queue is table
        pushes = queue.Queue()
        table[PacketType.Push] = pushes  # added afterwards, still seen
        fake.push({"n": 1})
        assert pushes.get(timeout=5)[1].data == b'{"n":1}'
        newer = queue.Queue()
        s.update_packet_queue({PacketType.Push: newer})
        fake.push({"n": 2})
        assert newer.get(timeout=5)[1].data == b'{"n":2}' and pushes.empty()
    finally:
        s.close()


def test_unknown_packet_type_is_logged_and_skipped(fake, session, logs):
    fake.last_connection().send_frame(77, b'{"x":1}')
    fake.last_connection().send_frame(PacketType.Push.value, b'{"x":2}')
    code, payload = session._queue.get(timeout=5)
    assert code == PacketType.Push.value and payload.data == b'{"x":2}'
    failed = logs.named("recv_data_fail")
    assert failed and failed[0].fields["packet_type"] == 77


def test_oversized_length_ends_the_link(fake, session, logs):
    conn = fake.last_connection()
    conn.send_raw(struct_header(2, 64 * 1024 * 1024))  # exactly the limit: read on
    conn.send_raw(b"x" * 64 * 1024 * 1024 + b"\x00")
    code, payload = session._queue.get(timeout=20)
    assert code == 2 and len(payload.data) == 64 * 1024 * 1024
    conn.send_raw(struct_header(2, 64 * 1024 * 1024 + 1))
    assert session._queue.get(timeout=5) == (-1, DISCONNECTED)
    session._recv_d.join(5)
    assert not session._recv_d.is_alive()
    assert logs.named("recv_data_fail")[0].fields["length"] == 64 * 1024 * 1024 + 1
    assert not conn.closed  # the socket is left to close
    session.close()


def struct_header(type_value, length):
    import struct
    return struct.pack("<4sII", b"\xaa", type_value, length)


def test_send_and_receive_logs_mask_the_fund_token(fake, client, logs):
    secret, other = "TOKEN-s3cr3t", "TOKEN-0ther"
    fake.answer(61, reply=lambda r: {"result": {"Accounts": [{"AccountID": "1", "fund_token": other,
                                                              "name": "账户"}, {"fund_token": 123456}]}})
    reply = client.call_rpc_json({"ReqType": 61, "params": {"FunID": 1, "fund_token": secret}})
    assert reply["result"]["Accounts"][0]["fund_token"] == other
    sent = [r.fields for r in logs.named("send_packet")]
    received = [r.fields for r in logs.named("recv_data")]
    assert sent[-1]["length"] == len(fake.last_connection().frames[-1][1])
    assert b'"fund_token":"***"' in sent[-1]["data"]
    assert b'"fund_token":"***"' in received[-1]["data"] and b'"fund_token": ***' not in received[-1]["data"]
    assert received[-1]["data"].endswith(b"\x00")
    text = logs.text()
    for token in (secret, other, "123456"):
        assert token not in text
    assert "账户".encode("gbk") in received[-1]["data"]


@pytest.mark.parametrize("body, shown", [
    (b'{"fund_token":"a\\"b","x":1}', b'{"fund_token":"***","x":1}'),
    (b'{"fund_token" : 42}', b'{"fund_token" : ***}'),
    (b'{"fund_token":"\xd6\\"}', b'{"fund_token":"***"}'),  # a GBK character whose second byte is a backslash
    (b'{"a":{"fund_token":"t1"},"b":[{"fund_token":"t2"}]}', b'{"a":{"fund_token":"***"},"b":[{"fund_token":"***"}]}'),
    (b'{"fund_token":"unterminated', b'{"fund_token":"***'),
    (b'{"no":"fund_token"}', b'{"no":"fund_token"}'),
])
def test_mask_forms(fake, session, logs, body, shown):
    fake.last_connection().send_frame(PacketType.Push.value, body)
    session._queue.get(timeout=5)
    assert logs.named("recv_data")[-1].fields["data"].rstrip(b"\x00") == shown
