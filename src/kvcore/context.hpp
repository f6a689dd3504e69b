// Python's `with` statement from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace kv {
namespace py = pybind11;

// `with cm: return body()`: __enter__ and __exit__ are looked up on the
// type, as the statement does. An error raised by the body reaches __exit__
// with its type, value and traceback and is raised again unless __exit__
// answers true (then the result is None); an error of __exit__ itself
// replaces it, chained to it.
py::object with_context(py::handle cm, const std::function<py::object()>& body);

}  // namespace kv
