// Hot attribute reads and method calls into Python objects, with the class
// side of the lookup cached per type and type version, as the interpreter's
// own inline caches do. One site object per name (and, for the best hit
// rate, per kind of receiver), kept for the life of the module:
//
//     const kv::Attr aRate{kRate};             rate = aRate(self);
//     const kv::Method mInstruments{kInstr};   rec = mInstruments(proxy, id);
//
// What is cached is how the class resolves the name, and the last entry a
// site found in a dict, each only while the type's version tag, or the
// dict's own version, says nothing has changed; no value outlives a write:
// writes are seen at the next read, an instance attribute still shadows a
// method of the same name, and a subclass that redefines the name, a type
// whose attributes change, a data descriptor of that name and a class with
// its own __getattribute__ all take the interpreter's generic path (with a
// __getattr__, only a hit in the instance dict is read directly: that
// method is asked only after such a read fails).
#pragma once
#include <pybind11/pybind11.h>

#include <cstring>
#include <vector>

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

// One dict lookup remembered while the dict is unchanged: the interpreters
// that keep a version for every dict (changed by every write to it, unique
// across all dicts) let a repeated read of the same dict skip the lookup.
struct DictMemo {
#if PY_VERSION_HEX < 0x030C0000
    PyObject* dict = nullptr;   // compared only
    uint64_t version = 0;
    PyObject* value = nullptr;  // borrowed from the dict (null: absent), alive while the version holds

    bool hit(PyObject* d) const { return d == dict && reinterpret_cast<PyDictObject*>(d)->ma_version_tag == version; }
    void keep(PyObject* d, PyObject* v) {
        dict = d;
        version = reinterpret_cast<PyDictObject*>(d)->ma_version_tag;
        value = v;
    }
#else
    PyObject* value = nullptr;
    bool hit(PyObject*) const { return false; }
    void keep(PyObject*, PyObject*) {}
#endif
};

// `dict[key]` as a borrowed reference, null when absent (the error set only
// if the lookup failed), remembered in `memo`.
inline PyObject* memo_lookup(DictMemo& memo, PyObject* dict, PyObject* key) {
    if (memo.hit(dict)) return memo.value;
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (v || !PyErr_Occurred()) memo.keep(dict, v);
    return v;
}

// The attribute `name` that `tp` finds through its bases, borrowed (null when
// none; never raises). For a builtin type it lives as long as the process.
// Read this way since the dictionaries of static builtin types are not kept
// in `tp_dict` from Python 3.12 on.
inline PyObject* type_lookup(PyTypeObject* tp, PyObject* name) { return _PyType_Lookup(tp, name); }

// True when the interpreter has given `tp` a version tag that a change of the
// type or of any base will invalidate.
bool versioned(PyTypeObject* tp);

// The instance dict of `obj` if it has one (borrowed), else null; never
// raises. Only for types whose instances may have one.
PyObject* instance_dict_slow(PyObject* obj);
inline PyObject* instance_dict(PyObject* obj) {
#if PY_VERSION_HEX < 0x030D0000
    PyTypeObject* tp = Py_TYPE(obj);
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) {
#if PY_VERSION_HEX >= 0x030B0000 && PY_VERSION_HEX < 0x030C0000
        // 3.11 keeps the values pointer four words before the object and the
        // dict three: with no inline values, the dict (or null) is there.
        if (!reinterpret_cast<void**>(obj)[-4]) return reinterpret_cast<PyObject**>(obj)[-3];
#endif
        return instance_dict_slow(obj);
    }
#endif
    if (tp->tp_dictoffset > 0)
        return *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + tp->tp_dictoffset);
#endif
    return instance_dict_slow(obj);
}

// How a site reads its name off a type.
enum : unsigned char {
    kAttrGeneric = 0,    // the interpreter's lookup
    kAttrDictFirst = 1,  // instance dict, then the class's non-data attribute (found, may be null)
    kAttrDictWrite = 0x80,  // beside the kind: writes may go straight into the instance dict
};

}  // namespace fast

// `obj.name`.
class Attr {
public:
    explicit Attr(const Name& name) : name_(name) {}
    // New reference, or null with the error set.
    PyObject* get(PyObject* obj) const;
    py::object operator()(py::handle obj) const { return steal(get(obj.ptr())); }
    // `obj.name = value`: straight into the instance dict where the class has
    // no data descriptor of that name and no __setattr__ of its own.
    void set(py::handle obj, py::handle value) const;
    const Name& name() const { return name_; }

private:
    void resolve(PyTypeObject* tp) const;
    const Name& name_;
    mutable fast::TypeEntry entry_;
    mutable fast::DictMemo memo_;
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
    mutable fast::DictMemo memo_;
    mutable unsigned int meta_tag_ = 0;  // for class receivers: the metaclass's version too
    mutable bool on_class_ = false;
    mutable PyObject* held_ = nullptr;   // strong: a class method's function while cached
};

