/*
 * Provides a Python iterator type that delays building its items until the first next(). The
 * object starts with a callable and no list; li_next runs the callable once, keeps the resulting
 * list and then walks it by position. When the list is used up, or the callable has failed, both
 * pointers are null and each further next() ends at once.
 */
#include "kvcore/iterators.hpp"

#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"

namespace kv {
namespace {

struct LazyIterObject {
    PyObject_HEAD
    std::function<py::object()>* make;  // null once run
    PyObject* items;                    // list, null before the first next()
    Py_ssize_t pos;
};

int li_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(reinterpret_cast<LazyIterObject*>(self)->items);
    return 0;
}

int li_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<LazyIterObject*>(self)->items);
    return 0;
}

void li_dealloc(PyObject* self) {
    auto* it = reinterpret_cast<LazyIterObject*>(self);
    PyObject_GC_UnTrack(self);
    li_clear(self);
    delete it->make;
    it->make = nullptr;
    Py_TYPE(self)->tp_free(self);
}

PyObject* li_next(PyObject* self) {
    auto* it = reinterpret_cast<LazyIterObject*>(self);
    if (it->make) {
        std::function<py::object()>* make = it->make;
        // Detached before it runs, so a nested next() on the same iterator finds neither callable
        // nor list and ends, instead of running it twice.
        it->make = nullptr;
        try {
            py::object built = (*make)();
            delete make;
            // An exact list is taken over without a copy, so whoever else holds it shares it;
            // anything else is copied into a new list.
            PyObject* list = PyList_CheckExact(built.ptr()) ? built.release().ptr() : PySequence_List(built.ptr());
            if (!list) return nullptr;
            it->items = list;
        } catch (...) {
            delete make;
            restore_current_exception();
            return nullptr;
        }
    }
    if (!it->items) return nullptr;
    if (it->pos < PyList_GET_SIZE(it->items)) {
        PyObject* item = PyList_GET_ITEM(it->items, it->pos++);
        Py_INCREF(item);
        return item;
    }
    // Dropping the list makes the end permanent. Null without an error set is how tp_iternext
    // signals it.
    Py_CLEAR(it->items);
    return nullptr;
}

PyTypeObject* lazy_iter_type = nullptr;

PyTypeObject* lazy_iterator_type() {
    if (!lazy_iter_type) {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "korvane.lazy_iterator";
        t.tp_basicsize = sizeof(LazyIterObject);
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
        t.tp_dealloc = li_dealloc;
        t.tp_traverse = li_traverse;
        t.tp_clear = li_clear;
        t.tp_iter = PyObject_SelfIter;
        t.tp_iternext = li_next;
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        lazy_iter_type = &t;
    }
    return lazy_iter_type;
}

}  // namespace

py::object lazy_iterator(std::function<py::object()> make) {
    PyTypeObject* type = lazy_iterator_type();
    auto* it = PyObject_GC_New(LazyIterObject, type);
    if (!it) throw py::error_already_set();
    it->make = new std::function<py::object()>(std::move(make));
    it->items = nullptr;
    it->pos = 0;
    // Tracking comes last, since the collector may call li_traverse from here on and needs `items`
    // to be set.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(it));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace kv
