// Python's `with` statement from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace kv {
namespace py = pybind11;

// `with cm as entered: return body(entered)`, by the statement's rules:
// __enter__ and __exit__ are looked up on the type (both before __enter__ is
// called); every failure of the body, C++ ones included (converted to their
// Python error first), reaches __exit__ as (type, value, traceback), the
// traceback None when the failure has none, while it is the exception being
// handled (sys.exc_info()); it is raised again unless __exit__ answers true,
// which suppresses it (the result is then None). A failure of __exit__ itself
// replaces the body's, with the body's as its __context__.
py::object with_context(py::handle cm, const std::function<py::object(py::handle entered)>& body);

// The same, for a body that does not use what __enter__ returned.
py::object with_context(py::handle cm, const std::function<py::object()>& body);

}  // namespace kv
