/*
 * Rebuilds Python values from the JSON text that jsonpickle writes, accepting a fixed set of forms
 * and refusing the rest with ValueError. The text is parsed by json first; Decoder::restore then
 * walks the parsed tree, picks a handler by the tag found in each dict, and the handlers call
 * restore again for nested parts. A type or function name in the document is compared with known
 * names or looked up as an enumeration, and is not itself called. The handlers share one table of
 * restored objects, which must fill in jsonpickle's own numbering order for 'py/id' references to
 * resolve.
 */
#include "kvcore/jsonpickled.hpp"

#include <cstdint>
#include <string>
#include <vector>

#include "kvcore/datestate.hpp"
#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {
namespace {

// restore tells the tags apart by the address of these objects, so each tag must stay a single
// object that kDispatch points to.
const Name kTuple{"py/tuple"};
const Name kSet{"py/set"};
const Name kB64{"py/b64"};
const Name kB85{"py/b85"};
const Name kId{"py/id"};
const Name kIterator{"py/iterator"};
const Name kObject{"py/object"};
const Name kType{"py/type"};
const Name kReduce{"py/reduce"};
const Name kFunction{"py/function"};
const Name kModule{"py/mod"};
const Name kRepr{"py/repr"};
const Name kReduceKey{"__reduce__"};
const Name kKind{"kind"};
const Name kItemsize{"itemsize"};
const Name kFields{"fields"};
const Name kValueMap{"_value2member_map_"};
const Name kMemberMap{"_member_map_"};
const Name kValueAttr{"_value_"};
const Name kTzLocalize{"tz_localize"};
const Name kTzConvert{"tz_convert"};
const Name kUTC{"UTC"};

// The tags that make a dict more than a dict, in the order in which
// jsonpickle's decoder tests them.
const Name* const kDispatch[] = {&kTuple, &kSet,  &kB64,    &kB85,      &kId,     &kIterator,
                                 &kObject, &kType, &kReduce, &kFunction, &kModule, &kRepr};

// Deeper than any state holds, and well inside the C stack.
constexpr int kMaxDepth = 2000;

// Modules whose enumerations may be imported to decode a member; any other
// module must already be loaded.
const char* const kEnumModules[] = {"vlquant.const", "korvane.mod.stock.utils.const", "korvane.mod.stock.model"};

// numpy moved its core package from numpy.core to numpy._core, so a document may carry either path
// for the same function.
const char* const kScalarFunctions[] = {"numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar"};
const char kTimestampFunction[] = "pandas._libs.tslibs.timestamps._unpickle_timestamp";
// Each code is a kind letter and a size in bytes. build_dtype reads the second character as the
// whole size, so a code with a longer size would need a change there.
const char* const kDtypeCodes[] = {"b1", "i1", "i2", "i4", "i8", "u1", "u2", "u4", "u8", "f2", "f4", "f8"};

[[noreturn]] void refuse(const std::string& why) {
    raise(PyExc_ValueError, "refused to decode the snapshot: " + why);
}

// repr(obj) for a message: at most 80 bytes, cut at a character boundary;
// what UTF-8 cannot hold (lone surrogates) shown as escapes.
std::string shown(py::handle obj) {
    py::object bytes = steal(PyUnicode_AsEncodedString(kv::repr(obj).ptr(), "utf-8", "backslashreplace"));
    std::string text(PyBytes_AS_STRING(bytes.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(bytes.ptr())));
    if (text.size() > 80) {
        // 77 bytes and three dots make 80. text[cut] is the first byte dropped: if a three-byte
        // character fills bytes 76 to 78, cut steps back from 77 to 76 and the whole character
        // goes.
        size_t cut = 77;
        while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
        text = text.substr(0, cut) + "...";
    }
    return text;
}

// A text of the document as UTF-8 bytes (embedded NULs kept); a text that
// UTF-8 cannot hold, such as a lone surrogate, is refused.
std::string utf8_of(py::handle text, const std::string& what) {
    if (!PyUnicode_Check(text.ptr())) refuse(what + " is not text: " + shown(text));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) {
        // Only the encoding error becomes a refusal; others, such as running out of memory, pass
        // through unchanged.
        if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw py::error_already_set();
        PyErr_Clear();
        refuse(what + " " + shown(text) + " is not valid text");
    }
    return std::string(s, static_cast<size_t>(n));
}

