// Attribute, method and number operations by interned name, raising the
// Python error on failure: the everyday steps of model code.
#pragma once
#include <pybind11/pybind11.h>

#include <stdexcept>
#include <vector>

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

// True while `type` holds a valid version tag: one that changes whenever the
// type or one of its bases is changed.
inline bool has_version_tag(PyTypeObject* type) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    return type->tp_version_tag != 0 && PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG);
#else
    return type->tp_version_tag != 0;
#endif
}

// Which of a class's own attributes (figures, methods) the type of an
// instance redefines, as a bit mask over a fixed list of names: bit i is set
// when the type does not find names[i] as the class's own object. A type that
// takes over attribute lookup (its own __getattribute__ or __getattr__)
// counts as redefining every name. Answers are kept per type and version tag,
// so a class changed later (the class itself included) is looked at again.
class Redefinitions {
public:
    using Mask = unsigned long long;
    static constexpr size_t kMaxNames = 64;

    // Once the class exists; the names outlive this object.
    void bind(py::handle cls, std::vector<const Name*> names) {
        if (names.size() > kMaxNames) throw std::logic_error("Redefinitions: too many names");
        names_ = std::move(names);
        own_.clear();
        PyTypeObject* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
        for (const Name* name : names_) own_.push_back(keep(lookup(type, *name)));
        own_getattribute_ = keep(lookup(type, getattribute_));
        own_getattr_ = keep(lookup(type, getattr_));
        for (Entry& e : cache_) e = Entry();
    }

    Mask of(PyTypeObject* type) const {
        for (const Entry& e : cache_)
            if (e.type == type && e.version == type->tp_version_tag && has_version_tag(type)) return e.mask;
        Mask mask = compute(type);
        if (has_version_tag(type)) {
            cache_[next_] = Entry{type, type->tp_version_tag, mask};
            next_ = (next_ + 1) % kCache;
        }
        return mask;
    }

private:
    static constexpr size_t kCache = 8;
    struct Entry {
        PyTypeObject* type = nullptr;  // compared only, never dereferenced
        unsigned int version = 0;
        Mask mask = 0;
    };

    static PyObject* lookup(PyTypeObject* type, const Name& name) { return _PyType_Lookup(type, name().ptr()); }
    static PyObject* keep(PyObject* o) {
        Py_XINCREF(o);
        return o;
    }

    Mask compute(PyTypeObject* type) const {
        if (lookup(type, getattribute_) != own_getattribute_ || lookup(type, getattr_) != own_getattr_)
            return names_.size() == kMaxNames ? ~Mask(0) : (Mask(1) << names_.size()) - 1;
        Mask mask = 0;
        for (size_t i = 0; i < names_.size(); ++i)
            if (lookup(type, *names_[i]) != own_[i]) mask |= Mask(1) << i;
        return mask;
    }

    std::vector<const Name*> names_;
    // What the class itself holds (null where it has nothing): strong
    // references, kept for the life of the process.
    std::vector<PyObject*> own_;
    PyObject* own_getattribute_ = nullptr;
    PyObject* own_getattr_ = nullptr;
    const Name getattribute_{"__getattribute__"};
    const Name getattr_{"__getattr__"};
    mutable Entry cache_[kCache];
    mutable size_t next_ = 0;
};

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
