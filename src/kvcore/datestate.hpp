// datetime values from the bytes that their pickles carry as state.
//
// A date, datetime or time pickles as its type called with a few packed
// bytes (and its tzinfo). Those bytes are unpacked here and handed to the
// public constructors, which check every field (a year 0, a 99th day or an
// hour 255 is their ValueError); the types' own unpickling would take them
// as they stand.
#pragma once
#include <pybind11/pybind11.h>

#include <cstddef>

namespace kv {
namespace py = pybind11;

enum class DateState { Date, Datetime, Time };

// The value that `state` (`size` bytes) describes, with `tz` (None or a
// tzinfo) for a datetime or time; an empty object when the size is not the
// kind's, so that the caller words the refusal.
py::object datetime_from_state(DateState kind, const unsigned char* state, size_t size, py::handle tz);

}  // namespace kv
