#include "kvcore/safepickle.hpp"

#include <cstdio>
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

// ------------------------------------------------------------ numpy dtypes and arrays
//
// A pickle makes a numpy dtype or array in two steps: the object, then its
// state (BUILD). Numpy trusts that state: a dtype's flags tell it whether
// items hold object pointers and its field offsets where they are, and a new
// state for an array frees the memory its views still use. So neither step is
// given to numpy as it comes: the first makes a placeholder, and the state
// makes the real object, fresh, that no one else holds yet; a dtype must
// then be the one numpy builds itself from the same layout. A state for any
// numpy object already made is refused.

thread_local Py_ssize_t unbuilt = 0;  // placeholders of the current load still waiting for their state

const Name kMake{"make"};
const Name kArgs{"args"};
const Name kMemoKeys{"memo_keys"};
const Name kBuilt{"built"};
const Name kStack{"stack"};
const Name kMemo{"memo"};
const Name kSetstate{"__setstate__"};

py::handle placeholder_class() {
    static PyObject* cls = [] {
        ClassBuilder b("UnbuiltNumpyObject", py::str("kvcore"));
        b.doc("A numpy dtype or array that a pickle has named but not yet given its state.");
        return b.build().release().ptr();
    }();
    return cls;
}

bool is_placeholder(py::handle obj) {
    return reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())) == placeholder_class().ptr();
}

// A placeholder for make(*args), made when the state comes.
py::object placeholder(py::handle make, py::tuple args) {
    py::object p = placeholder_class()();
    py::setattr(p, kMake(), make);
    py::setattr(p, kArgs(), args);
    py::setattr(p, kMemoKeys(), py::list());
    py::setattr(p, kBuilt(), py::bool_(false));
    ++unbuilt;
    return p;
}

// numpy.ndarray as a pickle names it: only the type of the arrays that
// _reconstruct makes. Called, numpy would lay an array of any dtype over raw
// bytes, object pointers included.
py::handle ndarray_name() {
    static PyObject* name = [] {
        ClassBuilder b("NumpyArrayType", py::str("kvcore"));
        b.doc("numpy.ndarray as a pickle names it: the type of the arrays that numpy's _reconstruct makes.");
        b.def("__call__", {arg("self"), star("args"), starstar("kwargs")},
              [](Args&) -> py::object { refuse("a call of numpy.ndarray"); });
        return b.build()().release().ptr();
    }();
    return name;
}

// numpy.dtype(obj, align, copy): always a new dtype, never a shared one.
py::object dtype_step(Args& a) { return placeholder(lib::numpy().dtype(), py::make_tuple(a[0], a[1], true)); }

py::object dtype_factory() {
    static PyObject* f = [] {
        std::vector<Param> params{arg("dtype"), arg("align", py::bool_(false)), arg("copy", py::bool_(false))};
        return function(FunctionInfo{"dtype"}, std::move(params), dtype_step).release().ptr();
    }();
    return py::reinterpret_borrow<py::object>(f);
}

py::object reconstruct_factory(py::object reconstruct) {
    return function(FunctionInfo{"_reconstruct"}, {arg("subtype"), arg("shape"), arg("dtype")},
                    [reconstruct](Args& a) { return placeholder(reconstruct, py::make_tuple(a[0], a[1], a[2])); });
}

// The dtype numpy builds from `d`'s layout: its own flags, offsets and size checks.
py::object layout_dtype(py::handle d) {
    py::handle np_dtype = lib::numpy().dtype();
    py::object names = d.attr("names"), fields = d.attr("fields");
    if (!names.is_none() || !fields.is_none()) {
        if (names.is_none() || fields.is_none()) refuse("a numpy dtype with only one of names and fields");
        py::list formats, offsets, titles;
        bool titled = false;
        for (py::handle name : names) {
            py::tuple field = fields[name];
            formats.append(field[0]);
            offsets.append(field[1]);
            py::object title = field.size() > 2 ? py::object(field[2]) : py::none();
            titled = titled || !title.is_none();
            titles.append(title);
        }
        py::dict spec;
        spec["names"] = py::list(names);
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = d.attr("itemsize");
        if (titled) spec["titles"] = titles;
        return np_dtype(spec, py::arg("align") = d.attr("isalignedstruct"));
    }
    py::object sub = d.attr("subdtype");
    return np_dtype(sub.is_none() ? py::object(d.attr("str")) : sub);
}

void check_dtype(py::handle d) {
    py::object layout;
    try {
        layout = layout_dtype(d);
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e) || e.matches(lib::pickle().UnpicklingError())) throw;
        refuse("a numpy dtype whose layout numpy does not accept");
    }
    bool same = eq(d, layout);
    for (const char* what : {"itemsize", "flags", "alignment", "isalignedstruct", "byteorder"})
        same = same && eq(d.attr(what), layout.attr(what));
    if (!same) refuse("a numpy dtype whose state does not match its layout");
}

