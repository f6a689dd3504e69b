// korvane.mod.velto.setting: per-user paths and the configuration file
// `config.yml`, read and written by dotted keys.
#include "kvcore/context.hpp"
#include "kvcore/files.hpp"
#include "kvcore/kvcore.hpp"

namespace {

// Keeps one parsed copy of a YAML file as a class attribute and derives path constants from it.
// Reads go through load, which parses the file and then serves the stored document; writes parse
// it again, change one entry and save the whole document. The class must be built before the data
// paths, because they are looked up through it at import.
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
        // with open(path, "r", encoding="utf-8") as f: doc = yaml.safe_load(f)
        doc = kv::with_context(kv::lib::io().open()(path, "r", py::arg("encoding") = "utf-8"),
                               [](py::handle f) -> py::object { return kv::lib::yaml().safe_load()(f); });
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
    // For "data.path" the loop steps into "data" and the last line asks that for "path". A missing
    // level becomes an empty dict, so the default is still reached. Splitting yields at least one
    // part, so n - 1 is valid even for an empty key.
    for (size_t i = 0; i + 1 < n; ++i) cur = cur.attr(kGet())(parts[i], py::dict());
    return cur.attr(kGet())(parts[n - 1], dflt);
}

// confile.set(cls, key, value)
py::object conf_set(py::handle cls, py::handle key, py::handle value) {
    // Reads the disk again so that entries changed there since the last load are not overwritten
    // from the stored copy. load also stores the new document on the class, so the edits below
    // show in later gets.
    py::object conf = cls.attr(kLoad())(py::arg("force") = true);
    py::list parts = dotted(key);
    size_t n = parts.size();
    py::object cur = conf;
    for (size_t i = 0; i + 1 < n; ++i) {
        py::handle part = parts[i];
        int has = PySequence_Contains(cur.ptr(), part.ptr());
        if (has < 0) throw py::error_already_set();
        // Setting "a.b" to 1 in an empty document first creates {"a": {}} here and ends as {"a":
        // {"b": 1}}; existing levels keep their other entries.
        if (!has) kv::check(PyObject_SetItem(cur.ptr(), part.ptr(), py::dict().ptr()) == 0);
        cur = py::reinterpret_steal<py::object>(kv::check(PyObject_GetItem(cur.ptr(), part.ptr())));
    }
    kv::check(PyObject_SetItem(cur.ptr(), parts[n - 1].ptr(), value.ptr()) == 0);
    py::object text = kv::lib::yaml().safe_dump()(conf);
    // Replaced whole through a temporary file, keeping the file's mode.
    kv::write_text_atomically(cls.attr(kPath()), text, py::str("utf-8"));
    return conf;
}

}  // namespace

KV_MODULE(setting, m) {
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
