#include "kvcore/fastattr.hpp"

namespace kv {
namespace fast {

// The instance dict can be read directly on the interpreters whose layout
// for it is public (through _PyObject_GetDictPtr); elsewhere every site takes
// the generic path.
#if PY_VERSION_HEX < 0x030D0000
#define KV_FAST_DICT 1
#else
#define KV_FAST_DICT 0
#endif

bool versioned(PyTypeObject* tp) {
#ifdef Py_TPFLAGS_VALID_VERSION_TAG
    return PyType_HasFeature(tp, Py_TPFLAGS_VALID_VERSION_TAG);
#else
    return tp->tp_version_tag != 0;
#endif
}

static bool may_have_dict(PyTypeObject* tp) {
#if KV_FAST_DICT
#ifdef Py_TPFLAGS_MANAGED_DICT
    if (PyType_HasFeature(tp, Py_TPFLAGS_MANAGED_DICT)) return true;
#endif
    return tp->tp_dictoffset != 0;
#else
    (void)tp;
    return false;
#endif
}

PyObject* instance_dict_slow(PyObject* obj) {
#if KV_FAST_DICT
    PyObject** slot = _PyObject_GetDictPtr(obj);
    return slot ? *slot : nullptr;
#else
    (void)obj;
    return nullptr;
#endif
}

}  // namespace fast

namespace {

constexpr unsigned char kAttrGeneric = fast::kAttrGeneric;
constexpr unsigned char kAttrDictFirst = fast::kAttrDictFirst;
constexpr unsigned char kAttrDictWrite = fast::kAttrDictWrite;

enum MethodKind : unsigned char {
    kMethodGeneric,     // PyObject_VectorcallMethod
    kMethodUnbound,     // found is a method descriptor: instance dict first, else found(self, ...)
    kMethodNoClass,     // the class has no such name: instance dict, else the generic path (its error)
    kMethodClassFunc,   // receiver is a class; found is its class method's function: found(cls, ...)
};

PyObject* lookup(PyTypeObject* tp, const Name& name) {
    return _PyType_Lookup(tp, name().ptr());  // borrowed, never raises
}

bool is_data_descriptor(PyObject* descr) { return Py_TYPE(descr)->tp_descr_set != nullptr; }

// True when a read of `tp`'s instances starts with object's own lookup: the
// type has no __getattribute__ of its own (a __getattr__ is only asked after
// that lookup failed, so a hit in the instance dict never reaches it).
bool generic_first(PyTypeObject* tp) {
    if (tp->tp_getattro == PyObject_GenericGetAttr) return true;
    static PyObject* object_getattribute = nullptr;  // borrowed from object's dict, which lives forever
    static const Name kGetattribute{"__getattribute__"};
    if (!object_getattribute) {
        object_getattribute = fast::type_lookup(&PyBaseObject_Type, kGetattribute().ptr());
        if (!object_getattribute) return false;
    }
    return PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) && lookup(tp, kGetattribute) == object_getattribute;
}

}  // namespace

// ------------------------------------------------------------ Attr

void Attr::resolve(PyTypeObject* tp) const {
    fast::TypeEntry e;
    PyObject* found = lookup(tp, name_);
    if (!fast::versioned(tp)) {
        entry_ = fast::TypeEntry();  // not cacheable: generic path, resolved again next time
        return;
    }
    e.type = tp;
    e.tag = tp->tp_version_tag;
    e.kind = kAttrGeneric;
    if (generic_first(tp) && fast::may_have_dict(tp) &&
        !(found && is_data_descriptor(found))) {
        e.kind = kAttrDictFirst;
        // With a __getattr__, a miss in the instance dict goes the whole way.
        e.found = tp->tp_getattro == PyObject_GenericGetAttr ? found : nullptr;
        if (tp->tp_setattro == PyObject_GenericSetAttr) e.kind |= kAttrDictWrite;
    }
    entry_ = e;
}

