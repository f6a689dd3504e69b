/*
 * Turns a list of record dicts into a pandas DataFrame, building plain columns in C++ and handing
 * the whole input to pandas as soon as something falls outside them. A first pass over the records
 * fixes the column names and their order, and a second fills a grid of borrowed cell pointers.
 * Each column of the grid is then classified and stored in a Columns object, whose dict becomes
 * the frame. The grid owns no references, so the records must stay alive and unchanged while it is
 * in use.
 */
#include "kvcore/frame.hpp"

#include <pybind11/numpy.h>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {

const Name kValue{"value"};
const Name kTzinfo{"tzinfo"};
const Name kView{"view"};

// The items must not be null, because each array slot takes its own reference to its item.
// build_column keeps to this by passing only columns in which classify counted no absent key.
py::array object_array(const std::vector<PyObject*>& items) {
    py::array arr = lib::numpy().empty()(py::int_(items.size()), py::arg("dtype") = "object");
    auto** data = static_cast<PyObject**>(arr.mutable_data());
    for (size_t i = 0; i < items.size(); ++i) {
        Py_INCREF(items[i]);
        // Releases whatever the new array held in the slot; the X form also accepts a slot that is
        // still null.
        Py_XSETREF(data[i], items[i]);
    }
    return arr;
}

// Keys of successive records usually come in the same order and as the same
// objects: remember the last record's layout and look a key up only when it
// differs.
class KeyIndex {
public:
    // Column of `key`, added at the end when new.
    size_t column(size_t pos, PyObject* key) {
        // This compares pointers, not texts: an equal key that is another object misses here and
        // is found by value in index_ below.
        if (pos < layout_.size() && layout_[pos].first == key) return layout_[pos].second;
        PyObject* found = PyDict_GetItemWithError(index_.ptr(), key);
        size_t col;
        if (found) {
            col = PyLong_AsSize_t(found);
        } else {
            // A null result without an error just means a new key, so a failed lookup has to be
            // told apart before a column is added.
            if (PyErr_Occurred()) throw py::error_already_set();
            // The number is taken before the push, so the first key gets column 0 and names_[col]
            // is the key of column col.
            col = names_.size();
            names_.push_back(key);
            check(PyDict_SetItem(index_.ptr(), key, py::int_(col).ptr()) == 0);
        }
        // Callers count pos up from 0 in each record, so it is at most layout_.size() and an
        // append lands exactly at pos. After the records {a, b} and {b}, position 0 holds (b, 1)
        // and a third record {b} hits at once.
        if (pos < layout_.size()) {
            layout_[pos] = {key, col};
        } else {
            layout_.emplace_back(key, col);
        }
        return col;
    }
    const std::vector<PyObject*>& names() const { return names_; }

private:
    py::dict index_;
    std::vector<PyObject*> names_;  // borrowed from the records
    std::vector<std::pair<PyObject*, size_t>> layout_;
};

enum class Kind { Float, Int, Bool, Text, Timestamp, Nones, Other };

// The dtype pandas gives a column of these values, when it is one of the
// plain kinds; `cells` has one entry per record, null where the key is absent.
Kind classify(const std::vector<PyObject*>& cells, PyTypeObject* timestamp_type) {
    size_t floats = 0, nones = 0, missing = 0, ints = 0, bools = 0, texts = 0, stamps = 0;
    for (PyObject* v : cells) {
        if (!v) {
            ++missing;
        } else if (v == Py_None) {
            ++nones;
        } else if (PyFloat_Check(v)) {
            ++floats;
        } else if (PyBool_Check(v)) {
            ++bools;
        } else if (PyLong_CheckExact(v)) {
            ++ints;
        } else if (PyUnicode_CheckExact(v)) {
            ++texts;
        } else if (Py_TYPE(v) == timestamp_type) {
            ++stamps;
        } else {
            return Kind::Other;
        }
    }
    size_t n = cells.size();
    // Floats may be mixed with None and absent keys: for 1.5, None and an absent key, 1 + 1 + 1
    // equals 3. At least one float is required, so a column of None alone reaches the Nones case.
    // The other kinds tolerate no gap: 1 and None give ints = 1 against n = 2, hence Other.
    if (floats > 0 && floats + nones + missing == n) return Kind::Float;
    if (ints == n) return Kind::Int;
    if (bools == n) return Kind::Bool;
    if (texts == n) return Kind::Text;
    if (stamps == n) return Kind::Timestamp;
    if (nones == n) return Kind::Nones;  // pandas keeps them as objects
    return Kind::Other;
}

