"""The frame format on the wire, byte for byte, both ways."""
import json
import queue
import struct

import pytest

from fakes.pellio import frame
from korvane.mod.tradeapi.sdk.common.enums_pl import PacketType
from korvane.mod.tradeapi.sdk.gatelink import PellioSession

# (request mapping, the body bytes that go out)
SENT = [
    ({"ReqType": 7, "params": {}}, b'{"ReqType":7,"params":{},"id":"6"}'),
    ({"ReqType": 7, "params": {"a": "中"}}, b'{"ReqType":7,"params":{"a":"\\u4e2d"},"id":"6"}'),
    ({"id": "x", "ReqType": 1, "params": {}}, b'{"id":"6","ReqType":1,"params":{}}'),
    ({"ReqType": 1, "method": "m", "params": {"n": [1, 2.5, None, True, False]}},
     b'{"ReqType":1,"method":"m","params":{"n":[1,2.5,null,true,false]},"id":"6"}'),
    ({"ReqType": 1, "params": {"s": "\"\\\n\t\x01\x7f\U0001f600é"}},
     b'{"ReqType":1,"params":{"s":"\\"\\\\\\n\\t\\u0001\\u007f\\ud83d\\ude00\\u00e9"},"id":"6"}'),
    ({"ReqType": 1, "params": {"big": 2 ** 70, "f": 1e300, "neg": -0.0, "t": (1, "a")}},
     b'{"ReqType":1,"params":{"big":1180591620717411303424,"f":1e+300,"neg":-0.0,"t":[1,"a"]},"id":"6"}'),
]


@pytest.mark.parametrize("request_body, wire", SENT)
def test_request_frames(fake, session, request_body, wire):
    fake.answer(request_body["ReqType"], result={})
    before = dict(request_body)
    session.request_json(request_body)
    assert request_body == before  # the caller's mapping is left as it was
    header, body, trailer = fake.last_connection().frames[0]
    assert header == b"\xaa\x00\x00\x00" + struct.pack("<II", PacketType.Request.value, len(wire))
    assert body == wire and trailer == b"\x00"
    assert max(body) < 0x80
    # the same text json writes
    assert body == json.dumps(dict(before, id="6") if "id" not in before else dict(before, id="6"),
                              separators=(",", ":")).encode("gbk")


@pytest.mark.parametrize("value", [{1: "int key"}, {"x": {1, 2}}, float("nan"), [float("inf"), -float("inf")]])
def test_bodies_outside_plain_json_are_written_as_json_writes_them(session, value):
    try:
        expected = json.dumps(value, separators=(",", ":")).encode()
    except TypeError as e:
        with pytest.raises(TypeError, match=str(e)):
            session._encode_json_data(value)
    else:
        assert session._encode_json_data(value) == expected


def test_empty_body_and_packet_types_on_send(fake, session):
    session.send_packet(PacketType.Push, {})
    fake.wait_for(lambda: fake.last_connection().frames)
    header, body, trailer = fake.last_connection().frames[0]
    assert header == b"\xaa\x00\x00\x00\x03\x00\x00\x00\x02\x00\x00\x00" and body == b"{}" and trailer == b"\x00"


@pytest.mark.parametrize("magic, field", [(b"\xaa", b"\xaa\x00\x00\x00"), (b"\x01\x02", b"\x01\x02\x00\x00"),
                                          (b"ABCD", b"ABCD"), (b"", b"\x00\x00\x00\x00")])
def test_magic_field_on_send(fake, magic, field):
    s = PellioSession("127.0.0.1", fake.port, begin=magic)
    try:
        s.send_packet(PacketType.Request, {"a": 1})
        fake.wait_for(lambda: fake.last_connection().frames)
        assert fake.last_connection().frames[0][0][:4] == field
    finally:
        s.close()


@pytest.mark.parametrize("bad, error", [("\xaa", TypeError), (b"\xaa\x00\x00\x00\x00", ValueError)])
def test_magic_must_be_at_most_four_bytes(fake, bad, error):
    with pytest.raises(error):
        PellioSession("127.0.0.1", fake.port, begin=bad)


def routed(fake, **kw):
    """A session whose every received packet goes to one queue."""
    q = queue.Queue()
    s = PellioSession("127.0.0.1", fake.port, packet_queue={t: q for t in PacketType}, **kw)
    return s, q


