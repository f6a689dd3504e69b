// Python's sequence idioms from C++: `a, b = pair`, `for x in seq` and
// `sum(values)`, with the interpreter's own results and errors.
#pragma once
#include <pybind11/pybind11.h>

#include <utility>

#include "kvcore/errors.hpp"

namespace kv {
namespace py = pybind11;

// `a, b = pair`: exactly two values from any iterable (ValueError or
// TypeError as the interpreter raises them).
std::pair<py::object, py::object> unpack2(py::handle pair);

// `for item in seq: f(item)`. Lists and tuples are walked by index, as their
// iterators do (a list that changes size while walked is seen as it stands);
// anything else through its iterator.
template <class F>
void for_each(py::handle seq, F&& f) {
    PyObject* s = seq.ptr();
    if (PyList_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(s); ++i) {
            py::object item = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(s, i));  // held while f runs
            f(static_cast<const py::object&>(item));
        }
        return;
    }
    if (PyTuple_CheckExact(s)) {
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(s); ++i)
            f(py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(s, i)));
        return;
    }
    py::object it = py::reinterpret_steal<py::object>(check(PyObject_GetIter(s)));
    while (PyObject* item = PyIter_Next(it.ptr())) f(py::reinterpret_steal<py::object>(item));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// `sum(values)` with the start 0, fed one value at a time, with the
// builtin's result. Up to Python 3.11 the builtin adds in order, keeping a
// C long while the values are ints and a C double once the sum is a float;
// so does this. Later versions add floats with compensation, so there the
// values are kept and handed to the builtin.
class Sum {
public:
    void add(py::handle value);
    // add(float(value)) without making the float.
    void add_double(double value);
    py::object result();

private:
#if PY_VERSION_HEX >= 0x030C0000
    py::list kept_;
#else
    void add_object(py::handle value);
    enum Mode { INT, FLOAT, OBJECT } mode_ = INT;
    long i_ = 0;
    double f_ = 0.0;
    py::object acc_;
#endif
};

}  // namespace kv
