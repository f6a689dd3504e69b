"""The gateway's protobuf message modules and the name-prefixed frame codec."""
import struct

import pytest
from google.protobuf import descriptor_pb2, symbol_database

from korvane.mod.tradeapi.sdk.protogen import envelope_pb2, framecodec, logon_pb2

F = descriptor_pb2.FieldDescriptorProto
TYPES = {"string": F.TYPE_STRING, "int32": F.TYPE_INT32, "bytes": F.TYPE_BYTES, "bool": F.TYPE_BOOL,
         "uint64": F.TYPE_UINT64, "enum": F.TYPE_ENUM}

ENVELOPE = [
    ("RequestMeta", [(1, "service_name", "string"), (2, "method_name", "string"), (3, "tracing_key", "string"),
                     (4, "method_type", "int32"), (5, "context_id", "string"), (6, "channel_key", "string"),
                     (7, "service_type", "int32")]),
    ("ResponseMeta", [(1, "error_code", "int32"), (2, "error_text", "bytes"), (3, "is_last", "bool"),
                      (4, "method_type", "int32"), (5, "context_id", "string"), (6, "tracing_key", "string"),
                      (7, "service_name", "string"), (8, "method_name", "string")]),
    ("PushMeta", [(1, "method_type", "int32"), (2, "method_name", "string"), (3, "service_name", "string")]),
]
ENUM_TYPE = ".gateway.auth.ProtocolConfirmRsp.EncryptionType"
LOGON = [
    ("ProtocolConfirmReq", []),
    ("ProtocolConfirmRsp", [(1, "protocol_type", "enum"), (2, "protocol_content", "string"),
                            (3, "compress_type", "int32"), (4, "encryption_type", "int32")]),
    ("ProtocolAuthReq", [(1, "content_pwd", "string")]),
    ("ProtocolAuthRsp", [(1, "code", "int32"), (2, "message", "string")]),
    ("ClientAuthReq", [(i + 1, n, "string") for i, n in enumerate(
        "auth_code pc_name host_name local_ip version mac bios system_info disk_no".split())]),
    ("ClientAuthRsp", [(1, "code", "int32"), (2, "message", "string"), (3, "socket_id", "uint64")]),
]
SCHEMAS = [(envelope_pb2, "meta.proto", "gateway", ENVELOPE, 448, "envelope_pb2"),
           (logon_pb2, "auth.proto", "gateway.auth", LOGON, 599, "logon_pb2")]


def expected_file(name, package, messages):
    """The schema written out with protobuf's own descriptor classes."""
    fp = descriptor_pb2.FileDescriptorProto(name=name, package=package, syntax="proto3")
    for mname, fields in messages:
        m = fp.message_type.add(name=mname)
        for number, fname, ftype in fields:
            f = m.field.add(name=fname, number=number, label=F.LABEL_OPTIONAL, type=TYPES[ftype])
            if ftype == "enum":
                f.type_name = ENUM_TYPE
        if mname == "ProtocolConfirmRsp":
            e = m.enum_type.add(name="EncryptionType")
            e.value.add(name="RSA_DES", number=0)
            e.value.add(name="RSA_AES", number=1)
    return fp


@pytest.mark.parametrize("module, name, package, messages, size, short", SCHEMAS)
def test_serialized_descriptor_is_the_schema(module, name, package, messages, size, short):
    fp = expected_file(name, package, messages)
    assert module.DESCRIPTOR.serialized_pb == fp.SerializeToString()
    assert len(module.DESCRIPTOR.serialized_pb) == size
    assert (module.DESCRIPTOR.name, module.DESCRIPTOR.package) == (name, package)


@pytest.mark.parametrize("module, name, package, messages, size, short", SCHEMAS)
def test_every_message_and_field(module, name, package, messages, size, short):
    assert list(module.DESCRIPTOR.message_types_by_name) == [m for m, _ in messages]
    for mname, fields in messages:
        cls = getattr(module, mname)
        desc = cls.DESCRIPTOR
        assert desc is getattr(module, "_" + mname.upper())
        assert desc.full_name == package + "." + mname
        assert cls.__module__ == short
        assert cls.__name__ == mname
        got = [(f.number, f.name, f.type, f.index, f.full_name) for f in desc.fields]
        assert got == [(n, fn, TYPES[t], i, desc.full_name + "." + fn)
                       for i, (n, fn, t) in enumerate(fields)]
        # every field starts at its zero value and round-trips through bytes
        msg = cls()
        assert msg.SerializeToString() == b""
        assert symbol_database.Default().GetSymbol(desc.full_name) is cls