# (raw bytes the program sends, [(type number, data) of the packets received])
RECEIVED = [
    (frame(2, b'{"id":"1"}'), [(2, b'{"id":"1"}')]),
    (frame(2, b""), [(2, b"")]),  # 13 bytes
    (frame(3, b'{"a":1}\x00\x00'), [(3, b'{"a":1}')]),  # trailing zero bytes of the body go too
    (frame(3, b"x", magic=b"\xaa\x01\x02\x03"), [(3, b"x")]),  # only the magic byte is compared
    (frame(2, "中".encode("gbk")), [(2, "中".encode("gbk"))]),
    # a wrong magic loses 12 bytes; the rest is read 12 bytes at a time
    (b"\xbb" * 12 + frame(3, b"ok"), [(3, b"ok")]),
    (b"\xbb" * 24 + frame(1, b"1") + frame(2, b"2"), [(1, b"1"), (2, b"2")]),
    (frame(3, b"abcdefghijk", magic=b"\x00") + frame(3, b"k"), [(3, b"k")]),  # body and trailer: 12 bytes
]


@pytest.mark.parametrize("raw, packets", RECEIVED)
def test_received_frames(fake, raw, packets):
    s, q = routed(fake)
    try:
        fake.last_connection().send_raw(raw)
        for number, data in packets:
            code, payload = q.get(timeout=5)
            assert code == number
            assert payload.packet_type is PacketType(number) and payload.data == data
            assert list(payload) == ["packet_type", "data"]
        assert q.empty()
    finally:
        s.close()


def test_frames_in_pieces_are_put_together(fake):
    s, q = routed(fake)
    try:
        body = json.dumps({"k": "v" * 5000}).encode()
        fake.last_connection().send_raw(frame(3, body) + frame(3, b"{}"), pieces=40, pause=0.002)
        assert q.get(timeout=5)[1].data == body
        assert q.get(timeout=5)[1].data == b"{}"
    finally:
        s.close()


def test_other_magic_on_receive(fake):
    s, q = routed(fake, begin=b"\x01\x02")
    try:
        fake.last_connection().send_raw(frame(3, b"n" * 11, magic=b"\x01\x03") + frame(3, b"yes", magic=b"\x01\x02\xff"))
        assert q.get(timeout=5)[1].data == b"yes"
    finally:
        s.close()


# (body bytes, decoded value)
DECODED = [
    (b"", b""),
    (b'{"a":"\\u4e2d"}', {"a": "中"}),
    ('{"a":"中文"}'.encode("gbk"), {"a": "中文"}),
    (b' {"n":[1,-2,3.5,1e2,-0,true,false,null]} ', {"n": [1, -2, 3.5, 100.0, 0, True, False, None]}),
    (b'{"a":1,"a":2}', {"a": 2}),
    (b'"\\ud83d\\ude00\\ud800x"', "\U0001f600\ud800x"),
    (b"123456789012345678901234567890", 123456789012345678901234567890),
    (b'[NaN,Infinity,-Infinity]', None),
    (b'["\xd6\x5c","\x81\x40\\n"]', None),  # GBK characters whose second byte is a backslash or a letter
    (b'{"n":[0.1,-0.0,1e22,1e23,5e-324,123456789012345.6,9007199254740993.0,1E+2]}', None),
    (b'{"deep":' + b"[" * 300 + b"]" * 300 + b"}", None),
]


@pytest.mark.parametrize("body, value", DECODED)
def test_decode_matches_json(session, body, value):
    got = session._decode_json_data(body)
    if body == b"":
        assert got is body
        return
    expected = json.loads(body.decode("gbk"))
    if value is not None:
        assert got == value
    assert repr(got) == repr(expected)


def test_decode_every_gbk_character_as_the_codec_does(session):
    chars = []
    for lead in range(0x81, 0xff):
        for trail in range(0x40, 0xff):
            pair = bytes([lead, trail])
            try:
                pair.decode("gbk")
            except UnicodeDecodeError:
                with pytest.raises(UnicodeDecodeError):
                    session._decode_json_data(b'"' + pair + b'"')
                continue
            chars.append(pair)
    for i in range(0, len(chars), 500):
        body = b'["' + b'","'.join(chars[i:i + 500]) + b'"]'
        assert session._decode_json_data(body) == json.loads(body.decode("gbk"))


@pytest.mark.parametrize("body, error", [
    (b"\x80\xff", UnicodeDecodeError),
    (b"not json", json.JSONDecodeError),
    (b'{"a":1', json.JSONDecodeError),
    (b'{"a":"\x01"}', json.JSONDecodeError),
    (b"01", json.JSONDecodeError),
    (b"1.", json.JSONDecodeError),
    (b'"\\x"', json.JSONDecodeError),
    (b"[" * 100000, RecursionError),
    (b'"\xd6', UnicodeDecodeError),  # a lead byte at the end
    (b'{"a":"\xff\xff"}', UnicodeDecodeError),
    ('{中:1}'.encode("gbk"), json.JSONDecodeError),
])
def test_decode_errors_are_json_errors(session, body, error):
    with pytest.raises(error) as got:
        session._decode_json_data(body)
    try:
        json.loads(body.decode("gbk"))
    except Exception as e:
        assert type(e) is type(got.value) and str(e) == str(got.value)
