#include "kvcore/jsontext.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

const int kMaxDepth = 200;  // deeper values are left to the json module
const char kHex[] = "0123456789abcdef";

// ------------------------------------------------------------------ encoding

void put_u16(std::string& out, unsigned c) {
    char b[6] = {'\\', 'u', kHex[(c >> 12) & 15], kHex[(c >> 8) & 15], kHex[(c >> 4) & 15], kHex[c & 15]};
    out.append(b, 6);
}

// The ASCII form of a text, as json's ensure_ascii writes it.
void put_string(PyObject* s, std::string& out) {
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    int kind = PyUnicode_KIND(s);
    const void* data = PyUnicode_DATA(s);
    out.push_back('"');
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= ' ' && c <= '~' && c != '\\' && c != '"') {
            out.push_back(static_cast<char>(c));
            continue;
        }
        switch (c) {
            case '\\': out.append("\\\\"); break;
            case '"': out.append("\\\""); break;
            case '\b': out.append("\\b"); break;
            case '\f': out.append("\\f"); break;
            case '\n': out.append("\\n"); break;
            case '\r': out.append("\\r"); break;
            case '\t': out.append("\\t"); break;
            default:
                if (c >= 0x10000) {
                    Py_UCS4 v = c - 0x10000;
                    put_u16(out, 0xd800 | ((v >> 10) & 0x3ff));
                    put_u16(out, 0xdc00 | (v & 0x3ff));
                } else {
                    put_u16(out, c);
                }
        }
    }
    out.push_back('"');
}

void put_float(double d, std::string& out) {
    if (std::isnan(d)) {
        out.append("NaN");
    } else if (std::isinf(d)) {
        out.append(d > 0 ? "Infinity" : "-Infinity");
    } else {
        char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out.append(text);
        PyMem_Free(text);
    }
}

// False when `obj` holds something outside the fast path.
bool encode(PyObject* obj, std::string& out, int depth) {
    if (depth > kMaxDepth) return false;
    if (obj == Py_None) {
        out.append("null");
    } else if (obj == Py_True) {
        out.append("true");
    } else if (obj == Py_False) {
        out.append("false");
    } else if (PyUnicode_CheckExact(obj)) {
        put_string(obj, out);
    } else if (PyLong_CheckExact(obj)) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
        if (overflow) {
            py::str text = repr(obj);
            out.append(std::string(text));
        } else {
            if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
            out.append(std::to_string(v));
        }
    } else if (PyFloat_CheckExact(obj)) {
        put_float(PyFloat_AS_DOUBLE(obj), out);
    } else if (PyDict_CheckExact(obj)) {
        out.push_back('{');
        Py_ssize_t pos = 0;
        PyObject *key, *value;
        bool first = true;
        while (PyDict_Next(obj, &pos, &key, &value)) {
            if (!PyUnicode_CheckExact(key)) return false;
            if (!first) out.push_back(',');
            first = false;
            put_string(key, out);
            out.push_back(':');
            // Borrowed references: hold the value while its contents are read.
            py::object hold = py::reinterpret_borrow<py::object>(value);
            if (!encode(value, out, depth + 1)) return false;
        }
        out.push_back('}');
    } else if (PyList_CheckExact(obj) || PyTuple_CheckExact(obj)) {
        py::object seq = py::reinterpret_borrow<py::object>(obj);
        out.push_back('[');
        Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (PyList_CheckExact(obj) && i >= PyList_GET_SIZE(obj)) break;
            if (i) out.push_back(',');
            py::object item = py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(obj, i));
            if (!encode(item.ptr(), out, depth + 1)) return false;
        }
        out.push_back(']');
    } else {
        return false;
    }
    return true;
}

// ------------------------------------------------------------------ decoding

struct Failed {};  // the text is left to the json module

class Parser {
public:
    Parser(const char* data, size_t size) : p_(data), end_(data + size) {}

