// korvane.mod.velto.utils.deferload: LazyImport, a proxy that imports what its
// dotted path names on first use.
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kModulePath{"module_path"};
const kv::Name kImportedModule{"IMPORTED_MODULE"};
const kv::Name kModule{"module"};
const kv::Name kImport{"__import__"};
const kv::Name kSplit{"split"};
const kv::Name kDot{"."};

// The class LazyImport: every proxy, of a subclass too, shares its cache.
PyObject* lazy_import_class = nullptr;

// The proxy's path, read without the attribute fallback: on an instance
// without one (a copy in the making) the fallback would come back here.
py::object module_path_of(py::handle self) { return kv::steal(PyObject_GenericGetAttr(self.ptr(), kModulePath().ptr())); }

// The object the proxy's path leads to: from the cache, or imported and walked.
py::object load(py::handle self) {
    py::object path = module_path_of(self);
    py::object cache = kv::steal(PyObject_GetAttr(lazy_import_class, kImportedModule().ptr()));
    int cached = PySequence_Contains(cache.ptr(), path.ptr());
    kv::check(cached >= 0);
    if (cached) return kv::steal(PyObject_GetItem(cache.ptr(), path.ptr()));

    py::list parts(path.attr(kSplit())(kDot()));
    py::object import = kv::lib::builtins().module().attr(kImport());
    py::object obj = import(parts[0]);
    for (size_t i = 1; i < parts.size(); ++i) obj = kv::steal(PyObject_GetAttr(obj.ptr(), parts[i].ptr()));
    kv::check(PyObject_SetItem(cache.ptr(), path.ptr(), obj.ptr()) == 0);
    return obj;
}

// When reading `module` fails with an AttributeError (a component missing
// from the path, or one raised while a module initialises), the interpreter
// drops that error and asks __getattr__ for "module". The failure is kept
// here so that __getattr__ raises it again instead of loading twice.
struct PendingFailure {
    PyObject* owner = nullptr;  // identity only
    PyObject* error = nullptr;  // strong reference
    void clear() {
        owner = nullptr;
        Py_CLEAR(error);
    }
};
thread_local PendingFailure pending;

py::object module_property(py::handle self) {
    pending.clear();
    try {
        return load(self);
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_AttributeError)) {
            pending.clear();  // one left by a load nested in this one
            pending.owner = self.ptr();
            pending.error = py::object(e.value()).release().ptr();
        }
        throw;
    }
}

[[noreturn]] void raise_pending() {
    PyObject* value = pending.error;
    pending.error = nullptr;
    pending.owner = nullptr;
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
    Py_INCREF(type);
    PyErr_Restore(type, value, PyException_GetTraceback(value));
    throw py::error_already_set();
}

bool names(py::handle name, const kv::Name& own) {
    return PyUnicode_Check(name.ptr()) && PyUnicode_Compare(name.ptr(), own().ptr()) == 0;
}

py::object lazy_getattr(py::handle self, py::handle func_name) {
    if (names(func_name, kModule)) {
        if (pending.error && pending.owner == self.ptr()) raise_pending();
    }
    // The proxy's own names are never forwarded: loading needs them.
    if (names(func_name, kModule) || names(func_name, kModulePath) || names(func_name, kImportedModule)) {
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self.ptr())->tp_name,
                     func_name.ptr());
        throw py::error_already_set();
    }
    py::object target = load(self);
    return kv::steal(PyObject_GetAttr(target.ptr(), func_name.ptr()));
}

py::object lazy_call(PyObject* const* args, size_t nargs, PyObject* kwnames) {
    if (nargs == 0) kv::raise(PyExc_TypeError, "LazyImport.__call__() missing 1 required positional argument: 'self'");
    py::object target = load(args[0]);
    return kv::steal(PyObject_Vectorcall(target.ptr(), args + 1, nargs - 1, kwnames));
}

py::object lazy_init(py::handle self, py::handle module_path) {
    kv::check(PyObject_SetAttr(self.ptr(), kModulePath().ptr(), module_path.ptr()) == 0);
    return py::none();
}

}  // namespace

KV_MODULE(deferload, m) {
    kv::ClassBuilder cls("LazyImport", m);
    cls.attr("IMPORTED_MODULE", py::dict());
    cls.def("__init__", {kv::arg("self"), kv::arg("module_path")},
            [](kv::Args& a) { return lazy_init(a[0], a[1]); });
    cls.def_property("module", [](kv::Args& a) { return module_property(a[0]); });
    cls.def("__getattr__", {kv::arg("self"), kv::arg("func_name")},
            [](kv::Args& a) { return lazy_getattr(a[0], a[1]); });
    cls.def_raw("__call__", lazy_call);
    py::object LazyImport = cls.build();
    lazy_import_class = py::object(LazyImport).release().ptr();
    m.attr("LazyImport") = LazyImport;
}
