// Hot methods and properties of toolkit classes: a fixed list of required
// parameters bound without allocating (kv::FixedSignature), the body handed
// the arguments as borrowed references in parameter order.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <vector>

#include "kvcore/classes.hpp"

namespace kv {
namespace py = pybind11;

using FixedBody = std::function<py::object(PyObject* const* args)>;

// Instance method; `params` starts with self.
void def_fixed(ClassBuilder& cls, const char* name, std::vector<const char*> params, FixedBody body,
               const char* doc = nullptr, Place at = Place());
// Read-only property whose getter takes only self.
void def_fixed_property(ClassBuilder& cls, const char* name, std::function<py::object(PyObject* self)> getter,
                        const char* doc = nullptr, Place at = Place());

}  // namespace kv
