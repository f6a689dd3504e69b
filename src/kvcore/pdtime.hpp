// pandas timestamps from C++: civil-time arithmetic, a fast maker of the
// second-resolution timestamps that pandas' parser gives for whole-second
// texts, and the parser itself with a fast path for compact digit texts.
//
//   kv::Civil c;
//   if (kv::parse_compact(text, len, c)) ts = kv::timestamp_s(kv::epoch_seconds(c));
//   else ts = kv::lib::pandas().Timestamp()(text);
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace kv {
namespace py = pybind11;

struct Civil {
    int64_t year = 0;
    int month = 0, day = 0, hour = 0, minute = 0, second = 0;
};

// Days from 1970-01-01 to the given proleptic Gregorian date.
int64_t days_from_civil(int64_t year, int month, int day);
Civil civil_from_seconds(int64_t seconds);
inline int64_t epoch_seconds(const Civil& c) {
    return days_from_civil(c.year, c.month, c.day) * 86400 + c.hour * 3600 + c.minute * 60 + c.second;
}

// A calendar time in the range where the fast paths are used (years 1900 to
// 2200, real months, days, hours, minutes and seconds). Outside it callers
// hand the text to pandas' parser, which decides.
bool plausible(const Civil& c);

// Digit texts "%Y%m%d" (8 digits) and "%Y%m%d%H%M%S" (14 digits) that are
// plausible times; false for anything else.
bool parse_compact(const char* s, size_t n, Civil& out);

// The pandas Timestamp of `seconds` since the epoch, tz-naive, at second
// resolution: equal to, and of the same unit as, what pandas.Timestamp
// gives for a whole-second text of that time.
py::object timestamp_s(int64_t seconds);

// pandas.Timestamp(text) for a text object, taking the fast path for compact
// digit texts.
py::object timestamp_from_text(py::handle text);

}  // namespace kv