// Passes the length explicitly, so a name with an embedded NUL is looked up whole and not as its
// shorter beginning.
py::str str_of(const std::string& text) {
    return py::reinterpret_steal<py::str>(
        check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()))));
}

bool is_text(py::handle obj, const char* text) {
    return PyUnicode_CheckExact(obj.ptr()) && PyUnicode_CompareWithASCIIString(obj.ptr(), text) == 0;
}

// The exact test keeps out bool, which is a subclass of int, so a JSON true does not pass as 1.
bool is_exact_int(py::handle obj) { return PyLong_CheckExact(obj.ptr()); }

// py/id numbers: jsonpickle counts restored objects from 0 (from 1 before its
// version 4). Asked of the installed jsonpickle once, by encoding a list that
// holds one list twice.
long id_base_value = -1;

long id_base() {
    if (id_base_value < 0) {
        py::list inner, outer;
        outer.append(inner);
        outer.append(inner);
        py::object tree = lib::json().loads()(lib::jsonpickle().dumps()(outer, py::arg("keys") = true));
        py::object ref = py::reinterpret_borrow<py::object>(tree)[py::int_(1)][kId()];
        // The outer list takes the first number and the inner one the second, so the repeat is
        // written as a 'py/id' of 1 when counting starts at 0 and of 2 when it starts at 1. Taking
        // 1 away gives the base, 0 or 1. If anything above throws, the value stays -1 and the next
        // call asks again.
        id_base_value = ref.cast<long>() - 1;
    }
    return id_base_value;
}

// The only value of a one-key tag dict.
py::object sole(py::handle dict, const Name& tag) {
    // Only the number of keys is tested. If the one key is not the tag, the result is a null
    // object; callers have either found the tag already or, like restore_object, test for null.
    if (PyDict_GET_SIZE(dict.ptr()) != 1) refuse("a '" + std::string(tag.c_str()) + "' entry has other keys beside it");
    return py::reinterpret_borrow<py::object>(PyDict_GetItem(dict.ptr(), tag().ptr()));
}

py::list list_of(py::handle value, const char* what) {
    if (!PyList_CheckExact(value.ptr())) refuse(std::string(what) + " is not a list: " + shown(value));
    return py::reinterpret_borrow<py::list>(value);
}

// Both bounds are inclusive. Items are not looked at here, so the caller must check each one's
// type.
py::tuple tuple_of(py::handle value, size_t lo, size_t hi, const char* what) {
    if (!PyTuple_CheckExact(value.ptr())) refuse(std::string("the arguments of ") + what + " are not a tuple");
    size_t n = static_cast<size_t>(PyTuple_GET_SIZE(value.ptr()));
    if (n < lo || n > hi) refuse(std::string("wrong number of arguments for ") + what);
    return py::reinterpret_borrow<py::tuple>(value);
}

long long int64_of(py::handle value, const char* what) {
    if (!is_exact_int(value)) refuse(std::string(what) + " is not an integer: " + shown(value));
    int overflow = 0;
    // On overflow this returns -1 with no Python error set, so the error test and the overflow
    // flag are both needed to tell a real -1 apart.
    long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) refuse(std::string(what) + " is out of range: " + shown(value));
    return v;
}

// A tzinfo that the decoder made, or None.
py::object tz_of(py::handle value) {
    if (value.is_none()) return py::none();
    // Compares the exact type, so a tzinfo of another class, or a subclass of timezone, is
    // refused.
    if (Py_TYPE(value.ptr()) != reinterpret_cast<PyTypeObject*>(lib::datetime().timezone().ptr()))
        refuse("a time zone is not a datetime.timezone");
    return py::reinterpret_borrow<py::object>(value);
}

