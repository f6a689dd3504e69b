/*
 * Rebuilds the value of a pickle from a parsed tree of nodes, making each object through known
 * constructors instead of running the pickle's own calls. safe_loads lets PickleTree parse the
 * buffer and passes the root to Rebuilder::build, which recurses and sends calls and new objects,
 * by canonical name, to handlers for builtins, datetimes, numpy and pandas. A name that no handler
 * knows ends in refuse_pickle. The whole walk shares two things: each node's made slot, which
 * keeps object identity and lets lists and dicts hold themselves, and the DecodeBudget, which is
 * charged ahead of the larger allocations.
 */
#include "kvcore/safepickle.hpp"

#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "kvcore/datestate.hpp"
#include "kvcore/errors.hpp"
#include "kvcore/picklereader.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

namespace {

using Node = PickleNode;

// What the rebuild makes things with: public constructors only.
struct DataLib {
    // Constructors come from this list or from a few lib:: helpers. Where a class is looked up by
    // a name from the data (an offset, a masked dtype, a builtin type), that name has first
    // matched a table in this code, so adding support for a type means adding a handler as well as
    // an entry here.
    Imported np_dtype{"numpy", "dtype"};
    Imported np_empty{"numpy", "empty"};
    Imported np_uint8{"numpy", "uint8"};
    Imported np_fromiter{"numpy", "fromiter"};
    Imported np_array{"numpy", "array"};
    Imported np_arange{"numpy", "arange"};
    Imported np_intp{"numpy", "intp"};
    Imported np_ndarray{"numpy", "ndarray"};
    Imported pd_DataFrame{"pandas", "DataFrame"};
    Imported pd_Series{"pandas", "Series"};
    Imported pd_get_option{"pandas", "get_option"};
    Imported pd_Index{"pandas", "Index"};
    Imported pd_RangeIndex{"pandas", "RangeIndex"};
    Imported pd_DatetimeIndex{"pandas", "DatetimeIndex"};
    Imported pd_TimedeltaIndex{"pandas", "TimedeltaIndex"};
    Imported pd_PeriodIndex{"pandas", "PeriodIndex"};
    Imported pd_CategoricalIndex{"pandas", "CategoricalIndex"};
    Imported pd_MultiIndex{"pandas", "MultiIndex"};
    Imported pd_Categorical{"pandas", "Categorical"};
    Imported pd_CategoricalDtype{"pandas", "CategoricalDtype"};
    Imported pd_DatetimeTZDtype{"pandas", "DatetimeTZDtype"};
    Imported pd_PeriodDtype{"pandas", "PeriodDtype"};
    Imported pd_StringDtype{"pandas", "StringDtype"};
    Imported pd_IntegerArray{"pandas", "arrays.IntegerArray"};
    Imported pd_FloatingArray{"pandas", "arrays.FloatingArray"};
    Imported pd_BooleanArray{"pandas", "arrays.BooleanArray"};
    Imported pd_PeriodArray{"pandas", "arrays.PeriodArray"};
    Imported pd_date_range{"pandas", "date_range"};
    Imported pd_Tick{"pandas", "offsets.Tick"};
    Imported pd_Day{"pandas", "offsets.Day"};
    Imported np_array_equal{"numpy", "array_equal"};
    Imported pd_StringArray{"pandas", "arrays.StringArray"};
    Imported pd_array{"pandas", "array"};
    Imported pd_Timestamp{"pandas", "Timestamp"};
    Imported pd_Timedelta{"pandas", "Timedelta"};
    Imported pd_NaT{"pandas", "NaT"};
    Imported pd_NA{"pandas", "NA"};
    Imported pd_offsets{"pandas", "offsets"};
    Imported pytz_timezone{"pytz", "timezone"};
    Imported pytz_utc{"pytz", "utc"};
    Imported zoneinfo{"zoneinfo", "ZoneInfo"};
    Imported dt_datetime{"datetime", "datetime"};
    Imported dt_date{"datetime", "date"};
    Imported dt_time{"datetime", "time"};
    Imported dt_timedelta{"datetime", "timedelta"};
    Imported dt_timezone{"datetime", "timezone"};
    Imported tzinfo{"datetime", "tzinfo"};
    Imported OrderedDict{"collections", "OrderedDict"};
    Imported defaultdict{"collections", "defaultdict"};
    Imported deque{"collections", "deque"};
    Imported Counter{"collections", "Counter"};
};

// The rebuild recurses once per level of the data. Each level checks that the
// thread's stack keeps room for the constructors that the deepest value calls
// (numpy's and pandas', and the interpreter below them), so that data too deep
// for a thread with a small stack is refused there instead of overflowing it.
constexpr size_t kStackReserve = 96 * 1024;

// Bytes of stack left below the caller on this thread (unbounded when the
// thread's stack cannot be found).
size_t stack_left() {
    // The stack's lower bound is found once per thread and then reused, because stack_left runs at
    // every level of the rebuild. known is set even when the lookup fails, so a failed lookup is
    // not repeated and low stays null.
    thread_local const char* low = nullptr;
    thread_local bool known = false;
    if (!known) {
#if defined(__linux__)
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) == 0) {
            void* addr = nullptr;
            size_t size = 0;
            size_t guard = 0;
            if (pthread_attr_getstack(&attr, &addr, &size) == 0) low = static_cast<const char*>(addr);
            // The reported stack range is taken to begin with the guard area, which cannot be
            // used, so the usable bottom is moved up by its size.
            if (low && pthread_attr_getguardsize(&attr, &guard) == 0) low += guard;
            pthread_attr_destroy(&attr);
        }
#endif
        known = true;
    }
    // The stack grows downward, so the room left is the distance from this frame down to low. With
    // 90,000 bytes between them the result is below kStackReserve (98,304), and Depth refuses the
    // next level; a frame at or below low counts as no room at all.
    const char* here = static_cast<const char*>(__builtin_frame_address(0));
    if (!low) return SIZE_MAX;
    return here > low ? static_cast<size_t>(here - low) : 0;
}

const DataLib& L() {
    static DataLib lib;  // constant-initialized: no guard, no Python code
    return lib;
}

// Compares the exact type, so an instance of a timedelta subclass does not count.
bool is_delta(py::handle o) { return Py_TYPE(o.ptr()) == reinterpret_cast<PyTypeObject*>(L().dt_timedelta().ptr()); }

// numpy's NPY_DATETIMEUNIT codes that pandas pickles a resolution as.
const char* resolution_unit(long long reso) {
    switch (reso) {
        case 7: return "s";
        case 8: return "ms";
        case 9: return "us";
        case 10: return "ns";
        default: return nullptr;
    }
}


// What an offset class is pickled with after (n, normalize), each checked before the class sees it.
enum class OffsetArgs { None, ZeroOffset, DayOfMonth, Weekday, OptWeekday, Month, WeekWeekday, FiscalYear };

// Maps an offset's class name, as the pickle gives it, to the shape of its extra arguments.
// offset() looks a name up here before it touches pandas, so a class that is not listed is
// refused. The table is allocated once and never freed, so no destructor runs for it at process
// exit.
const std::unordered_map<std::string, OffsetArgs>& offset_classes() {
    static const std::unordered_map<std::string, OffsetArgs>* table = new std::unordered_map<std::string, OffsetArgs>{
        {"Day", OffsetArgs::None},          {"Hour", OffsetArgs::None},          {"Minute", OffsetArgs::None},
        {"Second", OffsetArgs::None},       {"Milli", OffsetArgs::None},         {"Micro", OffsetArgs::None},
        {"Nano", OffsetArgs::None},         {"MonthEnd", OffsetArgs::None},      {"MonthBegin", OffsetArgs::None},
        {"BusinessMonthEnd", OffsetArgs::None}, {"BusinessMonthBegin", OffsetArgs::None},
        {"BusinessDay", OffsetArgs::ZeroOffset}, {"SemiMonthEnd", OffsetArgs::DayOfMonth},
        {"SemiMonthBegin", OffsetArgs::DayOfMonth}, {"Week", OffsetArgs::OptWeekday},
        {"QuarterEnd", OffsetArgs::Month},  {"QuarterBegin", OffsetArgs::Month}, {"BQuarterEnd", OffsetArgs::Month},
        {"BQuarterBegin", OffsetArgs::Month}, {"YearEnd", OffsetArgs::Month},    {"YearBegin", OffsetArgs::Month},
        {"BYearEnd", OffsetArgs::Month},    {"BYearBegin", OffsetArgs::Month},
        {"WeekOfMonth", OffsetArgs::WeekWeekday}, {"LastWeekOfMonth", OffsetArgs::Weekday},
        {"FY5253", OffsetArgs::FiscalYear},
    };
    return *table;
}

// Gives a global one spelling whichever numpy wrote the pickle: "numpy.core.multiarray" loses its
// first 11 characters and becomes "numpy._core.multiarray". Comparisons elsewhere use only the
// "numpy._core." form, so a new handler must be written with that spelling too.
std::string canonical(const Node* g) {
    std::string module = g->module;
    if (module.compare(0, 11, "numpy.core.") == 0) module = "numpy._core." + module.substr(11);
    return module + "." + g->name;
}

// Requires exactly str: a subclass could carry its own comparison or hashing code.
bool is_text(py::handle o) { return PyUnicode_CheckExact(o.ptr()); }

const size_t kDictEntry = 48;  // a dict's or set's entry with its share of the table
const size_t kIntObject = 32;
// The largest element (a record, a subarray, a fixed-width text) that an answer
// may describe: numpy keeps record offsets in a C int.
constexpr long long kMaxItemsize = 0x7FFFFFFF;

bool is_delta(py::handle o);

// A numpy array's elements laid out from raw bytes.
struct Raw {
    // A borrowed view that owns nothing: it points at a Bytes node's data or into a Python object
    // that the node keeps in its made slot. It must not be used after the tree is gone.
    const char* data;
    size_t size;
};

// Turns one node tree into Python objects; an instance serves a single decode. build() is the
// entry for any node and the helpers call back into it for children, so sharing, cycles, depth and
// cost are handled in one place. The helpers that check a node (items_of, integer, text, flag)
// take a message and refuse the pickle with it when the node has another form.
class Rebuilder {
public:
    Rebuilder(size_t input_size, DecodeBudget& spend) : budget_(input_size), spend_(spend) {}
    py::object build(Node* n);

private:
    struct Depth {
        // Counts one level of recursion for as long as it is in scope. build() creates one after
        // its checks for a finished or busy node, so that repeated references to a finished object
        // cost no depth.
        Rebuilder* r;
        explicit Depth(Rebuilder* self) : r(self) {
            if (++r->depth_ > 500) {
                // A constructor that throws never has its destructor run, so the count must be
                // taken back by hand before refusing, here and in the stack check below.
                --r->depth_;
                refuse_pickle("data nested more deeply than 500 levels");
            }
            if (stack_left() < kStackReserve) {
                --r->depth_;
                refuse_pickle("data nested more deeply than this thread's stack allows");
            }
        }
        ~Depth() { --r->depth_; }
    };
    struct Backed {
        // The pieces of a pickled pandas array before any pandas class has seen them: the
        // canonical class name, the node of its dtype, its values and its attributes by name.
        // Keeping them apart lets frame() cut a two-dimensional array into columns and make each
        // column on its own.
        std::string cls;
        Node* dtype;
        py::object ndarray;  // private to the array made from it
        std::unordered_map<std::string, Node*> attrs;
    };
    struct Block {
        py::object values;     // ndarray (2-D in a frame) or an extension array (1-D)
        bool backed = false;   // a two-dimensional datetime-like or period array, kept as its parts
        Backed parts;
        // The column positions that the block's rows fill: row r of the block belongs at column
        // locs[r].
        std::vector<Py_ssize_t> locs;
    };
    struct Manager {
        std::vector<py::object> axes;
        std::vector<Block> blocks;
    };

    py::object make(Node* n);
    py::object bare_global(Node* g);
    py::object call(Node* n);
    py::object datetime_value(Node* n);
    py::object pytz_zone(const std::vector<Node*>& a);
    py::object new_object(Node* n, const std::string& cls, const std::vector<Node*>& args);

    // leaves
    const std::vector<Node*>& items_of(Node* n, Node::Kind kind, size_t lo, size_t hi, const char* what);
    std::unordered_map<std::string, Node*> fields(Node* n, const char* what);
    long long integer(Node* n, const char* what);
    std::string text(Node* n, const char* what);
    bool flag(Node* n, const char* what);
    Raw raw_bytes(Node* n, const char* what);
    std::vector<Py_ssize_t> shape_of(Node* n);
    void plain(Node* n, const char* what);

    // numpy
    py::object dtype(Node* n);
    py::object numpy_dtype(Node* n);
    py::object ndarray(Node* n);
    py::object private_array(Node* n);
    py::object object_array(Node* list, py::handle dt, size_t count);
    py::object array_from(py::handle dt, const std::vector<Py_ssize_t>& shape, bool fortran, Node* data);

