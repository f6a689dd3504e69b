/*
 * Turns a serialized file descriptor into Python message classes stored in a module.
 * build_proto_module sends the bytes through the module's own _b into the default descriptor pool,
 * then makes one class for each top-level descriptor the pool returns. submessages scans the same
 * bytes on its own for the offsets of messages and enums, and these are paired with the pool's
 * descriptors by position. The pool step has to come first, since the classes are built from its
 * descriptors.
 */
#include "kvcore/protomod.hpp"

#include <cctype>
#include <cstdint>
#include <utility>
#include <vector>

#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

// Half-open byte range, counted from the start of the whole serialized string and not from the
// enclosing message, so a nested scan needs no offset added.
struct Span {
    size_t start, end;
};

// The length-delimited entries with field number `field` of the message
// encoded in bytes [begin, end) of `data`, as [start, end) of their payloads.
std::vector<Span> submessages(const std::string& data, size_t begin, size_t end, uint32_t field) {
    std::vector<Span> out;
    size_t pos = begin;
    // Seven bits per byte, lowest group first, with the high bit meaning that more follow: AC 02
    // gives 44 + (2 << 7) = 300. A tenth byte that still has the high bit set ends the loop and is
    // refused.
    auto varint = [&]() -> uint64_t {
        uint64_t v = 0;
        for (int shift = 0; shift < 64; shift += 7) {
            if (pos >= end) raise(PyExc_ValueError, "truncated file descriptor");
            uint8_t b = static_cast<uint8_t>(data[pos++]);
            v |= static_cast<uint64_t>(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
        raise(PyExc_ValueError, "malformed file descriptor");
    };
    while (pos < end) {
        // The low three bits are the wire type and the rest is the field number: 0x22 is 34, so
        // type 2 and field 4.
        uint64_t key = varint();
        switch (key & 7) {
            case 0: varint(); break;
            // Fixed-width skips may carry pos beyond end; the loop then stops and the check after
            // it raises.
            case 1: pos += 8; break;
            case 5: pos += 4; break;
            case 2: {
                uint64_t len = varint();
                // Comparing with the bytes left, instead of adding len to pos, keeps a huge length
                // from wrapping around. pos cannot exceed end here, because varint stops at end.
                if (len > end - pos) raise(PyExc_ValueError, "truncated file descriptor");
                if ((key >> 3) == field) out.push_back({pos, pos + static_cast<size_t>(len)});
                pos += static_cast<size_t>(len);
                break;
            }
            default: raise(PyExc_ValueError, "malformed file descriptor");
        }
    }
    if (pos != end) raise(PyExc_ValueError, "truncated file descriptor");
    return out;
}

std::string upper(const std::string& s) {
    std::string u(s);
    // toupper is undefined for negative values, hence the cast to unsigned char first.
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

// The text-to-bytes function of the generated form: each character of a text
// becomes one byte (Latin-1).
py::object latin1_bytes(Args& a) { return kv::steal(PyUnicode_AsLatin1String(a[0].ptr())); }

}  // namespace

// The module must already have its __name__, which the _b function takes as its own module name.
void build_proto_module(py::module_& m, const std::string& serialized, const char* module_name) {
    const auto& pb = lib::protobuf();
    py::object sys = py::reinterpret_borrow<py::object>(lib::sys().module());
    m.attr("sys") = sys;
    m.attr("_b") = function(FunctionInfo{"<lambda>", nullptr, std::string(), m.attr("__name__")}, {arg("x")},
                            latin1_bytes);
    m.attr("_descriptor") = pb.descriptor();
    m.attr("_message") = pb.message();
    m.attr("_reflection") = pb.reflection();
    m.attr("_symbol_database") = pb.symbol_database();
    m.attr("descriptor_pb2") = pb.descriptor_pb2();
    py::object sym_db = pb.symbol_database().attr("Default")();
    m.attr("_sym_db") = sym_db;

    // The descriptor bytes travel as a text whose characters are the bytes,
    // through _b, as in the generated form.
    py::object text = steal(PyUnicode_DecodeLatin1(serialized.data(), static_cast<Py_ssize_t>(serialized.size()), nullptr));
    py::object data = m.attr("_b")(text);
    py::object file = pb.descriptor_pool().attr("Default")().attr("AddSerializedFile")(data);
    m.attr("DESCRIPTOR") = file;
    sym_db.attr("RegisterFileDescriptor")(file);

    // Where each description lies in the serialized form: recorded only by the
    // pure-Python runtime, whose descriptors keep these offsets.
    bool record_spans = !truth(pb.descriptor().attr("_USE_C_DESCRIPTORS"));
    // This scan does not depend on record_spans, so malformed framing raises under either runtime.
    std::vector<Span> spans = submessages(serialized, 0, serialized.size(), 4);  // FileDescriptorProto.message_type

    py::object generated_type = pb.reflection().attr("GeneratedProtocolMessageType");
    py::object message_base = pb.message().attr("Message");
    py::object by_name = file.attr("message_types_by_name");
    size_t index = 0;
    for (py::handle item : py::reinterpret_borrow<py::object>(by_name).attr("values")()) {
        py::object desc = py::reinterpret_borrow<py::object>(item);
        std::string name = py::str(desc.attr("name"));
        // A message Order with an enum Side gives _ORDER and _ORDER_SIDE.
        std::string global = "_" + upper(name);
        m.attr(global.c_str()) = desc;
        std::vector<Span> enum_spans;
        // Field 4 within a message description is enum_type. The index check leaves enum_spans
        // empty when the scan found fewer messages than the pool lists.
        if (index < spans.size()) enum_spans = submessages(serialized, spans[index].start, spans[index].end, 4);
        size_t eindex = 0;
        for (py::handle e : desc.attr("enum_types")) {
            std::string ename = py::str(e.attr("name"));
            m.attr((global + "_" + upper(ename)).c_str()) = e;
            sym_db.attr("RegisterEnumDescriptor")(e);
            if (record_spans && eindex < enum_spans.size()) {
                py::setattr(e, "_serialized_start", py::int_(enum_spans[eindex].start));
                py::setattr(e, "_serialized_end", py::int_(enum_spans[eindex].end));
            }
            ++eindex;
        }
        if (record_spans && index < spans.size()) {
            py::setattr(desc, "_serialized_start", py::int_(spans[index].start));
            py::setattr(desc, "_serialized_end", py::int_(spans[index].end));
        }
        // The metaclass reads DESCRIPTOR from this namespace to build the fields, so it must be
        // set before the call.
        py::dict ns;
        ns["DESCRIPTOR"] = desc;
        ns["__module__"] = module_name;
        ns["__qualname__"] = name;
        py::object cls = generated_type(name, py::make_tuple(message_base), ns);
        sym_db.attr("RegisterMessage")(cls);
        m.attr(name.c_str()) = cls;
        ++index;
    }
}

}  // namespace kv
