/*
 * Writes Python values as compact JSON text and reads JSON back, taking a fast path for the common
 * cases and handing the whole job to Python's json module for the rest. On the way out, encode
 * appends to the caller's string and returns false at the first value it does not cover. On the
 * way in, a Parser walks the bytes once and throws Failed at the first thing it does not accept.
 * The entry points at the end catch either signal, drop the partial result and start again with
 * json, which then supplies the value or the error. The code works on Python objects and a shared
 * GBK table, so callers must hold the GIL.
 */
#include "kvcore/jsontext.hpp"

#include <cmath>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

// Bounds recursion in both directions. It also ends the walk of a list that contains itself. The
// two sides count differently: the parser gives the outermost container depth 1, so 201 nested
// lists fail, while encode starts at 0 and still accepts 201 if the innermost is empty.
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
                    // Lone surrogates also come through here and keep their own number, so a text
                    // holding one does not fail.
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
        // Format 'r' gives the shortest digits that read back as the same double, and the flag
        // turns 1 into 1.0 so that it reads back as a float and not an int.
        char* text = PyOS_double_to_string(d, 'r', 0, Py_DTSF_ADD_DOT_0, nullptr);
        if (!text) throw py::error_already_set();
        out.append(text);
        PyMem_Free(text);
    }
}