    // pandas
    Backed backed(Node* n);
    py::object backed_array(Node* n);
    py::object backed_array(Node* n, const Backed& b);
    py::object period_array(const Backed& b);
    py::object datetimes(const Backed& b, py::handle name);
    py::object fixed_step_range(py::handle values, py::handle dt, py::handle freq, py::handle name);
    py::object offset(Node* n);
    py::object index(Node* cls, Node* state);
    Manager manager(Node* n, size_t ndim);
    Block block(Node* values, Node* locs, size_t ncols_hint);
    py::object frame(Node* n, size_t nargs);
    py::object series(Node* n, size_t nargs);
    py::object masked(Node* n, py::handle cls);
    void check_length(Py_ssize_t n, const char* what);

    // What a copy of `array`'s elements, made `times` over, costs the budget.
    void charge_copies(py::handle array, size_t times);

    // The size of the input, used as a ceiling for lengths that the pickle can state without
    // supplying bytes for them, such as a range index, a slice of block positions or an array of
    // zero-size elements.
    size_t budget_;
    DecodeBudget& spend_;  // the decode's memory: every object, array and copy made is charged first
    int depth_ = 0;
};

// Both bounds are inclusive, and a null node is refused like one of the wrong kind. Callers rely
// on that to pass n->state without testing it first: an object that needs a state and has none is
// refused here.
const std::vector<Node*>& Rebuilder::items_of(Node* n, Node::Kind kind, size_t lo, size_t hi, const char* what) {
    if (!n || n->kind != kind || n->items.size() < lo || n->items.size() > hi) refuse_pickle(what);
    return n->items;
}

// Reads a Dict node as a C++ map of text keys to nodes that are not built yet, so that entries a
// handler never asks for are never made. Items lie as key, value, key, value; when a key comes
// twice the later value wins, as in a Python dict.
std::unordered_map<std::string, Node*> Rebuilder::fields(Node* n, const char* what) {
    if (!n || n->kind != Node::Dict) refuse_pickle(what);
    std::unordered_map<std::string, Node*> out;
    for (size_t i = 0; i + 1 < n->items.size(); i += 2) {
        Node* k = n->items[i];
        if (k->kind != Node::Value || !is_text(k->value)) refuse_pickle(what);
        out[pickle_text(k->value, "a key")] = n->items[i + 1];
    }
    return out;
}

long long Rebuilder::integer(Node* n, const char* what) {
    // The exact check also refuses True and False, which are instances of an int subclass. A null
    // node is refused too, so a missing mapping entry may be passed straight in.
    if (!n || n->kind != Node::Value || !PyLong_CheckExact(n->value.ptr())) refuse_pickle(what);
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(n->value.ptr(), &overflow);
    // On overflow the conversion returns -1 without setting a Python error, so the flag must be
    // tested or a huge number would pass as -1.
    if (overflow) refuse_pickle(what);
    return v;
}

std::string Rebuilder::text(Node* n, const char* what) {
    if (!n || n->kind != Node::Value || !is_text(n->value)) refuse_pickle(what);
    return pickle_text(n->value, what);
}

// Takes an exact int as well as a bool, so 1 and True both give true; any other type is refused
// rather than asked for its truth, which could run code of its own.
bool Rebuilder::flag(Node* n, const char* what) {
    if (!n || n->kind != Node::Value || !(PyBool_Check(n->value.ptr()) || PyLong_CheckExact(n->value.ptr())))
        refuse_pickle(what);
    return truth(n->value);
}

// No appended items, set items or state where the type takes none.
void Rebuilder::plain(Node* n, const char* what) {
    if (!n->items.empty() || !n->setitems.empty() || n->state) refuse_pickle(what);
}

Raw Rebuilder::raw_bytes(Node* n, const char* what) {
    // Bytes are read in place with no Python object made, which spares large array data one copy.
    if (n && n->kind == Node::Bytes) return {n->data, n->size};
    py::object b = build(n);  // protocols 0 to 2: _codecs.encode(text, "latin1")
    // The pointer stays valid after b goes out of scope, because build() left a second reference
    // in the node's made slot, or the node itself holds the value.
    if (PyBytes_CheckExact(b.ptr())) return {PyBytes_AS_STRING(b.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(b.ptr()))};
    if (PyByteArray_CheckExact(b.ptr()))
        return {PyByteArray_AS_STRING(b.ptr()), static_cast<size_t>(PyByteArray_GET_SIZE(b.ptr()))};
    refuse_pickle(what);
}

std::vector<Py_ssize_t> Rebuilder::shape_of(Node* n) {
    // The empty tuple is allowed: it is the shape of a zero-dimensional array, which has one
    // element.
    const auto& dims = items_of(n, Node::Tuple, 0, 32, "an array shape that is not a tuple of at most 32 sizes");
    std::vector<Py_ssize_t> shape;
    for (Node* d : dims) {
        long long v = integer(d, "an array shape that is not made of sizes");
        if (v < 0) refuse_pickle("an array shape with a negative size");
        shape.push_back(static_cast<Py_ssize_t>(v));
    }
    return shape;
}

// Must be called before the copies are made. For an array of 1,000 eight-byte values with times =
// 3 it charges 3 times 8,000 bytes.
void Rebuilder::charge_copies(py::handle array, size_t times) {
    spend_.charge(times, py::object(array.attr("nbytes")).cast<size_t>());
}

// For lengths that are cheap to state and dear to use: the ceiling is one element per byte of
// input.
void Rebuilder::check_length(Py_ssize_t n, const char* what) {
    if (n < 0 || static_cast<size_t>(n) > budget_)
        refuse_pickle(std::string(what) + " longer than the answer can describe");
}

// ------------------------------------------------------------------- builtins

py::object Rebuilder::build(Node* n) {
    // A node that was already built gives the same object again, so two references to one list in
    // the pickle are still one list in the result.
    if (n->made) return py::reinterpret_borrow<py::object>(n->made);
    // busy is set only while make() runs, that is for tuples, frozensets, calls and new objects.
    // Those cannot be handed out half made, so a path that leads back to one of them is refused,
    // while lists and dicts may be met again through made.
    if (n->busy) refuse_pickle("an object that contains itself");
    Depth depth(this);
    py::object made;
    switch (n->kind) {
        case Node::Value: return n->value;
        case Node::Bytes:
            // Charged before the allocation, with the object header added so that a great many
            // tiny byte strings also count.
            spend_.charge(n->size + sizeof(PyBytesObject));
            made = steal(n->mutable_bytes ? PyByteArray_FromStringAndSize(n->data, static_cast<Py_ssize_t>(n->size))
                                          : PyBytes_FromStringAndSize(n->data, static_cast<Py_ssize_t>(n->size)));
            break;
        case Node::List: {
            const size_t count = n->items.size();
            spend_.charge(count + 8, sizeof(PyObject*));
            // PyList_New leaves its slots null, and the list becomes reachable through made before
            // it is full. Filling it with None first means that anything that looks at it
            // meanwhile sees real objects.
            py::object out = steal(PyList_New(static_cast<Py_ssize_t>(count)));
            for (size_t i = 0; i < count; ++i) {  // placeholders until each item is made
                Py_INCREF(Py_None);
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), Py_None);
            }
            n->made = py::object(out).release().ptr();  // a list may hold itself, as in a standard load
            for (size_t i = 0; i < count; ++i) {
                Node* item = n->items[i];
                // Leaf values are taken directly with a new reference; going through build() would
                // add a call and a depth check for each number or text of a long list.
                PyObject* v = item->kind == Node::Value ? item->value.inc_ref().ptr() : build(item).release().ptr();
                // The slot is overwritten before the placeholder's reference is dropped, so the
                // list never holds a pointer whose reference is gone.
                PyObject* old = PyList_GET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i));
                PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), v);
                Py_DECREF(old);
            }
            return out;
        }
        case Node::Dict: {
            spend_.charge(n->items.size() / 2 + 1, kDictEntry);
            py::dict out;
            // Published before the entries are built, so that a value inside the dict can refer
            // back to it.
            n->made = py::object(out).release().ptr();
            for (size_t i = 0; i + 1 < n->items.size(); i += 2) {
                // The key is built before its value, in pickle order, and an equal key later in
                // the list replaces the earlier value. An unhashable key raises TypeError, which
                // safe_loads turns into an unpickling error.
                py::object k = build(n->items[i]);
                check(PyDict_SetItem(out.ptr(), k.ptr(), build(n->items[i + 1]).ptr()) == 0);
            }
            return out;
        }
        case Node::Set: {
            spend_.charge(n->items.size() + 1, kDictEntry);
            py::object out = steal(PySet_New(nullptr));
            n->made = py::object(out).release().ptr();
            for (Node* item : n->items) check(PySet_Add(out.ptr(), build(item).ptr()) == 0);
            return out;
        }
        default: {
            n->busy = true;
            // Clears busy on every way out, including an exception from make().
            struct Done {
                Node* n;
                ~Done() { n->busy = false; }
            } done{n};
            made = make(n);
        }
    }
    // The node takes a reference of its own here, beside the one returned. private_array counts on
    // exactly these two when it decides whether an array is still unshared.
    n->made = py::object(made).release().ptr();
    return made;
}

// Builds the kinds that must be complete before anyone sees them. build() is its only caller and
// looks after the busy mark and the made slot, so the branches here only return the new object.
py::object Rebuilder::make(Node* n) {
    switch (n->kind) {
        case Node::Tuple: {
            if (n->items.empty()) return steal(PyTuple_New(0));  // Python's one empty tuple: nothing new
            spend_.charge(n->items.size() + 8, sizeof(PyObject*));
            py::tuple out(n->items.size());
            for (size_t i = 0; i < n->items.size(); ++i) {
                py::object item = build(n->items[i]);
                // PyTuple_SET_ITEM takes over the reference, hence the release; the slots are
                // still null until then, which is right only because the tuple is not shared yet.
                PyTuple_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), item.release().ptr());
            }
            return out;
        }
        case Node::FrozenSet: {
            spend_.charge(n->items.size() + 1, kDictEntry + sizeof(PyObject*));
            // A frozenset cannot be filled after it is made, so the items are gathered in a list
            // first; the charge above counts a pointer per item for that list beside the set's own
            // entry.
            py::list items;
            for (Node* item : n->items) items.append(build(item));
            return steal(PyFrozenSet_New(items.ptr()));
        }
        case Node::Global: return bare_global(n);
        case Node::Call: return call(n);
        case Node::Object: {
            // A new object's class must be a plain global: the handlers choose by name, and a
            // class that is itself the result of a call has no name to compare.
            if (n->func->kind != Node::Global) refuse_pickle("a new object of something other than a named class");
            if (n->kwargs && !n->kwargs->items.empty()) refuse_pickle("a new object with keyword arguments");
            return new_object(n, canonical(n->func), n->args->items);
        }
        default: refuse_pickle("an unknown node");
    }
}

// A global as a value of its own: the builtin types (a defaultdict's factory) and pandas.NA.
py::object Rebuilder::bare_global(Node* g) {
    std::string key = canonical(g);
    static const char* const types[] = {"int", "float", "complex", "str", "bytes", "bytearray", "list", "tuple",
                                        "dict", "set", "frozenset", "bool"};
    if (g->module == "builtins")
        for (const char* t : types)
            if (g->name == t) return lib::builtins().module().attr(t);
    if (key == "pandas._libs.missing.NA") return py::reinterpret_borrow<py::object>(L().pd_NA());
    refuse_pickle("global '" + key + "'");
}

// ---------------------------------------------------------------------- numpy

py::object Rebuilder::dtype(Node* n) {
    if (n->made) return py::reinterpret_borrow<py::object>(n->made);
    if (n->kind != Node::Call || n->func->kind != Node::Global || canonical(n->func) != "numpy.dtype")
        refuse_pickle("a numpy dtype that is not a pickled dtype");
    py::object made = build(n);
    return made;
}

// The dtype codes that numpy pickles and the rebuild makes.
py::object rebuild_dtype_kinds_check(const std::string& code) {
    static const char* const fixed[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4",
                                        "f8", "f16", "c8", "c16", "c32", "O4", "O8", "M8", "m8"};
    for (const char* f : fixed)
        if (code == f) return py::str(code);
    // The length test runs before stoll: 12 characters leave at most 11 digits, which always fit
    // in a long long, so stoll cannot throw for range.
    if (code.size() >= 2 && (code[0] == 'S' || code[0] == 'U' || code[0] == 'V') &&
        code.find_first_not_of("0123456789", 1) == std::string::npos && code.size() <= 12 &&
        std::stoll(code.substr(1)) <= (code[0] == 'U' ? kMaxItemsize / 4 : kMaxItemsize))
        return py::str(code);
    refuse_pickle("a numpy dtype of kind '" + code + "'");
}

