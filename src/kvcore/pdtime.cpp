#include "kvcore/pdtime.hpp"

#include <cstdio>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

int64_t days_from_civil(int64_t y, int m, int d) {
    // Howard Hinnant's algorithm: eras of 400 years starting on March 1st.
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Civil civil_from_seconds(int64_t seconds) {
    int64_t z = (seconds >= 0 ? seconds : seconds - 86399) / 86400;
    int64_t secs = seconds - z * 86400;
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const int64_t doe = z - era * 146097;
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    Civil c;
    c.day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
    c.month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
    c.year = yoe + era * 400 + (c.month <= 2);
    c.hour = static_cast<int>(secs / 3600);
    c.minute = static_cast<int>(secs % 3600 / 60);
    c.second = static_cast<int>(secs % 60);
    return c;
}

namespace {

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int days_in_month(int64_t y, int m) {
    static const int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

int digits(const char* s, int n) {
    int v = 0;
    for (int i = 0; i < n; ++i) v = v * 10 + (s[i] - '0');
    return v;
}

// Second-resolution timestamps are made the way pandas unpickles them: the
// function and argument layout come from a sample's __reduce__, and are
// checked once against the parser's own answer. Should a pandas release
// change that protocol, the parser itself is used.
struct TimestampMaker {
    py::object fn;       // null: use the parser
    py::object args;     // template argument tuple, value first
    TimestampMaker() {
        py::handle Timestamp = lib::pandas().Timestamp();
        const char* sample = "2024-03-15 09:30:00";
        py::object want = Timestamp(sample);
        try {
            py::tuple red = want.attr("__reduce__")();
            py::object f = red[0];
            py::tuple a = red[1];
            if (a.size() >= 1 && PyLong_Check(a[0].ptr())) {
                py::list copy(a);
                copy[0] = py::int_(1710495000LL);
                py::object got = f(*py::tuple(copy));
                if (Py_TYPE(got.ptr()) == Py_TYPE(want.ptr()) && eq(got, want) &&
                    eq(got.attr("unit"), want.attr("unit"))) {
                    fn = f;
                    args = py::tuple(copy);
                }
            }
        } catch (py::error_already_set& e) {
            if (!is_ordinary(e)) throw;
        }
    }
};

const TimestampMaker& maker() {
    // Made under the GIL on first use, and never destroyed: its objects must
    // outlive the interpreter's finalisation. Not a guarded static: making it
    // runs Python code (pandas' import among it), which lets other threads
    // take the GIL; one that asked for the maker then would wait on the guard
    // while holding the GIL that the first one needs.
    static const TimestampMaker* made = nullptr;
    if (!made) {
        const TimestampMaker* m = new TimestampMaker();
        if (made)
            delete m;  // another thread made it meanwhile
        else
            made = m;
    }
    return *made;
}

}  // namespace

bool plausible(const Civil& c) {
    return c.year >= 1900 && c.year <= 2200 && c.month >= 1 && c.month <= 12 && c.day >= 1 &&
           c.day <= days_in_month(c.year, c.month) && c.hour >= 0 && c.hour <= 23 && c.minute >= 0 &&
           c.minute <= 59 && c.second >= 0 && c.second <= 59;
}

bool parse_compact(const char* s, size_t n, Civil& out) {
    if (n != 8 && n != 14) return false;
    for (size_t i = 0; i < n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    Civil c;
    c.year = digits(s, 4);
    c.month = digits(s + 4, 2);
    c.day = digits(s + 6, 2);
    if (n == 14) {
        c.hour = digits(s + 8, 2);
        c.minute = digits(s + 10, 2);
        c.second = digits(s + 12, 2);
    }
    if (!plausible(c)) return false;
    out = c;
    return true;
}

py::object timestamp_s(int64_t seconds) {
    const TimestampMaker& m = maker();
    if (m.fn) {
        // Reuse the template: only the value differs.
        size_t n = PyTuple_GET_SIZE(m.args.ptr());
        PyObject* argv[8];
        if (n <= 8) {
            py::int_ value(seconds);
            argv[0] = value.ptr();
            for (size_t i = 1; i < n; ++i) argv[i] = PyTuple_GET_ITEM(m.args.ptr(), i);
            return steal(PyObject_Vectorcall(m.fn.ptr(), argv, n, nullptr));
        }
    }
    // The parser's own answer for the text of that time.
    Civil c = civil_from_seconds(seconds);
    char text[64];
    std::snprintf(text, sizeof text, "%lld-%02d-%02d %02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day,
                  c.hour, c.minute, c.second);
    return lib::pandas().Timestamp()(text);
}

py::object timestamp_from_text(py::handle text) {
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
        if (!s) throw py::error_already_set();
        Civil c;
        if (parse_compact(s, static_cast<size_t>(n), c)) return timestamp_s(epoch_seconds(c));
    }
    return lib::pandas().Timestamp()(text);
}

}  // namespace kv
