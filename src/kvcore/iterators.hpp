// Lazy iterators: nothing is computed when the iterator is made; the first
// request builds a list, whose items are then handed out one by one. Later
// changes to whatever the list was built from do not reach an iteration in
// progress.
#pragma once
#include <pybind11/pybind11.h>

#include <functional>

namespace kv {
namespace py = pybind11;

// `make` runs once, at the first next(); it returns a list (or any sequence
// turned into one). An error it raises reaches that next() caller, and the
// iterator is then exhausted.
py::object lazy_iterator(std::function<py::object()> make);

}  // namespace kv