// numpy.dtype(code, align, copy) with the state that numpy pickles: the dtype
// is built again from its layout, never given the state. Every size and
// offset is checked in 64-bit arithmetic before numpy sees it (numpy's own
// checks of a record's offsets run in a C int).
py::object Rebuilder::numpy_dtype(Node* n) {
    const DataLib& l = L();
    const auto& a = n->args->items;
    if (a.empty() || a.size() > 3) refuse_pickle("'numpy.dtype' with other arguments");
    if (!n->items.empty() || !n->setitems.empty()) refuse_pickle("items for a numpy dtype");
    std::string code = text(a[0], "a numpy dtype code");
    py::object checked = rebuild_dtype_kinds_check(code);
    // Without a state the code alone describes the dtype, in the machine's byte order.
    if (!n->state) return l.np_dtype()(checked);
    // The state is read by position: 0 version, 1 byte order, 2 subarray, 3 field names, 4 field
    // layouts, 5 element size, 7 flags and, when there are nine entries, 8 metadata. Entry 6 is
    // not used. Which of the branches below makes the dtype depends on entries 3 and 2 first and
    // on the code's first letter after that.
    const auto& st = items_of(n->state, Node::Tuple, 8, 9, "a numpy dtype state");
    long long version = integer(st[0], "a numpy dtype state version");
    if (version != 3 && version != 4) refuse_pickle("a numpy dtype state version");
    std::string endian = text(st[1], "a numpy dtype byte order");
    if (endian != "<" && endian != ">" && endian != "|" && endian != "=") refuse_pickle("a numpy dtype byte order");
    long long elsize = integer(st[5], "a numpy dtype size");
    long long flags = integer(st[7], "numpy dtype flags");
    if (elsize > kMaxItemsize) refuse_pickle("a numpy dtype larger than an answer's element can be");
    char kind = code[0];
    py::object metadata = py::none(), unit_info = py::none();
    if (st.size() == 9) {
        if (kind == 'M' || kind == 'm') {
            // For datetime kinds the ninth entry is a pair: the user's metadata and a unit tuple
            // of four. Only the unit's name and its count are read from that tuple.
            const auto& md = items_of(st[8], Node::Tuple, 2, 2, "datetime dtype metadata");
            metadata = build(md[0]);
            const auto& u = items_of(md[1], Node::Tuple, 4, 4, "datetime dtype unit");
            unit_info = py::make_tuple(build(u[0]), integer(u[1], "a datetime unit count"));
        } else {
            metadata = build(st[8]);
        }
        if (!metadata.is_none() && !PyDict_CheckExact(metadata.ptr())) refuse_pickle("numpy dtype metadata");
    }
    // Names are tested before the subarray, so a state that has both is treated as a record.
    bool is_none_names = st[3]->kind == Node::Value && st[3]->value.is_none();
    bool is_none_sub = st[2]->kind == Node::Value && st[2]->value.is_none();
    py::object made;
    if (!is_none_names) {
        if (kind != 'V') refuse_pickle("a numpy dtype with fields that is not a record");
        if (elsize < 0) refuse_pickle("a numpy record without its size");
        const auto& names = items_of(st[3], Node::Tuple, 1, 4096, "numpy dtype field names");
        // The names give the order of the fields and the mapping gives each one's layout. A
        // mapping entry whose name is not in the list, such as one keyed by a title, is never
        // looked at.
        auto all = fields(st[4], "numpy dtype fields");
        py::list name_list, formats, offsets, titles;
        struct Span {
            long long begin, end;
            bool objects;
        };
        std::vector<Span> spans;
        bool titled = false;
        for (Node* nm : names) {
            std::string fname = text(nm, "a numpy dtype field name");
            auto it = all.find(fname);
            if (it == all.end()) refuse_pickle("a numpy dtype field without its layout");
            const auto& entry = items_of(it->second, Node::Tuple, 2, 3, "a numpy dtype field");
            name_list.append(py::str(fname));
            py::object field = dtype(entry[0]);
            formats.append(field);
            long long off = integer(entry[1], "a numpy dtype field offset");
            // A field's own size was checked when it was made: it is at most kMaxItemsize.
            long long size = field.attr("itemsize").cast<long long>();
            // Written as a subtraction so that no sum can overflow. In a 16-byte record, a field
            // of 8 bytes at offset 12 is refused because 8 is more than 16 - 12 = 4.
            if (off < 0 || off > elsize || size > elsize - off) refuse_pickle("a numpy dtype field outside its record");
            // Spans are half open: the field covers the bytes from begin up to but not including
            // end.
            spans.push_back({off, off + size, truth(field.attr("hasobject"))});
            offsets.append(off);
            py::object title = entry.size() > 2 ? build(entry[2]) : py::none();
            if (!title.is_none() && !is_text(title)) refuse_pickle("a numpy dtype field title");
            // Titles are passed on only if some field has one; the list still gets an entry for
            // every field, None where there is no title, so its positions match the names.
            titled = titled || !title.is_none();
            titles.append(title);
        }
        // Object references overlap nothing: no other field's bytes can forge one.
        for (size_t i = 0; i < spans.size(); ++i) {
            // Only fields that hold object references need this test, and one of zero size covers
            // no bytes. Fields at [0, 8) and [8, 16) may stand side by side, while [0, 8) and [4,
            // 12) overlap; two plain number fields may overlap freely.
            if (!spans[i].objects || spans[i].begin == spans[i].end) continue;
            for (size_t j = 0; j < spans.size(); ++j)
                if (j != i && spans[j].begin < spans[i].end && spans[i].begin < spans[j].end)
                    refuse_pickle("a numpy record whose objects overlap another field");
        }
        py::dict spec;
        spec["names"] = name_list;
        spec["formats"] = formats;
        spec["offsets"] = offsets;
        spec["itemsize"] = elsize;
        if (titled) spec["titles"] = titles;
        // The offsets are given explicitly, so align does not move any field; it carries over the
        // state's flag bit to the new dtype.
        made = l.np_dtype()(spec, py::arg("align") = (flags & 0x80) != 0);
    } else if (!is_none_sub) {
        if (kind != 'V') refuse_pickle("a numpy subarray dtype that is not a record");
        const auto& sub = items_of(st[2], Node::Tuple, 2, 2, "a numpy subarray dtype");
        py::object base = dtype(sub[0]);
        std::vector<Py_ssize_t> shape = shape_of(sub[1]);
        // The element size is multiplied out one dimension at a time, starting from the base
        // dtype's size.
        long long total = base.attr("itemsize").cast<long long>();
        py::tuple shp(shape.size());
        for (size_t i = 0; i < shape.size(); ++i) {
            // Dividing first keeps the product within range. With an 8-byte base and a dimension
            // of 268435456 the limit is 2147483647 / 268435456 = 7, and 8 is more than 7, so it is
            // refused. A zero dimension skips the division and makes the total 0.
            if (shape[i] && total > kMaxItemsize / static_cast<long long>(shape[i]))
                refuse_pickle("a numpy subarray dtype larger than an answer's element can be");
            total *= static_cast<long long>(shape[i]);
            PyTuple_SET_ITEM(shp.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromSsize_t(shape[i]));
        }
        if (elsize >= 0 && total != elsize) refuse_pickle("a numpy dtype whose size does not match its layout");
        made = l.np_dtype()(py::make_tuple(base, shp));
    } else if (kind == 'M' || kind == 'm') {
        std::string spec(1, kind);
        spec += "8";
        if (!unit_info.is_none()) {
            py::tuple ui = unit_info;
            if (!PyBytes_CheckExact(ui[0].ptr())) refuse_pickle("a datetime unit");
            std::string unit(PyBytes_AS_STRING(ui[0].ptr()), static_cast<size_t>(PyBytes_GET_SIZE(ui[0].ptr())));
            long long num = ui[1].cast<long long>();
            static const char* const units[] = {"Y", "M", "W", "D", "h", "m", "s", "ms", "us", "ns", "ps", "fs", "as", "generic"};
            bool ok = false;
            for (const char* u : units) ok = ok || unit == u;
            // The name must be one of the listed units because it is about to be joined into a
            // dtype string that numpy parses.
            if (!ok || num < 1 || num > (1LL << 31)) refuse_pickle("a datetime unit");
            // A count of 1 is left out: "ns" with 1 gives "M8[ns]", "s" with 10 gives "M8[10s]",
            // and "generic" leaves plain "M8".
            if (unit != "generic") spec += "[" + (num == 1 ? std::string() : std::to_string(num)) + unit + "]";
        }
        made = l.np_dtype()(spec);
    } else if (kind == 'S' || kind == 'U' || kind == 'V') {
        // The length comes from the state's size, not from the digits of the code, so a negative
        // size has no meaning here. U sizes count bytes at four a character: 20 bytes make "U5",
        // while 18 would be refused.
        if (elsize < 0 || (kind == 'U' && elsize % 4)) refuse_pickle("a numpy dtype size");
        made = l.np_dtype()(std::string(1, kind) + std::to_string(kind == 'U' ? elsize / 4 : elsize));
    } else {
        made = l.np_dtype()(checked);
    }
    // A byte order other than the machine's is kept; the machine's own is numpy's native one ('=').
    const char* foreign = PY_LITTLE_ENDIAN ? ">" : "<";
    // The "|" test leaves out dtypes for which byte order means nothing, such as one-byte integers
    // and byte strings.
    if (endian == foreign && !eq(made.attr("byteorder"), py::str("|"))) made = made.attr("newbyteorder")(endian);
    // Done after the byte order, on the finished dtype, so that this is the object that ends up
    // carrying the metadata.
    if (!metadata.is_none()) made = l.np_dtype()(made, py::arg("metadata") = metadata);
    // A last comparison of what numpy made with what the state claimed. A size that is not
    // positive makes no claim and is skipped.
    if (elsize > 0 && made.attr("itemsize").cast<long long>() != elsize) refuse_pickle("a numpy dtype whose size does not match its layout");
    return made;
}

py::object Rebuilder::ndarray(Node* n) {
    py::object a = build(n);
    // The exact type is required, so subclasses of ndarray are refused along with everything that
    // is not an array.
    if (Py_TYPE(a.ptr()) != reinterpret_cast<PyTypeObject*>(L().np_ndarray().ptr())) refuse_pickle("an array that is not a numpy array");
    return a;
}

// An array that a checking constructor is given: nothing else that the answer
// returns may reach it (a change made through another reference would undo
// the check). An array no other object holds yet is taken from its node, which
// makes its own again if it is asked for later; one already handed out is copied.
py::object Rebuilder::private_array(Node* n) {
    py::object a = ndarray(n);
    // Two references mean the local a and the node's made slot and nothing else. Emptying the slot
    // leaves the caller as sole owner; if another part of the answer already holds the array, the
    // count is at least 3 and the copy below is made.
    if (n->made == a.ptr() && Py_REFCNT(a.ptr()) == 2) {
        Py_CLEAR(n->made);
        return a;
    }
    charge_copies(a, 1);
    return a.attr("copy")();
}

// A one-dimensional object array of the list's items, each put straight into
// the array's slots (or, for a list the answer shares, copied from it).
py::object Rebuilder::object_array(Node* list, py::handle dt, size_t count) {
    const DataLib& l = L();
    // A list that is already built may be held elsewhere in the answer, so its objects are reused
    // and not built a second time; building the nodes anew is only for a list nobody has seen.
    if (list->made) return l.np_fromiter()(py::handle(list->made), py::arg("dtype") = dt, py::arg("count") = count);
    py::object flat = l.np_empty()(py::int_(count), py::arg("dtype") = dt);
    if (!count) return flat;
    // numpy fills a new object array with None, one reference a slot
    py::object address = flat.attr("__array_interface__")["data"][py::int_(0)];
    PyObject** slots = reinterpret_cast<PyObject**>(PyLong_AsVoidPtr(address.ptr()));
    if (!slots) throw py::error_already_set();
    for (size_t i = 0; i < count; ++i) {
        Node* item = list->items[i];
        // The slot takes over one reference, either a new one to a leaf value or the one that
        // build() returned. The old content is dropped only after the slot holds the new pointer.
        PyObject* v = item->kind == Node::Value ? item->value.inc_ref().ptr() : build(item).release().ptr();
        PyObject* old = slots[i];
        slots[i] = v;
        Py_XDECREF(old);
    }
    return flat;
}

