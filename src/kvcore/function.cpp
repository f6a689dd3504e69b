/*
 * Makes C++ callables that Python sees as functions, and binds call arguments to their parameters.
 * raw_function allocates the object around a body; function wraps a body so that Signature::bind
 * first turns the vectorcall array into one owned object per parameter. FixedSignature::bind
 * serves lists of required parameters with borrowed pointers, and falls back on Signature for its
 * error texts. A call enters at fn_vectorcall, which runs the body and turns a C++ exception into
 * the Python error plus a traceback entry for the function.
 */
#include "kvcore/function.hpp"

#include <frameobject.h>
#include <structmember.h>

#include "kvcore/errors.hpp"

namespace kv {

// ---------------------------------------------------------------- Signature

Signature::Signature(std::string fname, std::vector<Param> params)
    : fname_(std::move(fname)), params_(std::move(params)) {
    // Positional parameters must come first in the list: bind treats indexes 0 to npositional_ - 1
    // as the positional slots. Keyword-only ones are not counted.
    for (size_t i = 0; i < params_.size(); ++i) {
        switch (params_[i].kind) {
            case Param::PosOnly:
            case Param::PosOrKw: ++npositional_; break;
            case Param::VarPos: varpos_ = static_cast<int>(i); break;
            case Param::VarKw: varkw_ = static_cast<int>(i); break;
            default: break;
        }
    }
}

void Signature::fail(const std::string& what) const { raise(PyExc_TypeError, fname_ + "() " + what); }

// Joins names as Python's own messages do: 'a', then 'a' and 'b', then 'a', 'b', and 'c', with a
// comma before the "and" from three names on.
static std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += (i + 1 == names.size()) ? (names.size() > 2 ? ", and " : " and ") : ", ";
        out += "'" + names[i] + "'";
    }
    return out;
}

std::vector<py::object> Signature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    // A null entry means not filled yet; the duplicate test and the defaults loop below both read
    // it that way.
    std::vector<py::object> out(params_.size());
    // positional arguments
    size_t taken = std::min(nargs, npositional_);
    for (size_t i = 0; i < taken; ++i) out[i] = py::reinterpret_borrow<py::object>(args[i]);
    if (nargs > npositional_) {
        if (varpos_ < 0) {
            // With three positional parameters, one of them defaulted, and four arguments, the
            // message reads: takes from 2 to 3 positional arguments but 4 were given.
            size_t required = 0;
            for (size_t i = 0; i < npositional_; ++i)
                if (!params_[i].dflt) ++required;
            std::string takes;
            if (required == npositional_)
                takes = std::to_string(npositional_);
            else
                takes = "from " + std::to_string(required) + " to " + std::to_string(npositional_);
            fail("takes " + takes + " positional argument" + (npositional_ == 1 && required == npositional_ ? "" : "s") +
                 " but " + std::to_string(nargs) + (nargs == 1 ? " was" : " were") + " given");
        }
        // Surplus arguments shift down: with one positional parameter and three arguments, args[1]
        // and args[2] become items 0 and 1. PyTuple_SET_ITEM steals a reference, hence the
        // Py_INCREF on the borrowed argument.
        PyObject* rest = check(PyTuple_New(static_cast<Py_ssize_t>(nargs - npositional_)));
        for (size_t i = npositional_; i < nargs; ++i) {
            Py_INCREF(args[i]);
            PyTuple_SET_ITEM(rest, static_cast<Py_ssize_t>(i - npositional_), args[i]);
        }
        out[varpos_] = py::reinterpret_steal<py::object>(rest);
    } else if (varpos_ >= 0) {
        out[varpos_] = py::reinterpret_steal<py::object>(check(PyTuple_New(0)));
    }
    py::dict extra;
    // The slot and extra are the same dict, so keywords added later show up in the result, and a
    // call without any yields an empty dict rather than a missing argument.
    if (varkw_ >= 0) out[varkw_] = extra;
    // keyword arguments
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            PyObject* value = args[nargs + k];
            int found = -1;
            for (size_t i = 0; i < params_.size(); ++i) {
                const Param& p = params_[i];
                // A keyword spelled like a positional-only, * or ** parameter does not match it:
                // it lands in extra, or is refused when there is no ** parameter.
                if (p.kind == Param::VarPos || p.kind == Param::VarKw || p.kind == Param::PosOnly) continue;
                if (PyUnicode_CompareWithASCIIString(key, p.name) == 0) {
                    found = static_cast<int>(i);
                    break;
                }
            }
            if (found < 0) {
                if (varkw_ < 0) {
                    // Formatted by Python: the keyword may hold a NUL or a lone surrogate.
                    PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", fname_.c_str(), key);
                    throw py::error_already_set();
                }
                extra[key] = py::reinterpret_borrow<py::object>(value);
                continue;
            }
            // Already filled, as by f(1, a=2) where a is the first parameter.
            if (out[found]) fail(std::string("got multiple values for argument '") + params_[found].name + "'");
            out[found] = py::reinterpret_borrow<py::object>(value);
        }
    }
    // defaults and missing arguments
    std::vector<std::string> missing_pos, missing_kw;
    for (size_t i = 0; i < params_.size(); ++i) {
        if (out[i]) continue;
        const Param& p = params_[i];
        if (p.dflt) {
            out[i] = p.dflt;
        } else if (p.kind == Param::KwOnly) {
            missing_kw.push_back(p.name);
        } else {
            missing_pos.push_back(p.name);
        }
    }
    if (!missing_pos.empty())
        fail("missing " + std::to_string(missing_pos.size()) + " required positional argument" +
             (missing_pos.size() == 1 ? "" : "s") + ": " + quoted_list(missing_pos));
    if (!missing_kw.empty())
        fail("missing " + std::to_string(missing_kw.size()) + " required keyword-only argument" +
             (missing_kw.size() == 1 ? "" : "s") + ": " + quoted_list(missing_kw));
    return out;
}

