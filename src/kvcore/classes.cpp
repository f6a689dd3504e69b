#include "kvcore/classes.hpp"

#include <memory>

#include "kvcore/errors.hpp"

namespace kv {

ClassBuilder::ClassBuilder(const char* name, py::handle module, py::tuple bases, py::handle meta)
    : name_(name), qualname_(name) {
    // A str is taken as the module name itself; anything else has to carry a __name__ attribute.
    module_ = PyUnicode_Check(module.ptr()) ? py::reinterpret_borrow<py::object>(module) : module.attr("__name__");
    if (bases.empty()) bases = py::make_tuple(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    bases_ = bases;
    if (meta) {
        meta_ = py::reinterpret_borrow<py::object>(meta);
    } else {
        // Only the first base is consulted, so a class whose bases have different metaclasses
        // should be given meta explicitly.
        meta_ = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(bases[0].ptr())));
    }
    py::object prepare = meta_.attr("__prepare__");
    ns_ = prepare(py::str(name), bases_);
    attr("__module__", module_);
    attr("__qualname__", py::str(qualname_));
}

ClassBuilder& ClassBuilder::doc(const char* text) { return attr("__doc__", py::str(text)); }

ClassBuilder& ClassBuilder::attr(const char* name, py::handle value) {
    py::str key(name);
    // The generic item store is needed because __prepare__ may return a mapping with its own
    // __setitem__, as Enum's does; PyDict_SetItem would bypass it and the members would go
    // unrecorded.
    check(PyObject_SetItem(ns_.ptr(), key.ptr(), value.ptr()) == 0);
    return *this;
}

FunctionInfo ClassBuilder::info(const char* name, const char* doc, Place at) const {
    FunctionInfo fi{name, doc, qualname_ + "." + name, module_, at};
    return fi;
}

ClassBuilder& ClassBuilder::def(const char* name, std::vector<Param> params, Body body, const char* doc, Place at) {
    return attr(name, function(info(name, doc, at), std::move(params), std::move(body)));
}

ClassBuilder& ClassBuilder::def_raw(const char* name, RawBody body, const char* doc, Place at) {
    return attr(name, raw_function(info(name, doc, at), std::move(body)));
}

ClassBuilder& ClassBuilder::def_fixed(const char* name, std::vector<const char*> params, FixedBody body,
                                      const char* doc, Place at) {
    if (params.size() > 8) raise(PyExc_ValueError, "def_fixed takes at most 8 parameters");
    auto sig = std::make_shared<FixedSignature>(qualname_ + "." + name, std::move(params));
    return def_raw(
        name,
        [sig, body = std::move(body)](PyObject* const* args, size_t nargs, PyObject* kwnames) {
            PyObject* bound[8];
            sig->bind(args, nargs, kwnames, bound);
            return body(bound);
        },
        doc, at);
}

ClassBuilder& ClassBuilder::def_classmethod(const char* name, std::vector<Param> params, Body body, const char* doc,
                                            Place at) {
    py::object f = function(info(name, doc, at), std::move(params), std::move(body));
    return attr(name, py::reinterpret_steal<py::object>(check(PyClassMethod_New(f.ptr()))));
}

ClassBuilder& ClassBuilder::def_staticmethod(const char* name, std::vector<Param> params, Body body, const char* doc,
                                             Place at) {
    py::object f = function(info(name, doc, at), std::move(params), std::move(body));
    return attr(name, py::reinterpret_steal<py::object>(check(PyStaticMethod_New(f.ptr()))));
}

ClassBuilder& ClassBuilder::def_property(const char* name, Body getter, Body setter, const char* doc, Place at) {
    py::object fget = function(info(name, nullptr, at), {arg("self")}, std::move(getter));
    py::object fset = py::none();
    if (setter) fset = function(info(name, nullptr, at), {arg("self"), arg("value")}, std::move(setter));
    py::object property = py::module_::import("builtins").attr("property");
    py::object doc_obj = doc ? py::object(py::str(doc)) : py::object(py::none());
    return attr(name, property(fget, fset, py::none(), doc_obj));
}

py::object ClassBuilder::build() { return meta_(py::str(name_), bases_, ns_); }

}  // namespace kv