bool is_numpy_object(py::handle obj) {
    // A numpy object exists only once numpy is imported; nothing imports it here.
    int loaded = PySequence_Contains(lib::sys().modules().ptr(), py::str("numpy").ptr());
    if (loaded <= 0) {
        if (loaded < 0) throw py::error_already_set();
        return false;
    }
    const auto& np = lib::numpy();
    py::tuple kinds = py::make_tuple(np.ndarray(), np.dtype(), np.generic());
    int r = PyObject_IsInstance(obj.ptr(), kinds.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::list stack_of(py::handle self) { return self.attr(kStack()); }

// stack[-1], with Python's IndexError on an empty stack.
py::object top_of(py::handle stack) { return steal(PySequence_GetItem(stack.ptr(), -1)); }

// BUILD: a placeholder becomes its object; other objects take their state as usual.
py::object load_build(Args& a) {
    py::handle self = a[0];
    py::list stack = stack_of(self);
    py::object state = stack.attr("pop")();
    py::object inst = top_of(stack);
    if (is_placeholder(inst)) {
        if (truth(inst.attr(kBuilt()))) refuse("a second state for a numpy dtype or array");
        py::object make = inst.attr(kMake());
        py::tuple args = inst.attr(kArgs());
        if (args.size() == 3 && args[0].ptr() == ndarray_name().ptr())  // _reconstruct(ndarray, shape, dtype)
            args = py::make_tuple(lib::numpy().ndarray(), args[1], args[2]);
        py::object made = steal(PyObject_Call(make.ptr(), args.ptr(), nullptr));
        made.attr(kSetstate())(state);
        if (make.is(lib::numpy().dtype())) check_dtype(made);
        py::setattr(inst, kBuilt(), py::bool_(true));
        --unbuilt;
        stack[py::int_(-1)] = made;
        py::object memo = self.attr(kMemo());
        for (py::handle key : py::list(inst.attr(kMemoKeys()))) memo[key] = made;
        return py::none();
    }
    if (is_numpy_object(inst)) refuse("a new state for a numpy object already made");
    stack.append(state);
    return lib::pickle().PyUnpickler().attr("load_build")(self);
}

// The memo stores: a placeholder keeps its keys, to hand its object to them.
void remember(py::handle self, py::handle key) {
    py::object top = top_of(stack_of(self));
    self.attr(kMemo())[key] = top;
    if (is_placeholder(top)) top.attr(kMemoKeys()).attr("append")(key);
}

py::object load_put(Args& a) {
    py::object line = a[0].attr("readline")();
    py::object digits = steal(PySequence_GetSlice(line.ptr(), 0, PyObject_Length(line.ptr()) - 1));
    py::object key = steal(PyNumber_Long(digits.ptr()));
    if (compare(key, py::int_(0), Py_LT)) raise(PyExc_ValueError, "negative PUT argument");
    remember(a[0], key);
    return py::none();
}

py::object load_binput(Args& a) {
    py::object data = a[0].attr("read")(1);
    remember(a[0], steal(PySequence_GetItem(data.ptr(), 0)));
    return py::none();
}

py::object load_long_binput(Args& a) {
    py::object data = a[0].attr("read")(4);
    if (PyObject_Length(data.ptr()) != 4) raise(lib::pickle().UnpicklingError(), "pickle data was truncated");
    remember(a[0], py::int_(0).attr("from_bytes")(data, "little"));
    return py::none();
}

py::object load_memoize(Args& a) {
    remember(a[0], py::int_(PyObject_Length(a[0].attr(kMemo()).ptr())));
    return py::none();
}

// An unknown opcode is the unpickler's error, as in the C unpickler.
py::object missing_opcode(Args& a) {
    int code = a[1].cast<int>();
    char shown[8];
    std::snprintf(shown, sizeof shown, code >= 0x20 && code < 0x7f ? "%c" : "\\x%02x", code);
    raise(lib::pickle().UnpicklingError(), std::string("invalid load key, '") + shown + "'.");
}

// The standard dispatch table with the steps above in place of its own.
py::object dispatch_table() {
    ClassBuilder b("DispatchTable", py::str("kvcore"), py::make_tuple(lib::builtins().dict()));
    b.def("__missing__", {arg("self"), arg("key")}, missing_opcode);
    py::object table = b.build()(lib::pickle().PyUnpickler().attr("dispatch"));
    auto put = [&](int opcode, const char* name, Body body) {
        table[py::int_(opcode)] = function(FunctionInfo{name}, {arg("self")}, std::move(body));
    };
    put('b', "load_build", load_build);
    put('p', "load_put", load_put);
    put('q', "load_binput", load_binput);
    put('r', "load_long_binput", load_long_binput);
    put(0x94, "load_memoize", load_memoize);
    return table;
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
    if (module == "numpy" && name == "dtype") return dtype_factory();
    if (module == "numpy" && name == "ndarray") return py::reinterpret_borrow<py::object>(ndarray_name());
    if (name == "_reconstruct") return reconstruct_factory(obj);  // numpy's array step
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
        ClassBuilder b("DataUnpickler", py::str("kvcore"), py::make_tuple(lib::pickle().PyUnpickler()));
        b.doc("An unpickler that admits data types only.");
        b.attr("dispatch", dispatch_table());
        b.def("find_class", {arg("self"), arg("module"), arg("name")}, find_class);
        return b.build().release().ptr();
    }();
    return cls;
}

}  // namespace

py::object safe_loads(py::handle data) {
    // The placeholders counted are this load's (a load runs on one thread).
    struct Scope {
        Py_ssize_t saved = unbuilt;
        Scope() { unbuilt = 0; }
        ~Scope() { unbuilt = saved; }
    } scope;
    py::object stream = lib::io().BytesIO()(data);
    py::object value = unpickler_class()(stream).attr("load")();
    if (unbuilt) refuse("a numpy dtype or array without its state");
    return value;
}

}  // namespace kv
