/*
 * Builds an inspect.Signature from the Param list that a function binds with and attaches it to
 * that function as `__signature__`, which inspect.signature() reads.
 */
#include "kvcore/signature.hpp"

#include "kvcore/pylib.hpp"

namespace kv {

py::object signature_of(const std::vector<Param>& params) {
    py::object Parameter = py::reinterpret_borrow<py::object>(lib::inspect().Parameter());
    py::list out;
    for (const Param& p : params) {
        const char* kind = "POSITIONAL_OR_KEYWORD";
        switch (p.kind) {
            case Param::PosOnly: kind = "POSITIONAL_ONLY"; break;
            case Param::KwOnly: kind = "KEYWORD_ONLY"; break;
            case Param::VarPos: kind = "VAR_POSITIONAL"; break;
            case Param::VarKw: kind = "VAR_KEYWORD"; break;
            case Param::PosOrKw: break;
        }
        if (p.dflt) {
            out.append(Parameter(p.name, Parameter.attr(kind), py::arg("default") = p.dflt));
        } else {
            out.append(Parameter(p.name, Parameter.attr(kind)));
        }
    }
    // Signature() checks the order of the kinds itself: a positional-only parameter after a
    // keyword-only one raises ValueError here.
    return lib::inspect().Signature()(out);
}

py::object signed_function(FunctionInfo info, std::vector<Param> params, Body body) {
    // Has to come first, since the next line moves `params` away.
    py::object sig = signature_of(params);
    py::object f = function(std::move(info), std::move(params), std::move(body));
    f.attr("__signature__") = sig;
    return f;
}

}  // namespace kv
