// korvane.mod.velto.setting: per-user paths and the configuration file
// `config.yml`, read and written by dotted keys.
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kConf{"conf"};
const kv::Name kPath{"path"};
const kv::Name kLoad{"load"};
const kv::Name kGet{"get"};
const kv::Name kSplit{"split"};

const char* const kDefaultQubixUrl = "https://qubix.korvane.cn/api/question";

py::object dotted(py::handle key) { return key.attr(kSplit())("."); }

// confile.load(cls, force=False)
py::object conf_load(py::handle cls, bool force) {
    py::object conf = cls.attr(kConf());
    if (!force && !conf.is_none()) return conf;
    py::object path = cls.attr(kPath());
    py::object doc;
    if (kv::truth(kv::lib::os().path_exists()(path))) {
        py::object f = kv::lib::io().open()(path, "r", py::arg("encoding") = "utf-8");
        // Parse inside a with-like block: the file is closed whatever happens.
        try {
            doc = kv::lib::yaml().safe_load()(f);
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
    } else {
        doc = py::dict();
    }
    py::setattr(cls, kConf(), doc);
    return doc;
}

// confile.get(cls, key, default=None)
py::object conf_get(py::handle cls, py::handle key, py::handle dflt) {
    py::object cur = cls.attr(kLoad())();
    py::list parts = dotted(key);
    size_t n = parts.size();
    for (size_t i = 0; i + 1 < n; ++i) cur = cur.attr(kGet())(parts[i], py::dict());
    return cur.attr(kGet())(parts[n - 1], dflt);
}

// The file's permission bits to keep: the old file's, or what a plain create
// would give under the current umask.
int target_mode(py::handle path) {
    const auto& os = kv::lib::os();
    if (kv::truth(os.path_exists()(path))) return os.stat()(path).attr("st_mode").cast<int>() & 07777;
    int mask = os.umask()(022).cast<int>();
    os.umask()(mask);
    return 0666 & ~mask;
}

// Replace the file whole: write a temporary file beside it, then move it over
// the old one, so a failed write never leaves a truncated configuration.
void write_atomically(py::handle path, py::handle text) {
    const auto& os = kv::lib::os();
    py::object target = os.path_realpath()(path);
    py::object dir = os.path_dirname()(target);
    if (!kv::truth(dir)) dir = py::str(".");
    py::object base = os.path_basename()(target);
    py::tuple made = kv::lib::tempfile().mkstemp()(py::arg("dir") = dir, py::arg("prefix") = py::str(".") + py::str(base) + py::str("."),
                                                  py::arg("suffix") = ".tmp");
    py::object fd = made[0], tmp = made[1];
    bool fd_owned = true;
    try {
        py::object f = kv::lib::io().open()(fd, "w", py::arg("encoding") = "utf-8");
        fd_owned = false;
        try {
            f.attr("write")(text);
            f.attr("flush")();
            os.fsync()(f.attr("fileno")());
        } catch (py::error_already_set&) {
            f.attr("close")();
            throw;
        }
        f.attr("close")();
        os.chmod()(tmp, target_mode(target));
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

// confile.set(cls, key, value)
py::object conf_set(py::handle cls, py::handle key, py::handle value) {
    py::object conf = cls.attr(kLoad())(py::arg("force") = true);
    py::list parts = dotted(key);
    size_t n = parts.size();
    py::object cur = conf;
    for (size_t i = 0; i + 1 < n; ++i) {
        py::handle part = parts[i];
        int has = PySequence_Contains(cur.ptr(), part.ptr());
        if (has < 0) throw py::error_already_set();
        if (!has) kv::check(PyObject_SetItem(cur.ptr(), part.ptr(), py::dict().ptr()) == 0);
        cur = py::reinterpret_steal<py::object>(kv::check(PyObject_GetItem(cur.ptr(), part.ptr())));
    }
    kv::check(PyObject_SetItem(cur.ptr(), parts[n - 1].ptr(), value.ptr()) == 0);
    py::object text = kv::lib::yaml().safe_dump()(conf);
    write_atomically(cls.attr(kPath()), text);
    return conf;
}

}  // namespace

PYBIND11_MODULE(setting, m) {
    const auto& os = kv::lib::os();
    py::object user_path = os.path_expanduser()("~");
    py::object root_path = os.path_join()(user_path, ".vlquant");
    m.attr("USER_PATH") = user_path;
    m.attr("ROOT_PATH") = root_path;
    m.attr("CONF_PATH") = os.path_join()(root_path, "config.yml");

    kv::ClassBuilder cls("confile", m);
    cls.attr("conf", py::none());
    cls.attr("path", os.path_join()(root_path, "config.yml"));
    cls.def_classmethod("load", {kv::arg("cls"), kv::arg("force", py::bool_(false))},
                        [](kv::Args& a) { return conf_load(a[0], kv::truth(a[1])); });
    cls.def_classmethod("get", {kv::arg("cls"), kv::arg("key"), kv::arg("default", py::none())},
                        [](kv::Args& a) { return conf_get(a[0], a[1], a[2]); });
    cls.def_classmethod("set", {kv::arg("cls"), kv::arg("key"), kv::arg("value")},
                        [](kv::Args& a) { return conf_set(a[0], a[1], a[2]); });
    py::object confile = cls.build();
    m.attr("confile") = confile;

    m.attr("INFO_PATH") = os.path_join()(confile.attr("get")("data.path", root_path), "vlquant");
    m.attr("DATA_PATH") = os.path_join()(confile.attr("get")("data.path", root_path), "vldata");

    // The natural-language question service: KORVANE_QUBIX_URL, else the built-in address.
    py::object qubix = os.getenv()("KORVANE_QUBIX_URL");
    m.attr("QUBIX_URL") = kv::truth(qubix) ? qubix : py::str(kDefaultQubixUrl);
}
