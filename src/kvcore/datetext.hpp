// Whole-second date and time texts as the trading client writes them, read
// without pandas' general parser: "YYYY-MM-DD HH:MM:SS", "YYYYMMDD HH:MM:SS"
// and "YYYY-MM-DD". Anything else goes to pandas.Timestamp, which decides.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

#include "kvcore/pdtime.hpp"

namespace kv {
namespace py = pybind11;

// True for a plausible time in one of the three forms above (ASCII digits
// only); `out` then holds it.
bool parse_date_time(const char* s, size_t n, Civil& out);

// pandas.Timestamp(text) for a str: the same value and unit, taking the fast
// path for the forms above and for the compact digit forms.
py::object timestamp_from_date_time(py::handle text);

}  // namespace kv