// Makes the elements in one dimension first and reshapes them in the pickled memory order. Object
// dtypes take their items from a List node; every other dtype takes raw bytes whose length must
// match the shape exactly.
py::object Rebuilder::array_from(py::handle dt, const std::vector<Py_ssize_t>& shape, bool fortran, Node* data) {
    const DataLib& l = L();
    // Starts at 1 so that an empty shape counts one element.
    size_t count = 1;
    for (Py_ssize_t d : shape) {
        // Bounds the product before multiplying. A zero dimension is let through and makes the
        // count 0, whatever the other sizes are.
        if (d && count > static_cast<size_t>(PY_SSIZE_T_MAX) / static_cast<size_t>(d)) refuse_pickle("an array shape too large");
        count *= static_cast<size_t>(d);
    }
    size_t itemsize = dt.attr("itemsize").cast<size_t>();
    py::tuple shp(shape.size());
    for (size_t i = 0; i < shape.size(); ++i) PyTuple_SET_ITEM(shp.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromSsize_t(shape[i]));
    const char* order = fortran ? "F" : "C";
    if (truth(dt.attr("hasobject"))) {
        // Comparing the number of items with the shape comes first, so the size of an object array
        // is limited by items that are really in the pickle.
        if (!data || data->kind != Node::List || data->items.size() != count)
            refuse_pickle("array items whose number does not match the array's shape");
        // With a budget_ of 100 and 8-byte elements the ceiling is (800 + 4096) / 8 = 612
        // elements; the constant leaves room for small inputs. This matters for records, whose
        // elements can be much wider than the items that describe them.
        if (itemsize && count > (8 * budget_ + 4096) / itemsize) refuse_pickle("an array larger than the answer can describe");
        spend_.charge(count, itemsize);
        py::object flat;
        // A dtype without fields or subarray has one object pointer per element, the only layout
        // object_array can fill. Records that hold objects go through numpy's own conversion of
        // the built list.
        if (dt.attr("names").is_none() && dt.attr("subdtype").is_none()) {
            flat = object_array(data, dt, count);
        } else {
            flat = l.np_array()(build(data), py::arg("dtype") = dt);
        }
        // Numpy may have read nested items as further dimensions or made another number of
        // elements, so the result is checked before the reshape.
        if (py::len(flat.attr("shape")) != 1 || flat.attr("size").cast<size_t>() != count)
            refuse_pickle("array items that do not fit the array's dtype");
        return flat.attr("reshape")(shp, py::arg("order") = order);
    }
    Raw raw = raw_bytes(data, "array data that is not bytes");
    // Elements of no size need no bytes, so nothing in the data limits their number; budget_ does
    // that here. An array without elements must come with no bytes.
    if (itemsize == 0 || count == 0) {
        if (raw.size != 0 || count > budget_) refuse_pickle("array data whose length does not match the array's shape");
        return l.np_empty()(shp, py::arg("dtype") = dt, py::arg("order") = order);
    }
    // Quotient and remainder are compared so that count * itemsize is never computed and cannot
    // overflow. 40 bytes of 8-byte elements fit a count of 5; 41 bytes leave a remainder and are
    // refused.
    if (raw.size / itemsize != count || raw.size % itemsize)
        refuse_pickle("array data whose length does not match the array's shape");
    spend_.charge(raw.size);  // a copy of its own for every array, even over bytes that another shares
    // The bytes go into an array that owns its memory, so the result is writable and does not
    // depend on the input buffer.
    py::object buffer = l.np_empty()(py::int_(raw.size), py::arg("dtype") = l.np_uint8());
    Py_buffer view;
    check(PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0);
    std::memcpy(view.buf, raw.data, raw.size);
    PyBuffer_Release(&view);
    // The view reinterprets the same bytes as dt without another copy; it works because the length
    // is a whole number of elements, as checked above.
    return buffer.attr("view")(dt).attr("reshape")(shp, py::arg("order") = order);
}

// ---------------------------------------------------------------------- pandas

Rebuilder::Backed Rebuilder::backed(Node* n) {
    if (n->kind != Node::Call || n->func->kind != Node::Global ||
        canonical(n->func) != "pandas._libs.arrays.__pyx_unpickle_NDArrayBacked")
        refuse_pickle("an array that is not a pickled pandas array");
    const auto& a = items_of(n->args, Node::Tuple, 3, 3, "pandas array arguments");
    if (a[0]->kind != Node::Global) refuse_pickle("a pandas array of no named class");
    if (!n->items.empty() || !n->setitems.empty()) refuse_pickle("items for a pandas array");
    const auto& st = items_of(n->state, Node::Tuple, 3, 3, "a pandas array state");
    Backed b{canonical(a[0]), st[0], private_array(st[1]), fields(st[2], "pandas array attributes")};
    return b;
}

