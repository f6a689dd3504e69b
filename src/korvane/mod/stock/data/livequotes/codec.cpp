// The quote services' two integer time forms.
//
// Packed minute time: (year - FIXED_YEAR) << 20 | month << 16 | day << 11 |
// hour << 6 | minute, read from its 28 most significant binary digits.
// Decimal minute time: the digits of year - FIXED_YEAR_OLD followed by
// MMDDHHMM.
//
// Plain calendar times are computed here; any other field values go to
// pandas' parser as the text the forms define, so that the parser decides
// them (and raises its own errors).
#include <charconv>
#include <cstdio>
#include <cstring>

#include "livequotes.hpp"

namespace livequotes {

namespace {

// Converts between time text, the two integer forms and times. convert_dt sends text to the packed
// encoder and other values to one of two decoders, chosen by `binary`. Both decimal entry points
// normally meet in decimal_digits, which hands what it cannot compute to decimal_slow. A Time
// comes back either with `plain` set and its epoch seconds filled in, or holding a pandas object.
// The base years are read from module globals during each conversion that uses them, so they must
// be set beforehand.
const kv::Name kYear{"year"}, kMonth{"month"}, kDay{"day"}, kHour{"hour"}, kMinute{"minute"};
const kv::Name kBitLength{"bit_length"}, kStrftime{"strftime"};

// Accepts ASCII digits only and refuses empty text; signs, blanks and underscores are left to
// Python's int().
bool all_digits(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return n > 0;
}

int two(const char* s) { return (s[0] - '0') * 10 + (s[1] - '0'); }

// A module global that holds a machine-sized integer.
bool global_int(const kv::Name& name, int64_t& out, py::object& obj) {
    // Filled in even when the function returns false, so that the caller can still add the base
    // year by Python's own rules.
    obj = g[name];
    if (!PyLong_CheckExact(obj.ptr())) return false;
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj.ptr(), &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    out = v;
    return true;
}

Time parsed(py::handle text) {
    Time t;
    t.obj = kv::lib::pandas().Timestamp()(text);
    return t;
}

Time plain(const kv::Civil& c) {
    Time t;
    t.plain = true;
    t.seconds = kv::epoch_seconds(c);
    return t;
}

py::str slice(py::handle s, Py_ssize_t start, Py_ssize_t end) {
    return py::reinterpret_steal<py::str>(kv::check(PyUnicode_Substring(s.ptr(), start, end)));
}

// The decimal form through the interpreter: year = int(s[:-8]) +
// FIXED_YEAR_OLD, then the parser reads "{year}{MMDD} {HHMM}".
Time decimal_slow(py::handle s) {
    Py_ssize_t len = PyUnicode_GET_LENGTH(s.ptr());
    // With eight characters or fewer the head is empty and the integer conversion raises, so the
    // slices below are never taken at a negative position.
    py::str head = slice(s, 0, len > 8 ? len - 8 : 0);
    py::object year = kv::steal(PyLong_FromUnicodeObject(head.ptr(), 10));
    py::object fixed_old = g[kFixedYearOld];
    year = kv::steal(PyNumber_Add(year.ptr(), fixed_old.ptr()));
    py::str text = py::str("{}{} {}").format(year, slice(s, len - 8, len - 4), slice(s, len - 4, len));
    return parsed(text);
}

// The decimal form of a digit text, as str() of the number writes it.
Time decimal_digits(const char* s, size_t n) {
    int64_t fixed_old = 0;
    py::object fixed_obj;
    // These limits rule out overflow: a head of at most 18 digits is below 10^18 and the base year
    // is within 2^60, so the sum stays far inside 64 bits.
    if (n >= 9 && n - 8 <= 18 && global_int(kFixedYearOld, fixed_old, fixed_obj) && fixed_old > -(int64_t(1) << 60) &&
        fixed_old < (int64_t(1) << 60)) {
        int64_t head = 0;
        // "1203150930" has ten digits: the head is 12, and the last eight give month 3, day 15,
        // hour 9 and minute 30.
        for (size_t i = 0; i + 8 < n; ++i) head = head * 10 + (s[i] - '0');
        kv::Civil c;
        c.year = head + fixed_old;
        c.month = two(s + n - 8);
        c.day = two(s + n - 6);
        c.hour = two(s + n - 4);
        c.minute = two(s + n - 2);
        if (kv::plausible(c)) return plain(c);
    }
    return decimal_slow(py::str(s, n));
}

}  // namespace

bool plain_float(const char* s, size_t n, double& out) {
    // [+-]? (digits [. digits*] | . digits) ([eE] [+-]? digits)?
    size_t i = 0;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    size_t mant = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
    if (i < n && s[i] == '.') {
        ++i;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++mant;
    }
    if (mant == 0) return false;
    if (i < n && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
        size_t exp = 0;
        while (i < n && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    if (i != n) return false;
    // from_chars does not accept a leading plus sign, though it does accept a minus. The grammar
    // check above also keeps out "inf" and "nan", which from_chars would take.
    const char* begin = s[0] == '+' ? s + 1 : s;
    double v = 0;
    auto r = std::from_chars(begin, s + n, v, std::chars_format::general);
    // Text that fits the grammar can still fail here, as "1e999" does by being out of range; `out`
    // is written only on success.
    if (r.ec != std::errc() || r.ptr != s + n) return false;
    out = v;
    return true;
}

Time parse_time_text(const char* s, size_t n) {
    kv::Civil c;
    if (kv::parse_compact(s, n, c)) return plain(c);
    return parsed(py::str(s, n));
}

py::object encode_packed(py::handle text) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    kv::Civil c;
    py::object year_obj;
    if (kv::parse_compact(s, static_cast<size_t>(n), c)) {
        year_obj = py::int_(c.year);
    } else {
        py::object ts = kv::lib::pandas().Timestamp()(text);
        // The date fields of NaT are nan and not integers, so it is refused before they are cast.
        if (ts.is(kv::lib::pandas().NaT())) kv::raise(PyExc_ValueError, "NaT has no packed minute time");
        year_obj = ts.attr(kYear());
        c.month = ts.attr(kMonth()).cast<int>();
        c.day = ts.attr(kDay()).cast<int>();
        c.hour = ts.attr(kHour()).cast<int>();
        c.minute = ts.attr(kMinute()).cast<int>();
    }
    py::object offset_obj = kv::steal(PyNumber_Subtract(year_obj.ptr(), py::object(g[kFixedYear]).ptr()));
    // Refuses a non-integral result, such as one from a float base year, instead of truncating it.
    offset_obj = kv::steal(PyNumber_Index(offset_obj.ptr()));
    int64_t offset = offset_obj.cast<int64_t>();
    if (offset < 0)
        kv::raise(PyExc_ValueError, "the year " + py::str(year_obj).cast<std::string>() +
                                        " lies before the base year of the packed minute time");
    // Minute takes 6 bits, hour 5, day 5 and month 4, so the sums never carry into a neighbour.
    // Offset 20, 15 March, 09:30 gives 20971520 + 196608 + 30720 + 576 + 30 = 21199454. Seconds
    // are dropped.
    int64_t value = (offset << 20) + (int64_t(c.month) << 16) + (int64_t(c.day) << 11) + (int64_t(c.hour) << 6) +
                    c.minute;
    return py::int_(value);
}

namespace {

// The 28 most significant binary digits of a non-negative integer (all of
// them, padded, when it has fewer).
uint64_t top28(py::handle value) {
    py::object v = kv::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long x = PyLong_AsLongLongAndOverflow(v.ptr(), &overflow);
    // An overflow also returns -1 but sets no exception, so only a real error leaves here.
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow < 0 || (!overflow && x < 0))
        kv::raise(PyExc_ValueError, "a packed minute time is not negative: " + py::str(v).cast<std::string>());
    if (!overflow) {
        auto u = static_cast<uint64_t>(x);
        // Zero is handled apart because __builtin_clzll is undefined for it. A 30-bit value is
        // then shifted right by 2, and one of 28 bits or fewer is kept as it is.
        int bits = u ? 64 - __builtin_clzll(u) : 0;
        return bits > 28 ? u >> (bits - 28) : u;
    }
    // Only positive values beyond 64-bit signed range get here; they have at least 64 bits, so the
    // shift count is positive.
    size_t bits = v.attr(kBitLength())().cast<size_t>();
    return v.attr("__rshift__")(py::int_(bits - 28)).cast<uint64_t>();
}

}  // namespace

Time decode_packed(py::handle value) {
    uint64_t x = top28(value);
    // Undoes the shifts of encode_packed: 21199454 gives offset 20, month 3, day 15, hour 9 and
    // minute 30. The masks also let through values such as month 15 or minute 63, which is why
    // plausibility is tested below.
    int64_t offset = static_cast<int64_t>((x >> 20) & 0xFF);
    kv::Civil c;
    c.month = static_cast<int>((x >> 16) & 0xF);
    c.day = static_cast<int>((x >> 11) & 0x1F);
    c.hour = static_cast<int>((x >> 6) & 0x1F);
    c.minute = static_cast<int>(x & 0x3F);
    int64_t fixed = 0;
    py::object fixed_obj;
    py::object year_obj;
    if (global_int(kFixedYear, fixed, fixed_obj)) {
        c.year = offset + fixed;
        if (kv::plausible(c)) return plain(c);
        year_obj = py::int_(c.year);
    } else {
        year_obj = kv::steal(PyNumber_Add(py::int_(offset).ptr(), fixed_obj.ptr()));
    }
    return parsed(py::str("{}-{}-{} {}:{}").format(year_obj, c.month, c.day, c.hour, c.minute));
}

Time decode_decimal(py::handle value) {
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow && v >= 0) {
            char buf[24];
            auto r = std::to_chars(buf, buf + sizeof buf, v);
            return decimal_digits(buf, static_cast<size_t>(r.ptr - buf));
        }
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    // Negative, oversized and non-int values continue as text; an integer of another type that
    // prints as bare digits rejoins the computed path.
    py::str s = py::reinterpret_steal<py::str>(kv::check(PyObject_Str(value.ptr())));
    Py_ssize_t n = 0;
    const char* u = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!u) throw py::error_already_set();
    if (all_digits(u, static_cast<size_t>(n))) return decimal_digits(u, static_cast<size_t>(n));
    return decimal_slow(s);
}

