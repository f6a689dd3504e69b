#include "kvcore/files.hpp"

#include "kvcore/context.hpp"
#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {

// The permission bits to keep: the old file's, or what a plain create would
// give under the current umask.
int kept_mode(py::handle path) {
    const auto& os = lib::os();
    if (truth(os.path_exists()(path))) return os.stat()(path).attr("st_mode").cast<int>() & 07777;
    int mask = os.umask()(022).cast<int>();
    os.umask()(mask);
    return 0666 & ~mask;
}

}  // namespace

void write_text_atomically(py::handle path, py::handle text, py::handle encoding, int mode) {
    const auto& os = lib::os();
    py::object target = os.path_realpath()(path);
    py::object dir = os.path_dirname()(target);
    if (!truth(dir)) dir = py::str(".");
    py::object base = os.path_basename()(target);
    // mkstemp creates the file 0600: a secret is never readable by others,
    // not even for the moment before the final mode is set.
    py::tuple made = lib::tempfile().mkstemp()(py::arg("dir") = dir,
                                               py::arg("prefix") = py::str(".") + py::str(base) + py::str("."),
                                               py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    bool fd_owned = true;
    try {
        py::object f = lib::io().open()(fd, "w", py::arg("encoding") = encoding);
        fd_owned = false;
        with_context(f, [&](py::handle file) -> py::object {
            file.attr("write")(text);
            file.attr("flush")();
            os.fsync()(file.attr("fileno")());
            return py::none();
        });
        os.chmod()(tmp, mode < 0 ? kept_mode(target) : mode);
        os.replace()(tmp, target);
    } catch (py::error_already_set&) {
        if (fd_owned) os.close()(fd);
        try {
            os.unlink()(tmp);
        } catch (py::error_already_set&) {
        }
        throw;
    }
}

}  // namespace kv
