#include "kvcore/safepickle.hpp"

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// ------------------------------------------------------------ states and items
//
// Numpy and pandas trust what a pickle hands an object after making it: a
// dtype's state says whether its items hold object pointers and where its
// fields lie; a new state for an array frees memory that its views still
// read; categorical and multi-index codes index their categories and levels
// unchecked; a cached time zone or dtype is shared by the whole process. So
// the load keeps to what a pickler writes:
// - a state (BUILD) goes only to an object that nothing but this load holds:
//   once on the stack, and in the memo;
// - items (SETITEM, APPENDS, ADDITEMS) go only into the builtin containers;
// - numpy.ndarray names the array type for _reconstruct and cannot be called
//   (called, it lays any dtype over raw bytes, object pointers included);
// - what the load makes is checked where numpy or pandas would trust it: a
//   dtype must be the one numpy builds from its layout, codes must index their
//   categories or levels.

// The memo's references, per object: a load runs on one thread, start to end.
using MemoRefs = std::unordered_map<PyObject*, Py_ssize_t>;
thread_local MemoRefs* memo_refs = nullptr;

const Name kStack{"stack"};
const Name kMetastack{"metastack"};
const Name kMemo{"memo"};

MemoRefs& refs() {
    if (!memo_refs) raise(PyExc_RuntimeError, "the data unpickler runs inside safe_loads only");
    return *memo_refs;
}

py::list stack_of(py::handle self) { return self.attr(kStack()); }

// stack[-1], with Python's IndexError on an empty stack.
py::object top_of(py::handle stack) { return steal(PySequence_GetItem(stack.ptr(), -1)); }

const Name kNumpy{"numpy"};
const Name kPandas{"pandas"};

