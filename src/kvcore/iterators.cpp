/*
 * Hands out items from a list built at the first next(), through one garbage-collected C type that
 * serves both public functions. lazy_items passes a callback that makes a mapping and its keys;
 * lazy_iterator wraps its callback so that the result takes the place of the keys. lp_next runs
 * the callback once, moves what it returned into the object's fields, then steps through the list
 * and drops those references at the end.
 */
#include "kvcore/iterators.hpp"

#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

// Owns make until it runs, and holds strong references to mapping, keys and values. Once make is
// null, a null keys means the iterator is finished.
struct LazyItemsObject {
    PyObject_HEAD
    std::function<KeyedItems()>* make;  // null once run
    PyObject* mapping;                  // null before the first next() and once exhausted
    PyObject* keys;                     // list
    PyObject* values;                   // list beside keys, or null: looked up in mapping
    Py_ssize_t pos;
    bool keys_only;                     // hand out the keys themselves
};

int lp_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* it = reinterpret_cast<LazyItemsObject*>(self);
    Py_VISIT(it->mapping);
    Py_VISIT(it->keys);
    Py_VISIT(it->values);
    return 0;
}

int lp_clear(PyObject* self) {
    auto* it = reinterpret_cast<LazyItemsObject*>(self);
    Py_CLEAR(it->mapping);
    Py_CLEAR(it->keys);
    Py_CLEAR(it->values);
    return 0;
}

// Untracks first, so a collection set off by the decrefs cannot visit a half-dismantled object.
// make is still set here if next() was never called.
void lp_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<LazyItemsObject*>(self);
    PyObject_GC_UnTrack(self);
    lp_clear(self);
    delete it->make;
    it->make = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* lp_next(PyObject* self) {
    auto* it = reinterpret_cast<LazyItemsObject*>(self);
    if (it->make) {
        std::function<KeyedItems()>* make = it->make;
        // Cleared before the call, so a callback that reaches back into this iterator does not
        // start itself again. A callback that fails is not retried: keys stays null and later
        // calls simply end.
        it->make = nullptr;
        try {
            KeyedItems built = (*make)();
            delete make;
            if (it->keys_only && built.keys && !PyList_CheckExact(built.keys.ptr())) {
                built.keys = steal(PySequence_List(built.keys.ptr()));
            }
            if (!PyList_CheckExact(built.keys.ptr()) ||
                (built.values && (!PyList_CheckExact(built.values.ptr()) ||
                                  PyList_GET_SIZE(built.values.ptr()) != PyList_GET_SIZE(built.keys.ptr())))) {
                PyErr_SetString(PyExc_SystemError, "lazy_items needs a list of keys (and one of values beside it)");
                return nullptr;
            }
            // With values beside the keys nothing is looked up, so the mapping is let go at once.
            it->mapping = built.values ? nullptr : built.mapping.release().ptr();
            it->keys = built.keys.release().ptr();
            it->values = built.values.release().ptr();
        } catch (...) {
            delete make;
            restore_current_exception();
            return nullptr;
        }
    }
    if (!it->keys) return nullptr;
    if (it->pos >= PyList_GET_SIZE(it->keys)) {
        lp_clear(self);
        return nullptr;
    }
    // pos moves on and key gets its own reference before the lookup, which may run Python code
    // that calls next() again or clears this object.
    Py_ssize_t i = it->pos++;
    PyObject* key = PyList_GET_ITEM(it->keys, i);
    Py_INCREF(key);
    if (it->keys_only) return key;
    PyObject* value;
    if (it->values) {
        value = PyList_GET_ITEM(it->values, i);
        Py_INCREF(value);
    } else if (PyDict_CheckExact(it->mapping)) {
        value = PyDict_GetItemWithError(it->mapping, key);
        if (value) {
            Py_INCREF(value);
        } else if (!PyErr_Occurred()) {
            value = PyObject_GetItem(it->mapping, key);  // the key went meanwhile: mapping[key]'s own KeyError
        }
    } else {
        value = PyObject_GetItem(it->mapping, key);
    }
    // A failed lookup also ends the iteration; its error stays set for the caller.
    if (!value) {
        Py_DECREF(key);
        lp_clear(self);
        return nullptr;
    }
    PyObject* pair = PyTuple_New(2);
    if (!pair) {
        Py_DECREF(key);
        Py_DECREF(value);
        return nullptr;
    }
    PyTuple_SET_ITEM(pair, 0, key);
    PyTuple_SET_ITEM(pair, 1, value);
    return pair;
}

PyTypeObject* lazy_items_type() {
    static PyTypeObject* ready = nullptr;
    if (!ready) {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "korvane.lazy_iterator";
        t.tp_basicsize = sizeof(LazyItemsObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = lp_dealloc;
        t.tp_traverse = lp_traverse;
        t.tp_clear = lp_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = lp_next;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        ready = &t;
    }
    return ready;
}

py::object make_lazy(std::function<KeyedItems()> make, bool keys_only) {
    PyTypeObject* type = lazy_items_type();
    auto* it = PyObject_GC_New(LazyItemsObject, type);
    if (!it) throw py::error_already_set();
    // PyObject_GC_New leaves these fields unset. Each needs a value before tracking starts,
    // because lp_traverse may read them from then on.
    it->make = new std::function<KeyedItems()>(std::move(make));
    it->mapping = nullptr;
    it->keys = nullptr;
    it->values = nullptr;
    it->pos = 0;
    it->keys_only = keys_only;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(it));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace

py::object lazy_items(std::function<KeyedItems()> make) { return make_lazy(std::move(make), false); }

py::object lazy_iterator(std::function<py::object()> make) {
    return make_lazy([make = std::move(make)]() { return KeyedItems{py::object(), make(), py::object()}; }, true);
}

}  // namespace kv
