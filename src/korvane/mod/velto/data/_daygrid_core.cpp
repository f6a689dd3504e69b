// korvane.mod.velto.data._daygrid_core: positions in an ascending array of
// calendar boundaries ("dividers").
//
// Each lookup is one binary search followed by a fixed adjustment. The search
// is numpy's searchsorted, done here over the array's own memory: the same
// probe sequence and the same ordering (for floats, NaN after every number),
// so results match numpy's bit for bit, also for unsorted arrays. Any stride
// works (a column view table[:, k] is searched in place), read-only arrays
// work, nothing is copied or written, and a call allocates nothing but its
// result.
#include <pybind11/numpy.h>

#include <cstdint>
#include <cstring>
#include <limits>

#include "kvcore/kvcore.hpp"

namespace {

using npy = py::detail::npy_api;

// ------------------------------------------------------------ the boundaries

// The boundaries as they lie in memory.
struct Column {
    const char* data;
    Py_ssize_t size;
    Py_ssize_t stride;
};

struct Int64Tag {
    using T = std::int64_t;
    static constexpr const char* expected = "64-bit signed integer (int64)";
    static bool matches(int type_num) {
        return (type_num == npy::NPY_LONG_ && sizeof(long) == 8) ||
               (type_num == npy::NPY_LONGLONG_ && sizeof(long long) == 8);
    }
    static T key(std::int64_t v) { return v; }
    static bool less(T a, T b) { return a < b; }
    static bool equal(T b, std::int64_t v) { return b == v; }
    // v - b in wrapping 64-bit arithmetic, compared with the span.
    static bool within_span(std::int64_t v, T b, std::int64_t span) {
        auto diff = static_cast<std::int64_t>(static_cast<std::uint64_t>(v) - static_cast<std::uint64_t>(b));
        return span > diff;
    }
};

struct Float64Tag {
    using T = double;
    static constexpr const char* expected = "64-bit float (float64)";
    static bool matches(int type_num) { return type_num == npy::NPY_DOUBLE_; }
    static T key(std::int64_t v) { return static_cast<double>(v); }
    // numpy's float order: NaN sorts after every number.
    static bool less(T a, T b) { return a < b || (b != b && a == a); }
    static bool equal(T b, std::int64_t v) { return b == static_cast<double>(v); }
    static bool within_span(std::int64_t v, T b, std::int64_t span) {
        return static_cast<double>(span) > static_cast<double>(v) - b;
    }
};

template <class Tag>
typename Tag::T element(const Column& c, Py_ssize_t i) {
    typename Tag::T x;
    std::memcpy(&x, c.data + i * c.stride, sizeof x);  // the array need not be aligned
    return x;
}

// searchsorted(dividers, v, side): the number of boundaries before v (left)
// or at or before v (right), probing exactly as numpy's binary search does.
template <class Tag, bool Right>
Py_ssize_t search(const Column& c, typename Tag::T key) {
    Py_ssize_t lo = 0, hi = c.size;
    while (lo < hi) {
        const Py_ssize_t mid = lo + ((hi - lo) >> 1);
        const typename Tag::T x = element<Tag>(c, mid);
        const bool go_right = Right ? !Tag::less(key, x) : Tag::less(x, key);
        lo = go_right ? mid + 1 : lo;  // no branch to mispredict
        hi = go_right ? hi : mid;
    }
    return lo;
}

PyTypeObject* ndarray_type = nullptr;

// numpy's mark of a byte order other than the machine's.
constexpr char kForeignByteOrder = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? '>' : '<';

// The checked view of `dividers`: a one-dimensional numpy array of the tag's
// element type in native byte order.
template <class Tag>
Column column(PyObject* obj) {
    if (!PyObject_TypeCheck(obj, ndarray_type)) {
        kv::raise(PyExc_TypeError, std::string("Argument 'dividers' has incorrect type (expected numpy.ndarray, got ") +
                                       Py_TYPE(obj)->tp_name + ")");
    }
    const auto* arr = py::detail::array_proxy(obj);
    if (arr->nd != 1) {
        kv::raise(PyExc_ValueError, "Buffer has wrong number of dimensions (expected 1, got " +
                                        std::to_string(arr->nd) + ")");
    }
    const auto* descr = py::detail::array_descriptor_proxy(arr->descr);
    if (!Tag::matches(descr->type_num)) {
        std::string own = kv::str(py::handle(arr->descr));
        kv::raise(PyExc_ValueError, std::string("Buffer dtype mismatch, expected ") + Tag::expected + " but got " + own);
    }
    if (descr->byteorder == kForeignByteOrder) kv::raise(PyExc_ValueError, "Non-native byte order not supported");
    return Column{arr->data, arr->dimensions[0], arr->strides[0]};
}

void require_boundaries(const Column& c) {
    if (c.size == 0) kv::raise(PyExc_ValueError, "Cannot compare with a divider of an empty calendar!");
}

// ------------------------------------------------------------ the arguments

// A C integer from a Python object through its integer conversion (__int__),
// so a float is truncated toward zero.
std::int64_t to_int64(PyObject* obj) {
    py::object owned;
    if (!PyLong_Check(obj)) {
        PyNumberMethods* nb = Py_TYPE(obj)->tp_as_number;
        if (!nb || !nb->nb_int) kv::raise(PyExc_TypeError, "an integer is required");
        owned = py::reinterpret_steal<py::object>(kv::check(nb->nb_int(obj)));
        if (!PyLong_Check(owned.ptr())) {
            kv::raise(PyExc_TypeError, std::string("__int__ returned non-int (type ") + Py_TYPE(owned.ptr())->tp_name + ")");
        }
        obj = owned.ptr();
    }
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(obj, &overflow);
    if (overflow) kv::raise(PyExc_OverflowError, "Python int too large to convert to C long");
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

std::int32_t to_int32(PyObject* obj) {
    std::int64_t v = to_int64(obj);
    if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max())
        kv::raise(PyExc_OverflowError, "value too large to convert to int");
    return static_cast<std::int32_t>(v);
}

// 32-bit signed sums wrap around, as C int arithmetic does on this machine.
std::int32_t add32(std::int32_t a, std::int32_t b) {
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

bool fits_int32(Py_ssize_t pos) {
    return pos >= std::numeric_limits<std::int32_t>::min() && pos <= std::numeric_limits<std::int32_t>::max();
}

// ------------------------------------------------------------ the lookups

enum class Op { Get, Next, Previous, PreviousBar, Ensure };

template <class Tag>
Py_ssize_t get_divider(const Column& c, std::int64_t v) {
    return search<Tag, true>(c, Tag::key(v)) - 1;
}

template <class Tag>
Py_ssize_t next_divider(const Column& c, std::int64_t v) {
    return search<Tag, true>(c, Tag::key(v));
}

template <class Tag>
Py_ssize_t previous_divider(const Column& c, std::int64_t v) {
    Py_ssize_t p = search<Tag, false>(c, Tag::key(v));
    if (p == 0) kv::raise(PyExc_ValueError, "Cannot go earlier in calendar!");
    return p - 1;
}

template <class Tag>
Py_ssize_t previous_bar(const Column& c, std::int64_t v, std::int64_t bar_val) {
    Py_ssize_t o = search<Tag, false>(c, Tag::key(v)) - 1;
    typename Tag::T b = element<Tag>(c, o > 0 ? o : 0);
    return Tag::within_span(v, b, bar_val) ? o - 1 : o;
}

// The ensure lookup once the get_divider position m is known to fit in 32 bits.
template <class Tag>
std::int32_t ensure_divider(const Column& c, std::int64_t v, std::int32_t m, std::int32_t offset, std::int32_t match_plus) {
    typename Tag::T b = element<Tag>(c, m > 0 ? m : 0);
    std::int32_t r;
    if (Tag::equal(b, v))
        r = add32(m, match_plus);
    else if (offset < 0)
        r = add32(add32(m, offset), 1);
    else
        r = add32(m, offset);
    return r > 0 ? r : 0;
}

py::object position(Py_ssize_t pos) { return py::reinterpret_steal<py::object>(kv::check(PyLong_FromSsize_t(pos))); }

// Positions are 32-bit signed integers. One that does not fit is a failure:
// previous_divider and previous_bar raise it; get_divider, next_divider and
// ensure_divider never raise once their arguments are accepted, so they write
// it to stderr as unraisable, under the function's qualified name, and
// answer 0.
const char* const kPositionOverflow = "calendar position does not fit in a 32-bit signed integer";

py::object raised_position(Py_ssize_t pos) {
    if (!fits_int32(pos)) kv::raise(PyExc_OverflowError, kPositionOverflow);
    return position(pos);
}

py::object reported_position(Py_ssize_t pos, const py::object& where) {
    if (fits_int32(pos)) return position(pos);
    PyErr_SetString(PyExc_OverflowError, kPositionOverflow);
    PyErr_WriteUnraisable(where.ptr());
    return position(0);
}

// Are these arguments Python ints? Converting anything else calls its
// __int__, Python code that may resize, reshape or retype the array, so the
// array's memory is looked up again after such a conversion.
bool all_ints(PyObject* const* values, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (!PyLong_Check(values[i])) return false;
    return true;
}

template <class Tag, Op op>
py::object lookup(const kv::FixedSignature& sig, const py::object& where, PyObject* const* args, size_t nargs,
                  PyObject* kwnames) {
    PyObject* a[4];
    sig.bind(args, nargs, kwnames, a);
    constexpr size_t nvalues = op == Op::Ensure ? 3 : op == Op::PreviousBar ? 2 : 1;
    const bool ints = all_ints(a + 1, nvalues);
    const Column checked = column<Tag>(a[0]);  // refused before the other arguments are converted
    const std::int64_t v = to_int64(a[1]);
    if constexpr (op == Op::Get) {
        const Column c = ints ? checked : column<Tag>(a[0]);
        return reported_position(get_divider<Tag>(c, v), where);
    } else if constexpr (op == Op::Next) {
        const Column c = ints ? checked : column<Tag>(a[0]);
        return reported_position(next_divider<Tag>(c, v), where);
    } else if constexpr (op == Op::Previous) {
        const Column c = ints ? checked : column<Tag>(a[0]);
        return raised_position(previous_divider<Tag>(c, v));
    } else if constexpr (op == Op::PreviousBar) {
        const std::int64_t bar_val = to_int64(a[2]);
        const Column c = ints ? checked : column<Tag>(a[0]);
        require_boundaries(c);
        return raised_position(previous_bar<Tag>(c, v, bar_val));
    } else {
        const std::int32_t offset = to_int32(a[2]);
        const std::int32_t match_plus = to_int32(a[3]);
        const Column c = ints ? checked : column<Tag>(a[0]);
        require_boundaries(c);
        const Py_ssize_t m = get_divider<Tag>(c, v);
        if (!fits_int32(m)) return reported_position(m, where);  // reported; answers 0
        return position(ensure_divider<Tag>(c, v, static_cast<std::int32_t>(m), offset, match_plus));
    }
}

template <class Tag, Op op>
void define(py::module_& m, const char* name, std::vector<const char*> params) {
    auto sig = std::make_shared<kv::FixedSignature>(name, std::move(params));
    py::object module_name = m.attr("__name__");
    py::object where = py::str(module_name.cast<std::string>() + "." + name);
    m.attr(name) = kv::raw_function(kv::FunctionInfo{name, nullptr, std::string(), module_name},
                                    [sig, where](PyObject* const* args, size_t nargs, PyObject* kwnames) {
                                        return lookup<Tag, op>(*sig, where, args, nargs, kwnames);
                                    });
}

}  // namespace

KV_MODULE(_daygrid_core, m) {
    const auto& np = kv::lib::numpy();
    m.attr("empty") = np.empty();
    m.attr("searchsorted") = np.searchsorted();
    m.attr("int64") = np.int64();
    ndarray_type = npy::get().PyArray_Type_;

    const std::vector<const char*> lookup_args = {"dividers", "minute_val"};
    define<Int64Tag, Op::Get>(m, "get_divider_idx", lookup_args);
    define<Float64Tag, Op::Get>(m, "get_divider_fdx", lookup_args);
    define<Int64Tag, Op::Next>(m, "next_divider_idx", lookup_args);
    define<Float64Tag, Op::Next>(m, "next_divider_fdx", lookup_args);
    define<Int64Tag, Op::Previous>(m, "previous_divider_idx", lookup_args);
    define<Float64Tag, Op::Previous>(m, "previous_divider_fdx", lookup_args);
    define<Int64Tag, Op::PreviousBar>(m, "previous_bar_idx", {"dividers", "minute_val", "bar_val"});
    define<Float64Tag, Op::PreviousBar>(m, "previous_bar_fdx", {"dividers", "minute_val", "bar_val"});
    define<Int64Tag, Op::Ensure>(m, "ensure_divider_idx", {"dividers", "minute_val", "offset", "match_plus"});
    define<Float64Tag, Op::Ensure>(m, "ensure_divider_fdx", {"dividers", "minute_val", "offset", "match_plus"});
}