    py::object document() {
        skip_ws();
        py::object v = value(0);
        skip_ws();
        if (p_ != end_) throw Failed();
        return v;
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    bool literal(const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    py::object value(int depth) {
        if (p_ >= end_) throw Failed();
        switch (*p_) {
            case '"': return string();
            case '{': return object(depth + 1);
            case '[': return array(depth + 1);
            case 'n':
                if (literal("null", 4)) return py::none();
                throw Failed();
            case 't':
                if (literal("true", 4)) return py::bool_(true);
                throw Failed();
            case 'f':
                if (literal("false", 5)) return py::bool_(false);
                throw Failed();
            case 'N':
                if (literal("NaN", 3)) return steal(PyFloat_FromDouble(std::nan("")));
                throw Failed();
            case 'I':
                if (literal("Infinity", 8)) return steal(PyFloat_FromDouble(HUGE_VAL));
                throw Failed();
            case '-':
                if (literal("-Infinity", 9)) return steal(PyFloat_FromDouble(-HUGE_VAL));
                return number();
            default:
                if (*p_ >= '0' && *p_ <= '9') return number();
                throw Failed();
        }
    }

    py::object number() {
        const char* start = p_;
        if (*p_ == '-') ++p_;
        if (p_ >= end_) throw Failed();
        if (*p_ == '0') {
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            throw Failed();
        }
        bool is_float = false;
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            is_float = true;
            p_ += 2;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && *q >= '0' && *q <= '9') {
                while (q < end_ && *q >= '0' && *q <= '9') ++q;
                p_ = q;
                is_float = true;
            }
        }
        std::string text(start, p_);
        if (is_float) {
            double d = PyOS_string_to_double(text.c_str(), nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return steal(PyFloat_FromDouble(d));
        }
        if (text.size() > 18) throw Failed();  // long integers: the interpreter's own limits apply
        return steal(PyLong_FromLongLong(std::stoll(text)));
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    unsigned u16() {
        if (end_ - p_ < 4) throw Failed();
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            int h = hex(p_[i]);
            if (h < 0) throw Failed();
            v = (v << 4) | static_cast<unsigned>(h);
        }
        p_ += 4;
        return v;
    }

    py::object string() {
        ++p_;  // the opening quote
        const char* start = p_;
        bool plain = true;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) throw Failed();
            if (c == '\\' || c >= 0x80) plain = false;
            if (c == '\\') {
                if (p_ + 1 >= end_) throw Failed();
                p_ += 2;
                continue;
            }
            ++p_;
        }
        if (p_ >= end_) throw Failed();
        const char* stop = p_;
        ++p_;  // the closing quote
        if (plain) return steal(PyUnicode_FromStringAndSize(start, stop - start));
        return decode_string(start, stop);
    }

    // A string with escapes or non-ASCII characters, as code points (lone
    // surrogates from \u escapes kept, as json keeps them).
    py::object decode_string(const char* s, const char* stop) {
        std::vector<Py_UCS4> cps;
        cps.reserve(static_cast<size_t>(stop - s));
        const char* save = p_;
        while (s < stop) {
            unsigned char c = static_cast<unsigned char>(*s);
            if (c == '\\') {
                char e = s[1];
                s += 2;
                switch (e) {
                    case '"': cps.push_back('"'); break;
                    case '\\': cps.push_back('\\'); break;
                    case '/': cps.push_back('/'); break;
                    case 'b': cps.push_back('\b'); break;
                    case 'f': cps.push_back('\f'); break;
                    case 'n': cps.push_back('\n'); break;
                    case 'r': cps.push_back('\r'); break;
                    case 't': cps.push_back('\t'); break;
                    case 'u': {
                        p_ = s;
                        const char* limit = end_;
                        end_ = stop;
                        unsigned v = u16();
                        if (v >= 0xd800 && v <= 0xdbff && stop - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') {
                            const char* back = p_;
                            p_ += 2;
                            unsigned low = u16();
                            if (low >= 0xdc00 && low <= 0xdfff) {
                                v = 0x10000 + (((v - 0xd800) << 10) | (low - 0xdc00));
                            } else {
                                p_ = back;
                            }
                        }
                        end_ = limit;
                        s = p_;
                        cps.push_back(v);
                        break;
                    }
                    default: throw Failed();
                }
                continue;
            }
            if (c < 0x80) {
                cps.push_back(c);
                ++s;
                continue;
            }
            // One UTF-8 sequence (the caller's text is valid UTF-8).
            int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
            if (stop - s <= extra) throw Failed();
            Py_UCS4 v = c & (0x3f >> extra);
            for (int i = 1; i <= extra; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
            s += extra + 1;
            cps.push_back(v);
        }
        p_ = save;
        return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, cps.data(), static_cast<Py_ssize_t>(cps.size())));
    }

    py::object object(int depth) {
        if (depth > kMaxDepth) throw Failed();
        ++p_;
        py::dict d;
        skip_ws();
        if (p_ < end_ && *p_ == '}') {
            ++p_;
            return std::move(d);
        }
        while (true) {
            if (p_ >= end_ || *p_ != '"') throw Failed();
            py::object key = string();
            skip_ws();
            if (p_ >= end_ || *p_ != ':') throw Failed();
            ++p_;
            skip_ws();
            py::object v = value(depth);
            check(PyDict_SetItem(d.ptr(), key.ptr(), v.ptr()) == 0);
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (p_ < end_ && *p_ == '}') {
                ++p_;
                return std::move(d);
            }
            throw Failed();
        }
    }

    py::object array(int depth) {
        if (depth > kMaxDepth) throw Failed();
        ++p_;
        py::list l;
        skip_ws();
        if (p_ < end_ && *p_ == ']') {
            ++p_;
            return std::move(l);
        }
        while (true) {
            py::object v = value(depth);
            check(PyList_Append(l.ptr(), v.ptr()) == 0);
            skip_ws();
            if (p_ < end_ && *p_ == ',') {
                ++p_;
                skip_ws();
                continue;
            }
            if (p_ < end_ && *p_ == ']') {
                ++p_;
                return std::move(l);
            }
            throw Failed();
        }
    }

    const char* p_;
    const char* end_;
};

}  // namespace

void json_dumps_compact(py::handle obj, std::string& out) {
    size_t mark = out.size();
    if (encode(obj.ptr(), out, 0)) return;
    out.resize(mark);
    py::object text = lib::json().dumps()(obj, py::arg("separators") = py::make_tuple(",", ":"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    out.append(s, static_cast<size_t>(n));
}

py::object json_loads_utf8(const char* data, size_t size, py::handle text) {
    try {
        return Parser(data, size).document();
    } catch (Failed&) {
    }
    if (text) return lib::json().loads()(text);
    py::object s = steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass"));
    return lib::json().loads()(s);
}

}  // namespace kv