PyObject* Attr::get(PyObject* obj) const {
    PyTypeObject* tp = Py_TYPE(obj);
    if (!entry_.fresh(tp)) {
        resolve(tp);
        if (!entry_.fresh(tp)) return PyObject_GetAttr(obj, name_().ptr());
    }
    if ((entry_.kind & ~kAttrDictWrite) != kAttrDictFirst) return PyObject_GetAttr(obj, name_().ptr());
    if (PyObject* dict = fast::instance_dict(obj)) {
        PyObject* v = fast::memo_lookup(memo_, dict, name_().ptr());
        if (v) {
            Py_INCREF(v);
            return v;
        }
        if (PyErr_Occurred()) return nullptr;
        if (!entry_.fresh(tp)) return PyObject_GetAttr(obj, name_().ptr());  // a key's __eq__ changed the class
    }
    PyObject* found = entry_.found;
    if (!found) return PyObject_GetAttr(obj, name_().ptr());  // the interpreter's AttributeError
    descrgetfunc get = Py_TYPE(found)->tp_descr_get;
    if (!get) {
        Py_INCREF(found);
        return found;
    }
    Py_INCREF(found);
    PyObject* r = get(found, obj, reinterpret_cast<PyObject*>(tp));
    Py_DECREF(found);
    return r;
}

void Attr::set(py::handle obj, py::handle value) const {
    PyTypeObject* tp = Py_TYPE(obj.ptr());
    if (!entry_.fresh(tp)) resolve(tp);
    if (entry_.fresh(tp) && (entry_.kind & kAttrDictWrite)) {
        if (PyObject* dict = fast::instance_dict(obj.ptr())) {
            check(PyDict_SetItem(dict, name_().ptr(), value.ptr()) == 0);
            return;
        }
    }
    check(PyObject_SetAttr(obj.ptr(), name_().ptr(), value.ptr()) == 0);
}

// ------------------------------------------------------------ Subscript

PyObject* Subscript::get(PyObject* mapping, PyObject* key) const {
    PyTypeObject* tp = Py_TYPE(mapping);
    binaryfunc dict_subscript = PyDict_Type.tp_as_mapping->mp_subscript;
    if (tp == &PyDict_Type) return dict_subscript(mapping, key);
    if (!entry_.fresh(tp)) {
        static const Name kGetitem{"__getitem__"};
        static PyObject* dict_getitem = fast::type_lookup(&PyDict_Type, kGetitem().ptr());  // lives forever
        entry_ = fast::TypeEntry();
        // A class of Python's own making that finds dict's __getitem__ has
        // the interpreter's generic slot, which calls that method.
        bool direct = dict_getitem && PyDict_Check(mapping) && PyType_HasFeature(tp, Py_TPFLAGS_HEAPTYPE) &&
                      lookup(tp, kGetitem) == dict_getitem;
        if (!fast::versioned(tp)) return PyObject_GetItem(mapping, key);
        entry_.type = tp;
        entry_.tag = tp->tp_version_tag;
        entry_.kind = direct ? 1 : 0;
    }
    return entry_.kind ? dict_subscript(mapping, key) : PyObject_GetItem(mapping, key);
}

// ------------------------------------------------------------ Method

