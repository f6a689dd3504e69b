#include "kvcore/context.hpp"

#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {
const Name kEnter{"__enter__"};
const Name kExit{"__exit__"};

// The special method `name` of the type of `cm`, bound to `cm`, found as the
// interpreter finds special methods: on the type, never on the instance or
// through a metaclass. A missing one is the interpreter's own error.
py::object special(py::handle cm, const Name& name) {
    PyTypeObject* type = Py_TYPE(cm.ptr());
    PyObject* found = _PyType_Lookup(type, name().ptr());
    if (!found) {
        if (PyErr_Occurred()) throw py::error_already_set();
#if PY_VERSION_HEX >= 0x030B0000
        PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol",
                     type->tp_name);
#else
        PyErr_SetObject(PyExc_AttributeError, name().ptr());
#endif
        throw py::error_already_set();
    }
    py::object fn = py::reinterpret_borrow<py::object>(found);
    descrgetfunc get = Py_TYPE(fn.ptr())->tp_descr_get;
    if (!get) return fn;
    return steal(get(fn.ptr(), cm.ptr(), reinterpret_cast<PyObject*>(type)));
}

// While alive, `exc` is the exception being handled (sys.exc_info()), as it
// is while a with statement calls __exit__; errors raised meanwhile are
// chained to it by the interpreter.
class Handling {
public:
    explicit Handling(py::handle exc) {
        PyErr_GetExcInfo(&type_, &value_, &trace_);
        PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr()));
        Py_INCREF(type);
        Py_INCREF(exc.ptr());
        PyErr_SetExcInfo(type, exc.ptr(), PyException_GetTraceback(exc.ptr()));  // steals all three
    }
    ~Handling() { PyErr_SetExcInfo(type_, value_, trace_); }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject* type_ = nullptr;
    PyObject* value_ = nullptr;
    PyObject* trace_ = nullptr;
};

// __exit__ of a body that failed with `handled`: true when it suppresses the
// failure. Its own failure is raised with `handled` as its context.
bool exit_with(const py::object& exit, py::error_already_set& handled) {
    py::object value = handled.value();
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())));
    // The exception carries its traceback while handled, as in an except clause.
    py::object trace = handled.trace() ? py::object(handled.trace()) : py::object(py::none());
    if (!trace.is_none()) check(PyException_SetTraceback(value.ptr(), trace.ptr()) == 0);
    try {
        Handling handling(value);
        try {
            return truth(exit(type, value, trace));
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            restore_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        // The interpreter chained what was raised while `handled` was being
        // handled; an error set without chaining gets the context here.
        py::object exc = e.value();
        if (exc.ptr() != value.ptr()) {
            PyObject* ctx = PyException_GetContext(exc.ptr());
            if (!ctx) PyException_SetContext(exc.ptr(), py::object(value).release().ptr());
            else Py_DECREF(ctx);
        }
        throw;
    }
}
}  // namespace

py::object with_context(py::handle cm, const std::function<py::object(py::handle entered)>& body) {
    py::object enter = special(cm, kEnter);
    py::object exit = special(cm, kExit);
    py::object entered = enter();
    py::object result;
    try {
        result = body(entered);
    } catch (...) {
        // Every failure, a C++ one converted to its Python error first.
        restore_current_exception();
        py::error_already_set handled;
        if (exit_with(exit, handled)) return py::none();
        throw handled;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

py::object with_context(py::handle cm, const std::function<py::object()>& body) {
    return with_context(cm, [&](py::handle) { return body(); });
}

}  // namespace kv
