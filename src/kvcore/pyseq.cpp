/*
 * Carries out two sequence idioms, unpacking into exactly two values and summing values one at a
 * time, with the interpreter's own results and messages. unpack2 reads exact tuples and lists
 * directly and everything else through an iterator, and both ways report a bad count through
 * wrong_count. Sum is built in one of two ways by Python version: from 3.12 it collects values and
 * lets the builtin add them in result(); before that it keeps a running total whose mode starts at
 * INT and follows the type of the sum.
 */
#include "kvcore/pyseq.hpp"

#include <climits>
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
        // Only a type with neither tp_iter nor the sequence protocol gets the reworded message; a
        // TypeError raised inside an object's own __iter__ goes out unchanged.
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
    // Asking for a third item is the only way to detect a surplus, so an endless iterator stops
    // here after three steps.
    PyObject* extra = PyIter_Next(it);
    if (extra) {
        Py_DECREF(extra);
        wrong_count(3);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return {std::move(values[0]), std::move(values[1])};
}

#if PY_VERSION_HEX >= 0x030C0000

void Sum::add(py::handle value) { kept_.append(value); }
void Sum::add_double(double value) { kept_.append(py::float_(value)); }
py::object Sum::result() { return lib::builtins().sum()(kept_); }

#else

void Sum::add_object(py::handle value) {
    py::object start;
    if (mode_ == INT) {
        start = py::reinterpret_steal<py::object>(check(PyLong_FromLong(i_)));
    } else if (mode_ == FLOAT) {
        start = py::reinterpret_steal<py::object>(check(PyFloat_FromDouble(f_)));
    } else {
        start = acc_;
    }
    acc_ = py::reinterpret_steal<py::object>(check(PyNumber_Add(start.ptr(), value.ptr())));
    if (PyFloat_CheckExact(acc_.ptr())) {
        mode_ = FLOAT;
        f_ = PyFloat_AS_DOUBLE(acc_.ptr());
    } else {
        mode_ = OBJECT;
    }
}

void Sum::add(py::handle value) {
    PyObject* v = value.ptr();
    if (mode_ == INT && PyLong_CheckExact(v)) {
        int overflow = 0;
        long b = PyLong_AsLongAndOverflow(v, &overflow);
        // Room is tested before adding, because signed overflow is undefined in C++. With i_ at
        // LONG_MAX - 1, b = 1 is added here, while b = 2 goes to add_object and becomes a Python
        // int in OBJECT mode.
        if (overflow == 0 && (i_ >= 0 ? b <= LONG_MAX - i_ : b >= LONG_MIN - i_)) {
            i_ += b;
            return;
        }
    } else if (mode_ == FLOAT && PyFloat_CheckExact(v)) {
        f_ += PyFloat_AS_DOUBLE(v);
        return;
    }
    add_object(value);
}

void Sum::add_double(double value) {
    if (mode_ == FLOAT) {
        f_ += value;
    } else if (mode_ == INT) {
        f_ = static_cast<double>(i_) + value;  // int + float: the int made a double
        mode_ = FLOAT;
    } else {
        add_object(py::float_(value));
    }
}

py::object Sum::result() {
    if (mode_ == INT) return py::reinterpret_steal<py::object>(check(PyLong_FromLong(i_)));
    if (mode_ == FLOAT) return py::reinterpret_steal<py::object>(check(PyFloat_FromDouble(f_)));
    return acc_;
}

#endif

}  // namespace kv