@pytest.mark.parametrize("module", [envelope_pb2, logon_pb2])
def test_module_level_names(module):
    from google.protobuf import descriptor, message, reflection
    assert module._descriptor is descriptor and module._message is message
    assert module._reflection is reflection and module._symbol_database is symbol_database
    assert module.descriptor_pb2 is descriptor_pb2
    assert module._sym_db is symbol_database.Default()
    import sys
    assert module.sys is sys
    assert module._b("a\xe9\xff") == b"a\xe9\xff"


def test_enumeration():
    enum = logon_pb2._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
    assert enum.full_name == "gateway.auth.ProtocolConfirmRsp.EncryptionType"
    assert [(v.name, v.index, v.number) for v in enum.values] == [("RSA_DES", 0, 0), ("RSA_AES", 1, 1)]
    assert enum.containing_type is logon_pb2._PROTOCOLCONFIRMRSP
    field = logon_pb2._PROTOCOLCONFIRMRSP.fields_by_name["protocol_type"]
    assert field.enum_type is enum
    assert logon_pb2._PROTOCOLCONFIRMRSP.fields_by_name["encryption_type"].enum_type is None
    rsp = logon_pb2.ProtocolConfirmRsp
    assert (rsp.RSA_DES, rsp.RSA_AES) == (0, 1)
    assert rsp.EncryptionType.Name(1) == "RSA_AES"
    assert rsp().protocol_type == rsp.RSA_DES


# (class, fields, bytes protobuf writes)
VECTORS = [
    (envelope_pb2.RequestMeta, {"method_type": 1}, b"\x20\x01"),
    (envelope_pb2.ResponseMeta, {"is_last": True}, b"\x18\x01"),
    (envelope_pb2.PushMeta, {"method_type": 2}, b"\x08\x02"),
    (envelope_pb2.RequestMeta, {"service_name": "x"}, b"\x0a\x01x"),
    (envelope_pb2.ResponseMeta, {"method_type": 1}, b"\x20\x01"),
    (envelope_pb2.PushMeta, {"method_type": 1}, b"\x08\x01"),
    (envelope_pb2.ResponseMeta, {"error_code": 1}, b"\x08\x01"),
    (envelope_pb2.ResponseMeta, {"error_text": b"\x00\xff"}, b"\x12\x02\x00\xff"),
    (logon_pb2.ProtocolConfirmReq, {}, b""),
    (logon_pb2.ProtocolConfirmRsp, {"protocol_type": 0}, b""),
    (logon_pb2.ProtocolConfirmRsp, {"protocol_type": 1}, b"\x08\x01"),
    (logon_pb2.ClientAuthRsp, {"socket_id": 300}, b"\x18\xac\x02"),
    (logon_pb2.ClientAuthRsp, {"socket_id": 2 ** 64 - 1}, b"\x18" + b"\xff" * 9 + b"\x01"),
    (logon_pb2.ProtocolAuthRsp, {"code": 1}, b"\x08\x01"),
    (logon_pb2.ClientAuthRsp, {"code": 1}, b"\x08\x01"),
    (logon_pb2.ClientAuthReq, {"disk_no": "中"}, b"\x4a\x03" + "中".encode("utf-8")),
]


@pytest.mark.parametrize("cls, fields, wire", VECTORS)
def test_serialization_vectors(cls, fields, wire):
    msg = cls(**fields)
    assert msg.SerializeToString() == wire
    back = cls.FromString(wire)
    assert back == msg
    for name, value in fields.items():
        assert getattr(back, name) == value


def test_socket_id_is_unsigned_64_bits():
    with pytest.raises(ValueError):
        logon_pb2.ClientAuthRsp(socket_id=-1)
    with pytest.raises(ValueError):
        logon_pb2.ClientAuthRsp(socket_id=2 ** 64)


def test_generated_form_under_the_pure_python_runtime(py):
    """The same module works when protobuf runs its Python implementation."""
    proc = py("""
        from google.protobuf.internal import api_implementation
        assert api_implementation.Type() == "python"
        from korvane.mod.tradeapi.sdk.protogen import logon_pb2, envelope_pb2
        d = logon_pb2._PROTOCOLCONFIRMRSP
        blob = logon_pb2.DESCRIPTOR.serialized_pb
        from google.protobuf import descriptor_pb2
        part = descriptor_pb2.DescriptorProto.FromString(blob[d._serialized_start:d._serialized_end])
        assert part.name == "ProtocolConfirmRsp", part
        e = logon_pb2._PROTOCOLCONFIRMRSP_ENCRYPTIONTYPE
        ep = descriptor_pb2.EnumDescriptorProto.FromString(blob[e._serialized_start:e._serialized_end])
        assert ep.name == "EncryptionType"
        assert logon_pb2.ClientAuthRsp(socket_id=300).SerializeToString() == b"\\x18\\xac\\x02"
        assert envelope_pb2.RequestMeta.__module__ == "envelope_pb2"
        print("ok")
    """, env={"PROTOCOL_BUFFERS_PYTHON_IMPLEMENTATION": "python"})
    assert proc.stdout.strip() == "ok"


