// Sorting lists as list.sort() does, faster for lists of plain texts.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Sorts `list` in place, ascending and stable, with exactly the order and the
// errors of `list.sort()`. Lists of exact one-byte texts (ASCII and Latin-1,
// such as order book ids) are sorted in C++ by their code points; any other
// list goes to list.sort() itself.
void sort_list(py::handle list);

// When `list` holds only exact one-byte texts (or at most one item), sorts it
// as sort_list does and moves the items of `along` (a list of the same length)
// the same way, so that each stays beside its key; otherwise changes nothing
// and returns false.
bool sort_texts_along(py::handle list, py::handle along);

}  // namespace kv
