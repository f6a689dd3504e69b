// An attribute that may be missing: Python's `getattr(obj, name, None)` and
// `hasattr(obj, name)`, where only AttributeError means "missing" and every
// other error propagates.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"

namespace kv {
namespace py = pybind11;

// The attribute, or a null object when the lookup raises AttributeError.
inline py::object attr_or_null(py::handle obj, const Name& name) {
    PyObject* value = PyObject_GetAttr(obj.ptr(), name().ptr());
    if (value) return py::reinterpret_steal<py::object>(value);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::object();
}

inline bool has_attr(py::handle obj, const Name& name) { return static_cast<bool>(attr_or_null(obj, name)); }

}  // namespace kv