// The range of a fixed-step frequency (a tick; a day only without a time zone),
// when the values are exactly first + i * step in their own unit: date_range
// makes such a range from the first value, in UTC, so it gives these values
// and nothing else; the values need no second copy to compare. An empty object
// when the step or the values do not fit this shape, for date_range to decide.
py::object Rebuilder::fixed_step_range(py::handle values, py::handle dt, py::handle freq, py::handle name) {
    const DataLib& l = L();
    // An ordinary numpy dtype means values without a time zone; anything else must turn out to be
    // a DatetimeTZDtype just below.
    bool zoned = !PyObject_TypeCheck(dt.ptr(), reinterpret_cast<PyTypeObject*>(l.np_dtype().ptr()));
    if (PyObject_IsInstance(freq.ptr(), l.pd_Tick().ptr()) != 1) return py::object();
    if (zoned && PyObject_IsInstance(freq.ptr(), l.pd_Day().ptr()) == 1) return py::object();  // wall-clock days
    py::object base = values.attr("dtype");
    // For zoned data the dtype's base has to equal the dtype of the stored values, for the rest
    // the dtype itself must. A mismatch returns empty so that datetimes() can refuse it.
    if (zoned ? !PyObject_IsInstance(dt.ptr(), l.pd_DatetimeTZDtype().ptr()) || !eq(dt.attr("base"), base) : !eq(dt, base))
        return py::object();  // refused below, with its reason
    std::string code = pickle_text(base.attr("str"), "a dtype");
    // Nanoseconds per stored unit, read from the end of the dtype string: "<M8[us]" gives 1000. A
    // unit with a count, as in "<M8[10us]", matches none of the endings and gives 0, which sends
    // it to the general path.
    long long unit_ns = code.size() > 4 && code.compare(code.size() - 4, 4, "[ns]") == 0   ? 1
                        : code.size() > 4 && code.compare(code.size() - 4, 4, "[us]") == 0 ? 1000
                        : code.size() > 4 && code.compare(code.size() - 4, 4, "[ms]") == 0 ? 1000000
                        : code.size() > 3 && code.compare(code.size() - 3, 3, "[s]") == 0  ? 1000000000
                                                                                            : 0;
    // Values in big-endian order are left to the general path too, because the loop below reads
    // them as native integers.
    if (!unit_ns || (code[0] != '<' && code[0] != '=' && code[0] != '|')) return py::object();
    long long stride = 0;
    {
        int overflow = 0;
        py::object nanos = freq.attr("nanos");
        stride = PyLong_AsLongLongAndOverflow(nanos.ptr(), &overflow);
        // The step must be a positive whole number of stored units. A tick of one millisecond over
        // values in seconds leaves a remainder of 1000000 and is not handled here.
        if (overflow || stride <= 0 || stride % unit_ns) return py::object();
    }
    const long long step = stride / unit_ns, bound = LLONG_MAX / unit_ns;  // a Timestamp's range in the unit
    py::object ints = values.attr("view")("i8");
    Py_buffer view;
    // A buffer that cannot be had in one contiguous piece is no error: the Python exception is
    // cleared and the general path takes over.
    if (PyObject_GetBuffer(ints.ptr(), &view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
        PyErr_Clear();
        return py::object();
    }
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    const auto* v = static_cast<const long long*>(view.buf);
    const size_t n = static_cast<size_t>(view.len) / sizeof(long long);
    // The lower bound also turns away NaT, which is stored as the smallest 64-bit integer.
    if (!n || v[0] < -bound) return py::object();
    long long want = v[0];
    for (size_t i = 0; i < n; ++i) {
        // With an hourly tick over values in seconds, step is 3600000000000 / 1000000000 = 3600,
        // so 0, 3600, 7200 passes and 0, 3600, 7000 returns empty.
        if (v[i] != want) return py::object();
        // The next value is worked out only if there is one, so a range that ends right at the
        // limit is still accepted.
        if (i + 1 < n && (__builtin_add_overflow(want, step, &want) || want > bound)) return py::object();
    }
    // From the first value as an instant (in its time zone for a zoned range,
    // which then steps in UTC, as its values do).
    const std::string unit = code.substr(code.find('[') + 1, code.size() - code.find('[') - 2);
    py::object start = zoned ? l.pd_Timestamp()(v[0], py::arg("unit") = unit, py::arg("tz") = dt.attr("tz"))
                             : l.pd_Timestamp()(v[0], py::arg("unit") = unit);
    return l.pd_date_range()(py::arg("start") = start, py::arg("periods") = n, py::arg("freq") = freq,
                             py::arg("name") = name, py::arg("unit") = unit);
}

// A datetime-like index from a datetime array's parts.
py::object Rebuilder::datetimes(const Backed& b, py::handle name) {
    const DataLib& l = L();
    Node* freq_node = nullptr;
    auto f = b.attrs.find("_freq");
    if (f != b.attrs.end()) freq_node = f->second;
    py::object freq = freq_node ? build(freq_node) : py::none();
    // Tested before any constructor sees it, since pandas would otherwise read a text here as a
    // frequency name.
    if (!freq.is_none() && !PyObject_TypeCheck(freq.ptr(), reinterpret_cast<PyTypeObject*>(lib::pandas_offsets().BaseOffset().ptr())))
        refuse_pickle("a frequency that is not an offset");
    if (b.ndarray.attr("ndim").cast<int>() != 1) refuse_pickle("a datetime index that is not one-dimensional");
    std::string kind = pickle_text(b.ndarray.attr("dtype").attr("kind"), "a dtype kind");
    if (b.cls == "pandas.core.arrays.timedeltas.TimedeltaArray") {
        if (kind != "m") refuse_pickle("timedeltas that are not timedelta64 values");
        // The constructor is given the frequency together with the values and judges by itself
        // whether they agree.
        return l.pd_TimedeltaIndex()(b.ndarray, py::arg("name") = name, py::arg("freq") = freq);
    }
    if (b.cls != "pandas.core.arrays.datetimes.DatetimeArray" || kind != "M")
        refuse_pickle("datetimes that are not datetime64 values");
    py::object dt = build(b.dtype);
    if (!freq.is_none()) {
        py::object made = fixed_step_range(b.ndarray, dt, freq, name);
        // An empty object means undecided, not wrong, so the slower way below must still run.
        if (made) return made;
    }
    py::object idx = l.pd_DatetimeIndex()(b.ndarray, py::arg("name") = name);
    if (!PyObject_TypeCheck(dt.ptr(), reinterpret_cast<PyTypeObject*>(L().np_dtype().ptr()))) {
        if (!PyObject_IsInstance(dt.ptr(), L().pd_DatetimeTZDtype().ptr())) refuse_pickle("a datetime array of another dtype");
        if (!eq(dt.attr("unit"), idx.attr("unit"))) refuse_pickle("a datetime dtype whose unit differs from its values'");
        // The stored values are instants in UTC, so they are first declared to be UTC and then
        // converted. Localizing them to the target zone directly would shift them by its offset.
        idx = idx.attr("tz_localize")("UTC").attr("tz_convert")(dt.attr("tz"));
    } else if (!eq(dt, b.ndarray.attr("dtype"))) {
        refuse_pickle("a datetime dtype that differs from its values'");
    }
    if (freq.is_none() || py::len(idx) == 0) {
        // With no first value there is no range to compare, so the constructor attaches the
        // frequency to the empty index.
        if (!freq.is_none()) idx = l.pd_DatetimeIndex()(idx, py::arg("freq") = freq, py::arg("name") = name);
        return idx;
    }
    // The range that the frequency makes from the first value: the index when
    // the values are that range (pandas' own check infers the frequency, slowly).
    // A fixed step (a tick shorter than a day) is the same in UTC as on the wall
    // clock: the range is made from the UTC values, then given their time zone.
    py::object tz = idx.attr("tz");
    bool fixed_step = PyObject_IsInstance(freq.ptr(), l.pd_Tick().ptr()) == 1 &&
                      PyObject_IsInstance(freq.ptr(), l.pd_Day().ptr()) != 1;
    py::object start = idx.attr("__getitem__")(0);
    // Dropping the zone from a zoned start keeps its UTC time, from which the fixed step counts;
    // the zone is given back to the whole range afterwards. Calendar offsets such as a day or a
    // month end keep the zone and step on the wall clock.
    if (fixed_step && !tz.is_none()) start = start.attr("tz_convert")(py::none());
    py::object made = l.pd_date_range()(py::arg("start") = start, py::arg("periods") = py::len(idx), py::arg("freq") = freq,
                                        py::arg("name") = name, py::arg("unit") = idx.attr("unit"));
    if (fixed_step && !tz.is_none()) made = made.attr("tz_localize")("UTC").attr("tz_convert")(tz);
    // The integers and the dtype are both compared: equal integers in different units would be
    // different times.
    if (!truth(l.np_array_equal()(made.attr("asi8"), idx.attr("asi8"))) || !eq(made.attr("dtype"), idx.attr("dtype")))
        refuse_pickle("datetimes that their frequency does not give");
    return made;
}

// A pandas extension array standing alone (in a series, an index or a block).
py::object Rebuilder::backed_array(Node* n) {
    if (n->made) return py::reinterpret_borrow<py::object>(n->made);
    return backed_array(n, backed(n));
}

// Takes parts that were already separated, so that block() can look at them first and pass them
// on. The result is stored in the node's made slot, and a later reference to the same node gets
// the same array.
py::object Rebuilder::backed_array(Node* n, const Backed& b) {
    const DataLib& l = L();
    charge_copies(b.ndarray, 3);  // checked copies, time-zone conversions, a frequency's range
    py::object out;
    if (b.cls == "pandas.core.arrays.categorical.Categorical") {
        py::object dt = build(b.dtype);
        if (!PyObject_IsInstance(dt.ptr(), l.pd_CategoricalDtype().ptr())) refuse_pickle("a categorical of another dtype");
        // from_codes checks that every code points at a category or is -1 for a missing value.
        out = l.pd_Categorical().attr("from_codes")(b.ndarray, py::arg("dtype") = dt);
    } else if (b.cls == "pandas.core.arrays.period.PeriodArray") {
        out = period_array(b);
    } else if (b.cls == "pandas.core.arrays.string_.StringArray") {
        py::object dt = build(b.dtype);
        if (!PyObject_IsInstance(dt.ptr(), l.pd_StringDtype().ptr()) || !eq(dt.attr("storage"), py::str("python")))
            refuse_pickle("a string array of another dtype");
        out = l.pd_StringArray()(b.ndarray);  // checks that every item is text or missing
        // The constructor above gives pandas' default string dtype. If the pickled dtype differs
        // from it, for instance in its missing value, the array is made again with that dtype.
        if (!eq(out.attr("dtype"), dt)) out = l.pd_array()(b.ndarray, py::arg("dtype") = dt);
    } else {
        out = datetimes(b, py::none()).attr("array");
    }
    n->made = py::object(out).release().ptr();
    return out;
}

py::object Rebuilder::period_array(const Backed& b) {
    py::object dt = build(b.dtype);
    if (!PyObject_IsInstance(dt.ptr(), L().pd_PeriodDtype().ptr())) refuse_pickle("a period array of another dtype");
    // Periods are stored as ordinals, so any other element type would be converted or misread.
    if (!eq(b.ndarray.attr("dtype"), L().np_dtype()("i8"))) refuse_pickle("periods that are not 64-bit integers");
    if (b.ndarray.attr("ndim").cast<int>() != 1) refuse_pickle("periods that are not one-dimensional");
    return L().pd_PeriodArray()(b.ndarray, py::arg("dtype") = dt);
}

// An offset through its class's public constructor, with the arguments it was
// pickled with once each is checked: pickle.loads calls the class the same way.
py::object Rebuilder::offset(Node* n) {
    const auto& a = items_of(n->args, Node::Tuple, 2, 5, "offset arguments");
    plain(n, "a state for an offset");
    const std::string& name = n->func->name;
    auto found = offset_classes().find(name);
    if (found == offset_classes().end()) refuse_pickle("offset '" + name + "'");
    long long count = integer(a[0], "an offset count that is not an integer");
    // Bounded so that the count stays far inside 64 bits when an offset multiplies it by its own
    // length.
    if (count > (1LL << 40) || count < -(1LL << 40)) refuse_pickle("an offset count out of range");
    if (flag(a[1], "an offset's normalize")) refuse_pickle("a normalizing offset");
    auto month = [&](Node* m) {
        long long v = integer(m, "an offset month");
        if (v < 1 || v > 12) refuse_pickle("an offset month out of range");
        return py::int_(v);
    };
    // The three helpers are shared by the cases below: day accepts 0 to 6, month 1 to 12, and want
    // fixes the number of arguments, counting n and normalize.
    auto day = [&](Node* d) {
        long long v = integer(d, "an offset weekday");
        if (v < 0 || v > 6) refuse_pickle("an offset weekday out of range");
        return py::int_(v);
    };
    auto want = [&](size_t k) {
        if (a.size() != k) refuse_pickle("offset '" + name + "' with other arguments");
    };
    py::list args;
    args.append(py::int_(count));
    args.append(py::bool_(false));
    switch (found->second) {
        case OffsetArgs::None: want(2); break;
        case OffsetArgs::ZeroOffset: {
            want(3);
            py::object off = build(a[2]);
            // Only a timedelta of zero is accepted, which is what truth() finds false.
            if (!is_delta(off) || truth(off)) refuse_pickle("a business day with an offset");
            args.append(off);
            break;
        }
        case OffsetArgs::DayOfMonth: {
            want(3);
            long long d = integer(a[2], "an offset day of month");
            // Stops at 28, the last day that every month has.
            if (d < 1 || d > 28) refuse_pickle("an offset day of month out of range");
            args.append(py::int_(d));
            break;
        }
        case OffsetArgs::OptWeekday:
            want(3);
            // The weekday may be None, which for a week offset means no anchoring to a day. The
            // wrapping in py::object gives both arms of the conditional one type.
            args.append(a[2]->kind == Node::Value && a[2]->value.is_none() ? py::object(py::none()) : py::object(day(a[2])));
            break;
        case OffsetArgs::Weekday: want(3); args.append(day(a[2])); break;
        case OffsetArgs::Month: want(3); args.append(month(a[2])); break;
        case OffsetArgs::WeekWeekday: {
            want(4);
            long long w = integer(a[2], "an offset week");
            if (w < 0 || w > 3) refuse_pickle("an offset week out of range");
            args.append(py::int_(w));
            args.append(day(a[3]));
            break;
        }
        case OffsetArgs::FiscalYear: {
            want(5);
            py::int_ weekday = day(a[2]);
            py::int_ starting = month(a[3]);
            std::string variation = text(a[4], "a fiscal year variation");
            if (variation != "nearest" && variation != "last") refuse_pickle("a fiscal year variation");
            args.append(weekday);
            args.append(starting);
            args.append(py::str(variation));
            break;
        }
    }
    py::object cls = L().pd_offsets().attr(name.c_str());
    py::object made = steal(PyObject_CallObject(cls.ptr(), py::tuple(args).ptr()));
    // Confirms that the class returned an instance of itself with the same count, and not an
    // equivalent offset of another class.
    if (Py_TYPE(made.ptr()) != reinterpret_cast<PyTypeObject*>(cls.ptr()) || made.attr("n").cast<long long>() != count)
        refuse_pickle("offset '" + name + "' that its class does not give back");
    return made;
}

// _new_Index(cls, state) and _new_DatetimeIndex(cls, state).
py::object Rebuilder::index(Node* cls, Node* state) {
    const DataLib& l = L();
    if (cls->kind != Node::Global) refuse_pickle("an index of no named class");
    std::string key = canonical(cls);
    auto f = fields(state, "an index state that is not a mapping");
    // Returns null for a missing entry. That is fine for integer(), items_of() and fields(), which
    // refuse null with their own message, but a direct build() needs the test first.
    auto get = [&](const char* k) -> Node* {
        auto it = f.find(k);
        return it == f.end() ? nullptr : it->second;
    };
    py::object name = get("name") ? build(get("name")) : py::none();
    if (key == "pandas.core.indexes.range.RangeIndex") {
        long long start = integer(get("start"), "a range index start");
        long long stop = integer(get("stop"), "a range index stop");
        long long step = integer(get("step"), "a range index step");
        py::object made = l.pd_RangeIndex()(start, stop, step, py::arg("name") = name);
        // A RangeIndex stores only its three numbers, so making it is cheap whatever its length.
        // The length is limited here before anything lays the values out: range(0, 10**12) in a
        // small pickle is refused.
        check_length(static_cast<Py_ssize_t>(py::len(made)), "a range index");
        return made;
    }
    if (key == "pandas.core.indexes.multi.MultiIndex") {
        Node* levels = get("levels");
        Node* codes = get("codes");
        const auto& lv = items_of(levels, Node::List, 0, 1 << 16, "multi-index levels that are not a list");
        const auto& cd = items_of(codes, Node::List, 0, 1 << 16, "multi-index codes that are not a list");
        py::list level_list, code_list;
        for (Node* x : lv) {
            py::object level = build(x);
            if (!PyObject_IsInstance(level.ptr(), l.pd_Index().ptr())) refuse_pickle("a multi-index level that is not an index");
            level_list.append(level);
        }
        for (Node* x : cd) {
            // The codes are checked by the constructor against the levels, so each array is
            // detached from the rest of the answer first.
            code_list.append(private_array(x));
            charge_copies(code_list[code_list.size() - 1], 2);
        }
        py::object names = get("names") ? build(get("names")) : py::none();
        py::object sortorder = get("sortorder") ? build(get("sortorder")) : py::none();
        if (!sortorder.is_none() && !PyLong_CheckExact(sortorder.ptr())) refuse_pickle("a multi-index sort order");
        // The integrity check compares codes with levels: a code beyond the end of its level makes
        // the constructor raise.
        return l.pd_MultiIndex()(py::arg("levels") = level_list, py::arg("codes") = code_list,
                                 py::arg("sortorder") = sortorder, py::arg("names") = names,
                                 py::arg("verify_integrity") = true);
    }
    Node* data = get("data");
    if (!data) refuse_pickle("an index without data");
    if (key == "pandas.core.indexes.datetimes.DatetimeIndex" || key == "pandas.core.indexes.timedeltas.TimedeltaIndex") {
        Backed b = backed(data);
        bool want_td = key.find("timedeltas") != std::string::npos;
        // The index class and the array class must agree: a DatetimeIndex over a TimedeltaArray is
        // refused here, and datetimes() then checks the array's own type.
        if (want_td != (b.cls == "pandas.core.arrays.timedeltas.TimedeltaArray")) refuse_pickle("an index of other data");
        charge_copies(b.ndarray, 3);
        return datetimes(b, name);
    }
    if (key == "pandas.core.indexes.period.PeriodIndex" || key == "pandas.core.indexes.category.CategoricalIndex") {
        py::object arr = backed_array(data);
        bool period = key.find("period") != std::string::npos;
        if (PyObject_IsInstance(arr.ptr(), (period ? l.pd_PeriodArray() : l.pd_Categorical()).ptr()) != 1)
            refuse_pickle("an index of other data");
        return (period ? l.pd_PeriodIndex() : l.pd_CategoricalIndex())(arr, py::arg("name") = name);
    }
    if (key != "pandas.core.indexes.base.Index") refuse_pickle("index class '" + key + "'");
    // A pickled extension array is sent to backed_array; any other node is built in the ordinary
    // way and its type is judged afterwards.
    py::object values = data->kind == Node::Call && data->func->kind == Node::Global &&
                                canonical(data->func) == "pandas._libs.arrays.__pyx_unpickle_NDArrayBacked"
                            ? backed_array(data)
                            : build(data);
    if (Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject*>(l.np_ndarray().ptr())) {
        if (values.attr("ndim").cast<int>() != 1) refuse_pickle("index data that is not one-dimensional");
        // Passing the values' own dtype keeps pandas from inferring another one, so an object
        // array of datetimes remains an object index.
        return l.pd_Index()(values, py::arg("dtype") = values.attr("dtype"), py::arg("name") = name, py::arg("copy") = false);
    }
    if (!PyObject_IsInstance(values.ptr(), lib::pandas().module().attr("api").attr("extensions").attr("ExtensionArray").ptr()))
        refuse_pickle("index data that is not an array");
    return l.pd_Index()(values, py::arg("name") = name);
}

py::object Rebuilder::masked(Node* n, py::handle cls) {
    if (!n->items.empty() || !n->setitems.empty()) refuse_pickle("items for a masked array");
    auto f = fields(n->state, "a masked array state that is not a mapping");
    auto data = f.find("_data"), mask = f.find("_mask");
    if (data == f.end() || mask == f.end()) refuse_pickle("a masked array without data or mask");
    // Values and mask are both detached from the rest of the answer, so that neither can be
    // changed from elsewhere once the constructor has checked them.
    py::object values = private_array(data->second);
    return py::reinterpret_borrow<py::object>(cls)(values, private_array(mask->second));
}

// Reads one block's column positions and its values. Nothing is compared with the frame here;
// manager() does that once all the blocks are known.
Rebuilder::Block Rebuilder::block(Node* values, Node* locs, size_t) {
    Block b;
    py::object where;
    if (locs->kind == Node::Call && locs->func->kind == Node::Global && canonical(locs->func) == "builtins.slice") {
        const auto& s = items_of(locs->args, Node::Tuple, 3, 3, "block placement");
        long long start = integer(s[0], "block placement start");
        long long stop = integer(s[1], "block placement stop");
        long long step = s[2]->kind == Node::Value && s[2]->value.is_none() ? 1 : integer(s[2], "block placement step");
        // The span is limited before it is expanded, since a slice of three small numbers could
        // otherwise ask for any amount of memory.
        if (start < 0 || stop < start || step <= 0 || static_cast<size_t>(stop - start) > budget_) refuse_pickle("a block placement out of range");
        // The division rounds up: start 1, stop 8, step 3 gives (7 + 2) / 3 = 3 positions, which
        // are 1, 4 and 7.
        spend_.charge(static_cast<size_t>((stop - start + step - 1) / step), sizeof(Py_ssize_t));  // each block expands it anew
        for (long long i = start; i < stop; i += step) b.locs.push_back(static_cast<Py_ssize_t>(i));
    } else {
        py::object arr = ndarray(locs);
        if (arr.attr("ndim").cast<int>() != 1 || pickle_text(arr.attr("dtype").attr("kind"), "a dtype kind") != "i")
            refuse_pickle("a block placement that is not integers");
        spend_.charge(py::len(arr), sizeof(Py_ssize_t) + kIntObject);
        for (py::handle i : py::list(arr.attr("tolist")())) b.locs.push_back(i.cast<Py_ssize_t>());
    }
    if (values->kind == Node::Call && values->func->kind == Node::Global &&
        canonical(values->func) == "pandas._libs.arrays.__pyx_unpickle_NDArrayBacked") {
        if (values->made) {  // the same array again
            b.values = backed_array(values);
            return b;
        }
        Backed parts = backed(values);
        if (parts.cls == "pandas.core.arrays.datetimes.DatetimeArray" || parts.cls == "pandas.core.arrays.timedeltas.TimedeltaArray" ||
            parts.cls == "pandas.core.arrays.period.PeriodArray") {
            if (parts.ndarray.attr("ndim").cast<int>() == 2) {
                // pandas keeps several datetime-like columns in one two-dimensional array, but
                // datetimes() and period_array() take one dimension only. The parts are kept so
                // that frame() can cut them row by row; b.values holds the bare numbers, whose
                // shape manager() checks.
                b.backed = true;
                b.values = parts.ndarray;
                b.parts = std::move(parts);
                return b;
            }
        }
        b.values = backed_array(values, parts);
        return b;
    }
    b.values = build(values);
    return b;
}

// A block manager's axes and blocks, from REDUCE(cls, (blocks, axes)) or from its pickled state.
Rebuilder::Manager Rebuilder::manager(Node* n, size_t ndim) {
    const char* cls = ndim == 2 ? "pandas.core.internals.managers.BlockManager"
                                : "pandas.core.internals.managers.SingleBlockManager";
    // A node that is neither a call nor a new object has no class, and the null pointer is refused
    // below.
    Node* cls_node = n->kind == Node::Call || n->kind == Node::Object ? static_cast<Node*>(n->func) : nullptr;
    bool reconstructed = cls_node && n->kind == Node::Call && cls_node->kind == Node::Global &&
                         canonical(cls_node) == "copyreg._reconstructor";
    // In this form the callable is the reconstructor and the real class is its first argument. The
    // arguments carry no data, so a state is required.
    if (reconstructed) {  // protocols 0 and 1
        const auto& r = items_of(n->args, Node::Tuple, 3, 3, "a data manager");
        if (r[1]->kind != Node::Global || canonical(r[1]) != "builtins.object" || !n->state) refuse_pickle("a data manager");
        cls_node = r[0];
    }
    if (!cls_node || cls_node->kind != Node::Global || canonical(cls_node) != cls)
        refuse_pickle(std::string("a data manager that is not a ") + (ndim == 2 ? "frame's" : "series'"));
    if (!n->items.empty() || !n->setitems.empty()) refuse_pickle("items for a data manager");
    Manager m;
    std::vector<std::pair<Node*, Node*>> blocks;  // values, placement
    Node* axes = nullptr;
    // The newer form has blocks and axes as call arguments; both older forms keep them in the
    // state. Each branch only collects pairs of nodes, and the building and checking after them is
    // common to all.
    if (n->kind == Node::Call && !reconstructed && !n->state) {
        const auto& a = items_of(n->args, Node::Tuple, 2, 2, "data manager arguments");
        const auto& bl = items_of(a[0], a[0]->kind == Node::List ? Node::List : Node::Tuple, 0, 1 << 20, "data manager blocks");
        for (Node* blk : bl) {
            if (blk->kind != Node::Call || blk->func->kind != Node::Global ||
                canonical(blk->func) != "pandas._libs.internals._unpickle_block")
                refuse_pickle("a block that is not a pickled block");
            plain(blk, "a state for a block");
            const auto& ba = items_of(blk->args, Node::Tuple, 3, 3, "block arguments");
            // A block states its own number of dimensions, which must be that of the manager: 2 in
            // a frame, 1 in a series.
            if (integer(ba[2], "block dimensions") != static_cast<long long>(ndim)) refuse_pickle("a block of other dimensions");
            blocks.emplace_back(ba[0], ba[1]);
        }
        axes = a[1];
    } else {
        if (!reconstructed && !n->args->items.empty()) refuse_pickle("data manager arguments");
        const auto& st = items_of(n->state, Node::Tuple, 4, 4, "a data manager state");
        auto extra = fields(st[3], "a data manager state");
        // The fourth entry of the state holds the named layout under this key. The first three
        // entries are not read.
        auto v = extra.find("0.14.1");
        if (v == extra.end()) refuse_pickle("a data manager state of an unknown version");
        auto f = fields(v->second, "a data manager state");
        if (!f.count("axes") || !f.count("blocks")) refuse_pickle("a data manager state without axes or blocks");
        axes = f["axes"];
        for (Node* blk : items_of(f["blocks"], Node::List, 0, 1 << 20, "data manager blocks")) {
            auto bf = fields(blk, "a block state");
            if (!bf.count("values") || !bf.count("mgr_locs")) refuse_pickle("a block state");
            blocks.emplace_back(bf["values"], bf["mgr_locs"]);
        }
    }
    // The axes are built before the blocks, because the blocks are measured against them.
    for (Node* ax : items_of(axes, Node::List, ndim, ndim, "data manager axes")) {
        py::object axis = build(ax);
        if (!PyObject_IsInstance(axis.ptr(), L().pd_Index().ptr())) refuse_pickle("an axis that is not an index");
        m.axes.push_back(axis);
    }
    size_t ncols = ndim == 2 ? py::len(m.axes[0]) : 1;
    for (auto& p : blocks) m.blocks.push_back(block(p.first, p.second, ncols));
    // Every column in exactly one block, every block the shape of the axes.
    spend_.charge(ncols);
    // One mark per column. With three columns, blocks at {0, 2} and {1} fill every mark; blocks at
    // {0, 1} and {1} fail at the second 1, and a lone block at {0, 1} leaves column 2 unmarked and
    // fails in the last loop.
    std::vector<char> seen(ncols, 0);
    size_t nrows = py::len(m.axes[ndim - 1]);
    for (Block& b : m.blocks) {
        if (ndim == 1) {
            // A series needs only the right length and one dimension; its placement is not used.
            if (py::len(b.values) != nrows || b.values.attr("ndim").cast<int>() != 1)
                refuse_pickle("series data whose length does not match its index");
            continue;
        }
        for (Py_ssize_t i : b.locs) {
            if (i < 0 || static_cast<size_t>(i) >= ncols || seen[i]) refuse_pickle("blocks that do not place every column once");
            seen[i] = 1;
        }
        py::tuple shape = b.values.attr("shape");
        bool is_nd = Py_TYPE(b.values.ptr()) == reinterpret_cast<PyTypeObject*>(L().np_ndarray().ptr());
        // A block of plain values is stored with its columns as rows, so its shape is (columns,
        // rows). An extension array has one dimension and counts as a single column, so exactly
        // one position must go with it.
        size_t want_dims = (is_nd && ndim == 2) ? 2 : 1;
        if (shape.size() != want_dims) refuse_pickle("a block whose dimensions do not match its frame");
        size_t rows = shape[shape.size() - 1].cast<size_t>();
        size_t cols = want_dims == 2 ? shape[0].cast<size_t>() : 1;
        if (rows != nrows || cols != b.locs.size()) refuse_pickle("a block whose shape does not match the axes");
    }
    for (char s : seen)
        if (!s && ndim == 2) refuse_pickle("blocks that do not place every column once");
    return m;
}

// Frame and series states carry attrs and flags besides the manager.
void apply_flags(py::handle obj, py::object attrs, py::object flags) {
    if (attrs && !attrs.is_none()) {
        if (!PyDict_CheckExact(attrs.ptr())) refuse_pickle("frame attributes that are not a mapping");
        if (PyDict_GET_SIZE(attrs.ptr())) obj.attr("attrs") = attrs;
    }
    if (flags && !flags.is_none()) {
        if (!PyDict_CheckExact(flags.ptr())) refuse_pickle("frame flags that are not a mapping");
        for (auto item : py::dict(flags)) {
            if (!is_text(item.first) || pickle_text(item.first, "a frame flag") != "allows_duplicate_labels" ||
                !PyBool_Check(item.second.ptr()))
                refuse_pickle("a frame flag");
            // Only False is written, as True is pandas' default. The assignment makes pandas check
            // the labels, so duplicates raise an error at this point.
            if (item.second.ptr() == Py_False) obj.attr("flags").attr("allows_duplicate_labels") = item.second;
        }
    }
}

// A frame of at most this many columns keeps each column as a view of its
// block; a wider one whose blocks held several columns is consolidated (one
// copy), so that it is not made of so many blocks that pandas calls it
// fragmented (from 100 blocks on) where the frame sent was not.
constexpr size_t kViewedColumns = 32;

// A frame from its blocks. One two-dimensional array over the columns in their
// order is the frame's own block, given directly. Otherwise each column is laid
// out on its own (a row of its block, a datetime or period array, an extension
// array) and pandas' constructor from a mapping of columns joins them, without
// copies up to kViewedColumns columns or when every block held one column (the
// blocks are then those sent), consolidated beyond. Object columns stay objects
// (datetimes kept as objects are not inferred as datetimes, as pickle.loads
// keeps them).
py::object Rebuilder::frame(Node* n, size_t nargs) {
    const DataLib& l = L();
    if (nargs || !n->items.empty() || !n->setitems.empty()) refuse_pickle("a frame made with arguments");
    auto f = fields(n->state, "a frame state that is not a mapping");
    if (!f.count("_mgr")) refuse_pickle("a frame state without data");
    Manager m = manager(f["_mgr"], 2);
    py::object columns = m.axes[0], index = m.axes[1];
    auto is_ndarray = [&](py::handle v) { return Py_TYPE(v.ptr()) == reinterpret_cast<PyTypeObject*>(l.np_ndarray().ptr()); };
    // Object data that pandas keeps as objects by itself: it holds a text among
    // its first items and text is not inferred as a string dtype. Other object
    // data is given as an object series, which pandas takes as it is.
    int infer_text = -1;
    // Looks at no more than the first 16 items of the column. The answer false does not mean that
    // pandas would convert the column, only that this is not certain.
    auto stays_objects = [&](py::handle row) {
        const Py_ssize_t n = std::min<Py_ssize_t>(PyObject_Length(row.ptr()), 16);
        bool text = false;
        for (Py_ssize_t i = 0; i < n && !text; ++i) text = PyUnicode_CheckExact(py::object(steal(PySequence_GetItem(row.ptr(), i))).ptr());
        if (!text) return false;
        // Asked once per frame and kept in infer_text, where -1 means not asked yet.
        if (infer_text < 0) infer_text = truth(l.pd_get_option()("future.infer_string")) ? 1 : 0;
        return infer_text == 0;
    };
    py::object out;
    if (m.blocks.size() == 1 && !m.blocks[0].backed && is_ndarray(m.blocks[0].values)) {
        const Block& b = m.blocks[0];
        bool in_order = true;
        // The block can be used whole only if row i belongs at column i; positions such as {1, 0}
        // go through the column by column way below.
        for (size_t i = 0; i < b.locs.size(); ++i) in_order = in_order && b.locs[i] == static_cast<Py_ssize_t>(i);
        if (in_order) {
            py::object dt = b.values.attr("dtype");
            // The transpose turns the stored (columns, rows) layout into the (rows, columns) that
            // the constructor expects, without copying. Object data gets its dtype spelled out so
            // that pandas does not infer one.
            out = truth(dt.attr("hasobject"))
                      ? l.pd_DataFrame()(b.values.attr("T"), py::arg("index") = index, py::arg("columns") = columns,
                                         py::arg("dtype") = dt, py::arg("copy") = false)
                      : l.pd_DataFrame()(b.values.attr("T"), py::arg("index") = index, py::arg("columns") = columns,
                                         py::arg("copy") = false);
        }
    }
    // Without blocks there are no columns either, as manager() has checked that each column is
    // placed; the index may still have rows.
    if (!out && m.blocks.empty()) out = l.pd_DataFrame()(py::arg("index") = index, py::arg("columns") = columns);
    if (!out) {
        const size_t ncols = py::len(columns);
        bool consolidate = false;
        for (const Block& b : m.blocks) consolidate = consolidate || b.locs.size() > 1;
        // Both conditions must hold: 40 columns in 40 blocks were sent apart and stay apart, while
        // 40 columns in 2 blocks are joined.
        consolidate = consolidate && ncols > kViewedColumns;
        std::vector<py::object> cols(ncols);
        for (Block& b : m.blocks) {
            if (consolidate) charge_copies(b.values, 2);  // copied once, joined with its kind once more
            if (b.backed) {
                bool periods = b.parts.cls == "pandas.core.arrays.period.PeriodArray";
                for (size_t r = 0; r < b.locs.size(); ++r) {
                    Backed one = b.parts;
                    // Taking row r gives the one-dimensional values of one column; the dtype and
                    // attributes are the same for each of the block's columns.
                    one.ndarray = b.parts.ndarray[py::int_(r)];
                    cols[b.locs[r]] = periods ? period_array(one) : datetimes(one, py::none()).attr("array");
                }
            } else if (is_ndarray(b.values)) {
                py::object dt = b.values.attr("dtype");
                bool objects = truth(dt.attr("hasobject"));
                for (size_t r = 0; r < b.locs.size(); ++r) {
                    py::object row = b.values[py::int_(r)];
                    // The series must be given the frame's index, or the constructor would align
                    // it by label instead of by position.
                    if (objects && !stays_objects(row))
                        row = l.pd_Series()(row, py::arg("index") = index, py::arg("dtype") = dt, py::arg("copy") = false);
                    cols[b.locs[r]] = row;
                }
            } else {
                // manager() has made sure that such a block has exactly one position.
                cols[b.locs[0]] = b.values;
            }
        }
        py::dict by_place;
        // The columns are keyed by position and get their labels afterwards. Labels may repeat,
        // and repeated keys in a dict would lose columns.
        for (size_t i = 0; i < ncols; ++i) check(PyDict_SetItem(by_place.ptr(), py::int_(i).ptr(), cols[i].ptr()) == 0);
        out = l.pd_DataFrame()(by_place, py::arg("index") = index, py::arg("copy") = consolidate);
        out.attr("columns") = columns;
    }
    // Applied last, on the finished frame, so that a ban on duplicate labels is checked against
    // the real labels.
    apply_flags(out, f.count("attrs") ? build(f["attrs"]) : py::object(), f.count("_flags") ? build(f["_flags"]) : py::object());
    return out;
}

py::object Rebuilder::series(Node* n, size_t nargs) {
    const DataLib& l = L();
    if (nargs || !n->items.empty() || !n->setitems.empty()) refuse_pickle("a series made with arguments");
    auto f = fields(n->state, "a series state that is not a mapping");
    if (!f.count("_mgr")) refuse_pickle("a series state without data");
    Manager m = manager(f["_mgr"], 1);
    if (m.blocks.size() != 1) refuse_pickle("a series of other than one block");
    py::object name = f.count("_name") ? build(f["_name"]) : py::none();
    Block& b = m.blocks[0];
    py::object values = b.values;
    if (b.backed) refuse_pickle("a series of two-dimensional data");
    // object data as objects: pandas would otherwise infer datetimes from them
    bool objects = Py_TYPE(values.ptr()) == reinterpret_cast<PyTypeObject*>(l.np_ndarray().ptr()) &&
                   truth(values.attr("dtype").attr("hasobject"));
    py::object out = objects ? l.pd_Series()(values, py::arg("index") = m.axes[0], py::arg("dtype") = values.attr("dtype"),
                                             py::arg("name") = name, py::arg("copy") = false)
                             : l.pd_Series()(values, py::arg("index") = m.axes[0], py::arg("name") = name, py::arg("copy") = false);
    apply_flags(out, f.count("attrs") ? build(f["attrs"]) : py::object(), f.count("_flags") ? build(f["_flags"]) : py::object());
    return out;
}

// --------------------------------------------------------------------- calls

py::object Rebuilder::new_object(Node* n, const std::string& cls, const std::vector<Node*>& args) {
    const DataLib& l = L();
    if (cls == "pandas.core.frame.DataFrame") return frame(n, args.size());
    if (cls == "pandas.core.series.Series") return series(n, args.size());
    if (cls == "pandas.core.internals.managers.SingleBlockManager" || cls == "pandas.core.internals.managers.BlockManager")
        refuse_pickle("a data manager outside a frame or series");
    if (cls == "pandas.core.arrays.integer.IntegerArray") return masked(n, l.pd_IntegerArray());
    if (cls == "pandas.core.arrays.floating.FloatingArray") return masked(n, l.pd_FloatingArray());
    if (cls == "pandas.core.arrays.boolean.BooleanArray") return masked(n, l.pd_BooleanArray());
    if (cls == "pandas.core.dtypes.dtypes.CategoricalDtype") {
        if (!args.empty() || !n->items.empty() || !n->setitems.empty()) refuse_pickle("a categorical dtype made with arguments");
        auto f = fields(n->state, "a categorical dtype state");
        // The categories are built like any other value, and the constructor refuses duplicates
        // and missing ones.
        py::object categories = f.count("categories") ? build(f["categories"]) : py::none();
        py::object ordered = f.count("ordered") ? build(f["ordered"]) : py::bool_(false);
        if (!ordered.is_none() && !PyBool_Check(ordered.ptr())) refuse_pickle("a categorical dtype's ordered flag");
        return l.pd_CategoricalDtype()(categories, ordered);
    }
    if (cls == "pandas.core.dtypes.dtypes.DatetimeTZDtype") {
        if (!args.empty() || !n->items.empty() || !n->setitems.empty()) refuse_pickle("a datetime dtype made with arguments");
        auto f = fields(n->state, "a datetime dtype state");
        if (!f.count("unit") || !f.count("tz")) refuse_pickle("a datetime dtype without unit or time zone");
        py::object tz = build(f["tz"]);
        if (!PyObject_IsInstance(tz.ptr(), l.tzinfo().ptr())) refuse_pickle("a time zone that is not a tzinfo");
        return l.pd_DatetimeTZDtype()(py::arg("unit") = text(f["unit"], "a datetime unit"), py::arg("tz") = tz);
    }
    static const char* const masked_dtypes[] = {"Int8Dtype", "Int16Dtype", "Int32Dtype", "Int64Dtype", "UInt8Dtype",
                                                "UInt16Dtype", "UInt32Dtype", "UInt64Dtype", "Float32Dtype",
                                                "Float64Dtype", "BooleanDtype"};
    for (const char* d : masked_dtypes) {
        // The module needs only to begin with "pandas.core.arrays." (19 characters), since
        // integer, floating and boolean dtypes live in different modules below it. The name is
        // taken from the list, so attr() cannot reach anything else.
        if (n->func->name == d && n->func->module.compare(0, 19, "pandas.core.arrays.") == 0) {
            if (!args.empty() || !n->items.empty() || !n->setitems.empty()) refuse_pickle("a masked dtype with arguments");
            return lib::pandas().module().attr(d)();
        }
    }
    refuse_pickle("class '" + cls + "'");
}

// datetime.date, datetime, time from their pickled bytes (and tzinfo), through
// the public constructors; timedelta and timezone from their arguments.
py::object Rebuilder::datetime_value(Node* n) {
    const DataLib& l = L();
    const std::string& name = n->func->name;
    const auto& a = n->args->items;
    plain(n, "a state for a datetime value");
    auto only = [&](size_t lo, size_t hi) {
        if (a.size() < lo || a.size() > hi) refuse_pickle("'datetime." + name + "' with other arguments");
    };
    bool packed = name == "datetime" || name == "date" || name == "time";
    py::handle type;
    if (name == "datetime") type = l.dt_datetime(), only(1, 2);
    else if (name == "date") type = l.dt_date(), only(1, 1);
    else if (name == "time") type = l.dt_time(), only(1, 2);
    else if (name == "timedelta") type = l.dt_timedelta(), only(0, 3);
    else if (name == "timezone") type = l.dt_timezone(), only(1, 2);
    else refuse_pickle("a call of global 'datetime." + name + "'");
    py::list args;
    for (size_t i = 0; i < a.size(); ++i) {
        py::object v = build(a[i]);
        // In the packed form the first argument is the byte state and the second a time zone.
        // Otherwise ints, text and timedeltas are let through and the constructor decides which
        // fits where; floats are refused.
        bool ok = packed ? (i == 0 ? PyBytes_CheckExact(v.ptr()) : PyObject_IsInstance(v.ptr(), l.tzinfo().ptr()) == 1)
                         : (PyLong_CheckExact(v.ptr()) || is_text(v) || is_delta(v));
        if (!ok) refuse_pickle("datetime." + name + " of other values");
        args.append(v);
    }
    if (!packed) return steal(PyObject_CallObject(type.ptr(), py::tuple(args).ptr()));
    py::object state = args[0];
    DateState kind = name == "date" ? DateState::Date : name == "time" ? DateState::Time : DateState::Datetime;
    py::object made = datetime_from_state(kind, reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(state.ptr())),
                                          static_cast<size_t>(PyBytes_GET_SIZE(state.ptr())),
                                          a.size() > 1 ? py::handle(args[1]) : py::handle(Py_None));
    // A null result means that the bytes are not a state of this type, for example of a wrong
    // length or with a field out of range.
    if (!made) refuse_pickle("datetime." + name + " of other than its pickled bytes");
    return made;
}

