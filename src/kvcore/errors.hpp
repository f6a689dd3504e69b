// Raising and re-raising Python exceptions from C++.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kv {
namespace py = pybind11;

// Raise `type(message)`: sets the Python error and throws error_already_set.
[[noreturn]] void raise(PyObject* type, const char* message);
[[noreturn]] void raise(PyObject* type, const std::string& message);
[[noreturn]] void raise(py::handle type, const std::string& message);

// Raise an exception instance (or class) as Python's `raise exc` does.
[[noreturn]] void raise_exc(py::handle exc);

// Python's bare `raise` inside a function called from an except block: the
// exception being handled, or RuntimeError "No active exception to reraise".
[[noreturn]] void reraise_handled();

// Raise `exc` as if from inside `except` handling `handled`: the new exception
// gets `handled` as its __context__, as Python's implicit chaining does.
[[noreturn]] void raise_while_handling(py::error_already_set& handled, py::handle exc);

// True when the error is an ordinary error (an Exception, not KeyboardInterrupt,
// SystemExit or GeneratorExit).
inline bool is_ordinary(const py::error_already_set& e) { return e.matches(PyExc_Exception); }

// Throw error_already_set when a C-API call has set an error.
inline void check(bool ok) {
    if (!ok) throw py::error_already_set();
}
inline PyObject* check(PyObject* result) {
    if (!result) throw py::error_already_set();
    return result;
}

}  // namespace kv
