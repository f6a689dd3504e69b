/*
 * Runs a C++ callable between a context manager's __enter__ and __exit__. The value of __enter__
 * is dropped, so a body that needs it must get it another way.
 */
#include "kvcore/context.hpp"

#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {
const Name kEnter{"__enter__"};
const Name kExit{"__exit__"};

// The special method `name` of the type of `cm`, bound to `cm`.
py::object special(py::handle cm, const Name& name) {
    py::handle type(reinterpret_cast<PyObject*>(Py_TYPE(cm.ptr())));
    py::object fn = steal(PyObject_GetAttr(type.ptr(), name().ptr()));
    descrgetfunc get = Py_TYPE(fn.ptr())->tp_descr_get;
    if (!get) return fn;
    // Lookup on the type does not bind to the instance, so the descriptor is invoked by hand to
    // supply self.
    return steal(get(fn.ptr(), cm.ptr(), type.ptr()));
}
}  // namespace

py::object with_context(py::handle cm, const std::function<py::object()>& body) {
    // Fetched before __enter__ runs, so a manager without __exit__ fails before anything has been
    // entered.
    py::object exit = special(cm, kExit);
    special(cm, kEnter)();
    py::object result;
    try {
        result = body();
    } catch (...) {
        restore_current_exception();
        // The constructor takes over the pending Python error, so the error has to be set first.
        py::error_already_set handled;
        py::object answer;
        try {
            answer = exit(handled.type(), handled.value(), handled.trace());
        } catch (py::error_already_set& e) {
            // __exit__ failed while the body's error was handled: chain it.
            py::object exc = e.value();
            // Skips an __exit__ that raised the same exception again, which would become its own
            // context; an existing context is kept too.
            if (exc.ptr() != handled.value().ptr()) {
                PyObject* ctx = PyException_GetContext(exc.ptr());
                if (!ctx) PyException_SetContext(exc.ptr(), py::object(handled.value()).release().ptr());
                else Py_DECREF(ctx);
            }
            throw;
        }
        if (truth(answer)) return py::none();
        throw handled;
    }
    exit(py::none(), py::none(), py::none());
    return result;
}

}  // namespace kv
