// Attribute, method and number operations by interned name, raising the
// Python error on failure: the everyday steps of model code.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/errors.hpp"
#include "kvcore/fastattr.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace py = pybind11;

inline py::object getattr(py::handle obj, const Name& name) { return steal(PyObject_GetAttr(obj.ptr(), name().ptr())); }
inline void setattr(py::handle obj, const Name& name, py::handle value) {
    check(PyObject_SetAttr(obj.ptr(), name().ptr(), value.ptr()) == 0);
}
inline py::object call_method(py::handle obj, const Name& name) {
    return steal(PyObject_CallMethodNoArgs(obj.ptr(), name().ptr()));
}
inline py::object call_method(py::handle obj, const Name& name, py::handle arg) {
    return steal(PyObject_CallMethodOneArg(obj.ptr(), name().ptr(), arg.ptr()));
}
template <class... Args>
py::object call_method(py::handle obj, const Name& name, py::handle a, py::handle b, Args... rest) {
    PyObject* stack[] = {obj.ptr(), a.ptr(), b.ptr(), py::handle(rest).ptr()...};
    return steal(PyObject_VectorcallMethod(name().ptr(), stack, sizeof(stack) / sizeof(stack[0]), nullptr));
}

// Python's a + b, a - b, a * b, a / b.
inline py::object add(py::handle a, py::handle b) { return steal(PyNumber_Add(a.ptr(), b.ptr())); }
inline py::object sub(py::handle a, py::handle b) { return steal(PyNumber_Subtract(a.ptr(), b.ptr())); }
inline py::object mul(py::handle a, py::handle b) { return steal(PyNumber_Multiply(a.ptr(), b.ptr())); }
inline py::object div(py::handle a, py::handle b) { return steal(PyNumber_TrueDivide(a.ptr(), b.ptr())); }

}  // namespace kv

namespace kv {

// An attribute of a module global, such as an enumeration member (SIDE.SELL),
// looked up again only when the global is rebound to another object.
class GlobalMember {
public:
    GlobalMember(const Name& global, const Name& member) : global_(global), member_(member) {}
    py::handle get(const Globals& globals) const {
        py::object owner = global_(globals);
        if (owner.ptr() != owner_) {
            py::object value = getattr(owner, member_);
            Py_XDECREF(owner_);
            Py_XDECREF(value_);
            owner_ = owner.release().ptr();
            value_ = value.release().ptr();
        }
        return value_;
    }

private:
    Global global_;
    const Name& member_;
    mutable PyObject* owner_ = nullptr;  // strong references, kept for the life of the process
    mutable PyObject* value_ = nullptr;
};

// True when `obj`'s class finds `name` as `own` (a method that no subclass
// replaced), so that C++ may run it directly.
inline bool finds_own(py::handle obj, const Name& name, PyObject* own) {
    return own && _PyType_Lookup(Py_TYPE(obj.ptr()), name().ptr()) == own;
}

}  // namespace kv

namespace kv {

// Python's f(*args, **kwargs) with a tuple and a dict (kwargs may be null).
inline py::object call(py::handle f, py::handle args, py::handle kwargs = py::handle()) {
    return steal(PyObject_Call(f.ptr(), args.ptr(), kwargs.ptr()));
}

// Python's mapping[key], with the mapping's own KeyError.
inline py::object getitem(py::handle mapping, py::handle key) {
    return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}

}  // namespace kv
