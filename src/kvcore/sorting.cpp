#include "kvcore/sorting.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvcore/errors.hpp"

namespace kv {
namespace {

struct Key {
    uint64_t prefix;  // the first 8 code units, big-endian, zero-padded
    const unsigned char* data;
    Py_ssize_t len;
    PyObject* obj;
    size_t index;     // original position: equal texts keep their order
};

bool one_byte_text(PyObject* obj) {
    if (!PyUnicode_CheckExact(obj)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(obj) < 0) {
        PyErr_Clear();
        return false;
    }
#endif
    return PyUnicode_KIND(obj) == PyUnicode_1BYTE_KIND;
}

bool less(const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    Py_ssize_t n = std::min(a.len, b.len);
    if (n > 8) {
        int c = std::memcmp(a.data + 8, b.data + 8, static_cast<size_t>(n - 8));
        if (c) return c < 0;
    }
    if (a.len != b.len) return a.len < b.len;
    return a.index < b.index;
}

}  // namespace

void sort_list(py::handle list) {
    PyObject* lst = list.ptr();
    Py_ssize_t n = PyList_GET_SIZE(lst);
    bool texts = PyList_CheckExact(lst) && n > 1;
    for (Py_ssize_t i = 0; texts && i < n; ++i) texts = one_byte_text(PyList_GET_ITEM(lst, i));
    if (!texts) {
        check(PyList_Sort(lst) == 0);
        return;
    }
    std::vector<Key> keys(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* obj = PyList_GET_ITEM(lst, i);
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(obj));
        Py_ssize_t len = PyUnicode_GET_LENGTH(obj);
        uint64_t prefix = 0;
        for (Py_ssize_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < len ? data[k] : 0u);
        keys[static_cast<size_t>(i)] = Key{prefix, data, len, obj, static_cast<size_t>(i)};
    }
    std::sort(keys.begin(), keys.end(), less);
    for (Py_ssize_t i = 0; i < n; ++i) PyList_SET_ITEM(lst, i, keys[static_cast<size_t>(i)].obj);
}

}  // namespace kv