// A pytz zone from its pickled (name, utcoffset, dst, tzname), the way pytz's
// own unpickler finds it, without adding to pytz's caches: the zone's tzinfo
// for exactly these offsets and abbreviation, else its first one with these
// offsets (zones pickle at their local-mean-time entry, which differs between
// time-zone database versions), else one made for the offsets, sharing the
// zone's tzinfos but kept out of them.
py::object Rebuilder::pytz_zone(const std::vector<Node*>& a) {
    const DataLib& l = L();
    // A zone with one fixed offset is pickled by name alone; a zone whose offsets changed over
    // time adds the three values that pick one of its entries.
    if (a.size() != 1 && a.size() != 4) refuse_pickle("'pytz._p' with other arguments");
    py::object zone = l.pytz_timezone()(py::str(text(a[0], "a time zone name")));
    if (a.size() == 1) return zone;
    long long utcoffset = integer(a[1], "a time zone offset");
    long long dst = integer(a[2], "a time zone offset");
    py::str tzname(text(a[3], "a time zone abbreviation"));
    // tzinfo offsets lie strictly within a day
    if (utcoffset <= -86400 || utcoffset >= 86400 || dst <= -86400 || dst >= 86400) refuse_pickle("a time zone offset out of range");
    py::object tzinfos = py::getattr(zone, "_tzinfos", py::none());
    if (!PyDict_CheckExact(tzinfos.ptr())) refuse_pickle("offsets for a time zone that has only one");
    // Both offsets are in seconds: 3600 and 0 with "CET" ask for the entry one hour ahead of UTC
    // without summer time.
    py::object u = l.dt_timedelta()(py::arg("seconds") = utcoffset), d = l.dt_timedelta()(py::arg("seconds") = dst);
    py::tuple key = py::make_tuple(u, d, tzname);
    PyObject* exact = PyDict_GetItemWithError(tzinfos.ptr(), key.ptr());
    if (exact) return py::reinterpret_borrow<py::object>(exact);
    if (PyErr_Occurred()) throw py::error_already_set();
    // The abbreviation is ignored in this second search. The loop follows the zone's own order, so
    // the first entry with equal offsets is taken.
    for (auto item : py::dict(tzinfos))
        if (eq(item.second.attr("_utcoffset"), u) && eq(item.second.attr("_dst"), d))
            return py::reinterpret_borrow<py::object>(item.second);
    return py::type::of(zone)(key, tzinfos);
}

