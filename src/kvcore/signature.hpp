// An `inspect.Signature` for a toolkit function, so that code which inspects
// parameters (decorators that check arguments by name, help()) sees the
// parameter list the function binds with.
#pragma once
#include <pybind11/pybind11.h>

#include <vector>

#include "kvcore/function.hpp"

namespace kv {
namespace py = pybind11;

py::object signature_of(const std::vector<Param>& params);

// kv::function with its `__signature__` set from `params`.
py::object signed_function(FunctionInfo info, std::vector<Param> params, Body body);

}  // namespace kv