void Method::resolve(PyObject* self, PyTypeObject* tp) const {
    entry_ = fast::TypeEntry();
    Py_CLEAR(held_);
    fast::TypeEntry e;
    if (PyType_Check(self)) {
        // Called on a class: cached per class and metaclass; a class method
        // whose function binds as a plain function is called with the class.
        auto* cls = reinterpret_cast<PyTypeObject*>(self);
        PyObject* meta = lookup(tp, name_);
        PyObject* found = lookup(cls, name_);
        if (!fast::versioned(tp) || !fast::versioned(cls)) return;
        e.type = cls;
        e.tag = cls->tp_version_tag;
        e.kind = kMethodGeneric;
        meta_tag_ = tp->tp_version_tag;
        on_class_ = true;
        if (tp->tp_getattro == PyType_Type.tp_getattro && !meta && found && Py_TYPE(found) == &PyClassMethod_Type) {
            PyObject* func = PyObject_GetAttrString(found, "__func__");
            if (!func) {
                PyErr_Clear();
            } else if (PyFunction_Check(func) || Py_TYPE(func)->tp_descr_get == nullptr) {
                held_ = func;  // kept while cached: the class method could be re-initialised
                e.found = func;
                e.kind = kMethodClassFunc;
            } else {
                Py_DECREF(func);
            }
        }
        entry_ = e;
        return;
    }
    PyObject* found = lookup(tp, name_);
    if (!fast::versioned(tp)) return;
    e.type = tp;
    e.tag = tp->tp_version_tag;
    e.kind = kMethodGeneric;
    meta_tag_ = 0;
    on_class_ = false;
    if (generic_first(tp)) {
        if (found && PyType_HasFeature(Py_TYPE(found), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
            e.kind = kMethodUnbound;
            e.found = found;
        } else if (!found && fast::may_have_dict(tp)) {
            e.kind = kMethodNoClass;
        }
    }
    entry_ = e;
}

bool Method::runs(py::handle self, PyObject* own) const {
    PyTypeObject* tp = Py_TYPE(self.ptr());
    if (PyType_Check(self.ptr())) return false;
    if (!(entry_.fresh(tp) && !on_class_)) resolve(self.ptr(), tp);
    if (!entry_.type || entry_.kind != kMethodUnbound || entry_.found != own) return false;
    if (!fast::may_have_dict(tp)) return true;
    PyObject* dict = fast::instance_dict(self.ptr());
    if (!dict) return true;
    PyObject* v = fast::memo_lookup(memo_, dict, name_().ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return !v && entry_.fresh(tp);
}

PyObject* Method::call(PyObject** args, size_t n) const {
    PyObject* self = args[0];
    PyTypeObject* tp = Py_TYPE(self);
    bool on_class = PyType_Check(self);
    PyTypeObject* key = on_class ? reinterpret_cast<PyTypeObject*>(self) : tp;
    bool fresh = entry_.fresh(key) && on_class == on_class_;
    if (fresh && on_class) fresh = tp->tp_version_tag == meta_tag_ && fast::versioned(tp);
    if (!fresh) resolve(self, tp);
    const size_t offset = PY_VECTORCALL_ARGUMENTS_OFFSET;
    switch (entry_.type ? entry_.kind : kMethodGeneric) {
        case kMethodUnbound:
        case kMethodNoClass: {
            if (fast::may_have_dict(tp)) {
                if (PyObject* dict = fast::instance_dict(self)) {
                    PyObject* v = fast::memo_lookup(memo_, dict, name_().ptr());
                    if (v) {
                        Py_INCREF(v);
                        PyObject* r = PyObject_Vectorcall(v, args + 1, (n - 1) | offset, nullptr);
                        Py_DECREF(v);
                        return r;
                    }
                    if (PyErr_Occurred()) return nullptr;
                    if (!entry_.fresh(tp)) break;  // a key's __eq__ changed the class
                }
            }
            if (entry_.kind == kMethodNoClass) break;
            PyObject* f = entry_.found;
            Py_INCREF(f);
            PyObject* r = PyObject_Vectorcall(f, args, n, nullptr);
            Py_DECREF(f);
            return r;
        }
        case kMethodClassFunc: {
            PyObject* f = entry_.found;
            Py_INCREF(f);
            PyObject* r = PyObject_Vectorcall(f, args, n, nullptr);
            Py_DECREF(f);
            return r;
        }
        default:
            break;
    }
    return PyObject_VectorcallMethod(name_().ptr(), args, n | offset, nullptr);
}

}  // namespace kv