// Sends a call node to the code for its callable, chosen by canonical name. Every branch checks
// the number of arguments it reads and refuses extra state where the type takes none; the callable
// itself is never looked up from the data. A name that passes every branch is refused at the end.
py::object Rebuilder::call(Node* n) {
    const DataLib& l = L();
    Node* fn = n->func;
    const auto& a = n->args->items;
    // getattr(ZoneInfo, "_unpickle")(key, from_cache)
    if (fn->kind == Node::Call && fn->func->kind == Node::Global && canonical(fn->func) == "builtins.getattr") {
        const auto& g = items_of(fn->args, Node::Tuple, 2, 2, "a getattr call");
        if (g[0]->kind != Node::Global || canonical(g[0]) != "zoneinfo.ZoneInfo" || text(g[1], "a getattr name") != "_unpickle")
            refuse_pickle("a getattr call other than ZoneInfo._unpickle");
        plain(n, "a state for a time zone");
        if (a.size() != 2) refuse_pickle("a zoneinfo time zone's arguments");
        std::string key = text(a[0], "a time zone key");
        bool cached = flag(a[1], "a time zone's cache flag");
        // The flag says whether the zone came from ZoneInfo's cache; no_cache gives a separate
        // object, as the sender had.
        return cached ? l.zoneinfo()(key) : l.zoneinfo().attr("no_cache")(key);
    }
    if (fn->kind != Node::Global) refuse_pickle("a call of something other than a named function");
    if (canonical(fn) == "builtins.getattr") refuse_pickle("a getattr call other than ZoneInfo._unpickle");
    std::string key = canonical(fn);
    auto only = [&](size_t lo, size_t hi) {
        if (a.size() < lo || a.size() > hi) refuse_pickle("'" + key + "' with other arguments");
    };
    auto built = [&](size_t i) { return build(a[i]); };
    // copyreg._reconstructor(cls, object, None): protocols 0 and 1 of a new object
    if (key == "copyreg._reconstructor") {
        only(3, 3);
        if (a[0]->kind != Node::Global || a[1]->kind != Node::Global || canonical(a[1]) != "builtins.object" ||
            !(a[2]->kind == Node::Value && a[2]->value.is_none()))
            refuse_pickle("a copyreg reconstruction other than of a plain class");
        // The empty argument list is right for this form: the three arguments belong to the
        // reconstructor, and the handlers take their data from n->state.
        return new_object(n, canonical(a[0]), {});
    }
    // Matched by module, since each offset class has a name of its own; offset() then checks the
    // name against its table.
    if (fn->module == "pandas._libs.tslibs.offsets") return offset(n);
    if (key == "numpy.dtype") return numpy_dtype(n);
    if (key == "numpy._core.multiarray._reconstruct") {
        only(3, 3);
        if (a[0]->kind != Node::Global || canonical(a[0]) != "numpy.ndarray") refuse_pickle("an array of a class other than numpy.ndarray");
        if (!n->items.empty() || !n->setitems.empty()) refuse_pickle("items for an array");
        // The state holds a version, the shape, the dtype, the memory order flag and the data, in
        // that order. The arguments of the call describe only an empty placeholder, so beyond the
        // class they are not used.
        const auto& st = items_of(n->state, Node::Tuple, 5, 5, "an array state");
        if (integer(st[0], "an array state version") != 1) refuse_pickle("an array state version");
        std::vector<Py_ssize_t> shape = shape_of(st[1]);
        py::object dt = dtype(st[2]);
        py::object arr = array_from(dt, shape, flag(st[3], "an array's memory order"), st[4]);
        // As numpy's own state does: values in another byte order come back in the machine's.
        std::string bo = pickle_text(dt.attr("byteorder"), "a byte order");
        // astype converts the values and not just the label: the number 1 sent in big-endian order
        // is still 1 afterwards.
        if ((bo == "<" || bo == ">") && !truth(dt.attr("isnative"))) {
            charge_copies(arr, 1);
            arr = arr.attr("astype")(dt.attr("newbyteorder")("="));
        }
        return arr;
    }
    if (key == "numpy._core.numeric._frombuffer") {
        only(4, 4);
        plain(n, "a state for an array");
        py::object dt = dtype(a[1]);
        // Bytes read as an object dtype would become pointers to arbitrary memory.
        if (truth(dt.attr("hasobject"))) refuse_pickle("raw bytes for an array that holds objects");
        std::string order = text(a[3], "an array's memory order");
        if (order != "C" && order != "F") refuse_pickle("an array's memory order");
        return array_from(dt, shape_of(a[2]), order == "F", a[0]);
    }
    if (key == "numpy._core.multiarray.scalar") {
        only(1, 2);
        plain(n, "a state for a numpy scalar");
        py::object dt = dtype(a[0]);
        if (truth(dt.attr("hasobject"))) {
            if (!dt.attr("names").is_none() || a.size() != 2) refuse_pickle("a numpy scalar of a record that holds objects");
            // The stored value may be anything the pickle can hold, so it goes through build()
            // with all its checks.
            return built(1);  // numpy's own scalar of an object dtype is the object
        }
        if (a.size() != 2) refuse_pickle("a numpy scalar without data");
        Raw raw = raw_bytes(a[1], "numpy scalar data that is not bytes");
        size_t itemsize = dt.attr("itemsize").cast<size_t>();
        // A scalar is exactly one element. The test also covers an element size of zero, for which
        // the view below would have nothing to read.
        if (raw.size != itemsize || itemsize == 0) refuse_pickle("numpy scalar data whose length does not match its dtype");
        py::object buffer = l.np_empty()(py::int_(raw.size), py::arg("dtype") = l.np_uint8());
        Py_buffer view;
        check(PyObject_GetBuffer(buffer.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) == 0);
        std::memcpy(view.buf, raw.data, raw.size);
        PyBuffer_Release(&view);
        // Indexing a one-element array gives the numpy scalar of that dtype, with the dtype's own
        // unit or record layout.
        return buffer.attr("view")(dt).attr("__getitem__")(0);
    }
    if (key == "pandas.core.indexes.base._new_Index" || key == "pandas.core.indexes.datetimes._new_DatetimeIndex") {
        only(2, 2);
        plain(n, "a state for an index");
        return index(a[0], a[1]);
    }
    if (key == "pandas._libs.arrays.__pyx_unpickle_NDArrayBacked") return backed_array(n);
    // Blocks are read by manager(), which takes their nodes apart without calling build(), so one
    // that arrives here stands in the wrong place.
    if (key == "pandas._libs.internals._unpickle_block") refuse_pickle("a block outside a frame or series");
    if (key == "pandas.core.dtypes.dtypes.PeriodDtype") {
        only(1, 1);
        plain(n, "a state for a period dtype");
        return l.pd_PeriodDtype()(text(a[0], "a period dtype's frequency"));
    }
    if (key == "pandas.core.arrays.string_.StringDtype") {
        only(0, 2);
        plain(n, "a state for a string dtype");
        py::list args;
        if (a.size() > 0) args.append(py::str(text(a[0], "a string dtype's storage")));
        if (a.size() > 1) {
            py::object na = built(1);
            // The missing value can be pandas.NA or a float, which is how a string dtype with NaN
            // is sent. Any float passes this test, and the constructor judges its value.
            if (na.ptr() != L().pd_NA().ptr() && !PyFloat_CheckExact(na.ptr())) refuse_pickle("a string dtype's missing value");
            args.append(na);
        }
        return steal(PyObject_CallObject(l.pd_StringDtype().ptr(), py::tuple(args).ptr()));
    }
    if (key == "pandas._libs.tslibs.timestamps._unpickle_timestamp") {
        only(4, 4);
        plain(n, "a state for a timestamp");
        long long value = integer(a[0], "a timestamp value");
        if (!(a[1]->kind == Node::Value && a[1]->value.is_none())) refuse_pickle("a timestamp with a frequency");
        py::object tz = built(2);
        if (!tz.is_none() && !PyObject_IsInstance(tz.ptr(), l.tzinfo().ptr())) refuse_pickle("a time zone that is not a tzinfo");
        const char* unit = resolution_unit(integer(a[3], "a timestamp resolution"));
        if (!unit) refuse_pickle("a timestamp resolution");
        // The constructor may choose another resolution than the unit the number was given in, so
        // as_unit sets it back: the value 5 with code 7 becomes five seconds, stored in seconds.
        return l.pd_Timestamp()(value, py::arg("unit") = unit, py::arg("tz") = tz).attr("as_unit")(unit);
    }
    if (key == "pandas._libs.tslibs.timedeltas._timedelta_unpickle") {
        only(2, 2);
        plain(n, "a state for a timedelta");
        long long value = integer(a[0], "a timedelta value");
        const char* unit = resolution_unit(integer(a[1], "a timedelta resolution"));
        if (!unit) refuse_pickle("a timedelta resolution");
        return l.pd_Timedelta()(value, py::arg("unit") = unit).attr("as_unit")(unit);
    }
    if (key == "pandas._libs.tslibs.nattype.__nat_unpickle") {
        plain(n, "a state for NaT");
        return py::reinterpret_borrow<py::object>(l.pd_NaT());
    }
    if (key == "pytz._p") {
        plain(n, "a state for a time zone");
        return pytz_zone(a);
    }
    if (key == "pytz._UTC") {
        only(0, 0);
        plain(n, "a state for a time zone");
        return py::reinterpret_borrow<py::object>(l.pytz_utc());
    }
    if (key == "_codecs.encode") {
        only(2, 2);
        plain(n, "a state for bytes");
        py::object t = built(0);
        // Only this exact spelling is accepted. Characters above 255 pass the test but make the
        // encoding raise, and safe_loads reports that.
        if (!is_text(t) || text(a[1], "an encoding") != "latin1") refuse_pickle("a _codecs.encode call other than text to latin1");
        spend_.charge(static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())) + sizeof(PyBytesObject));
        return steal(PyUnicode_AsLatin1String(t.ptr()));
    }
    if (fn->module == "builtins") {
        const std::string& name = fn->name;
        plain(n, ("a state or items for builtins." + name).c_str());
        if (name == "set" || name == "frozenset") {
            only(0, 1);
            if (a.empty()) return steal(name == "set" ? PySet_New(nullptr) : PyFrozenSet_New(nullptr));
            if (a[0]->kind != Node::List) refuse_pickle("builtins." + name + " of something other than a list");
            py::object items = built(0);
            // A fresh set is made from the list, which stays in its own node; an item that cannot
            // be hashed raises here.
            return steal(name == "set" ? PySet_New(items.ptr()) : PyFrozenSet_New(items.ptr()));
        }
        if (name == "bytes") {
            only(0, 0);
            return steal(PyBytes_FromStringAndSize(nullptr, 0));
        }
        if (name == "bytearray") {
            only(0, 2);
            if (a.empty()) return steal(PyByteArray_FromStringAndSize(nullptr, 0));
            if (a.size() == 2) {
                py::object t = built(0);
                // The encoding is spelled "latin-1" for a bytearray and "latin1" for the codecs
                // call above, and each place accepts just its own.
                if (!is_text(t) || text(a[1], "an encoding") != "latin-1") refuse_pickle("a bytearray of other text");
                // Counts both copies that follow, the bytes object and the bytearray made from it.
                spend_.charge(2 * static_cast<size_t>(PyUnicode_GET_LENGTH(t.ptr())) + 2 * sizeof(PyBytesObject));
                py::object raw = steal(PyUnicode_AsLatin1String(t.ptr()));
                return steal(PyByteArray_FromObject(raw.ptr()));
            }
            Raw raw = raw_bytes(a[0], "a bytearray of something other than bytes");
            spend_.charge(raw.size + sizeof(PyByteArrayObject));
            return steal(PyByteArray_FromStringAndSize(raw.data, static_cast<Py_ssize_t>(raw.size)));
        }
        if (name == "complex") {
            only(1, 2);
            py::object re = built(0), im = a.size() > 1 ? built(1) : py::float_(0.0);
            if (!PyFloat_CheckExact(re.ptr()) || !PyFloat_CheckExact(im.ptr())) refuse_pickle("a complex of other than floats");
            return steal(PyComplex_FromDoubles(PyFloat_AS_DOUBLE(re.ptr()), PyFloat_AS_DOUBLE(im.ptr())));
        }
        if (name == "slice" || name == "range") {
            // A slice always comes with its three parts, where None is allowed; a range may have
            // one to three, all of them ints.
            only(name == "slice" ? 3 : 1, 3);
            py::list args;
            for (size_t i = 0; i < a.size(); ++i) {
                py::object v = built(i);
                if (!PyLong_CheckExact(v.ptr()) && !(name == "slice" && v.is_none())) refuse_pickle("builtins." + name + " of other than integers");
                args.append(v);
            }
            py::handle type = name == "slice" ? py::handle(reinterpret_cast<PyObject*>(&PySlice_Type))
                                              : py::handle(reinterpret_cast<PyObject*>(&PyRange_Type));
            return steal(PyObject_CallObject(type.ptr(), py::tuple(args).ptr()));
        }
        refuse_pickle("a call of global '" + key + "'");
    }
    if (fn->module == "datetime") return datetime_value(n);
    if (key == "collections.OrderedDict" || key == "collections.defaultdict" || key == "collections.Counter" ||
        key == "collections.deque") {
        // A state of None is the same as no state; anything else would be attributes set on the
        // container.
        if (n->state && !(n->state->kind == Node::Value && n->state->value.is_none()))
            refuse_pickle("a state for " + key);
        py::object made;
        if (key == "collections.OrderedDict") {
            only(0, 0);
            made = py::reinterpret_borrow<py::object>(l.OrderedDict())();
        } else if (key == "collections.defaultdict") {
            only(0, 1);
            py::object factory = a.empty() ? py::none() : built(0);
            // The factory will be called later, whenever a key is missing, so it has to be a
            // builtins global; bare_global has already limited those to its list of types. This
            // also keeps out pandas.NA, the other value that bare_global can return.
            if (!factory.is_none() && !(a[0]->kind == Node::Global && fn->kind == Node::Global && a[0]->module == "builtins"))
                refuse_pickle("a defaultdict factory other than a builtin type");
            made = py::reinterpret_borrow<py::object>(l.defaultdict())(factory);
        } else if (key == "collections.Counter") {
            only(0, 1);
            py::object counts = a.empty() ? py::dict() : built(0);
            if (!PyDict_CheckExact(counts.ptr())) refuse_pickle("a counter of other than a dict");
            made = py::reinterpret_borrow<py::object>(l.Counter())(counts);
        } else {
            only(0, 2);
            py::object first = a.empty() ? py::tuple() : built(0);
            // Only a real tuple or list may supply the first items, so no foreign iterator runs.
            if (!PyTuple_CheckExact(first.ptr()) && !PyList_CheckExact(first.ptr())) refuse_pickle("a deque of other items");
            py::object maxlen = a.size() > 1 ? built(1) : py::none();
            if (!maxlen.is_none() && !PyLong_CheckExact(maxlen.ptr())) refuse_pickle("a deque's maximum length");
            made = py::reinterpret_borrow<py::object>(l.deque())(first, maxlen);
        }
        // Appended items and key-value pairs follow in pickle order once the container exists. A
        // type without append, such as OrderedDict, raises if it is sent appended items. With a
        // maximum length of 2, a deque given 1, 2, 3 keeps 2 and 3.
        for (Node* item : n->items) made.attr("append")(build(item));
        for (size_t i = 0; i + 1 < n->setitems.size(); i += 2) {
            py::object k = build(n->setitems[i]);
            check(PyObject_SetItem(made.ptr(), k.ptr(), build(n->setitems[i + 1]).ptr()) == 0);
        }
        return made;
    }
    refuse_pickle("global '" + key + "'");
}

}  // namespace