// Build one column into `out`; false when pandas must decide.
bool build_column(Columns& out, PyObject* name, Kind kind, const std::vector<PyObject*>& cells, bool texts_ok) {
    // Each false is returned before the column is added to `out`, so `out` holds finished columns
    // only.
    size_t n = cells.size();
    switch (kind) {
        case Kind::Float: {
            std::vector<double> v(n);
            for (size_t i = 0; i < n; ++i)
                v[i] = (cells[i] && cells[i] != Py_None) ? PyFloat_AS_DOUBLE(cells[i]) : Py_NAN;
            out.add_float(name, v);
            return true;
        }
        case Kind::Int: {
            std::vector<int64_t> v(n);
            for (size_t i = 0; i < n; ++i) {
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(cells[i], &overflow);
                // An integer outside the int64 range, such as 2**63, leaves the whole frame to
                // pandas.
                if (overflow) return false;
                v[i] = x;
            }
            out.add_int(name, v);
            return true;
        }
        case Kind::Bool: {
            std::vector<bool> v(n);
            // Comparing identities is enough, since classify let only bools through and True is a
            // singleton.
            for (size_t i = 0; i < n; ++i) v[i] = cells[i] == Py_True;
            out.add_bool(name, v);
            return true;
        }
        case Kind::Nones:
            out.add_objects(name, cells);
            return true;
        case Kind::Text:
            if (!texts_ok) return false;
            out.add_objects(name, cells);
            return true;
        case Kind::Timestamp: {
            std::vector<int64_t> v(n);
            for (size_t i = 0; i < n; ++i) {
                py::handle ts(cells[i]);
                // The column is built as datetime64[ns], which carries no zone, so one zone-aware
                // value is enough to decline.
                if (!ts.attr(kTzinfo()).is_none()) return false;
                PyObject* value = PyObject_GetAttr(ts.ptr(), kValue().ptr());
                if (!value) {
                    // Beyond the nanosecond range: pandas decides.
                    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw py::error_already_set();
                    PyErr_Clear();
                    return false;
                }
                py::object owned = py::reinterpret_steal<py::object>(value);
                int overflow = 0;
                long long x = PyLong_AsLongLongAndOverflow(value, &overflow);
                // -1 is also a real value, one nanosecond before the epoch; it is a failure only
                // when a Python error is set with it.
                if (overflow || (x == -1 && PyErr_Occurred())) {
                    PyErr_Clear();
                    return false;
                }
                v[i] = x;
            }
            out.add_datetime_ns(name, v);
            return true;
        }
        case Kind::Other:
            return false;
    }
    return false;
}

}  // namespace

bool texts_stay_objects() {
    try {
        return !truth(lib::pandas().get_option()("future.infer_string"));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        return true;  // a pandas without the option keeps texts as objects
    }
}

namespace {
// Copies the values into memory that the array owns, so the vector may go away afterwards.
template <class T>
py::array_t<T> array_of(const std::vector<T>& values) {
    py::array_t<T> arr(values.size());
    std::copy(values.begin(), values.end(), arr.mutable_data());
    return arr;
}
}  // namespace

void Columns::add_float(py::handle name, const std::vector<double>& values) { data_[name] = array_of(values); }

void Columns::add_datetime_ns(py::handle name, const std::vector<int64_t>& ns) {
    // The view reinterprets the same 8-byte integers as datetimes, without converting or rounding
    // them.
    data_[name] = array_of(ns).attr(kView())("datetime64[ns]");
}

void Columns::add_int(py::handle name, const std::vector<int64_t>& values) { data_[name] = array_of(values); }

void Columns::add_bool(py::handle name, const std::vector<bool>& values) {
    // std::vector<bool> packs its elements and has no bool array to copy from, so array_of cannot
    // serve here.
    py::array_t<bool> arr(values.size());
    bool* p = arr.mutable_data();
    for (size_t i = 0; i < values.size(); ++i) p[i] = values[i];
    data_[name] = arr;
}

void Columns::add_objects(py::handle name, const std::vector<PyObject*>& items) { data_[name] = object_array(items); }

py::object Columns::frame() const { return lib::pandas().DataFrame()(data_); }

py::object frame_from_records(py::handle rows) {
    py::handle DataFrame = lib::pandas().DataFrame();
    if (!PyList_CheckExact(rows.ptr()) || PyList_GET_SIZE(rows.ptr()) == 0) return DataFrame(rows);
    const Py_ssize_t n = PyList_GET_SIZE(rows.ptr());
    // The keys and values below are borrowed from the records: ask pandas
    // what it needs to know first, as Python code may change the records.
    auto* timestamp_type = reinterpret_cast<PyTypeObject*>(lib::pandas().Timestamp().ptr());
    const bool texts_ok = texts_stay_objects();

    // Column names in the order in which they first appear.
    KeyIndex keys;
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        // Any row that is not exactly a dict, such as an instance of a subclass, sends the whole
        // list to pandas.
        if (!PyDict_CheckExact(row)) return DataFrame(rows);
        Py_ssize_t it = 0, pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &it, &k, &v)) {
            if (!PyUnicode_CheckExact(k)) return DataFrame(rows);
            keys.column(static_cast<size_t>(pos++), k);
        }
    }
    const size_t ncols = keys.names().size();
    if (ncols == 0) return DataFrame(rows);  // one row per record, no columns
    // One inner vector per column with n cells each; a cell that the next pass does not reach
    // stays null and means that the record lacks the key.
    std::vector<std::vector<PyObject*>> cells(ncols, std::vector<PyObject*>(static_cast<size_t>(n), nullptr));
    for (Py_ssize_t r = 0; r < n; ++r) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), r);
        Py_ssize_t it = 0, pos = 0;
        PyObject *k, *v;
        while (PyDict_Next(row, &it, &k, &v)) cells[keys.column(static_cast<size_t>(pos++), k)][r] = v;
    }

    Columns out;
    for (size_t c = 0; c < ncols; ++c) {
        Kind kind = classify(cells[c], timestamp_type);
        // One declined column discards the columns built so far, and pandas starts again from the
        // unchanged rows.
        if (!build_column(out, keys.names()[c], kind, cells[c], texts_ok)) return DataFrame(rows);
    }
    return out.frame();
}

}  // namespace kv
