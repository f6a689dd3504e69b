// Loading pickles that come from a peer.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Unpickle `data` (bytes) admitting only data types: the builtin scalars and
// containers, bytes, datetime and collections types, numpy arrays, scalars
// and dtypes, and the pandas frames, series, indexes, arrays, timestamps and
// offsets a data service sends. Any other global raises pickle.UnpicklingError
// before it is looked up, so nothing of it runs. Numpy dtypes and arrays get
// their state only while fresh, and a dtype only the flags and layout numpy
// itself gives it, so no state can make numpy misread memory.
py::object safe_loads(py::handle data);

}  // namespace kv
