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

// The same for the pairs (key, mapping[key]): `make` runs at the first next()
// and gives the mapping and the list of its keys in the order wanted; each
// next() then looks one key up and hands out the pair, so only one pair is
// made at a time.
struct KeyedItems {
    py::object mapping;
    py::object keys;    // a list
    py::object values;  // null, or a list beside `keys` when nothing else can reach the
                        // mapping any more (its values can then no longer change)
};
py::object lazy_items(std::function<KeyedItems()> make);

}  // namespace kv