// ----------------------------------------------------------- FixedSignature

static std::vector<Param> required_params(const std::vector<const char*>& names) {
    std::vector<Param> params;
    for (const char* n : names) params.push_back(arg(n));
    return params;
}

FixedSignature::FixedSignature(std::string fname, std::vector<const char*> names)
    : sig_(std::move(fname), required_params(names)) {
    for (const char* n : names) names_.push_back(py::reinterpret_steal<py::object>(check(PyUnicode_InternFromString(n))));
}

// The error path binds the same arguments again through Signature::bind, which throws with the
// full message. The SystemError is reached only if the two binders disagree.
void FixedSignature::fail(PyObject* const* args, size_t nargs, PyObject* kwnames) const {
    sig_.bind(args, nargs, kwnames);  // raises the error that Python would
    raise(PyExc_SystemError, sig_.name() + "(): arguments could not be bound");
}

// Fills out with borrowed pointers, valid as long as the caller's arguments are; out needs room
// for one per name.
void FixedSignature::bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** out) const {
    const size_t n = names_.size();
    if (!kwnames && nargs == n) {
        for (size_t i = 0; i < n; ++i) out[i] = args[i];
        return;
    }
    if (nargs > n) fail(args, nargs, kwnames);
    for (size_t i = 0; i < n; ++i) out[i] = i < nargs ? args[i] : nullptr;
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    for (Py_ssize_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        size_t i = 0;
        while (i < n && names_[i].ptr() != key) ++i;  // keywords of a call are usually interned
        if (i == n) {
            i = 0;
            while (i < n && PyUnicode_Compare(key, names_[i].ptr()) != 0) ++i;
            // PyUnicode_Compare returns -1 both for "less" and for failure, so the error flag has
            // to be asked.
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        if (i == n || out[i]) fail(args, nargs, kwnames);
        out[i] = args[nargs + static_cast<size_t>(k)];
    }
    for (size_t i = 0; i < n; ++i)
        if (!out[i]) fail(args, nargs, kwnames);
}

// ------------------------------------------------------------ function type

namespace {

// PyObject_GC_New leaves the fields after the head unset, so a new field needs a value in
// raw_function, and an owned one a release in fn_dealloc.
struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;
    PyObject* name;
    PyObject* qualname;
    PyObject* doc;
    PyObject* module;
    PyObject* weakrefs;
    RawBody* body;
    // Its traceback entry: the name it was made with (held, and its text),
    // where it was bound, and the entry's frame, made on the first failure
    // that leaves it.
    PyObject* entry_name;
    // Points into the UTF-8 text cached by entry_name, so it lives only as long as that string. A
    // write to __name__ replaces name alone and leaves the traceback entry as it was.
    const char* entry_text;
    Place place;
    PyObject* entry;
};

// The failure leaving `f` (set as the Python error) gets f's entry.
void add_own_entry(FunctionObject* f) {
    if (!f->entry) {
        f->entry = entry_frame(f->entry_text, f->place);
        if (!f->entry) return;
    }
    PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(f->entry));
}