// False when `obj` holds something outside the fast path.
bool encode(PyObject* obj, std::string& out, int depth) {
    // After a false return `out` may hold half a value, so the caller has to cut it back. The type
    // tests below are exact: an OrderedDict or an IntEnum member matches none of them and is left
    // to json.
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
        // Beyond 64 bits the digits come from Python's own repr, so large integers keep every
        // digit.
        if (overflow) {
            py::str text = repr(obj);
            out.append(std::string(text));
        } else {
            // -1 is both a valid value and the error mark, so the pending exception decides which
            // it is.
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
            // json turns keys such as 1 or None into strings by rules of its own; a dict with such
            // a key is left to it.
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
        // Keeps the container alive while its items are encoded.
        py::object seq = py::reinterpret_borrow<py::object>(obj);
        out.push_back('[');
        Py_ssize_t n = PySequence_Fast_GET_SIZE(obj);
        for (Py_ssize_t i = 0; i < n; ++i) {
            // The length was read once, so a list that has since become shorter must end the loop
            // here. Testing before the comma is written keeps the output well formed.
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

// The interpreter's "gbk" codec as a table of its double-byte characters:
// lead 0x81-0xfe, trail 0x40-0xfe; 0 marks a pair the codec refuses. Built
// once, from the codec itself, on the first GBK text that is not ASCII.
const int kTrails = 0xfe - 0x40 + 1;
// Returns 126 rows of 191 entries, one row per lead byte. The vector is never freed, so the
// pointer stays valid for every later Parser.
const uint16_t* gbk_table() {
    static std::vector<uint16_t>* table = nullptr;  // under the GIL
    if (table) return table->data();
    auto* t = new std::vector<uint16_t>(size_t(0xfe - 0x81 + 1) * kTrails, 0);
    for (int lead = 0x81; lead <= 0xfe; ++lead) {
        for (int trail = 0x40; trail <= 0xfe; ++trail) {
            char pair[2] = {static_cast<char>(lead), static_cast<char>(trail)};
            PyObject* u = PyUnicode_Decode(pair, 2, "gbk", "strict");
            if (!u) {
                // A refused pair leaves a UnicodeDecodeError set; it must be cleared before the
                // next Python call. The entry stays 0.
                PyErr_Clear();
                continue;
            }
            if (PyUnicode_GET_LENGTH(u) == 1) {
                Py_UCS4 c = PyUnicode_READ_CHAR(u, 0);
                // The bytes 0xb0 0xa1 go to index 47 * 191 + 97 = 9074. Since stored characters
                // are at least 0x80, 0 cannot be mistaken for one. decode_string must use the same
                // index formula.
                if (c >= 0x80 && c <= 0xffff) (*t)[size_t(lead - 0x81) * kTrails + size_t(trail - 0x40)] = uint16_t(c);
            }
            Py_DECREF(u);
        }
    }
    // Published only when full, so an exception during the build leaves the pointer null and the
    // next call starts afresh.
    table = t;
    return table->data();
}

// A recursive descent parser for one document. It does not own the text, which must outlive it
// because both the cursor and the key cache point into it. After a Failed the cursor may be
// anywhere, so the object is of no further use.
class Parser {
public:
    Parser(const char* data, size_t size, const uint16_t* gbk = nullptr) : p_(data), end_(data + size), gbk_(gbk) {}

    py::object document() {
        skip_ws();
        py::object v = value(0);
        skip_ws();
        // Anything but whitespace after the value is refused, so `1 2` does not pass as 1.
        if (p_ != end_) throw Failed();
        return v;
    }

private:
    void skip_ws() {
        while (p_ < end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) ++p_;
    }

    // Moves the cursor only on a match. It does not look at what follows: in `nullx` the word
    // matches and the caller then stumbles over the x.
    bool literal(const char* word, size_t n) {
        if (static_cast<size_t>(end_ - p_) >= n && std::memcmp(p_, word, n) == 0) {
            p_ += n;
            return true;
        }
        return false;
    }

    // Picks the rule from the first byte. Callers skip whitespace beforehand, as none is accepted
    // here.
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
                // NaN and the infinities are not standard JSON, but Python's json reads them by
                // default.
                if (literal("NaN", 3)) return steal(PyFloat_FromDouble(std::nan("")));
                throw Failed();
            case 'I':
                if (literal("Infinity", 8)) return steal(PyFloat_FromDouble(HUGE_VAL));
                throw Failed();
            case '-':
                // On a mismatch the cursor is still on the minus sign, where number() expects to
                // start.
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
            // A leading zero ends the integer part, so `01` reads as 0 and the remaining 1 makes
            // the caller fail.
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        } else {
            throw Failed();
        }
        bool is_float = false;
        // The point counts only with a digit after it. In `1.` the number ends at 1 and the point
        // is left for the caller to refuse.
        if (p_ + 1 < end_ && *p_ == '.' && p_[1] >= '0' && p_[1] <= '9') {
            is_float = true;
            p_ += 2;
            while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
        }
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            // Looks ahead with q and commits only once a digit is found, so an `e` without digits
            // is not consumed.
            const char* q = p_ + 1;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            if (q < end_ && *q >= '0' && *q <= '9') {
                while (q < end_ && *q >= '0' && *q <= '9') ++q;
                p_ = q;
                is_float = true;
            }
        }
        size_t len = static_cast<size_t>(p_ - start);
        if (is_float) {
            double fast;
            if (exact_decimal(start, p_, fast)) return steal(PyFloat_FromDouble(fast));
            // The conversion below needs NUL-terminated text, which a slice of the input is not.
            // Up to 63 characters are copied to the stack, longer ones to the heap.
            char small[64];
            std::string big;
            const char* text = small;
            if (len < sizeof(small)) {
                std::memcpy(small, start, len);
                small[len] = '\0';
            } else {
                big.assign(start, len);
                text = big.c_str();
            }
            // With no overflow exception given, 1e999 becomes infinity instead of raising.
            double d = PyOS_string_to_double(text, nullptr, nullptr);
            if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            return steal(PyFloat_FromDouble(d));
        }
        bool negative = *start == '-';
        size_t digits = len - (negative ? 1 : 0);
        // Eighteen digits stay below 10^18 and so fit a long long, which makes the loop below free
        // of overflow checks.
        if (digits > 18) throw Failed();  // long integers: the interpreter's own limits apply
        long long v = 0;
        for (const char* q = start + (negative ? 1 : 0); q < p_; ++q) v = v * 10 + (*q - '0');
        return steal(PyLong_FromLongLong(negative ? -v : v));
    }

    // The value of a decimal number text when it is exact without strtod: a
    // mantissa of at most 15 digits and a power of ten within 10^22 are both
    // exact doubles, so one multiplication or division rounds correctly, as
    // strtod does.
    static bool exact_decimal(const char* s, const char* stop, double& out) {
        // Ends at 10^22, the largest power of ten that a double holds exactly.
        static const double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                         1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
        bool negative = *s == '-';
        if (negative) ++s;
        // Gathers the digits as an integer m and the point's position in exp10. `12.50` gives m =
        // 1250 and exp10 = -2, hence 1250 / 100 = 12.5; `1.5e3` gives 15 and -1 + 3 = 2, hence
        // 1500.
        uint64_t m = 0;
        int digits = 0, exp10 = 0;
        bool leading = true;
        for (; s < stop && *s >= '0' && *s <= '9'; ++s) {
            // Leading zeros do not use up the 15 digits.
            if (leading && *s == '0') continue;
            leading = false;
            m = m * 10 + uint64_t(*s - '0');
            if (++digits > 15) return false;
        }
        if (s < stop && *s == '.') {
            for (++s; s < stop && *s >= '0' && *s <= '9'; ++s) {
                if (leading && *s == '0') {
                    // A zero between the point and the first significant digit still shifts the
                    // value: `0.001` ends with m = 1 and exp10 = -3.
                    --exp10;
                    continue;
                }
                leading = false;
                m = m * 10 + uint64_t(*s - '0');
                --exp10;
                if (++digits > 15) return false;
            }
        }
        if (s < stop && (*s == 'e' || *s == 'E')) {
            ++s;
            bool eneg = false;
            if (*s == '+' || *s == '-') eneg = *s++ == '-';
            int e = 0;
            for (; s < stop; ++s) {
                e = e * 10 + (*s - '0');
                // Stops before a long exponent can overflow the int; the general conversion takes
                // over.
                if (e > 1000) return false;
            }
            exp10 += eneg ? -e : e;
        }
        double v = static_cast<double>(m);
        // Tested before the range, because zero stays zero whatever the exponent. The sign is
        // applied afterwards, so `-0.0` keeps its minus.
        if (m == 0) {
            v = 0.0;
        } else if (exp10 < -22 || exp10 > 22) {
            return false;
        } else if (exp10 < 0) {
            v /= kPow10[-exp10];
        } else {
            v *= kPow10[exp10];
        }
        out = negative ? -v : v;
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    // Reads four hex digits up to end_, which decode_string narrows so that an escape cannot run
    // past its string.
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

    // First pass: finds the closing quote and notes whether the bytes can be copied unchanged.
    // Decoding is left to decode_string.
    py::object string() {
        ++p_;  // the opening quote
        const char* start = p_;
        bool plain = true;
        while (p_ < end_) {
            unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') break;
            if (c < 0x20) throw Failed();
            if (c == '\\' || c >= 0x80) plain = false;
            // Both bytes are skipped together, so an escaped quote does not end the string and a
            // GBK trail byte of 0x5c is not taken for a backslash. The second byte is not checked
            // until decode_string.
            if (c == '\\' || (gbk_ && c >= 0x80)) {  // an escape, or a GBK pair (its trail may look like a quote)
                if (p_ + 1 >= end_) throw Failed();
                p_ += 2;
                continue;
            }
            ++p_;
        }
        if (p_ >= end_) throw Failed();
        const char* stop = p_;
        ++p_;  // the closing quote
        if (plain) {
            // A maximum character of 127 gives a string with one byte per character, so the bytes
            // can be copied straight in.
            PyObject* u = check(PyUnicode_New(stop - start, 127));
            std::memcpy(PyUnicode_DATA(u), start, static_cast<size_t>(stop - start));
            return steal(u);
        }
        return decode_string(start, stop);
    }

    // Object keys repeat (rows of a table): one text object per key.
    py::object key() {
        // Scans for a plain ASCII key. At an escape, a control character or a non-ASCII byte it
        // goes back to the opening quote and lets string() handle the key, uncached.
        const char* save = p_;
        ++p_;
        const char* start = p_;
        while (p_ < end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20 &&
               static_cast<unsigned char>(*p_) < 0x80)
            ++p_;
        if (p_ < end_ && *p_ == '"') {
            std::string_view text(start, static_cast<size_t>(p_ - start));
            ++p_;
            auto hit = keys_.find(text);
            if (hit != keys_.end()) return py::reinterpret_borrow<py::object>(hit->second);
            PyObject* u = check(PyUnicode_New(static_cast<Py_ssize_t>(text.size()), 127));
            std::memcpy(PyUnicode_DATA(u), text.data(), text.size());
            py::object k = steal(u);
            // The cap keeps the cache small when a document has many different keys; later ones
            // simply get a new object each time.
            if (keys_.size() < 256) {
                held_.push_back(k);
                keys_.emplace(text, k.ptr());
            }
            return k;
        }
        p_ = save;
        return string();
    }

    // A string with escapes or non-ASCII characters, as code points (lone
    // surrogates from \u escapes kept, as json keeps them).
    py::object decode_string(const char* s, const char* stop) {
        std::vector<Py_UCS4> cps;
        // The byte count is an upper bound, since no character takes less than one byte.
        cps.reserve(static_cast<size_t>(stop - s));
        Py_UCS4 maxchar = 127;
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
                                // The second escape was no low surrogate, so it is read again as a
                                // character of its own and the high one is kept alone.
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
            if (gbk_) {
                unsigned char t = static_cast<unsigned char>(s[1]);
                if (c < 0x81 || c > 0xfe || t < 0x40 || t > 0xfe) throw Failed();
                uint16_t v = gbk_[size_t(c - 0x81) * kTrails + size_t(t - 0x40)];
                if (!v) throw Failed();
                cps.push_back(v);
                s += 2;
                continue;
            }
            // One UTF-8 sequence (the caller's text is valid UTF-8).
            int extra = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
            // A sequence must end before the closing quote. For the bytes e2 82 ac, extra is 2,
            // the mask 0x0f leaves 2, and adding six bits twice gives 0x82 and then 0x20ac.
            if (stop - s <= extra) throw Failed();
            Py_UCS4 v = c & (0x3f >> extra);
            for (int i = 1; i <= extra; ++i) v = (v << 6) | (static_cast<unsigned char>(s[i]) & 0x3f);
            s += extra + 1;
            cps.push_back(v);
        }
        p_ = save;
        // The largest character sets the storage width of the new string, so it has to be known
        // before the string is created.
        for (Py_UCS4 c : cps)
            if (c > maxchar) maxchar = c;
        PyObject* u = check(PyUnicode_New(static_cast<Py_ssize_t>(cps.size()), maxchar));
        int kind = PyUnicode_KIND(u);
        void* data = PyUnicode_DATA(u);
        for (size_t i = 0; i < cps.size(); ++i) PyUnicode_WRITE(kind, data, static_cast<Py_ssize_t>(i), cps[i]);
        return steal(u);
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
            // Also reached after a comma, so `{"a":1,}` is refused.
            if (p_ >= end_ || *p_ != '"') throw Failed();
            py::object key = this->key();
            skip_ws();
            if (p_ >= end_ || *p_ != ':') throw Failed();
            ++p_;
            skip_ws();
            py::object v = value(depth);
            // A repeated key overwrites the earlier value, so the last one wins, as in json.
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
            // After a comma a value must follow: in `[1,]` value() meets the bracket and throws.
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
    const uint16_t* gbk_;  // set: the text is GBK, not UTF-8
    // The views point into the input text and the object pointers are borrowed; held_ owns the
    // references that keep them valid.
    std::unordered_map<std::string_view, PyObject*> keys_;
    std::vector<py::object> held_;
};

}  // namespace