// Python's `a == b` taken as truth; exact texts are compared directly (their
// comparison runs no code), anything else as Python compares it.
inline bool equals(py::handle a, py::handle b) {
    PyObject* x = a.ptr();
    PyObject* y = b.ptr();
    if (PyUnicode_CheckExact(x) && PyUnicode_CheckExact(y)) {
        if (x == y) return true;
#ifdef PyUnicode_IS_READY
        if (!PyUnicode_IS_READY(x) || !PyUnicode_IS_READY(y)) {
            int r = PyUnicode_Compare(x, y);
            if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
            return r == 0;
        }
#endif
        // As the interpreter compares texts: lengths and widths, then the code units.
        Py_ssize_t n = PyUnicode_GET_LENGTH(x);
        if (n != PyUnicode_GET_LENGTH(y) || PyUnicode_KIND(x) != PyUnicode_KIND(y)) return false;
        return std::memcmp(PyUnicode_DATA(x), PyUnicode_DATA(y), static_cast<size_t>(n) * PyUnicode_KIND(x)) == 0;
    }
    return eq(a, b);
}

// A module global read at each use (so that callers and tests may replace it),
// its lookup remembered while the module's dict is unchanged.
class Global {
public:
    explicit Global(const Name& name) : name_(name) {}
    py::object operator()(const Globals& globals) const {
        PyObject* v = fast::memo_lookup(memo_, globals.dict().ptr(), name_().ptr());
        if (!v) return globals[name_];  // NameError, or the lookup's own error
        return py::reinterpret_borrow<py::object>(v);
    }

private:
    const Name& name_;
    mutable fast::DictMemo memo_;
};

// `mapping[key]`; for a dict, or a subclass that keeps dict's own lookup
// (defaultdict), and a text key, the found entry is remembered while the
// dict is unchanged. A miss goes the whole way (a subclass's __missing__
// included).
class Item {
public:
    py::object operator()(py::handle mapping, py::handle key) const {
        PyObject* m = mapping.ptr();
        PyObject* k = key.ptr();
        bool plain = PyDict_Check(m) && PyUnicode_CheckExact(k) &&
                     Py_TYPE(m)->tp_as_mapping->mp_subscript == PyDict_Type.tp_as_mapping->mp_subscript;
        if (plain && k == key_ && memo_.hit(m) && memo_.value) return py::reinterpret_borrow<py::object>(memo_.value);
        py::object v = steal(PyObject_GetItem(m, k));
        if (plain) {
            PyObject* held = PyDict_GetItemWithError(m, k);  // what the dict holds now
            if (held == v.ptr()) {
                memo_.keep(m, held);
                Py_INCREF(k);
                Py_XSETREF(key_, k);
            } else {
                PyErr_Clear();
                memo_ = fast::DictMemo();
            }
        }
        return v;
    }

private:
    mutable fast::DictMemo memo_;
    mutable PyObject* key_ = nullptr;  // strong: a text, for the life of the process
};

// `mapping[key]`. A subclass of dict whose class finds dict's own __getitem__
// is subscripted as that method subscripts it (own storage, then the class's
// __missing__), without looking __getitem__ up again on every call; any
// other mapping as Python subscripts it.
class Subscript {
public:
    // New reference, or null with the error set.
    PyObject* get(PyObject* mapping, PyObject* key) const;
    py::object operator()(py::handle mapping, py::handle key) const { return steal(get(mapping.ptr(), key.ptr())); }

private:
    mutable fast::TypeEntry entry_;  // kind 1: dict's own subscript
};

// Strong references gathered for one vectorcall, on the stack while few.
class ObjectStack {
public:
    ObjectStack() = default;
    ObjectStack(const ObjectStack&) = delete;
    ObjectStack& operator=(const ObjectStack&) = delete;
    ~ObjectStack() {
        for (size_t i = 0; i < size_; ++i) Py_DECREF(data()[i]);
    }
    void push(py::object item) {
        if (size_ < kInline) {
            inline_[size_++] = item.release().ptr();
            return;
        }
        if (more_.empty()) more_.assign(inline_, inline_ + size_);
        more_.push_back(item.release().ptr());
        ++size_;
    }
    PyObject* const* data() const { return size_ <= kInline ? inline_ : more_.data(); }
    size_t size() const { return size_; }

private:
    static constexpr size_t kInline = 8;
    PyObject* inline_[kInline] = {};
    std::vector<PyObject*> more_;
    size_t size_ = 0;
};

// `f(args...)` through vectorcall.
template <class... A>
py::object vcall(py::handle f, const A&... args) {
    PyObject* stack[1 + sizeof...(A)] = {nullptr, py::handle(args).ptr()...};
    return steal(PyObject_Vectorcall(f.ptr(), stack + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

}  // namespace kv