// No C++ exception may cross into the interpreter's C code, so everything the body throws is
// caught here. A body may return a null object to mean None.
PyObject* fn_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    try {
        py::object r = (*f->body)(args, PyVectorcall_NARGS(nargsf), kwnames);
        if (!r) Py_RETURN_NONE;
        return r.release().ptr();
    } catch (...) {
        restore_current_exception();
        add_own_entry(f);
        return nullptr;
    }
}

int fn_traverse(PyObject* self, visitproc visit, void* arg) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_VISIT(f->dict);
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->entry);
    return 0;
}

// name and qualname stay: the getters and the repr use them without a null test, and a cleared
// function may still be reached before it is freed.
int fn_clear(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->entry);
    return 0;
}

void fn_dealloc(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    // Untracked first, so the collector cannot visit a half-dismantled object while the releases
    // below run other code.
    PyObject_GC_UnTrack(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    fn_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->entry_name);
    delete f->body;
    f->body = nullptr;
    Py_TYPE(self)->tp_free(self);
}

// Read through an instance, the function becomes a bound method; read through the class, where obj
// is null, it is returned as it is.
PyObject* fn_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (obj == nullptr || obj == Py_None) {
        Py_INCREF(self);
        return self;
    }
    return PyMethod_New(self, obj);
}

PyObject* fn_repr(PyObject* self) {
    auto* f = reinterpret_cast<FunctionObject*>(self);
    return PyUnicode_FromFormat("<function %U at %p>", f->qualname, self);
}

int set_text(PyObject** slot, PyObject* value, const char* what) {
    if (value == nullptr || !PyUnicode_Check(value)) {
        PyErr_Format(PyExc_TypeError, "%s must be set to a string object", what);
        return -1;
    }
    Py_INCREF(value);
    Py_SETREF(*slot, value);
    return 0;
}

PyObject* get_name(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->name;
    Py_INCREF(v);
    return v;
}
int put_name(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->name, v, "__name__");
}
PyObject* get_qualname(PyObject* self, void*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(v);
    return v;
}
int put_qualname(PyObject* self, PyObject* v, void*) {
    return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, v, "__qualname__");
}

// Functions are named, not copied: copy and deepcopy give the function itself
// and pickle stores its module and qualified name, as for a def.
PyObject* fn_reduce(PyObject* self, PyObject*) {
    PyObject* v = reinterpret_cast<FunctionObject*>(self)->qualname;
    Py_INCREF(v);
    return v;
}

