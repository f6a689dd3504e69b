// pandas frames built from C++.
//
// `frame_from_records(rows)` answers what pandas.DataFrame(rows) answers for
// a list of records; it builds plain columns itself (floats, integers,
// booleans, texts, tz-naive timestamps) and leaves every other case to pandas.
// `Columns` builds a frame column by column for callers that hold typed
// values; a column's dtype is then the one pandas infers for those values.
#pragma once
#include <pybind11/pybind11.h>

#include <cstdint>
#include <vector>

namespace kv {
namespace py = pybind11;

py::object frame_from_records(py::handle rows);

class Columns {
public:
    void add_float(py::handle name, const std::vector<double>& values);
    // Nanoseconds since the epoch, as datetime64[ns].
    void add_datetime_ns(py::handle name, const std::vector<int64_t>& ns);
    void add_int(py::handle name, const std::vector<int64_t>& values);
    void add_bool(py::handle name, const std::vector<bool>& values);
    // Python objects kept as they are (borrowed references).
    void add_objects(py::handle name, const std::vector<PyObject*>& items);
    py::object frame() const;

private:
    py::dict data_;
};

// Whether pandas keeps Python texts in object columns (its text-inference
// option is off).
bool texts_stay_objects();

}  // namespace kv
