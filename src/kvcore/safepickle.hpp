// Loading pickles that come from a peer.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Unpickle `data` (bytes or another contiguous buffer) without running the
// code that a pickle names. The opcodes are first read into a neutral tree
// (see picklereader.hpp); then the shapes that data types pickle into are
// rebuilt through the public constructors that check their input: the builtin
// scalars and containers, datetime, collections and time-zone types, numpy
// arrays, scalars and dtypes of a fixed set of kinds, and the pandas frames,
// series, indexes, arrays, timestamps and offsets that a data service sends.
// Everything else, and every state that does not fit its type (lengths,
// shapes, codes, block placements), raises pickle.UnpicklingError naming
// what was refused; no step makes more elements than the pickle describes.
py::object safe_loads(py::handle data);

}  // namespace kv
