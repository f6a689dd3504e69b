/*
 * Sets the interpreter's error state and then throws error_already_set, which picks that state up;
 * the order matters because the exception captures the error on construction. The two re-raising
 * helpers also work with the separate record of the exception being handled.
 */
#include "kvcore/errors.hpp"

namespace kv {

void raise(PyObject* type, const char* message) {
    PyErr_SetString(type, message);
    throw py::error_already_set();
}

void raise(PyObject* type, const std::string& message) { raise(type, message.c_str()); }

void raise(py::handle type, const std::string& message) { raise(type.ptr(), message.c_str()); }

void raise_exc(py::handle exc) {
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    throw py::error_already_set();
}

void reraise_handled() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_GetExcInfo(&type, &value, &tb);
    // The three references obtained above are owned here, so they are released before raising the
    // replacement error.
    if (value == nullptr || value == Py_None) {
        Py_XDECREF(type);
        Py_XDECREF(value);
        Py_XDECREF(tb);
        raise(PyExc_RuntimeError, "No active exception to reraise");
    }
    // PyErr_Restore expects null, not None, when there is no traceback.
    if (tb == Py_None) {
        Py_DECREF(tb);
        tb = nullptr;
    }
    PyErr_Restore(type, value, tb);
    throw py::error_already_set();
}

void raise_while_handling(py::error_already_set& handled, py::handle exc) {
    // Make `handled` the exception being handled for the moment of the raise,
    // so the interpreter chains it exactly as `except: raise X` would.
    PyObject *otype = nullptr, *ovalue = nullptr, *otb = nullptr;
    PyErr_GetExcInfo(&otype, &ovalue, &otb);
    py::object hv = handled.value();
    PyObject* htb = PyException_GetTraceback(hv.ptr());
    PyObject* htype = reinterpret_cast<PyObject*>(Py_TYPE(hv.ptr()));
    Py_INCREF(htype);
    PyErr_SetExcInfo(htype, hv.release().ptr(), htb);  // steals all three
    if (PyExceptionClass_Check(exc.ptr())) {
        PyErr_SetNone(exc.ptr());
    } else {
        PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    }
    // The new error already has its context by now. It is lifted out so that no error is pending
    // while the previous handled exception is put back, then restored; each of these calls passes
    // on ownership of its references.
    PyObject *ntype, *nvalue, *ntb;
    PyErr_Fetch(&ntype, &nvalue, &ntb);
    PyErr_SetExcInfo(otype, ovalue, otb);
    PyErr_Restore(ntype, nvalue, ntb);
    throw py::error_already_set();
}

}  // namespace kv
