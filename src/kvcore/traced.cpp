/*
 * Turns C++ sites into Python traceback entries: each site gets an empty code object and a frame,
 * which PyTraceBack_Here links into the error that is set. Sites gather innermost first on a
 * PassingError while the failure unwinds; trace_caught later takes them and stores the longer
 * traceback back on the exception. Frames sit in a process-wide map, so a site that fails again
 * costs only a lookup.
 */
#include "kvcore/traced.hpp"

#include <frameobject.h>

#include <cstring>
#include <unordered_map>

namespace kv {

namespace {

// The error being raised, set aside while Python objects are made.
class SetAside {
public:
    SetAside() {
#if PY_VERSION_HEX >= 0x030C0000
        exc_ = PyErr_GetRaisedException();
#else
        PyErr_Fetch(&type_, &exc_, &tb_);
#endif
    }
    ~SetAside() {
        PyErr_Clear();  // a failure to make an entry is not reported
#if PY_VERSION_HEX >= 0x030C0000
        PyErr_SetRaisedException(exc_);
#else
        PyErr_Restore(type_, exc_, tb_);
#endif
    }
    // A copy would give back the same references a second time.
    SetAside(const SetAside&) = delete;
    SetAside& operator=(const SetAside&) = delete;

private:
    PyObject* exc_ = nullptr;
#if PY_VERSION_HEX < 0x030C0000
    PyObject *type_ = nullptr, *tb_ = nullptr;
#endif
};

// The globals of the entries' frames: only the builtins.
PyObject* entry_globals() {
    static PyObject* globals = nullptr;
    if (!globals) {
        PyObject* d = PyDict_New();
        if (!d) return nullptr;
        if (PyDict_SetItemString(d, "__builtins__", PyEval_GetBuiltins()) < 0) {
            Py_DECREF(d);
            return nullptr;
        }
        globals = d;  // kept for the process
    }
    return globals;
}

// Compares addresses, not characters: equal names at two addresses just make two frames. The map
// keeps these pointers for good, so both texts must live as long as the process, as literals do.
struct SiteKey {
    const char* function;
    const char* file;
    int line;
    bool operator==(const SiteKey& o) const { return function == o.function && file == o.file && line == o.line; }
};
struct SiteHash {
    size_t operator()(const SiteKey& k) const {
        return std::hash<const void*>()(k.function) ^ (std::hash<const void*>()(k.file) << 1) ^
               std::hash<int>()(k.line);
    }
};

// One frame per site, made on its first entry and kept for the process.
PyObject* site_frame(const Site& s) {
    static auto* frames = new std::unordered_map<SiteKey, PyObject*, SiteHash>();
    SiteKey key{s.function, s.place.file, s.place.line};
    auto it = frames->find(key);
    if (it != frames->end()) return it->second;
    PyObject* frame = entry_frame(s.function, s.place);
    // The map owns the reference and callers borrow it. A null is not stored, so the next failure
    // at this site tries again.
    if (frame) frames->emplace(key, frame);
    return frame;
}

}  // namespace

PassingError::PassingError(py::error_already_set&& e, const Site& first) : py::error_already_set(std::move(e)) {
    sites_.reserve(4);
    sites_.push_back(first);
}

void pass_on(py::error_already_set& e, const Site& s) { throw PassingError(std::move(e), s); }

const char* package_path(const char* file) {
    if (!file) return "<unknown>";
    const char* cut = file;
    // The last match wins: "/src/kvcore/x/src/korvane/a.cpp" gives "korvane/a.cpp".
    // "/mysrc/kvcore/a.cpp" stays whole, because "src/" must start a path component.
    for (const char* p = std::strstr(file, "src/"); p; p = std::strstr(p + 1, "src/")) {
        if (p != file && p[-1] != '/') continue;
        const char* rest = p + 4;
        if (std::strncmp(rest, "korvane/", 8) == 0 || std::strncmp(rest, "kvcore/", 7) == 0) cut = rest;
    }
    return cut;
}

PyObject* entry_frame(const char* function, const Place& place) {
    // Declared first so that it is destroyed last: on each return it drops what the calls below
    // raised and puts the caller's error back.
    SetAside error;
    PyObject* globals = entry_globals();
    if (!globals) return nullptr;
    PyCodeObject* code = PyCode_NewEmpty(package_path(place.file), function ? function : "?", place.line);
    if (!code) return nullptr;
    PyFrameObject* frame = PyFrame_New(PyThreadState_Get(), code, globals, nullptr);
    Py_DECREF(code);
    if (!frame) return nullptr;
#if PY_VERSION_HEX < 0x030B0000
    // The frame is kept; it must not keep the frame that was running alive.
    Py_CLEAR(frame->f_back);
#endif
    return reinterpret_cast<PyObject*>(frame);
}

void add_entry(const Site& site) {
    if (!PyErr_Occurred()) return;
    PyObject* frame = site_frame(site);
    if (frame) PyTraceBack_Here(reinterpret_cast<PyFrameObject*>(frame));
}

void add_entries(const std::vector<Site>& sites) {
    // Each new entry goes in front of the earlier ones, so innermost first leaves the outermost
    // function at the head of the traceback.
    for (const Site& s : sites) add_entry(s);
}

void trace_caught(py::error_already_set& e, const Site& own) {
    std::vector<Site> sites;
    // Taking empties the record, so formatting the same failure twice does not add these sites
    // again.
    if (auto* passing = dynamic_cast<PassingError*>(&e)) sites = passing->take();
    sites.push_back(own);
    PyObject* value = e.value().ptr();
    if (!value) return;
    SetAside outer;
    // Setting the error below steals this reference; fetching it again returns one, released at
    // the end.
    Py_INCREF(value);
#if PY_VERSION_HEX >= 0x030C0000
    if (e.trace()) PyException_SetTraceback(value, e.trace().ptr());
    PyErr_SetRaisedException(value);
#else
    PyErr_Restore(e.type().inc_ref().ptr(), value, e.trace() ? e.trace().inc_ref().ptr() : nullptr);
#endif
    add_entries(sites);
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* got = PyErr_GetRaisedException();
    PyObject* tb = got ? PyException_GetTraceback(got) : nullptr;
#else
    PyObject *type = nullptr, *got = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &got, &tb);
    Py_XDECREF(type);
#endif
    // Adding entries can itself fail and replace the error; the traceback is then dropped and `e`
    // keeps its old one.
    if (got == value && tb) {
        PyException_SetTraceback(value, tb);
        // e.trace() is what pybind11 restores: the same traceback.
        const_cast<py::object&>(e.trace()) = py::reinterpret_steal<py::object>(tb);
    } else {
        Py_XDECREF(tb);
    }
    Py_XDECREF(got);
}

}  // namespace kv
