// Reading jsonpickle documents without running what they name.
//
// jsonpickle's own decoder imports and calls whatever module, class or
// function a document names. This one rebuilds a fixed set of data types
// and refuses every other tag with ValueError, having called nothing that the
// document names:
//   - JSON values, lists and dicts; py/tuple, py/set, py/b64 (bytes);
//   - py/id references, numbered as jsonpickle numbers them;
//   - datetime.date, datetime.datetime, datetime.time (naive, or with a
//     datetime.timezone), datetime.timedelta, datetime.timezone;
//   - pandas Timestamps (naive or with a datetime.timezone);
//   - numpy bool, integer and float scalars, from their bytes;
//   - members of the enumerations of the packages vlquant and korvane, by value.
// Each value is rebuilt through the public constructor of its fixed type,
// which checks it. For every document that jsonpickle.dumps writes for such
// values the result equals what jsonpickle.loads gives.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Decode jsonpickle text (str). JSON syntax errors are json's ValueError.
py::object jsonpickle_loads(py::handle text);

}  // namespace kv
