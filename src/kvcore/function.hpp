// Python-callable functions written in C++, with Python's argument binding.
//
// kv::function builds an object of the toolkit's function type: callable
// (vectorcall), a descriptor that binds `self` like a Python function (wrap it
// in staticmethod/classmethod for the other kinds), with writable __name__, __qualname__, __doc__, __module__ and a
// __dict__, so functools.wraps and decorators treat it as a plain function.
// Names that pybind11 reserves (__init__, __setstate__) are safe here.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <string>
#include <vector>

#include "kvcore/traced.hpp"

namespace kv {
namespace py = pybind11;

struct Param {
    enum Kind { PosOrKw, PosOnly, KwOnly, VarPos, VarKw };
    const char* name;
    Kind kind;
    py::object dflt;  // null: required
};

inline Param arg(const char* name) { return {name, Param::PosOrKw, py::object()}; }
inline Param arg(const char* name, py::object dflt) { return {name, Param::PosOrKw, std::move(dflt)}; }
inline Param posonly(const char* name) { return {name, Param::PosOnly, py::object()}; }
inline Param kwonly(const char* name, py::object dflt = py::object()) { return {name, Param::KwOnly, std::move(dflt)}; }
inline Param star(const char* name = "args") { return {name, Param::VarPos, py::object()}; }
inline Param starstar(const char* name = "kwargs") { return {name, Param::VarKw, py::object()}; }

// A parameter list, bound the way Python binds a call to a def.
class Signature {
public:
    Signature() = default;
    Signature(std::string fname, std::vector<Param> params);
    // Values in parameter order; *args is a tuple, **kwargs a dict.
    std::vector<py::object> bind(PyObject* const* args, size_t nargs, PyObject* kwnames) const;
    const std::string& name() const { return fname_; }
    size_t size() const { return params_.size(); }

private:
    [[noreturn]] void fail(const std::string& what) const;
    std::string fname_;
    std::vector<Param> params_;
    size_t npositional_ = 0;   // parameters that take positional arguments
    int varpos_ = -1, varkw_ = -1;
};

// A fixed list of required positional-or-keyword parameters, bound without
// allocating: for hot functions written with raw_function. Arguments come back
// as borrowed references in parameter order; misuse raises TypeError exactly
// as Signature (and Python) words it.
class FixedSignature {
public:
    FixedSignature(std::string fname, std::vector<const char*> names);
    void bind(PyObject* const* args, size_t nargs, PyObject* kwnames, PyObject** out) const;
    size_t size() const { return names_.size(); }

private:
    [[noreturn]] void fail(PyObject* const* args, size_t nargs, PyObject* kwnames) const;
    Signature sig_;
    std::vector<py::object> names_;  // interned
};

// Bound arguments as the function body sees them.
class Args {
public:
    explicit Args(std::vector<py::object> values) : v_(std::move(values)) {}
    py::handle operator[](size_t i) const { return v_[i]; }
    py::object& at(size_t i) { return v_[i]; }
    py::tuple tuple(size_t i) const { return py::reinterpret_borrow<py::tuple>(v_[i]); }
    py::dict dict(size_t i) const { return py::reinterpret_borrow<py::dict>(v_[i]); }
    size_t size() const { return v_.size(); }

private:
    std::vector<py::object> v_;
};

using Body = std::function<py::object(Args&)>;
// Unparsed vectorcall arguments, for hot paths that bind by hand.
using RawBody = std::function<py::object(PyObject* const* args, size_t nargs, PyObject* kwnames)>;

struct FunctionInfo {
    const char* name;
    const char* doc = nullptr;     // nullptr: __doc__ is None
    std::string qualname = {};     // empty: the name
    py::object module = {};        // null: None
    Place place = Place();         // where it is bound: its traceback entry's file and line
};

py::object function(FunctionInfo info, std::vector<Param> params, Body body);
py::object raw_function(FunctionInfo info, RawBody body);

// Is `obj` a toolkit function?
bool is_function(py::handle obj);

// Convert the C++ exception being handled into a Python error (use in catch
// (...)), with the traceback entries of the functions it passed out of.
void restore_current_exception();

// For C++ that runs a toolkit function's body directly, in place of calling
// `function` (use in catch (...)): the Python error set and the traceback
// entry added as that call would have; always null.
PyObject* fail_as(py::handle function);

}  // namespace kv
