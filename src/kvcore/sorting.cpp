#include "kvcore/sorting.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kvcore/errors.hpp"

namespace kv {
namespace {

struct Key {
    // "ab" gives 0x6162000000000000, so comparing integers compares the bytes from the left.
    uint64_t prefix;  // the first 8 code units, big-endian, zero-padded
    uint32_t index;   // original position
};

// Subclasses are refused because they may define their own comparison.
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

// Stable LSD radix sort on the prefixes, one byte a pass; passes in which
// every key has the same byte are skipped.
void radix_sort(std::vector<Key>& keys) {
    // `keys` must not be empty, as keys[0] is read below.
    const size_t n = keys.size();
    size_t counts[8][256] = {};
    for (const Key& k : keys)
        for (int d = 0; d < 8; ++d) ++counts[d][(k.prefix >> (8 * d)) & 0xFF];
    std::vector<Key> other(n);
    for (int d = 0; d < 8; ++d) {
        size_t* c = counts[d];
        if (c[(keys[0].prefix >> (8 * d)) & 0xFF] == n) continue;
        // Turns counts into start offsets: counts 2, 0, 3 become 0, 2, 2.
        size_t sum = 0;
        for (int b = 0; b < 256; ++b) {
            size_t v = c[b];
            c[b] = sum;
            sum += v;
        }
        for (const Key& k : keys) other[c[(k.prefix >> (8 * d)) & 0xFF]++] = k;
        keys.swap(other);
    }
}

// The order in which a list of one-byte texts sorts: `keys[i].index` is the
// position of the i-th smallest; false (nothing done) for any other list.
bool text_order(PyObject* lst, std::vector<PyObject*>& items, std::vector<Key>& keys) {
    Py_ssize_t n = PyList_GET_SIZE(lst);
    bool texts = PyList_CheckExact(lst) && n > 1 && n < INT32_MAX;
    for (Py_ssize_t i = 0; texts && i < n; ++i) texts = one_byte_text(PyList_GET_ITEM(lst, i));
    if (!texts) return false;
    items.resize(static_cast<size_t>(n));
    keys.resize(static_cast<size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* obj = PyList_GET_ITEM(lst, i);
        items[static_cast<size_t>(i)] = obj;
        const auto* data = static_cast<const unsigned char*>(PyUnicode_DATA(obj));
        Py_ssize_t len = PyUnicode_GET_LENGTH(obj);
        uint64_t prefix = 0;
        for (Py_ssize_t k = 0; k < 8; ++k) prefix = (prefix << 8) | (k < len ? data[k] : 0u);
        keys[static_cast<size_t>(i)] = Key{prefix, static_cast<uint32_t>(i)};
    }
    if (n >= 256) {
        radix_sort(keys);
    } else {
        // Insertion sort (stable, no allocation) for the short lists, a merge sort beyond.
        if (n <= 32) {
            for (size_t i = 1; i < keys.size(); ++i) {
                Key k = keys[i];
                size_t j = i;
                for (; j > 0 && k.prefix < keys[j - 1].prefix; --j) keys[j] = keys[j - 1];
                keys[j] = k;
            }
        } else {
            std::stable_sort(keys.begin(), keys.end(), [](const Key& a, const Key& b) { return a.prefix < b.prefix; });
        }
    }
    // Equal prefixes: order by the rest of the text, then by length (a text
    // before its extensions); the sort is stable, so equal texts keep their order.
    auto tail_less = [&items](const Key& a, const Key& b) {
        PyObject* x = items[a.index];
        PyObject* y = items[b.index];
        Py_ssize_t lx = PyUnicode_GET_LENGTH(x), ly = PyUnicode_GET_LENGTH(y);
        Py_ssize_t m = std::min(lx, ly);
        if (m > 8) {
            int c = std::memcmp(static_cast<const unsigned char*>(PyUnicode_DATA(x)) + 8,
                                static_cast<const unsigned char*>(PyUnicode_DATA(y)) + 8, static_cast<size_t>(m - 8));
            if (c) return c < 0;
        }
        return lx < ly;
    };
    for (size_t i = 0; i < keys.size();) {
        size_t j = i + 1;
        while (j < keys.size() && keys[j].prefix == keys[i].prefix) ++j;
        if (j - i > 1) std::stable_sort(keys.begin() + i, keys.begin() + j, tail_less);
        i = j;
    }
    return true;
}

}  // namespace

// Scratch space reused from call to call (the GIL serialises the sorts).
std::vector<PyObject*>& scratch_items() {
    static std::vector<PyObject*> v;
    return v;
}
std::vector<Key>& scratch_keys() {
    static std::vector<Key> v;
    return v;
}

void sort_list(py::handle list) {
    PyObject* lst = list.ptr();
    std::vector<PyObject*>& items = scratch_items();
    std::vector<Key>& keys = scratch_keys();
    if (!text_order(lst, items, keys)) {
        check(PyList_Sort(lst) == 0);
        return;
    }
    for (size_t i = 0; i < keys.size(); ++i) PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), items[keys[i].index]);
}

bool sort_texts_along(py::handle list, py::handle along) {
    PyObject* lst = list.ptr();
    PyObject* other = along.ptr();
    if (!PyList_CheckExact(other) || PyList_GET_SIZE(other) != PyList_GET_SIZE(lst)) return false;
    std::vector<PyObject*>& items = scratch_items();
    std::vector<Key>& keys = scratch_keys();
    if (!text_order(lst, items, keys)) return PyList_GET_SIZE(lst) <= 1;
    static std::vector<PyObject*> payload;
    payload.resize(keys.size());
    for (size_t i = 0; i < keys.size(); ++i) payload[i] = PyList_GET_ITEM(other, static_cast<Py_ssize_t>(i));
    for (size_t i = 0; i < keys.size(); ++i) {
        PyList_SET_ITEM(lst, static_cast<Py_ssize_t>(i), items[keys[i].index]);
        PyList_SET_ITEM(other, static_cast<Py_ssize_t>(i), payload[keys[i].index]);
    }
    return true;
}

}  // namespace kv