// The value under `key` in a namespace dict, found by the dict's own lookup
// alone (no __getattr__, no descriptor); null when absent.
PyObject* namespace_entry(PyObject* ns, py::handle key) {
    // The result is a borrowed reference, valid only while the namespace keeps the entry.
    PyObject* v = PyDict_GetItemWithError(ns, key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v;
}

// The class of an enumeration of vlquant or korvane that `name` names: its
// module is one already loaded (or one of the packages' own enumeration
// modules, which may be imported), and the rest of the name is found part by
// part in the module's and then the classes' own namespaces, without running
// anything. The class found must carry exactly that name as its own
// __module__ and __qualname__, so a name that a module merely imported, or an
// alias, is no path to it.
py::object enum_class(py::handle name_obj) {
    std::string name = utf8_of(name_obj, "a 'py/type' name");
    // A name without a dot gives itself as root. It may pass the next test, but the loop below
    // then finds no module part and the final refusal is reached.
    std::string root = name.substr(0, name.find('.'));
    if (root != "vlquant" && root != "korvane") refuse("'py/type' names " + shown(name_obj));
    py::handle modules = lib::sys().modules();
    // Tries the longest module name first. For "vlquant.const.A.B" that is "vlquant.const.A", then
    // "vlquant.const", which leaves "A.B" to find inside the module. The first prefix that yields
    // a module decides: a failure in it refuses the name, and shorter prefixes are not tried.
    for (size_t end = name.rfind('.'); end != std::string::npos && end > 0; end = name.rfind('.', end - 1)) {
        std::string modname = name.substr(0, end);
        py::str modkey = str_of(modname);
        py::object module;
        if (PyDict_Check(modules.ptr())) {
            PyObject* mod = namespace_entry(modules.ptr(), modkey);
            if (mod) module = py::reinterpret_borrow<py::object>(mod);
        }
        if (!module) {
            // The import needs an exact match with a listed module, so the document cannot cause
            // an import of any other name.
            for (const char* allowed : kEnumModules)
                if (modname == allowed) module = lib::importlib().import_module()(modkey);
        }
        if (!module) continue;
        // sys.modules may hold objects that are not modules. Insisting on a real one lets its dict
        // be read directly, without a __getattr__ of its own.
        if (!PyModule_Check(module.ptr())) refuse("'py/type' names " + shown(name_obj) + ", whose module is no module");
        PyObject* ns = PyModule_GetDict(module.ptr());
        std::string qualname = name.substr(end + 1);
        PyObject* obj = nullptr;
        size_t start = 0;
        while (true) {
            size_t dot = qualname.find('.', start);
            py::str part = str_of(qualname.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
            // ns is null when the previous part was not a class defined in Python, so a path that
            // tries to go through such a value is refused as not existing.
            obj = ns ? namespace_entry(ns, part) : nullptr;
            if (!obj) refuse("'py/type' names " + shown(name_obj) + ", which does not exist");
            if (dot == std::string::npos) break;
            // Only a class's own namespace leads further.
            ns = PyType_Check(obj) && (reinterpret_cast<PyTypeObject*>(obj)->tp_flags & Py_TPFLAGS_HEAPTYPE)
                     ? reinterpret_cast<PyTypeObject*>(obj)->tp_dict
                     : nullptr;
            start = dot + 1;
        }
        auto* type = reinterpret_cast<PyTypeObject*>(obj);
        // The heap type flag must be tested before the cast to PyHeapTypeObject below, since a
        // static type has no ht_qualname field to read.
        if (!PyType_Check(obj) || !(type->tp_flags & Py_TPFLAGS_HEAPTYPE) || !type->tp_dict ||
            !PyType_IsSubtype(type, reinterpret_cast<PyTypeObject*>(lib::enum_().Enum().ptr())))
            refuse("'py/type' names " + shown(name_obj) + ", which is not an enumeration");
        PyObject* own_module = namespace_entry(type->tp_dict, py::str("__module__"));
        PyObject* own_qualname = reinterpret_cast<PyHeapTypeObject*>(type)->ht_qualname;
        bool exact = own_module && PyUnicode_CheckExact(own_module) && own_qualname &&
                     PyUnicode_CheckExact(own_qualname) && PyUnicode_Compare(own_module, modkey.ptr()) == 0 &&
                     PyUnicode_Compare(own_qualname, str_of(qualname).ptr()) == 0;
        // PyUnicode_Compare returns -1 both for "less" and for an error, so an error has to be
        // asked for separately.
        if (PyErr_Occurred()) throw py::error_already_set();
        if (!exact) refuse("'py/type' names " + shown(name_obj) + ", which is not that enumeration's own name");
        return py::reinterpret_borrow<py::object>(obj);
    }
    refuse("'py/type' names " + shown(name_obj) + ", whose module is not loaded");
}

// The member of `cls` whose value is `value`, found as the enumeration's own
// lookup finds it, without calling the class.
py::object enum_member(py::handle cls, py::handle value, const std::string& name) {
    py::object by_value = cls.attr(kValueMap());
    if (PyDict_CheckExact(by_value.ptr())) {
        // The lookup goes by hash and equality, so 1.0 finds a member whose value is 1.
        PyObject* hit = PyDict_GetItemWithError(by_value.ptr(), value.ptr());
        if (hit) return py::reinterpret_borrow<py::object>(hit);
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
            PyErr_Clear();  // unhashable value: compare with each member
        }
    }
    // Also reached when a hashable value was not in the map. The class is not called, so an
    // enumeration's _missing_ hook has no say, and a value that equals no member is refused.
    py::object members = cls.attr(kMemberMap());
    for (py::handle member : members.attr("values")()) {
        if (eq(member.attr(kValueAttr()), value)) return py::reinterpret_borrow<py::object>(member);
    }
    refuse(shown(value) + " is not a value of " + name);
}

class Decoder {
public:
    py::object restore(py::handle obj, int depth) {
        // The root has depth 0 and each nested restore adds one, so the limit bounds the C
        // recursion whichever handlers lie between.
        if (depth > kMaxDepth) refuse("the document is nested too deeply");
        PyObject* o = obj.ptr();
        // These plain values take no 'py/id' number. Neither do tuples, sets and bytes, whose
        // handlers leave objs_ alone; adding one of them would shift the number of every later
        // object.
        if (PyUnicode_CheckExact(o) || PyLong_CheckExact(o) || PyFloat_CheckExact(o) || PyBool_Check(o) ||
            o == Py_None)
            return py::reinterpret_borrow<py::object>(obj);
        if (PyList_CheckExact(o)) {
            py::list out;
            // Added before its items, so the list is numbered ahead of them and an item may refer
            // back to it. In [[], {"py/id": 1}] counted from 0, the outer list is 0 and the
            // reference gives the inner one.
            add(out);
            for (py::handle item : py::reinterpret_borrow<py::list>(obj)) out.append(restore(item, depth + 1));
            return std::move(out);
        }
        if (!PyDict_CheckExact(o)) refuse("unexpected value " + shown(obj));
        const Name* tag = nullptr;
        // The first tag in table order wins, whatever order the dict has. A second tag beside it
        // is then caught by the handler's test on the number of keys.
        for (const Name* t : kDispatch) {
            int has = PyDict_Contains(o, (*t)().ptr());
            if (has < 0) throw py::error_already_set();
            if (has) {
                tag = t;
                break;
            }
        }
        if (!tag) return restore_dict(obj, depth);
        if (tag == &kTuple) return restore_tuple(sole(obj, kTuple), depth);
        if (tag == &kSet) return restore_set(sole(obj, kSet), depth);
        if (tag == &kB64) return bytes_of(sole(obj, kB64));
        if (tag == &kId) return reference(sole(obj, kId));
        if (tag == &kObject) return restore_object(obj, depth);
        if (tag == &kReduce) return restore_reduce(sole(obj, kReduce), depth);
        // Reached by the known tags that have no handler. A 'py/type' or 'py/function' counts only
        // inside a reduce entry, where its name is read without going through restore.
        py::handle named = PyDict_GetItem(o, (*tag)().ptr());
        refuse("'" + std::string(tag->c_str()) + "' " + shown(named) + " is not a value that a snapshot holds");
    }

private:
    std::vector<py::object> objs_;  // restored objects by py/id; null while one is being built

    void add(py::handle obj) { objs_.push_back(py::reinterpret_borrow<py::object>(obj)); }
    // Takes the next number for an object that cannot exist until its parts do. The caller must
    // store the finished object at the returned index; until then the slot is null and reference
    // refuses it.
    size_t reserve() {
        objs_.emplace_back();
        return objs_.size() - 1;
    }

    py::object restore_dict(py::handle obj, int depth) {
        py::dict out;
        // Numbered before its values for the same reason as a list, so a value may refer back to
        // the dict that holds it.
        add(out);
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // json.loads gives a dict that nothing else holds; restoring its values
        // does not change it.
        while (PyDict_Next(obj.ptr(), &pos, &key, &value)) {
            py::object restored = restore(value, depth + 1);
            check(PyDict_SetItem(out.ptr(), key, restored.ptr()) == 0);
        }
        return std::move(out);
    }

    py::object restore_tuple(py::handle items, int depth) {
        py::list in = list_of(items, "a 'py/tuple'");
        Py_ssize_t n = PyList_GET_SIZE(in.ptr());
        // The items are gathered first and the tuple is made once all exist, so a refusal midway
        // leaves no partly filled tuple.
        std::vector<py::object> parts;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(in.ptr()); ++i)
            parts.push_back(restore(PyList_GET_ITEM(in.ptr(), i), depth + 1));
        py::tuple out(parts.size());
        // PyTuple_SET_ITEM takes over the reference, hence release().
        for (size_t i = 0; i < parts.size(); ++i) PyTuple_SET_ITEM(out.ptr(), i, parts[i].release().ptr());
        (void)n;
        return std::move(out);
    }

    py::object restore_set(py::handle items, int depth) {
        py::list in = list_of(items, "a 'py/set'");
        py::object out = steal(PySet_New(nullptr));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(in.ptr()); ++i) {
            py::object item = restore(PyList_GET_ITEM(in.ptr(), i), depth + 1);
            // A list or dict inside a set makes this raise TypeError, which becomes a refusal;
            // equal items merge into one.
            if (PySet_Add(out.ptr(), item.ptr()) < 0) {
                if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
                PyErr_Clear();
                refuse("a set holds an unhashable value");
            }
        }
        return out;
    }

    static py::object bytes_of(py::handle payload) {
        if (!PyUnicode_CheckExact(payload.ptr())) refuse("a 'py/b64' payload is not text");
        return lib::base64().b64decode()(payload);
    }

    py::object reference(py::handle id) {
        long long n = int64_of(id, "a 'py/id'");
        // With a base of 1, 'py/id' 1 is index 0. The sign is tested before the cast to size_t,
        // which would turn a negative index into a huge one.
        long long index = n - id_base();
        if (index < 0 || index >= static_cast<long long>(objs_.size()) || !objs_[static_cast<size_t>(index)])
            refuse("'py/id' " + std::to_string(n) + " refers to no object decoded before it");
        return objs_[static_cast<size_t>(index)];
    }

    // {"py/object": "datetime.date", "__reduce__": [{"py/type": ...}, [state, tz?]]}
    py::object restore_object(py::handle obj, int depth) {
        py::handle name = PyDict_GetItem(obj.ptr(), kObject().ptr());
        // kind also indexes the kinds and sizes arrays further down, so the three orders must
        // agree.
        int kind = is_text(name, "datetime.date") ? 0 : is_text(name, "datetime.datetime") ? 1
                 : is_text(name, "datetime.time") ? 2 : -1;
        if (kind < 0) refuse("'py/object' " + shown(name) + " is not a value that a snapshot holds");
        PyObject* reduce = PyDict_GetItem(obj.ptr(), kReduceKey().ptr());
        // Exactly two keys, with '__reduce__' found and 'py/object' known to be present, means
        // that no other key exists.
        if (PyDict_GET_SIZE(obj.ptr()) != 2 || !reduce) refuse("a " + shown(name) + " entry is not in the form jsonpickle writes");
        py::list parts = list_of(reduce, "a '__reduce__'");
        if (PyList_GET_SIZE(parts.ptr()) != 2 || !PyDict_CheckExact(PyList_GET_ITEM(parts.ptr(), 0)))
            refuse("a " + shown(name) + " entry is not in the form jsonpickle writes");
        py::object type_name = sole(PyList_GET_ITEM(parts.ptr(), 0), kType);
        // The type is named twice in this form, and the two must match. type_name is null when the
        // inner dict's one key is not 'py/type'.
        if (!type_name || !eq(type_name, name)) refuse("a " + shown(name) + " entry names another type");
        py::list args = list_of(PyList_GET_ITEM(parts.ptr(), 1), "a '__reduce__' argument list");
        Py_ssize_t nargs = PyList_GET_SIZE(args.ptr());
        // A date has only its state; a datetime or a time may have a time zone as a second
        // argument.
        if (nargs < 1 || nargs > (kind == 0 ? 1 : 2)) refuse("wrong number of arguments for " + shown(name));
        // Reserved before the time zone is restored, because the zone is an object with a number
        // of its own that comes after this one.
        size_t slot = reserve();
        py::handle payload = PyList_GET_ITEM(args.ptr(), 0);
        if (!PyUnicode_CheckExact(payload.ptr())) refuse("the state of " + shown(name) + " is not text");
        py::object state = lib::base64().b64decode()(payload);
        py::object tz = py::none();
        if (nargs == 2) tz = tz_of(restore(PyList_GET_ITEM(args.ptr(), 1), depth + 1));
        // b points into the bytes that state owns, so state has to live until the value is built.
        const auto* b = reinterpret_cast<const unsigned char*>(PyBytes_AS_STRING(state.ptr()));
        Py_ssize_t len = PyBytes_GET_SIZE(state.ptr());
        static const DateState kinds[] = {DateState::Date, DateState::Datetime, DateState::Time};
        static const char* const sizes[] = {"the state of a date is not 4 bytes", "the state of a datetime is not 10 bytes",
                                            "the state of a time is not 6 bytes"};
        py::object value = datetime_from_state(kinds[kind], b, static_cast<size_t>(len), tz);
        // A null result is reported as a state of the wrong length for its kind.
        if (!value) refuse(sizes[kind]);
        objs_[slot] = value;
        return value;
    }

    py::object restore_reduce(py::handle parts_obj, int depth) {
        py::list parts = list_of(parts_obj, "a 'py/reduce'");
        Py_ssize_t n = PyList_GET_SIZE(parts.ptr());
        if (n < 2 || n > 5) refuse("a 'py/reduce' has " + std::to_string(n) + " parts");
        py::handle head = PyList_GET_ITEM(parts.ptr(), 0);
        // The head is read in place and not restored. It takes no number, and only its name goes
        // further.
        if (!PyDict_CheckExact(head.ptr()) || PyDict_GET_SIZE(head.ptr()) != 1)
            refuse("a 'py/reduce' calls " + shown(head));
        bool is_type = PyDict_GetItem(head.ptr(), kType().ptr()) != nullptr;
        bool is_function = PyDict_GetItem(head.ptr(), kFunction().ptr()) != nullptr;
        if (!is_type && !is_function) refuse("a 'py/reduce' calls " + shown(head));
        py::object name_obj = py::reinterpret_borrow<py::object>(PyDict_GetItem(head.ptr(), (is_type ? kType : kFunction)().ptr()));
        if (!PyUnicode_CheckExact(name_obj.ptr())) refuse("a 'py/reduce' calls " + shown(head));
        std::string name = utf8_of(name_obj, is_type ? "a 'py/type' name" : "a 'py/function' name");
        // Reserved before the arguments and the state, whose objects are numbered after this one.
        size_t slot = reserve();
        // The other parts in order, as jsonpickle restores them (this fixes the
        // numbers of the objects inside).
        std::vector<py::object> rest;
        for (Py_ssize_t i = 1; i < n; ++i) rest.push_back(restore(PyList_GET_ITEM(parts.ptr(), i), depth + 1));
        // rest[0] holds the arguments and rest[1] the state. With all five parts, rest[2] and
        // rest[3] are the list items and dict items of the pickle protocol, which no accepted type
        // uses, so they must be None.
        for (size_t i = 2; i < rest.size(); ++i)
            if (!rest[i].is_none()) refuse(shown(name_obj) + " is given items");
        py::object state = rest.size() > 1 ? rest[1] : py::none();
        py::object value = is_type ? build_type(name, name_obj, rest[0], state) : build_call(name, name_obj, rest[0], state);
        objs_[slot] = value;
        return value;
    }

    static py::object build_type(const std::string& name, py::handle name_obj, py::handle args_obj,
                                 py::handle state) {
        // Handled ahead of the state test because a dtype is the one type here that comes with a
        // state.
        if (name == "numpy.dtype") return build_dtype(args_obj, state);
        if (!state.is_none()) refuse(shown(name_obj) + " is given a state");
        if (name == "datetime.timedelta") {
            py::tuple args = tuple_of(args_obj, 3, 3, "a timedelta");
            for (py::handle a : args)
                if (!is_exact_int(a)) refuse("a timedelta holds " + shown(a));
            return lib::datetime().timedelta()(args[0], args[1], args[2]);
        }
        if (name == "datetime.timezone") {
            py::tuple args = tuple_of(args_obj, 1, 2, "a timezone");
            // The offset must be an exact timedelta, as the branch above makes it. Whether it lies
            // in the allowed range is left to the timezone constructor, which raises ValueError.
            if (Py_TYPE(args[0].ptr()) != reinterpret_cast<PyTypeObject*>(lib::datetime().timedelta().ptr()))
                refuse("the offset of a timezone is not a timedelta");
            if (args.size() == 2 && !PyUnicode_CheckExact(args[1].ptr())) refuse("the name of a timezone is not text");
            return lib::datetime().timezone()(*args);
        }
        // Any other name must be an enumeration with one argument, its value. The arguments are
        // checked first, so a malformed entry is refused before enum_class can import a module.
        py::tuple args = tuple_of(args_obj, 1, 1, shown(name_obj).c_str());
        py::object cls = enum_class(name_obj);
        return enum_member(cls, args[0], shown(name_obj));
    }

    // numpy.dtype(code, False, True) with the state numpy gives a plain
    // number type: (3, byte order, None, None, None, -1, -1, 0).
    static py::object build_dtype(py::handle args_obj, py::handle state_obj) {
        py::tuple args = tuple_of(args_obj, 3, 3, "a dtype");
        bool known = false;
        for (const char* code : kDtypeCodes) known = known || is_text(args[0], code);
        // Compares with the False and True objects themselves, so a 0 or 1 in their place is
        // refused.
        if (!known || args[1].ptr() != Py_False || args[2].ptr() != Py_True)
            refuse("dtype " + shown(args) + " is not a plain number type");
        if (!PyTuple_CheckExact(state_obj.ptr()) || PyTuple_GET_SIZE(state_obj.ptr()) != 8)
            refuse("a dtype's state is not in the form numpy writes");
        py::tuple st = py::reinterpret_borrow<py::tuple>(state_obj);
        bool ok = is_exact_int(st[0]) && eq(st[0], py::int_(3)) && st[2].is_none() && st[3].is_none() &&
                  st[4].is_none() && is_exact_int(st[5]) && eq(st[5], py::int_(-1)) && is_exact_int(st[6]) &&
                  eq(st[6], py::int_(-1)) && is_exact_int(st[7]) && eq(st[7], py::int_(0));
        std::string code = utf8_of(args[0], "a dtype code");
        bool single = code[1] == '1';
        // The mark "|" means that byte order does not apply, so it is right only for one-byte
        // types. Wider types need "<", ">" or "=".
        if (ok && is_text(st[1], "|")) ok = single;
        else if (ok) ok = is_text(st[1], "<") || is_text(st[1], ">") || is_text(st[1], "=");
        if (!ok) refuse("a dtype's state is not in the form numpy writes");
        // "<" and "i8" give "<i8", while a one-byte code such as "b1" is used alone, without its
        // mark.
        std::string full = single ? code : utf8_of(st[1], "a byte order") + code;
        return lib::numpy().dtype()(full);
    }

    static py::object build_call(const std::string& name, py::handle name_obj, py::handle args_obj,
                                 py::handle state) {
        // None of the accepted functions takes a state, so one is refused before the name is
        // looked at.
        if (!state.is_none()) refuse(shown(name_obj) + " is given a state");
        for (const char* f : kScalarFunctions)
            if (name == f) return build_scalar(args_obj);
        if (name == kTimestampFunction) return build_timestamp(args_obj);
        refuse("'py/function' " + shown(name_obj) + " is not a value that a snapshot holds");
    }

    static py::object build_scalar(py::handle args_obj) {
        py::tuple args = tuple_of(args_obj, 2, 2, "a numpy scalar");
        py::handle dtype = args[0];
        // Uses isinstance and not an exact type test, because numpy's dtype objects may belong to
        // subclasses of numpy.dtype.
        int is_dtype = PyObject_IsInstance(dtype.ptr(), lib::numpy().dtype().ptr());
        if (is_dtype < 0) throw py::error_already_set();
        if (!is_dtype) refuse("a numpy scalar has no dtype");
        std::string kind = utf8_of(dtype.attr(kKind()), "a dtype kind");
        // Lets through bool, signed, unsigned and float kinds. Object, text and structured types
        // are refused before any bytes are read as them.
        if (kind.size() != 1 || std::string("biuf").find(kind[0]) == std::string::npos ||
            !dtype.attr(kFields()).is_none())
            refuse("a numpy scalar is not a plain number");
        if (!PyBytes_CheckExact(args[1].ptr())) refuse("a numpy scalar's value is not bytes");
        // The equal size makes frombuffer yield exactly one element: "<i8" needs 8 bytes. Item 0
        // of that array is a numpy scalar and not a plain Python number.
        if (PyBytes_GET_SIZE(args[1].ptr()) != dtype.attr(kItemsize()).cast<Py_ssize_t>())
            refuse("a numpy scalar's value has the wrong size");
        py::object array = lib::numpy().frombuffer()(args[1], dtype);
        return array[py::int_(0)];
    }

    // _unpickle_timestamp(value, freq, tz[, resolution]): `value` counts units
    // of the resolution (nanoseconds when absent) since the epoch, in UTC.
    static py::object build_timestamp(py::handle args_obj) {
        py::tuple args = tuple_of(args_obj, 3, 4, "a Timestamp");
        long long value = int64_of(args[0], "a Timestamp's value");
        // numpy keeps the smallest 64-bit integer for NaT, so it cannot stand for a moment in
        // time.
        if (value == INT64_MIN) refuse("a Timestamp's value is NaT");
        if (!args[1].is_none()) refuse("a Timestamp has a frequency");
        py::object tz = tz_of(args[2]);
        const char* unit = "ns";
        if (args.size() == 4) {
            long long reso = int64_of(args[3], "a Timestamp's resolution");
            // The unit decides what value means: 1000 with resolution 8 is 1000 ms, one second
            // after the epoch. A Timestamp with only three arguments keeps "ns".
            switch (reso) {
                case 7: unit = "s"; break;
                case 8: unit = "ms"; break;
                case 9: unit = "us"; break;
                case 10: unit = "ns"; break;
                default: refuse("a Timestamp's resolution is unknown");
            }
        }
        py::object stamp = lib::pandas().Timestamp()(lib::numpy().datetime64()(py::int_(value), unit));
        // The stamp has no zone yet but reads as UTC, so it is marked as UTC first and then
        // converted, which keeps the moment. A value of 0 with a +08:00 zone gives 08:00 on 1
        // January 1970; localizing straight to that zone would give midnight there, a different
        // moment.
        if (!tz.is_none()) stamp = stamp.attr(kTzLocalize())(kUTC()).attr(kTzConvert())(tz);
        return stamp;
    }
};

}  // namespace

py::object jsonpickle_loads(py::handle text) {
    py::object tree = lib::json().loads()(text);
    // A new Decoder for each text starts the numbering afresh, so a reference cannot reach an
    // object from an earlier document. Errors from json itself pass through as they are.
    Decoder decoder;
    return decoder.restore(tree, 0);
}

}  // namespace kv
