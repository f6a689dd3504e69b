// JSON text from C++, with the standard library's json module as the
// reference: the results are those of json.dumps(obj, separators=(",", ":"))
// (ASCII output, non-ASCII characters as \u escapes) and of json.loads(text).
//
// The fast paths cover the plain JSON types (dict with text keys, list,
// tuple, str, int, float, bool, None). Anything else, and every text they do
// not accept, goes to the json module itself, so its results and its errors
// are the module's own.
#pragma once
#include <pybind11/pybind11.h>

#include <string>

namespace kv {
namespace py = pybind11;

// Appends json.dumps(obj, separators=(",", ":")) to `out`.
void json_dumps_compact(py::handle obj, std::string& out);

// json.loads of the UTF-8 text [data, data + size); `text` is the same text
// as a str when the caller has it (used only when the json module is asked).
py::object json_loads_utf8(const char* data, size_t size, py::handle text = py::handle());

// json.loads(data.decode("gbk")) of the GBK bytes [data, data + size); bytes
// that are not GBK raise the codec's own UnicodeDecodeError.
py::object json_loads_gbk(const char* data, size_t size);

}  // namespace kv
