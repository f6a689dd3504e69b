// korvane.mod.velto.data._daygrid_wrap: one divider lookup for whatever holds
// the boundaries. A numpy array (a table whose first column holds them, for
// instance one attached from shared memory) is searched by the array kernel
// through a view of its first column; anything else (a column-store object)
// goes unchanged to the column-store kernel. Neither path copies the column.
#include <array>
#include <vector>

#include "kvcore/kvcore.hpp"

namespace {

const char* const kDividerDoc =
    "适配sharedarray共享内存、bcolz存储减少复制整列时间\n"
    "dividers: pd_value数组";
const char* const kDividerQualname = "_wrapfunc.<locals>._divider_func";

const kv::Name kNdarray{"ndarray"};
const kv::Name kDividers{"dividers"};
const kv::Name kModuleName{"__name__"};

kv::Globals globals;

// Index of the keyword `dividers` among the call's keywords, or -1.
Py_ssize_t dividers_keyword(PyObject* kwnames) {
    if (!kwnames) return -1;
    for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        if (key == kDividers().ptr() || PyUnicode_Compare(key, kDividers().ptr()) == 0) return k;
    }
    return -1;
}

// array_fn(dividers[:, 0], *args, **kwargs) for numpy arrays, else
// bcolz_fn(dividers, *args, **kwargs).
py::object call_divider(const py::object& array_fn, const py::object& bcolz_fn, PyObject* const* args, size_t nargs,
                        PyObject* kwnames) {
    // Kept for the process (never destroyed after the interpreter is gone).
    static const kv::Signature& sig =
        *new kv::Signature(kDividerQualname, {kv::arg("dividers"), kv::star("args"), kv::starstar("kwargs")});
    static PyObject* const first_column =  // the key of dividers[:, 0]
        py::make_tuple(py::reinterpret_steal<py::object>(kv::check(PySlice_New(nullptr, nullptr, nullptr))), 0)
            .release()
            .ptr();

    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    const Py_ssize_t kw_at = dividers_keyword(kwnames);
    if ((nargs == 0) == (kw_at < 0)) {  // missing, or given twice
        sig.bind(args, nargs, kwnames);
        kv::raise(PyExc_SystemError, std::string(kDividerQualname) + "(): arguments could not be bound");
    }
    PyObject* dividers = nargs ? args[0] : args[kw_at];

    // The call passed on: the boundaries, the other positional arguments,
    // then the keyword arguments without `dividers`, in their order. One slot
    // in front lets the callee prepend `self` without copying.
    const size_t rest = nargs ? nargs - 1 : 0;
    const size_t total = 1 + rest + static_cast<size_t>(nkw) - (kw_at < 0 ? 0 : 1);
    std::array<PyObject*, 9> small;
    std::vector<PyObject*> large;
    PyObject** stack = small.data();
    if (total + 1 > small.size()) {
        large.resize(total + 1);
        stack = large.data();
    }
    PyObject** out = stack + 1;
    size_t n = 1;
    for (size_t i = 1; i < nargs; ++i) out[n++] = args[i];
    py::object names;  // the keywords passed on
    if (kw_at < 0) {
        names = py::reinterpret_borrow<py::object>(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) out[n++] = args[nargs + k];
    } else {
        names = py::reinterpret_steal<py::object>(kv::check(PyTuple_New(nkw - 1)));
        Py_ssize_t j = 0;
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            if (k == kw_at) continue;
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            Py_INCREF(key);
            PyTuple_SET_ITEM(names.ptr(), j++, key);
            out[n++] = args[nargs + k];
        }
    }
    if (names && PyTuple_GET_SIZE(names.ptr()) == 0) names = py::object();

    const int is_array = PyObject_IsInstance(dividers, globals[kNdarray].ptr());
    if (is_array < 0) throw py::error_already_set();
    py::object boundaries = is_array ? py::reinterpret_steal<py::object>(kv::check(PyObject_GetItem(dividers, first_column)))
                                     : py::reinterpret_borrow<py::object>(dividers);
    out[0] = boundaries.ptr();
    const py::object& fn = is_array ? array_fn : bcolz_fn;
    return py::reinterpret_steal<py::object>(kv::check(
        PyObject_Vectorcall(fn.ptr(), out, (1 + rest) | PY_VECTORCALL_ARGUMENTS_OFFSET, names.ptr())));
}

py::object wrapfunc(kv::Args& a) {
    py::object array_fn = py::reinterpret_borrow<py::object>(a[0]);
    py::object bcolz_fn = py::reinterpret_borrow<py::object>(a[1]);
    return kv::raw_function(kv::FunctionInfo{"_divider_func", kDividerDoc, kDividerQualname, globals[kModuleName]},
                            [array_fn, bcolz_fn](PyObject* const* args, size_t nargs, PyObject* kwnames) {
                                return call_divider(array_fn, bcolz_fn, args, nargs, kwnames);
                            });
}

const char* const kLookups[] = {"get_divider", "next_divider", "previous_divider", "ensure_divider"};

}  // namespace

// Importing fails with the error of a missing kernel module or function itself.
KV_MODULE(_daygrid_wrap, m) {
    globals.bind(m);
    m.attr("ndarray") = kv::lib::numpy().ndarray();
    py::module_ array_bisect = py::module_::import("korvane.mod.velto.data._daygrid_core");
    m.attr("array_bisect") = array_bisect;
    py::module_ bcolz_bisect = py::module_::import("korvane.mod.velto.data._calendar_bisect");
    m.attr("bcolz_bisect") = bcolz_bisect;
    py::object make = kv::def(m, "_wrapfunc", {kv::arg("array_fn"), kv::arg("bcolz_fn")}, wrapfunc);

    // A column-store object is always searched by the float64 lookup.
    for (const char* lookup : kLookups) {
        for (const char* suffix : {"_idx", "_fdx"}) {
            const std::string name = lookup + std::string(suffix);
            py::object array_fn = array_bisect.attr(name.c_str());
            py::object bcolz_fn = bcolz_bisect.attr((std::string(lookup) + "_fdx").c_str());
            m.attr(name.c_str()) = make(py::arg("array_fn") = array_fn, py::arg("bcolz_fn") = bcolz_fn);
        }
    }
}
