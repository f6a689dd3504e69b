// Python's arithmetic on numbers, done in C doubles where Python's own float
// arithmetic would be: both operands exact floats or exact ints, one of them
// a float. The result is then the float Python makes, without the generic
// dispatch; anything else (ints alone, float subclasses such as numpy's
// scalars, other types, a zero divisor) takes the generic path, which also
// raises what Python raises.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/pyops.hpp"
#if PY_VERSION_HEX < 0x030B0000
#include <longintrepr.h>
#endif

namespace kv {
namespace num {
namespace py = pybind11;

// The sign of an int (-1, 0 or 1). Py_SIZE carries it only before 3.12.
inline int int_sign(PyObject* v) {
#if PY_VERSION_HEX < 0x030C0000
    Py_ssize_t size = Py_SIZE(v);
    return size < 0 ? -1 : size > 0;
#else
    return _PyLong_Sign(v);
#endif
}

// The value of an exact int that a double holds exactly (|v| <= 2**53);
// false for anything larger. The one-digit ints are read from their digit
// where the interpreter's layout of ints is public.
inline bool exact_int(PyObject* v, double& out) {
#if PY_VERSION_HEX < 0x030C0000
    Py_ssize_t size = Py_SIZE(v);
    if (size >= -1 && size <= 1) {
        out = size == 0 ? 0.0 : static_cast<double>(size) * reinterpret_cast<PyLongObject*>(v)->ob_digit[0];
        return true;
    }
#endif
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(v, &overflow);
    if (overflow || (n == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return false;
    }
    constexpr long long kExact = 1LL << 53;
    if (n > kExact || n < -kExact) return false;
    out = static_cast<double>(n);
    return true;
}

// The value of an exact float, or of an exact int as float arithmetic
// converts it; false for anything else or an int out of a double's range.
inline bool plain(PyObject* v, double& out) {
    if (PyFloat_CheckExact(v)) {
        out = PyFloat_AS_DOUBLE(v);
        return true;
    }
    if (!PyLong_CheckExact(v)) return false;
    if (exact_int(v, out)) return true;
    out = PyLong_AsDouble(v);
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

// Both operands as float arithmetic takes them, when it is float arithmetic
// (one of them an exact float).
inline bool plain_pair(py::handle a, py::handle b, double& x, double& y) {
    if (PyFloat_CheckExact(a.ptr())) {
        x = PyFloat_AS_DOUBLE(a.ptr());
        return plain(b.ptr(), y);
    }
    if (PyFloat_CheckExact(b.ptr())) {
        y = PyFloat_AS_DOUBLE(b.ptr());
        return plain(a.ptr(), x);
    }
    return false;
}

inline py::object make(double v) { return steal(PyFloat_FromDouble(v)); }

// Python's a + b, a - b, a * b, a / b, a += b, a -= b.
inline py::object add(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y)) return make(x + y);
    return steal(PyNumber_Add(a.ptr(), b.ptr()));
}
inline py::object sub(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y)) return make(x - y);
    return steal(PyNumber_Subtract(a.ptr(), b.ptr()));
}
inline py::object mul(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y)) return make(x * y);
    return steal(PyNumber_Multiply(a.ptr(), b.ptr()));
}
inline py::object div(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y) && y != 0.0) return make(x / y);
    return steal(PyNumber_TrueDivide(a.ptr(), b.ptr()));
}
inline py::object iadd(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y)) return make(x + y);
    return steal(PyNumber_InPlaceAdd(a.ptr(), b.ptr()));
}
inline py::object isub(py::handle a, py::handle b) {
    double x, y;
    if (plain_pair(a, b, x, y)) return make(x - y);
    return steal(PyNumber_InPlaceSubtract(a.ptr(), b.ptr()));
}

}  // namespace num
}  // namespace kv
