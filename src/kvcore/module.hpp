// KV_MODULE(name, m) { ... }: a module's initialisation function, written like
// PYBIND11_MODULE, for modules whose import must fail with the error that
// building them raised. PYBIND11_MODULE turns every such error into
// ImportError("initialization failed"); here an AttributeError from a missing
// collaborator, or the ImportError of a module it imports, reaches the
// importer unchanged.
#pragma once
#include <pybind11/pybind11.h>

#include "kvcore/function.hpp"

#define KV_MODULE(name, variable)                                                          \
    static void kv_module_init_##name(::pybind11::module_&);                               \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                 \
        PYBIND11_CHECK_PYTHON_VERSION                                                      \
        static PyModuleDef def;                                                            \
        try {                                                                              \
            ::pybind11::detail::ensure_internals();                                        \
            auto m = ::pybind11::module_::create_extension_module(#name, nullptr, &def);   \
            kv_module_init_##name(m);                                                      \
            return m.release().ptr();                                                      \
        } catch (...) {                                                                    \
            ::kv::restore_current_exception();                                             \
            ::kv::add_entry(::kv::Site{"<module>", ::kv::Place(__FILE__, __LINE__)});       \
            return nullptr;                                                                \
        }                                                                                  \
    }                                                                                      \
    void kv_module_init_##name(::pybind11::module_& variable)