py::object safe_loads(py::handle data) {
    Py_buffer view;
    check(PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE) == 0);
    struct Release {
        Py_buffer* v;
        ~Release() { PyBuffer_Release(v); }
    } release{&view};
    // Declared after the buffer's guard, so that the tree and the rebuilder are destroyed first
    // and the input bytes outlive everything that may point into them.
    PickleTree tree(static_cast<const char*>(view.buf), static_cast<size_t>(view.len));
    Rebuilder rebuild(tree.input_size(), tree.budget());
    try {
        return rebuild.build(tree.root());
    } catch (py::error_already_set& e) {
        // What a public constructor refused is the answer's fault: say so, with its reason.
        if (!is_ordinary(e) || e.matches(lib::pickle().UnpicklingError()) || e.matches(PyExc_MemoryError) ||
            e.matches(PyExc_RecursionError))
            throw;
        // A ValueError with the text "bad unit" would end as "refused to unpickle data that its
        // type does not accept: ValueError: bad unit", so callers need to handle only one type for
        // unusable data.
        py::object exc = lib::pickle().UnpicklingError()(
            py::str("refused to unpickle data that its type does not accept: {}: {}")
                .format(py::type::of(e.value()).attr("__name__"), str(e.value())));
        raise_while_handling(e, exc);
    }
}

}  // namespace kv
