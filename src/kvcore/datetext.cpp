/*
 * Turns fixed-layout date texts into timestamps by character position, with a small cache in front
 * of timestamp creation. timestamp_from_date_time tries parse_date_time on ASCII strings and hands
 * whatever it declines to timestamp_from_text.
 */
#include "kvcore/datetext.hpp"

#include <cstdint>

#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

// Leaves out untouched on failure; callers pass at most four digits, so the int cannot overflow.
bool digits(const char* s, size_t n, int& out) {
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = s[i];
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// "HH:MM:SS" at s.
bool clock_text(const char* s, Civil& c) {
    return s[2] == ':' && s[5] == ':' && digits(s, 2, c.hour) && digits(s + 3, 2, c.minute) &&
           digits(s + 6, 2, c.second);
}

}  // namespace

bool parse_date_time(const char* s, size_t n, Civil& out) {
    Civil c;
    int year = 0;
    size_t date_len = 0;
    // The length test comes first so that s[7] is in range. "20240105 09:30:00" is long enough
    // too, but its s[4] is '0', so it falls to the compact branch.
    if (n >= 10 && s[4] == '-' && s[7] == '-') {
        if (!digits(s, 4, year) || !digits(s + 5, 2, c.month) || !digits(s + 8, 2, c.day)) return false;
        date_len = 10;
    } else if (n >= 8) {
        if (!digits(s, 4, year) || !digits(s + 4, 2, c.month) || !digits(s + 6, 2, c.day)) return false;
        date_len = 8;
    } else {
        return false;
    }
    c.year = year;
    if (n == date_len) {
        // The nine extra characters are a space and an eight-character clock, giving total lengths
        // of 19 or 17.
        if (date_len != 10) return false;  // bare 8 digits: the compact form's own path
    } else if (n == date_len + 9) {
        if (s[date_len] != ' ' || !clock_text(s + date_len + 1, c)) return false;
    } else {
        return false;
    }
    if (!plausible(c)) return false;
    out = c;
    return true;
}

py::object timestamp_from_date_time(py::handle text) {
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        const char* s = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr()));
        Civil c;
        if (parse_date_time(s, static_cast<size_t>(n), c)) {
            // Rows and pushes come in time order, many in the same second:
            // the timestamps (immutable) of recent seconds are kept.
            struct Slot {
                int64_t seconds = 0;
                PyObject* ts = nullptr;
            };
            static Slot slots[256];
            int64_t sec = epoch_seconds(c);
            // The unsigned cast keeps the index within 0 to 255 even for times before 1970.
            // Seconds 1000 and 1256 both land in slot 232, where the later arrival replaces the
            // earlier.
            Slot& slot = slots[static_cast<uint64_t>(sec) & 255u];
            // The pointer test tells an empty slot from one holding second 0.
            if (slot.ts && slot.seconds == sec) return py::reinterpret_borrow<py::object>(slot.ts);
            py::object ts = timestamp_s(sec);
            Py_XDECREF(slot.ts);
            slot.ts = py::object(ts).release().ptr();
            slot.seconds = sec;
            return ts;
        }
    }
    return timestamp_from_text(text);
}

}  // namespace kv
