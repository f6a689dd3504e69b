// Python's round(x, ndigits) from C++, with an exact fast path for floats.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// round(x, ndigits) for a float x and 0 <= ndigits <= 15: the double nearest
// to the multiple of 10**-ndigits nearest to the exact value of x, ties to
// even, as Python's float.__round__ gives. False when the fast path does not
// apply (the caller then asks Python).
bool round_double(double x, int ndigits, double& out);

// Python's round(x, ndigits), taking the fast path for exact floats.
py::object round_to(py::handle x, int ndigits);

}  // namespace kv
