"""Push callbacks on their own threads, and the threads' ends."""
import threading
import time

import pytest

from fakes.pellio import link_threads
from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType


def collector():
    got = []
    done = threading.Event()

    def callback(*args):
        got.append((args, threading.current_thread().name))
        done.set()
    return got, callback


def test_push_reaches_the_callback_on_its_thread(fake, client):
    got, callback = collector()
    client.register_callback(callback)
    fake.push({"params": {"OrderID": 1, "name": "中文"}})
    fake.last_connection().send_frame(PacketType.Push.value, b"")
    fake.wait_for(lambda: len(got) == 2)
    assert got[0] == ((PacketType.Push, {"params": {"OrderID": 1, "name": "中文"}}), "pellio-push")
    assert got[1][0] == (PacketType.Push, b"")


def test_requests_go_on_while_pushes_arrive(fake, client):
    got, callback = collector()
    client.register_callback(callback)

    def answer_with_push(conn, request):
        conn.send_json(PacketType.Push, {"n": request["id"]})
        conn.reply(request, {"result": 1})
    fake.on(71, answer_with_push)
    for _ in range(5):
        assert client.call_rpc_json({"ReqType": 71, "params": {}})["result"] == 1
    fake.wait_for(lambda: len(got) == 5)
    assert [a[1]["n"] for a, _ in got] == ["7", "8", "9", "10", "11"]


def test_callback_that_requests_on_the_shared_session(fake, client):
    fake.answer(72, reply=lambda r: {"result": r["params"]}, delay=0.01)
    seen = []

    def callback(t, body):
        seen.append(client.call_rpc_json({"ReqType": 72, "params": body})["result"])
    client.register_callback(callback)
    for n in range(5):
        fake.push({"n": n})
    mine = [client.call_rpc_json({"ReqType": 72, "params": {"main": n}})["result"] for n in range(5)]
    fake.wait_for(lambda: len(seen) == 5)
    assert mine == [{"main": n} for n in range(5)]
    assert seen == [{"n": n} for n in range(5)]


def test_undecodable_push_is_skipped(fake, client, logs):
    got, callback = collector()
    client.register_callback(callback)
    conn = fake.last_connection()
    conn.send_frame(PacketType.Push.value, b"\xff\xff")
    conn.send_frame(PacketType.Push.value, b"{not json")
    fake.push({"ok": 1})
    fake.wait_for(lambda: got)
    assert [a for a, _ in got] == [(PacketType.Push, {"ok": 1})]
    assert len(logs.named("recv_packet_fail")) == 2


def test_raising_callback_is_logged_and_delivery_goes_on(fake, client, logs):
    got = []

    def callback(t, body):
        if body["n"] == 1:
            raise ValueError("bad push")
        got.append(body["n"])
    client.register_callback(callback)
    for n in range(3):
        fake.push({"n": n})
    fake.wait_for(lambda: got == [0, 2])
    fields = logs.named("push_callback_fail")[0].fields
    assert fields == {"error": "ValueError", "reason": "bad push"}


def test_second_registration_takes_the_pushes_over(fake, client):
    first, first_cb = collector()
    second, second_cb = collector()
    client.register_callback(first_cb)
    fake.push({"n": 1})
    fake.wait_for(lambda: first)
    old_thread = client._pushers[0][1]
    client.register_callback(second_cb)
    for n in (2, 3):
        fake.push({"n": n})
    fake.wait_for(lambda: len(second) == 2)
    assert [a[1]["n"] for a, _ in first] == [1]
    assert [a[1]["n"] for a, _ in second] == [2, 3]
    old_thread.join(5)
    assert not old_thread.is_alive()
    assert len(link_threads()) == 2  # one receive thread, one push thread


def test_earlier_thread_delivers_what_it_holds_before_ending(fake, client):
    release = threading.Event()
    first = []

    def slow(t, body):
        release.wait(5)
        first.append(body["n"])
    client.register_callback(slow)
    for n in range(3):
        fake.push({"n": n})
    fake.wait_for(lambda: client._pushers[0][0].qsize() >= 2)
    client.register_callback(lambda t, b: None)
    release.set()
    client._pushers[0][1].join(5)
    assert first == [0, 1, 2]


@pytest.mark.parametrize("end", ["close", "drop"])
def test_every_link_thread_ends(fake, client, end):
    got, callback = collector()
    client.register_callback(callback)
    client.register_callback(callback)
    assert len(link_threads()) >= 2
    if end == "close":
        client.close()
    else:
        fake.drop_all()
    deadline = time.monotonic() + 5
    while link_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert link_threads() == []


def test_close_from_a_callback(fake, client):
    closed = threading.Event()

    def callback(t, body):
        client.close()
        closed.set()
    client.register_callback(callback)
    fake.push({})
    assert closed.wait(5)
    deadline = time.monotonic() + 5
    while link_threads() and time.monotonic() < deadline:
        time.sleep(0.01)
    assert link_threads() == []
