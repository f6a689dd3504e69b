#include "kvcore/safepickle.hpp"

#include <string>
#include <unordered_set>

#include "kvcore/classes.hpp"
#include "kvcore/errors.hpp"
#include "kvcore/function.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {

// module + '\n' + name of every global a data pickle may name.
const std::unordered_set<std::string>& allowed() {
    static const std::unordered_set<std::string> names = [] {
        std::unordered_set<std::string> s;
        auto add = [&s](const char* module, std::initializer_list<const char*> list) {
            for (const char* n : list) s.insert(std::string(module) + '\n' + n);
        };
        add("builtins", {"bool", "int", "float", "complex", "str", "bytes", "bytearray", "list", "tuple", "dict",
                         "set", "frozenset", "slice", "range", "object"});
        add("copyreg", {"_reconstructor"});
        add("datetime", {"date", "datetime", "time", "timedelta", "timezone"});
        add("collections", {"OrderedDict", "defaultdict", "deque", "Counter"});
        add("pytz", {"_p", "_UTC"});
        add("zoneinfo", {"ZoneInfo"});
        add("numpy", {"ndarray", "dtype"});
        for (const char* core : {"numpy.core.multiarray", "numpy._core.multiarray"}) add(core, {"_reconstruct", "scalar"});
        for (const char* core : {"numpy.core.numeric", "numpy._core.numeric"}) add(core, {"_frombuffer"});
        add("pandas.core.frame", {"DataFrame"});
        add("pandas.core.series", {"Series"});
        add("pandas.core.internals.managers", {"BlockManager", "SingleBlockManager"});
        add("pandas._libs.internals", {"_unpickle_block"});
        add("pandas.core.indexes.base", {"Index", "_new_Index"});
        add("pandas.core.indexes.range", {"RangeIndex"});
        add("pandas.core.indexes.datetimes", {"DatetimeIndex", "_new_DatetimeIndex"});
        add("pandas.core.indexes.timedeltas", {"TimedeltaIndex"});
        add("pandas.core.indexes.period", {"PeriodIndex", "_new_PeriodIndex"});
        add("pandas.core.indexes.multi", {"MultiIndex"});
        add("pandas.core.indexes.category", {"CategoricalIndex"});
        add("pandas._libs.arrays", {"__pyx_unpickle_NDArrayBacked"});
        add("pandas.core.arrays.datetimes", {"DatetimeArray"});
        add("pandas.core.arrays.timedeltas", {"TimedeltaArray"});
        add("pandas.core.arrays.period", {"PeriodArray"});
        add("pandas.core.arrays.categorical", {"Categorical"});
        add("pandas.core.arrays.integer", {"IntegerArray", "Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype",
                                           "UInt8Dtype", "UInt16Dtype", "UInt32Dtype", "UInt64Dtype"});
        add("pandas.core.arrays.floating", {"FloatingArray", "Float32Dtype", "Float64Dtype"});
        add("pandas.core.arrays.boolean", {"BooleanArray", "BooleanDtype"});
        add("pandas.core.arrays.string_", {"StringArray", "StringDtype"});
        add("pandas.core.dtypes.dtypes", {"CategoricalDtype", "DatetimeTZDtype", "PeriodDtype"});
        add("pandas._libs.missing", {"NA"});
        add("pandas._libs.tslibs.timestamps", {"Timestamp", "_unpickle_timestamp"});
        add("pandas._libs.tslibs.timedeltas", {"Timedelta", "_timedelta_unpickle"});
        add("pandas._libs.tslibs.nattype", {"__nat_unpickle"});
        return s;
    }();
    return names;
}

const char* const kOffsets = "pandas._libs.tslibs.offsets";

[[noreturn]] void refuse(const std::string& what) {
    raise(lib::pickle().UnpicklingError(), "refused to unpickle " + what + ": only data types are accepted from a peer");
}