PyMethodDef fn_methods[] = {
    {"__reduce__", fn_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef fn_getset[] = {
    {"__name__", get_name, put_name, nullptr, nullptr},
    {"__qualname__", get_qualname, put_qualname, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// T_OBJECT reads a null field as None, so these stay readable after fn_clear.
PyMemberDef fn_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Readied on first use; if PyType_Ready fails, the exception leaves the outer static unset and the
// next call tries again. Without tp_new, Python code cannot create instances, so each comes from
// raw_function with its body set.
PyTypeObject* function_type() {
    static PyTypeObject* type = [] {
        static PyTypeObject t = {PyVarObject_HEAD_INIT(nullptr, 0)};
        t.tp_name = "korvane.function";
        t.tp_basicsize = sizeof(FunctionObject);
        // METHOD_DESCRIPTOR lets the interpreter call obj.f(x) as f(obj, x) without making the
        // bound method, which fits because fn_descr_get only binds the receiver in front. Without
        // BASETYPE there are no subclasses, which the exact type test in is_function relies on.
        t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
        t.tp_vectorcall_offset = offsetof(FunctionObject, vectorcall);
        t.tp_call = PyVectorcall_Call;
        t.tp_dealloc = fn_dealloc;
        t.tp_traverse = fn_traverse;
        t.tp_clear = fn_clear;
        t.tp_descr_get = fn_descr_get;
        t.tp_repr = fn_repr;
        t.tp_methods = fn_methods;
        t.tp_getset = fn_getset;
        t.tp_members = fn_members;
        t.tp_dictoffset = offsetof(FunctionObject, dict);
        t.tp_weaklistoffset = offsetof(FunctionObject, weakrefs);
        if (PyType_Ready(&t) < 0) throw py::error_already_set();
        return &t;
    }();
    return type;
}

}  // namespace

bool is_function(py::handle obj) { return Py_TYPE(obj.ptr()) == function_type(); }

// Does for a given function what the handler in fn_vectorcall does, so it too must be called
// inside a catch block. Another kind of callable gets the error without an entry.
PyObject* fail_as(py::handle function) {
    restore_current_exception();
    if (is_function(function)) add_own_entry(reinterpret_cast<FunctionObject*>(function.ptr()));
    return nullptr;
}

// Must run inside a catch block: the bare throw rethrows the exception being handled, and with
// none it would terminate the process.
void restore_current_exception() {
    try {
        throw;
    } catch (PassingError& e) {
        std::vector<Site> sites = e.take();
        e.restore();
        add_entries(sites);
    } catch (py::error_already_set& e) {
        e.restore();
    } catch (...) {
        try {
            // pybind11's translators map other C++ exceptions, such as std::out_of_range to
            // IndexError.
            py::detail::try_translate_exceptions();
        } catch (...) {
            PyErr_SetString(PyExc_SystemError, "unknown C++ exception");
        }
    }
}

py::object raw_function(FunctionInfo info, RawBody body) {
    PyTypeObject* type = function_type();
    auto* f = PyObject_GC_New(FunctionObject, type);
    if (!f) throw py::error_already_set();
    f->vectorcall = fn_vectorcall;
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->body = new RawBody(std::move(body));
    f->name = PyUnicode_FromString(info.name);
    f->entry_name = f->name;
    Py_XINCREF(f->entry_name);
    f->entry_text = f->name ? PyUnicode_AsUTF8(f->name) : nullptr;  // valid UTF-8: cannot fail
    f->place = info.place;
    f->entry = nullptr;
    f->qualname = info.qualname.empty() ? (Py_INCREF(f->name), f->name) : PyUnicode_FromString(info.qualname.c_str());
    if (info.doc) {
        f->doc = PyUnicode_FromString(info.doc);
    } else {
        Py_INCREF(Py_None);
        f->doc = Py_None;
    }
    f->module = info.module ? info.module.release().ptr() : (Py_INCREF(Py_None), Py_None);
    // Tracked last: from here on a collection may call fn_traverse, which reads the fields set
    // above.
    PyObject_GC_Track(reinterpret_cast<PyObject*>(f));
    return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(f));
}

py::object function(FunctionInfo info, std::vector<Param> params, Body body) {
    // Taken before info is moved away below.
    std::string shown = info.qualname.empty() ? std::string(info.name) : info.qualname;
    auto sig = std::make_shared<Signature>(shown, std::move(params));
    return raw_function(std::move(info), [sig, body = std::move(body)](PyObject* const* args, size_t nargs,
                                                                      PyObject* kwnames) -> py::object {
        Args a(sig->bind(args, nargs, kwnames));
        return body(a);
    });
}

}  // namespace kv
