// Genuine Python classes built from C++.
//
// The class is made the way a class statement makes it: the metaclass's
// __prepare__ gives the namespace, the body's names are stored into it in
// order (so an Enum namespace records its members), then metaclass(name,
// bases, namespace) creates the class. Any metaclass and any Python bases
// work; instances keep their attributes in __dict__.
#pragma once
#include <pybind11/pybind11.h>

#include <string>
#include <vector>

#include "kvcore/function.hpp"

namespace kv {
namespace py = pybind11;

class ClassBuilder {
public:
    // `module` is the defining module (its __name__ is used) or its name as text.
    // With no bases the class derives from object; with no metaclass it is the
    // type of the first base, as for a class statement.
    ClassBuilder(const char* name, py::handle module, py::tuple bases = py::tuple(), py::handle meta = py::handle());

    ClassBuilder& doc(const char* text);
    ClassBuilder& attr(const char* name, py::handle value);
    // Instance method; the parameter list starts with self.
    ClassBuilder& def(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr,
                      Place at = Place());
    ClassBuilder& def_raw(const char* name, RawBody body, const char* doc = nullptr, Place at = Place());
    // Instance method of required positional-or-keyword parameters only (self
    // first, at most 8), bound without allocating: for hot methods. The body
    // gets the arguments as borrowed references in parameter order.
    using FixedBody = std::function<py::object(PyObject* const* args)>;
    ClassBuilder& def_fixed(const char* name, std::vector<const char*> params, FixedBody body,
                            const char* doc = nullptr, Place at = Place());
    // Class method; the parameter list starts with cls.
    ClassBuilder& def_classmethod(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr,
                                  Place at = Place());
    ClassBuilder& def_staticmethod(const char* name, std::vector<Param> params, Body body, const char* doc = nullptr,
                                   Place at = Place());
    // Property from a getter (self) and an optional setter (self, value).
    ClassBuilder& def_property(const char* name, Body getter, Body setter = Body(), const char* doc = nullptr,
                               Place at = Place());
    // Wrap a callable already built (for instance a decorated method).
    ClassBuilder& def_object(const char* name, py::handle value) { return attr(name, value); }

    // `at`: where the method is bound (the caller of the def above).
    FunctionInfo info(const char* name, const char* doc, Place at = Place()) const;
    const std::string& qualname() const { return qualname_; }
    py::object module_name() const { return module_; }
    py::object build();

private:
    std::string name_, qualname_;
    py::object module_, bases_, meta_, ns_;
};

}  // namespace kv