ALL_MESSAGES = [getattr(m, n) for m, _, _, messages, _, _ in SCHEMAS for n, _ in messages]


@pytest.mark.parametrize("cls", ALL_MESSAGES, ids=lambda c: c.__name__)
def test_codec_round_trip_for_every_message(cls):
    fields = {f.name: (7 if f.type in (F.TYPE_INT32, F.TYPE_UINT64, F.TYPE_ENUM) and f.name != "protocol_type" else
                       1 if f.name == "protocol_type" else True if f.type == F.TYPE_BOOL else
                       b"b" if f.type == F.TYPE_BYTES else "s")
              for f in cls.DESCRIPTOR.fields}
    msg = cls(**fields)
    framed = framecodec.encode(msg)
    name = cls.DESCRIPTOR.full_name.encode()
    assert framed == struct.pack("<I", len(name) + 1) + name + b"\x00" + msg.SerializeToString()
    assert framecodec.decode(framed) == msg.SerializeToString()


def test_codec_vectors():
    framed = framecodec.encode(logon_pb2.ProtocolConfirmReq())
    assert framed == b"\x20\x00\x00\x00" + b"gateway.auth.ProtocolConfirmReq" + b"\x00"
    assert len(framed) == 36 and framecodec.decode(framed) == b""
    framed = framecodec.encode(envelope_pb2.RequestMeta(method_type=1))
    assert framed == b"\x14\x00\x00\x00gateway.RequestMeta\x00\x20\x01" and len(framed) == 26
    assert framecodec.decode(framed) == b"\x20\x01"
    # the name is not looked at
    changed = framed[:4] + b"x" * 19 + framed[23:]
    assert framecodec.decode(changed) == b"\x20\x01"


@pytest.mark.parametrize("data, expected", [
    (b"", b""),
    (b"\x01", b""),
    (b"\x00\x00\x00\x00", b""),
    (b"\x00\x00\x00\x00abc", b"abc"),
    (b"\x01\x00\x00\x00\x00abc", b"abc"),
    (b"\xff\xff\xff\xffabc", b""),  # length past the end
    (b"\x02\x00\x00\x00ab", b""),
    (bytearray(b"\x02\x00\x00\x00a\x00xy"), bytearray(b"xy")),
    (bytearray(b""), bytearray(b"")),
])
def test_decode_edges(data, expected):
    got = framecodec.decode(data)
    assert got == expected and type(got) is type(expected)


def test_decode_memoryview_and_errors():
    got = framecodec.decode(memoryview(b"\x01\x00\x00\x00\x00zz"))
    assert isinstance(got, memoryview) and bytes(got) == b"zz"
    with pytest.raises(TypeError):
        framecodec.decode("\x01\x00\x00\x00\x00zz")
    with pytest.raises(TypeError):
        framecodec.decode(5)


def test_encode_errors():
    with pytest.raises(AttributeError):
        framecodec.encode(object())

    class Broken(object):
        def SerializeToString(self):
            raise ValueError("broken")
    with pytest.raises(ValueError, match="broken"):
        framecodec.encode(Broken())  # serialized before the name is read

    class Odd(object):
        class DESCRIPTOR(object):
            full_name = "\udc80"

        def SerializeToString(self):
            return b"x"
    with pytest.raises(UnicodeEncodeError):
        framecodec.encode(Odd())


def test_import_is_free_of_side_modules(py):
    proc = py("""
        import sys
        from korvane.mod.tradeapi.sdk.protogen import framecodec, envelope_pb2, logon_pb2
        assert "korvane.mod.tradeapi.sdk.gatelink" not in sys.modules
        print(sorted(n for n in dir(envelope_pb2) if not n.startswith("__")))
    """)
    names = eval(proc.stdout)
    assert names == sorted(["DESCRIPTOR", "PushMeta", "RequestMeta", "ResponseMeta", "_PUSHMETA", "_REQUESTMETA",
                            "_RESPONSEMETA", "_b", "_descriptor", "_message", "_reflection", "_sym_db",
                            "_symbol_database", "descriptor_pb2", "sys"])
