// Python semantics from C++: truth, equality, and names read at call time.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"

namespace kv {
namespace py = pybind11;

// The new reference that a C-API call returned; its error raised when null.
inline py::object steal(PyObject* result) { return py::reinterpret_steal<py::object>(check(result)); }

// Python's `bool(obj)`; errors propagate.
inline bool truth(py::handle obj) {
    int r = PyObject_IsTrue(obj.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python's `a == b` taken as truth (no identity shortcut: NaN != NaN).
inline bool eq(py::handle a, py::handle b) {
    py::object r = py::reinterpret_steal<py::object>(check(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ)));
    return truth(r);
}

// Python's `a > b`, `a < b` and friends taken as truth.
inline bool compare(py::handle a, py::handle b, int op) {
    py::object r = py::reinterpret_steal<py::object>(check(PyObject_RichCompare(a.ptr(), b.ptr(), op)));
    return truth(r);
}

// `str(obj)` and `repr(obj)` as pybind11 strings.
inline py::str str(py::handle obj) { return py::reinterpret_steal<py::str>(check(PyObject_Str(obj.ptr()))); }
inline py::str repr(py::handle obj) { return py::reinterpret_steal<py::str>(check(PyObject_Repr(obj.ptr()))); }

// An instance's own attribute dictionary (`vars(obj)`).
inline py::dict instance_dict(py::handle obj) {
    return py::reinterpret_steal<py::dict>(check(PyObject_GenericGetDict(obj.ptr(), nullptr)));
}

// A module's globals, for collaborators that are looked up at each call so that
// callers and tests can replace them (`vl_api`, `system_log`, ...).
class Globals {
public:
    Globals() = default;
    explicit Globals(py::module_ m) : dict_(py::object(m.attr("__dict__")).release().ptr()) {}
    void bind(py::module_ m) { dict_ = py::object(m.attr("__dict__")).release().ptr(); }
    // The current value; NameError when the name is gone, as in Python.
    py::object operator[](const Name& name) const {
        PyObject* v = PyDict_GetItemWithError(dict_, name().ptr());
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            raise(PyExc_NameError, std::string("name '") + name.c_str() + "' is not defined");
        }
        return py::reinterpret_borrow<py::object>(v);
    }
    void set(const Name& name, py::handle value) const {
        check(PyDict_SetItem(dict_, name().ptr(), value.ptr()) == 0);
    }
    py::handle dict() const { return dict_; }

private:
    PyObject* dict_ = nullptr;  // the module lives for the process
};

}  // namespace kv
