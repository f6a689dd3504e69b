#include "kvcore/pyseq.hpp"

#include <string>

#include "kvcore/pylib.hpp"

namespace kv {

static void wrong_count(Py_ssize_t n) {
    if (n < 2) raise(PyExc_ValueError, "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

std::pair<py::object, py::object> unpack2(py::handle pair) {
    PyObject* p = pair.ptr();
    if (PyTuple_CheckExact(p) || PyList_CheckExact(p)) {
        Py_ssize_t n = PySequence_Fast_GET_SIZE(p);
        if (n != 2) wrong_count(n);
        PyObject** items = PySequence_Fast_ITEMS(p);
        return {py::reinterpret_borrow<py::object>(items[0]), py::reinterpret_borrow<py::object>(items[1])};
    }
    PyObject* it = PyObject_GetIter(p);
    if (!it) {
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !Py_TYPE(p)->tp_iter && !PySequence_Check(p)) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", Py_TYPE(p)->tp_name);
        }
        throw py::error_already_set();
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object values[2];
    for (Py_ssize_t i = 0; i < 2; ++i) {
        PyObject* v = PyIter_Next(it);
        if (!v) {
            if (PyErr_Occurred()) throw py::error_already_set();
            wrong_count(i);
        }
        values[i] = py::reinterpret_steal<py::object>(v);
    }
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        wrong_count(3);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

Sum::Sum() : acc_(py::reinterpret_steal<py::object>(check(PyLong_FromLong(0)))) {}

void Sum::add(py::handle value) {
#if PY_VERSION_HEX >= 0x030C0000
    kept_.append(value);
#else
    acc_ = py::reinterpret_steal<py::object>(check(PyNumber_Add(acc_.ptr(), value.ptr())));
#endif
}

py::object Sum::result() {
#if PY_VERSION_HEX >= 0x030C0000
    return lib::builtins().sum()(kept_);
#else
    return acc_;
#endif
}

}  // namespace kv
