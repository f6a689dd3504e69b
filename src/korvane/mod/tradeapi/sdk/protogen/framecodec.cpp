// korvane.mod.tradeapi.sdk.protogen.framecodec: a protobuf message framed
// with its type's full name: the length of the name plus one (4 bytes,
// little-endian), the name in UTF-8, a zero byte, the serialized message.
#include <cstring>

#include "kvcore/kvcore.hpp"

namespace {

// Packs a message object and its type name into one byte string, and cuts the message bytes back
// out. encode asks the message for both parts and lays them out behind a length header; decode
// uses that header only to find where the message begins, so it neither returns the name nor
// parses the message. The two functions share the layout and no state.
const kv::Name kSerializeToString{"SerializeToString"};
const kv::Name kDescriptor{"DESCRIPTOR"};
const kv::Name kFullName{"full_name"};

py::object encode(kv::Args& a) {
    py::handle s = a[0];
    py::object data = s.attr(kSerializeToString())();
    py::object full_name = s.attr(kDescriptor()).attr(kFullName());
    // A str is converted directly; any other name object must supply its own encode method.
    py::object name = PyUnicode_Check(full_name.ptr()) ? kv::steal(PyUnicode_AsUTF8String(full_name.ptr()))
                                                       : py::object(full_name.attr("encode")("utf-8", "strict"));
    char* n = nullptr;
    Py_ssize_t nlen = 0;
    kv::check(PyBytes_AsStringAndSize(name.ptr(), &n, &nlen) == 0);
    // Tested before the cast below, which would otherwise wrap: a name of 0xffffffff bytes would
    // give a length of 0.
    if (static_cast<unsigned long long>(nlen) + 1 > 0xffffffffULL) kv::raise(PyExc_OverflowError, "type name too long");
    // The terminator is counted: a 3-byte name gives length 4, header bytes 04 00 00 00, and a
    // message starting at offset 8.
    uint32_t length = static_cast<uint32_t>(nlen + 1);
    char head[4] = {static_cast<char>(length & 0xff), static_cast<char>((length >> 8) & 0xff),
                    static_cast<char>((length >> 16) & 0xff), static_cast<char>((length >> 24) & 0xff)};
    // Serialized data that is not bytes is joined with Python's + operator, so its type takes part
    // in deciding the result.
    if (!PyBytes_Check(data.ptr())) {
        std::string prefix(head, 4);
        prefix.append(n, static_cast<size_t>(nlen));
        prefix.push_back('\0');
        return kv::steal(PyNumber_Add(py::bytes(prefix).ptr(), data.ptr()));
    }
    Py_ssize_t dlen = PyBytes_GET_SIZE(data.ptr());
    // The new buffer is uninitialised, so the writes below must cover it completely: 4 + nlen + 1
    // + dlen bytes.
    py::object out = kv::steal(PyBytes_FromStringAndSize(nullptr, 4 + nlen + 1 + dlen));
    char* p = PyBytes_AS_STRING(out.ptr());
    std::memcpy(p, head, 4);
    std::memcpy(p + 4, n, static_cast<size_t>(nlen));
    p[4 + nlen] = '\0';
    std::memcpy(p + 5 + nlen, PyBytes_AS_STRING(data.ptr()), static_cast<size_t>(dlen));
    return out;
}

py::object decode(kv::Args& a) {
    py::handle s = a[0];
    // The check is exact, so a subclass of bytes takes the slicing path below and keeps its own
    // slicing behaviour.
    if (PyBytes_CheckExact(s.ptr())) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(s.ptr()));
        Py_ssize_t n = PyBytes_GET_SIZE(s.ptr());
        unsigned long long length = 0;
        // Input shorter than four bytes is read as if the missing high bytes were zero, as
        // from_bytes does with a short slice.
        for (Py_ssize_t i = 0; i < 4 && i < n; ++i) length |= static_cast<unsigned long long>(p[i]) << (8 * i);
        unsigned long long start = 4 + length;
        // A start at or past the end gives empty bytes, like a Python slice, and keeps the size
        // computed below from going negative.
        if (start >= static_cast<unsigned long long>(n)) return py::bytes("", 0);
        return py::bytes(reinterpret_cast<const char*>(p) + start, static_cast<size_t>(n - static_cast<Py_ssize_t>(start)));
    }
    // Any other sliceable: the same steps through its own slicing, so the
    // result has its type.
    py::object head = kv::steal(PyObject_GetItem(s.ptr(), py::slice(py::none(), py::int_(4), py::none()).ptr()));
    py::object length = py::int_(0).attr("from_bytes")(head, "little");
    py::object start = kv::steal(PyNumber_Add(py::int_(4).ptr(), length.ptr()));
    return kv::steal(PyObject_GetItem(s.ptr(), py::slice(start, py::none(), py::none()).ptr()));
}

}  // namespace

KV_MODULE(framecodec, m) {
    py::options options;
    options.disable_function_signatures();
    kv::def(m, "encode", {kv::arg("s")}, encode);
    kv::def(m, "decode", {kv::arg("s")}, decode);
}