// Is the module imported? (Objects of a module exist only once it is.)
bool loaded(const Name& module) {
    int r = PySequence_Contains(lib::sys().modules().ptr(), module().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_instance(py::handle obj, py::handle kinds) {
    int r = PyObject_IsInstance(obj.ptr(), kinds.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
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

// Integer codes, each -1 (missing) or an index below `size`.
void check_codes(py::handle codes, py::handle size) {
    py::object kind = codes.attr("dtype").attr("kind");
    if (!truth(py::str("iu").attr("__contains__")(kind))) refuse("codes that are not integers");
    if (!truth(codes.attr("size"))) return;
    if (compare(codes.attr("min")(), py::int_(-1), Py_LT) || compare(codes.attr("max")(), size, Py_GE))
        refuse("codes outside their categories or levels");
}

// The attribute, or null while the object has none (made, its state still to come).
py::object state_part(py::handle obj, const char* name) {
    try {
        return obj.attr(name);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
        return py::object();
    }
}

void check_pandas(py::handle obj) {
    const auto& pd = lib::pandas();
    if (is_instance(obj, py::make_tuple(pd.Categorical(), pd.CategoricalIndex()))) {
        py::object codes = state_part(obj, "codes"), categories = codes ? state_part(obj, "categories") : py::object();
        if (categories) check_codes(codes, py::int_(py::len(categories)));
    } else if (is_instance(obj, pd.MultiIndex())) {
        py::object level_list = state_part(obj, "levels");
        py::object code_list = level_list ? state_part(obj, "codes") : py::object();
        if (!code_list) return;
        py::list levels(level_list), codes(code_list);
        if (levels.size() != codes.size()) refuse("a multi-index whose code lists and levels differ in number");
        py::object length = py::int_(py::len(obj));
        for (size_t i = 0; i < levels.size(); ++i) {
            if (!eq(py::int_(py::len(codes[i])), length)) refuse("a multi-index whose codes differ in length");
            check_codes(codes[i], py::int_(py::len(levels[i])));
        }
    }
}

// What an opcode has just made, before anything uses it.
void check_made(py::handle obj) {
    if (loaded(kNumpy) && is_instance(obj, lib::numpy().dtype())) check_dtype(obj);
    if (loaded(kPandas)) check_pandas(obj);
}

// An opcode's step, called with the unpickler.
using Step = std::function<void(py::handle self)>;

py::object standard_step(int opcode) { return lib::pickle().PyUnpickler().attr("dispatch")[py::int_(opcode)]; }

// The standard step of `opcode`, then the check of what it made.
Step making(int opcode) {
    py::object standard = standard_step(opcode);
    return [standard](py::handle self) {
        standard(self);
        check_made(top_of(stack_of(self)));
    };
}

// BUILD: only for an object that nothing but this load holds.
void load_build(py::handle self) {
    py::list stack = stack_of(self);
    Py_ssize_t n = PyList_GET_SIZE(stack.ptr());
    if (n >= 2) {
        PyObject* target = PyList_GET_ITEM(stack.ptr(), n - 2);  // borrowed: the stack's one reference
        auto found = refs().find(target);
        Py_ssize_t held = 1 + (found == refs().end() ? 0 : found->second);
        if (Py_REFCNT(target) != held) refuse("a state for an object that is already in use");
    }
    lib::pickle().PyUnpickler().attr("load_build")(self);
    check_made(top_of(stack));
}

// Objects that no state can change (none is ever given one): not counted.
bool is_plain_value(PyObject* p) {
    return PyUnicode_CheckExact(p) || PyBytes_CheckExact(p) || PyLong_CheckExact(p) || PyFloat_CheckExact(p) ||
           PyTuple_CheckExact(p) || p == Py_None || PyBool_Check(p);
}

void forget(MemoRefs& counts, PyObject* obj) {
    auto it = counts.find(obj);
    if (it != counts.end() && --it->second == 0) counts.erase(it);
}

// The memo stores, counted per object.
void remember(py::handle self, py::handle memo, py::handle key) {
    MemoRefs& counts = refs();
    py::object top = top_of(stack_of(self));
    PyObject* old = PyDict_GetItemWithError(memo.ptr(), key.ptr());
    if (!old && PyErr_Occurred()) throw py::error_already_set();
    if (old && !is_plain_value(old)) forget(counts, old);
    check(PyDict_SetItem(memo.ptr(), key.ptr(), top.ptr()) == 0);
    if (!is_plain_value(top.ptr())) ++counts[top.ptr()];
}

void load_put(py::handle self) {
    py::object line = self.attr("readline")();
    py::object digits = steal(PySequence_GetSlice(line.ptr(), 0, PyObject_Length(line.ptr()) - 1));
    py::object key = steal(PyNumber_Long(digits.ptr()));
    if (compare(key, py::int_(0), Py_LT)) raise(PyExc_ValueError, "negative PUT argument");
    remember(self, self.attr(kMemo()), key);
}

void load_binput(py::handle self) {
    py::object data = self.attr("read")(1);
    remember(self, self.attr(kMemo()), steal(PySequence_GetItem(data.ptr(), 0)));
}

void load_long_binput(py::handle self) {
    py::object data = self.attr("read")(4);
    if (PyObject_Length(data.ptr()) != 4) raise(lib::pickle().UnpicklingError(), "pickle data was truncated");
    remember(self, self.attr(kMemo()), py::int_(0).attr("from_bytes")(data, "little"));
}

void load_memoize(py::handle self) {
    py::object memo = self.attr(kMemo());
    remember(self, memo, steal(PyLong_FromSsize_t(PyDict_GET_SIZE(memo.ptr()))));
}

bool is_container(py::handle obj) {
    PyObject* p = obj.ptr();
    return PyDict_Check(p) || PyList_Check(p) || PySet_Check(p) || is_instance(obj, lib::collections().deque());
}

// The standard step of an opcode that puts items into the object at `depth`
// of the stack (0: the one below the last mark), for containers only.
Step filling(int opcode, Py_ssize_t depth) {
    py::object standard = standard_step(opcode);
    return [standard, depth](py::handle self) {
        py::object stack = depth ? py::object(stack_of(self)) : py::object(top_of(self.attr(kMetastack())));
        Py_ssize_t n = PyList_GET_SIZE(stack.ptr()), at = depth ? n - depth : n - 1;
        if (at >= 0 && !is_container(PyList_GET_ITEM(stack.ptr(), at)))
            refuse("items for an object that is not a container");
        standard(self);
    };
}

// numpy.ndarray as a pickle names it: the array type that _reconstruct takes.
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

py::object reconstruct(py::object standard) {
    return function(FunctionInfo{"_reconstruct"}, {arg("subtype"), arg("shape"), arg("dtype")},
                    [standard](Args& a) {
                        py::handle subtype = a[0].ptr() == ndarray_name().ptr() ? lib::numpy().ndarray() : a[0];
                        return standard(subtype, a[1], a[2]);
                    });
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
    auto put = [&](int opcode, const char* name, Step step) {
        auto sig = std::make_shared<FixedSignature>(name, std::vector<const char*>{"self"});
        table[py::int_(opcode)] = raw_function(FunctionInfo{name}, [sig, step](PyObject* const* args, size_t nargs,
                                                                               PyObject* kwnames) {
            PyObject* self;
            sig->bind(args, nargs, kwnames, &self);
            step(self);
            return py::none();
        });
    };
    put('b', "load_build", load_build);
    put('R', "load_reduce", making('R'));
    put('o', "load_obj", making('o'));
    put('i', "load_inst", making('i'));
    put(0x81, "load_newobj", making(0x81));
    put(0x92, "load_newobj_ex", making(0x92));
    put('p', "load_put", load_put);
    put('q', "load_binput", load_binput);
    put('r', "load_long_binput", load_long_binput);
    put(0x94, "load_memoize", load_memoize);
    put('s', "load_setitem", filling('s', 3));  // the dict below key and value
    put('a', "load_append", filling('a', 2));   // the list below the item
    put('u', "load_setitems", filling('u', 0));
    put('e', "load_appends", filling('e', 0));
    put(0x90, "load_additems", filling(0x90, 0));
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
    if (module == "numpy" && name == "ndarray") return py::reinterpret_borrow<py::object>(ndarray_name());
    if (name == "_reconstruct") return reconstruct(obj);  // numpy's array step
    if (offset) {
        // Frequencies of datetime indexes: the offset classes, nothing else of the module.
        int sub = PyType_Check(obj.ptr()) ? PyObject_IsSubclass(obj.ptr(), lib::pandas_offsets().BaseOffset().ptr()) : 0;
        if (sub < 0) throw py::error_already_set();
        if (!sub) refuse(shown);
    }
    return obj;
}

// Built on first use under the GIL. Not a guarded function-local static: the
// build runs Python code, which may let another thread in, and that thread
// would then wait on the guard while holding the GIL.
PyObject* unpickler_cls = nullptr;

py::handle unpickler_class() {
    if (!unpickler_cls) {
        ClassBuilder b("DataUnpickler", py::str("kvcore"), py::make_tuple(lib::pickle().PyUnpickler()));
        b.doc("An unpickler that admits data types only.");
        b.attr("dispatch", dispatch_table());
        b.def("find_class", {arg("self"), arg("module"), arg("name")}, find_class);
        py::object built = b.build();
        if (!unpickler_cls) unpickler_cls = built.release().ptr();
    }
    return unpickler_cls;
}

}  // namespace

py::object safe_loads(py::handle data) {
    MemoRefs counts;
    struct Scope {
        MemoRefs* saved;
        explicit Scope(MemoRefs* mine) : saved(memo_refs) { memo_refs = mine; }
        ~Scope() { memo_refs = saved; }
    } scope(&counts);
    py::object stream = lib::io().BytesIO()(data);
    return unpickler_class()(stream).attr("load")();
}

}  // namespace kv
