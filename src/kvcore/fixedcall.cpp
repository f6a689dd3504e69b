/*
 * Wraps a body with a fixed parameter list as a raw function that binds each call's arguments into
 * a stack array of borrowed pointers, good only for that call, and then puts it on the class,
 * directly as a method or as the getter of a property.
 */
#include "kvcore/fixedcall.hpp"

#include <memory>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"

namespace kv {

static py::object fixed_function(const ClassBuilder& cls, const char* name, std::vector<const char*> params,
                                 FixedBody body, const char* doc, Place at) {
    // Checked when the method is defined, so that binding a call cannot write past the eight slots
    // of bound below.
    if (params.size() > 8) raise(PyExc_SystemError, "too many parameters for a fixed signature");
    FunctionInfo info = cls.info(name, doc, at);
    auto sig = std::make_shared<FixedSignature>(info.qualname, std::move(params));
    return raw_function(std::move(info), [sig, body = std::move(body)](PyObject* const* args, size_t nargs,
                                                                      PyObject* kwnames) -> py::object {
        PyObject* bound[8];
        sig->bind(args, nargs, kwnames, bound);
        return body(bound);
    });
}

void def_fixed(ClassBuilder& cls, const char* name, std::vector<const char*> params, FixedBody body, const char* doc,
               Place at) {
    cls.attr(name, fixed_function(cls, name, std::move(params), std::move(body), doc, at));
}

void def_fixed_property(ClassBuilder& cls, const char* name, std::function<py::object(PyObject* self)> getter,
                        const char* doc, Place at) {
    // The doc goes on the property, so the getter itself carries none.
    py::object fget = fixed_function(cls, name, {"self"}, [getter = std::move(getter)](PyObject* const* a) {
        return getter(a[0]);
    }, nullptr, at);
    py::object doc_obj = doc ? py::object(py::str(doc)) : py::object(py::none());
    cls.attr(name, lib::builtins().property()(fget, py::none(), py::none(), doc_obj));
}

}  // namespace kv
