// Hot attribute reads and method calls into Python objects, with the class
// side of the lookup cached per type and type version, as the interpreter's
// own inline caches do. One site object per name (and, for the best hit
// rate, per kind of receiver), kept for the life of the module:
//
//     const kv::Attr aRate{kRate};             rate = aRate(self);
//     const kv::Method mInstruments{kInstr};   rec = mInstruments(proxy, id);
//
// Only how the class resolves the name is cached, never a value: every read
// goes to the instance dict (or the class) again, so writes are seen at the
// next read, an instance attribute still shadows a method of the same name,
// and a subclass that redefines the name, a type whose attributes change, a
// data descriptor of that name and a class with its own __getattribute__ or
// __getattr__ all take the interpreter's generic path.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace py = pybind11;

namespace fast {

// What a site learnt about one type, valid while the type's version holds.
struct TypeEntry {
    PyTypeObject* type = nullptr;  // borrowed: compared, never dereferenced unless the version matches
    unsigned int tag = 0;
    PyObject* found = nullptr;  // borrowed from the class dict: alive while the version holds
    unsigned char kind = 0;

    bool fresh(PyTypeObject* tp) const {
        return tp == type && tp->tp_version_tag == tag
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
               && PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG)
#else
               && tag != 0
#endif
            ;
    }
};

// True when the interpreter has given `tp` a version tag that a change of the
// type or of any base will invalidate.
bool versioned(PyTypeObject* tp);

// The instance dict of `obj` if it has one (borrowed), else null; never
// raises. Only for types whose instances may have one.
PyObject* instance_dict(PyObject* obj);

}  // namespace fast

// `obj.name`.
class Attr {
public:
    explicit Attr(const Name& name) : name_(name) {}
    // New reference, or null with the error set.
    PyObject* get(PyObject* obj) const;
    py::object operator()(py::handle obj) const { return steal(get(obj.ptr())); }
    const Name& name() const { return name_; }

private:
    void resolve(PyTypeObject* tp) const;
    const Name& name_;
    mutable fast::TypeEntry entry_;
};

// `obj.name(args...)`, without making a bound method.
class Method {
public:
    explicit Method(const Name& name) : name_(name) {}
    // `args[0]` is the receiver, `args[-1]` writable scratch space (as
    // PY_VECTORCALL_ARGUMENTS_OFFSET allows); `n` counts the receiver. New
    // reference, or null with the error set.
    PyObject* call(PyObject** args, size_t n) const;
    template <class... A>
    py::object operator()(py::handle self, const A&... args) const {
        PyObject* stack[2 + sizeof...(A)] = {nullptr, self.ptr(), py::handle(args).ptr()...};
        return steal(call(stack + 1, 1 + sizeof...(A)));
    }
    // True when `self.name(...)` would run `own` (a method as built, that C++
    // may then run directly): the class finds it and no instance attribute
    // shadows it.
    bool runs(py::handle self, PyObject* own) const;
    const Name& name() const { return name_; }

private:
    void resolve(PyObject* self, PyTypeObject* tp) const;
    const Name& name_;
    mutable fast::TypeEntry entry_;
    mutable unsigned int meta_tag_ = 0;  // for class receivers: the metaclass's version too
    mutable bool on_class_ = false;
    mutable PyObject* held_ = nullptr;   // strong: a class method's function while cached
};

// `f(args...)` through vectorcall.
template <class... A>
py::object vcall(py::handle f, const A&... args) {
    PyObject* stack[1 + sizeof...(A)] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace kv