// Protocol 2 pickles bytes as _codecs.encode(text, "latin1"): that one use only.
py::object latin1_encode(Args& a) {
    if (!PyUnicode_Check(a[0].ptr()) || !PyUnicode_Check(a[1].ptr()) ||
        PyUnicode_CompareWithASCIIString(a[1].ptr(), "latin1") != 0)
        refuse("a _codecs.encode call other than text to latin1");
    return steal(PyUnicode_AsLatin1String(a[0].ptr()));
}

// Methods pickle as getattr(class, name): only ZoneInfo._unpickle, which a
// datetime with a zoneinfo time zone needs.
py::object zoneinfo_getattr(Args& a) {
    static const Name unpickle{"_unpickle"};
    if (a[0].ptr() != lib::zoneinfo().ZoneInfo().ptr() || !PyUnicode_Check(a[1].ptr()) ||
        PyUnicode_Compare(a[1].ptr(), unpickle().ptr()) != 0)
        refuse("a getattr call other than ZoneInfo._unpickle");
    return a[0].attr(unpickle());
}

bool contains(py::handle container, py::handle key) {
    int r = PySequence_Contains(container.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Python 2 names (__builtin__, copy_reg) as the standard unpickler maps them.
std::pair<py::object, py::object> python3_name(py::handle module, py::handle name) {
    py::object key = py::make_tuple(module, name);
    py::object names = py::reinterpret_borrow<py::object>(lib::compat_pickle().NAME_MAPPING());
    py::object imports = py::reinterpret_borrow<py::object>(lib::compat_pickle().IMPORT_MAPPING());
    if (contains(names, key)) {
        py::tuple mapped = names[key];
        return {mapped[0], mapped[1]};
    }
    if (contains(imports, module)) return {imports[module], py::reinterpret_borrow<py::object>(name)};
    return {py::reinterpret_borrow<py::object>(module), py::reinterpret_borrow<py::object>(name)};
}

py::object find_class(Args& a) {
    if (!PyUnicode_Check(a[1].ptr()) || !PyUnicode_Check(a[2].ptr())) refuse("a global with a non-text name");
    auto [module_obj, name_obj] = python3_name(a[1], a[2]);
    std::string module = module_obj.cast<std::string>(), name = name_obj.cast<std::string>();
    std::string shown = "global '" + module + "." + name + "'";
    if (module == "builtins" && name == "getattr")
        return function(FunctionInfo{"getattr"}, {arg("object"), arg("name")}, zoneinfo_getattr);
    if (module == "_codecs" && name == "encode")
        return function(FunctionInfo{"encode"}, {arg("obj"), arg("encoding")}, latin1_encode);
    bool offset = module == kOffsets;
    if (!offset && !allowed().count(module + '\n' + name)) refuse(shown);
    if (name.find('.') != std::string::npos || name.empty()) refuse(shown);
    py::object obj = lib::importlib().import_module()(module_obj).attr(name_obj);
    if (offset) {
        // Frequencies of datetime indexes: the offset classes, nothing else of the module.
        int sub = PyType_Check(obj.ptr()) ? PyObject_IsSubclass(obj.ptr(), lib::pandas_offsets().BaseOffset().ptr()) : 0;
        if (sub < 0) throw py::error_already_set();
        if (!sub) refuse(shown);
    }
    return obj;
}

py::handle unpickler_class() {
    static PyObject* cls = [] {
        ClassBuilder b("DataUnpickler", py::str("kvcore"), py::make_tuple(lib::pickle().Unpickler()));
        b.doc("An unpickler that admits data types only.");
        b.def("find_class", {arg("self"), arg("module"), arg("name")}, find_class);
        return b.build().release().ptr();
    }();
    return cls;
}

}  // namespace

py::object safe_loads(py::handle data) {
    py::object stream = lib::io().BytesIO()(data);
    return unpickler_class()(stream).attr("load")();
}

}  // namespace kv