Time decode_decimal_text(const char* s, size_t n) {
    if (all_digits(s, n)) {
        // int(text) drops leading zeros before the number is written out.
        size_t i = 0;
        while (i + 1 < n && s[i] == '0') ++i;
        // One digit is always kept, so "000" is read as "0".
        return decimal_digits(s + i, n - i);
    }
    py::str text(s, n);
    // Takes whatever int() takes, such as a leading plus sign or surrounding blanks, and raises
    // for the rest.
    py::object v = kv::steal(PyLong_FromUnicodeObject(text.ptr(), 10));
    return decode_decimal(v);
}

py::object day_text(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        kv::Civil c;
        if (kv::parse_compact(s, static_cast<size_t>(n), c)) {
            char buf[16];
            std::snprintf(buf, sizeof buf, "%04d%02d%02d", static_cast<int>(c.year), c.month, c.day);
            return py::str(buf);
        }
    }
    // Reached by text outside the compact form and by values that are not text.
    return kv::lib::pandas().Timestamp()(text).attr(kStrftime())("%Y%m%d");
}

py::object convert_dt(py::handle date_obj, py::handle binary) {
    // Text is tested first, so `binary` has no effect on it.
    if (PyUnicode_Check(date_obj.ptr())) return encode_packed(date_obj);
    if (kv::truth(binary)) return decode_packed(date_obj).timestamp();
    return decode_decimal(date_obj).timestamp();
}

}  // namespace livequotes
