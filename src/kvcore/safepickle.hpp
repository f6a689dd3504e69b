// Loading pickles that come from a peer.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Unpickle `data` (bytes) admitting only data types: the builtin scalars and
// containers, bytes, datetime and collections types, numpy arrays, scalars
// and dtypes, and the pandas frames, series, indexes, arrays, timestamps and
// offsets a data service sends. Any other global raises pickle.UnpicklingError
// before it is looked up, so nothing of it runs. A state goes only to an
// object that nothing but the load holds, items only into builtin
// containers, and what numpy and pandas would trust is checked (a dtype's
// flags and layout, categorical and multi-index codes), so that no answer can
// make them misread memory or change an object the process shares.
py::object safe_loads(py::handle data);

}  // namespace kv
