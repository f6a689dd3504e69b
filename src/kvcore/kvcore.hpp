// The korvane toolkit: one include for module sources.
#pragma once
#include "kvcore/classes.hpp"
#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/module.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

// Module sources use `py` for pybind11.
namespace py = pybind11;

namespace kv {
// Module-level function of module `m` (its __module__ is the module's name).
inline py::object def(py::module_& m, const char* name, std::vector<Param> params, Body body,
                      const char* doc = nullptr, Place at = Place()) {
    py::object f = function(FunctionInfo{name, doc, std::string(), m.attr("__name__"), at}, std::move(params),
                            std::move(body));
    m.attr(name) = f;
    return f;
}
}  // namespace kv
