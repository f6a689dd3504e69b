// Files the system rewrites.
#pragma once
#include <pybind11/pybind11.h>

namespace kv {
namespace py = pybind11;

// Replace the text file `path` whole: the text goes to a temporary file in
// the same directory, which then moves over the old one, so a failed write
// never leaves a truncated file. `encoding` None is the platform's default
// text encoding. `mode` < 0 keeps the old file's permission bits (a new file
// gets what a plain create would under the umask); otherwise the file carries
// `mode` from its creation on (the temporary file is made 0600).
void write_text_atomically(py::handle path, py::handle text, py::handle encoding, int mode = -1);

}  // namespace kv