// Appends to `out` and leaves what was there before untouched.
void json_dumps_compact(py::handle obj, std::string& out) {
    size_t mark = out.size();
    if (encode(obj.ptr(), out, 0)) return;
    // Drops whatever encode wrote before it gave up. The separators below match the fast path, so
    // both routes write the same compact form.
    out.resize(mark);
    py::object text = lib::json().dumps()(obj, py::arg("separators") = py::make_tuple(",", ":"));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    out.append(s, static_cast<size_t>(n));
}

// `text`, when given, is the same document as a str and spares the fallback a decode. Only Failed
// leads to the fallback; Python exceptions pass through to the caller.
py::object json_loads_utf8(const char* data, size_t size, py::handle text) {
    try {
        return Parser(data, size).document();
    } catch (Failed&) {
    }
    if (text) return lib::json().loads()(text);
    // Lets encoded surrogates through, which a strict UTF-8 decode would reject.
    py::object s = steal(PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "surrogatepass"));
    return lib::json().loads()(s);
}

}  // namespace kv

namespace kv {

py::object json_loads_gbk(const char* data, size_t size) {
    // Pure ASCII reads the same in GBK and UTF-8, so such a text needs no table and does not cause
    // one to be built.
    bool ascii = true;
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<unsigned char>(data[i]) >= 0x80) {
            ascii = false;
            break;
        }
    }
    try {
        return Parser(data, size, ascii ? nullptr : gbk_table()).document();
    } catch (Failed&) {
    }
    // Bytes that are not valid GBK raise UnicodeDecodeError here, before json sees the text.
    py::object text = steal(PyUnicode_Decode(data, static_cast<Py_ssize_t>(size), "gbk", "strict"));
    return lib::json().loads()(text);
}

}  // namespace kv
