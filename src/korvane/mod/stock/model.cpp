// korvane.mod.stock.model: instrument types, the instrument record and the
// commission setting records.
#include <initializer_list>

#include "kvcore/kvcore.hpp"
#include "kvcore/pyseq.hpp"

namespace {

// Defines the instrument types, an instrument record with alternative field names, and the setting
// objects that describe a commission. The type table becomes an enum, from which the account
// groups are drawn and to which a record's text type is converted. A record lets the host class
// fill its fields, then adds the aliases, and its display hides the host names they stand for. A
// setting keeps its keyword arguments in a dict named values, and attribute and item access both
// read that dict with the same fallbacks.
struct Member {
    const char* name;
    const char* value;
};

// Each name here appears in exactly one of the three account groups below. A new type needs a
// place in a group as well, or it will belong to no account list.
const Member kInstrumentTypes[] = {
    {"STOCK", "stock"}, {"FUTURES", "futures"}, {"FUND", "fund"},
    {"ETF", "etf"},     {"LOF", "lof"},         {"QDII", "qdii"},
    {"FJA", "fja"},     {"FJB", "fjb"},         {"INDEX", "index"},
    {"COM_FUTURES", "commodity_futures"},       {"BOND_FUTURES", "bond_futures"},
    {"REPO", "repo"},   {"OPTION", "option"},   {"CBOND", "cbond"},
};

using Names = std::initializer_list<const char*>;
const Names kStockAccount = {"STOCK", "FUND", "ETF", "LOF", "QDII", "FJA", "FJB", "INDEX", "REPO", "CBOND"};
const Names kFutureAccount = {"FUTURES", "COM_FUTURES", "BOND_FUTURES"};
const Names kOptionAccount = {"OPTION"};

kv::Globals globals;
const kv::Name kInstrumentType{"INSTRUMENT_TYPE"};
const kv::Name kStr2Enum{"instrument_type_str2enum"};
const kv::Name kMapping{"MAPPING"};
const kv::Name kType{"type"};
const kv::Name kValues{"values"};
const kv::Name kItems{"items"};
const kv::Name kGet{"get"};
const kv::Name kName{"__name__"};
const kv::Name kSymbol{"symbol"};
const kv::Name kDefault{"default"};
const kv::Name kEmpty{""};

// ------------------------------------------------------------ instrument types

py::list grouping(py::handle enum_cls, Names members) {
    // Keeps the order of the name list. A name that the enum lacks raises here, which makes the
    // module's import fail.
    py::list out;
    for (const char* name : members) out.append(enum_cls.attr(name));
    return out;
}

// The member whose value is `type_str`; an unknown text is "not implemented".
py::object instrument_type_str2enum(py::handle type_str) {
    py::object enum_cls = globals[kInstrumentType];
    try {
        // Calling the enum looks a member up by value, so "etf" gives ETF while the member name
        // "COM_FUTURES" is not accepted; its value is "commodity_futures".
        return enum_cls(type_str);
    } catch (py::error_already_set& e) {
        // The enum reports an unknown value as ValueError; other exceptions pass through
        // unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        kv::raise_while_handling(e, PyExc_NotImplementedError);
    }
}

// ------------------------------------------------------------ instrument record

// Runs the host initialiser, then binds each alias of MAPPING to the very
// object stored under its host field.
py::object instrument_init(py::handle base_init, py::handle self, py::handle dic) {
    // Must come first, because the loop below reads fields that the host initialiser stores in the
    // instance dictionary.
    base_init(self, dic);
    py::object mapping = self.attr(kMapping());
    for (py::handle pair : mapping.attr(kItems())()) {
        auto [alias, field] = kv::unpack2(pair);
        py::dict attrs = kv::instance_dict(self);
        // A host field missing from the dictionary raises KeyError, so a record without
        // listed_date, de_listed_date or order_book_id cannot be built.
        py::object value = kv::steal(PyObject_GetItem(attrs.ptr(), field.ptr()));
        // Writes to the dictionary directly, without going through attribute assignment. The alias
        // is a separate entry: rebinding listed_date later does not move start_date along with it.
        kv::check(PyDict_SetItem(attrs.ptr(), alias.ptr(), value.ptr()) == 0);
    }
    return py::none();
}

// Calls `f(name, value)` for each entry of the instance dictionary, in order,
// except the host fields that MAPPING aliases.
template <class F>
void each_shown_field(py::handle self, F&& f) {
    py::object hidden = self.attr(kMapping()).attr("values")();
    // A list of the entries is taken first, so code run by the callback, such as a value's repr,
    // can change the instance without disturbing the loop. The list also keeps the borrowed names
    // and values alive.
    py::list entries = kv::steal(PyDict_Items(kv::instance_dict(self).ptr()));
    for (py::handle entry : entries) {
        PyObject* name = PyTuple_GET_ITEM(entry.ptr(), 0);
        // Compares with the values of MAPPING, the host names: listed_date is skipped and
        // start_date is shown.
        int skip = PySequence_Contains(hidden.ptr(), name);
        kv::check(skip >= 0);
        if (!skip) f(name, PyTuple_GET_ITEM(entry.ptr(), 1));
    }
}

py::object instrument_repr(py::handle self) {
    py::list pieces;
    each_shown_field(self, [&](PyObject* name, PyObject* value) {
        py::object shown = kv::steal(PyObject_Format(name, kEmpty().ptr()));
        py::str value_repr = kv::repr(value);
        pieces.append(kv::steal(PyUnicode_FromFormat("%S=%U", shown.ptr(), value_repr.ptr())));
    });
    py::object joined = kv::steal(PyUnicode_Join(py::str(", ").ptr(), pieces.ptr()));
    // Uses the name of the object's actual class, so a subclass shows its own name before the
    // parentheses.
    py::object type_name = kv::steal(PyObject_Format(py::type::handle_of(self).attr(kName()).ptr(), kEmpty().ptr()));
    return kv::steal(PyUnicode_FromFormat("%S(%U)", type_name.ptr(), joined.ptr()));
}

// The dict is new on each call but holds the same value objects, so adding or removing keys leaves
// the record alone while changing a mutable value does not.
py::object show_valid_fields(py::handle self) {
    py::dict out;
    each_shown_field(self, [&](PyObject* name, PyObject* value) {
        kv::check(PyDict_SetItem(out.ptr(), name, value) == 0);
    });
    return out;
}

py::object enum_type(py::handle self) {
    py::object type_str = self.attr(kType());
    // Converted on each access, so it follows a later change of type; a text outside the enum
    // raises NotImplementedError.
    return globals[kStr2Enum](type_str);
}

// ------------------------------------------------------------ commission settings

// The bag of a setting, read without the attribute fallback (a copy made
// without the constructor has none, and asking the fallback would recurse).
PyObject* bag_of(py::handle self) { return PyObject_GenericGetAttr(self.ptr(), kValues().ptr()); }

bool is_symbol(py::handle key) {
    // An exact str is compared directly; other keys, str subclasses included, use Python equality,
    // which may run their own code.
    if (PyUnicode_CheckExact(key.ptr())) return PyUnicode_Compare(key.ptr(), kSymbol().ptr()) == 0;
    return kv::eq(key, kSymbol());
}

// The entry of the bag under `key`; "symbol" falls back to "default", any
// other key to None.
py::object bag_lookup(py::handle bag, py::handle key) {
    // This is why a style without a symbol is filed under "default" by set_symbol_cal_style, and
    // why an unset type reads as None instead of raising.
    py::handle dflt = is_symbol(key) ? kDefault() : py::handle(Py_None);
    if (PyDict_CheckExact(bag.ptr())) {
        PyObject* v = PyDict_GetItemWithError(bag.ptr(), key.ptr());
        // An entry that exists is returned even when it is None, so symbol=None does not turn into
        // "default".
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return bag.attr(kGet())(key, dflt);
}

// Python calls this just when normal lookup fails. An entry named like a real attribute, such as
// values, is therefore reachable by item access but not as an attribute.
py::object setting_getattr(py::handle self, py::handle item) {
    PyObject* bag = bag_of(self);
    if (!bag) {
        // Just a missing bag is turned into the usual attribute error. Copying and unpickling
        // probe an empty instance for __setstate__ before its state is restored, and they need
        // that AttributeError to fall back to filling the instance dictionary.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%S'", Py_TYPE(self.ptr())->tp_name,
                     item.ptr());
        throw py::error_already_set();
    }
    return bag_lookup(kv::steal(bag), item);
}

// Shares the lookup with attribute access, so a missing key gives None, or "default" for symbol,
// and not KeyError.
py::object setting_getitem(py::handle self, py::handle item) { return bag_lookup(kv::steal(bag_of(self)), item); }

py::object setting_init(py::handle self, py::dict kwargs) {
    // The setting gets its own dict, which commission code later extends in place; the values
    // inside it are shared, not copied.
    py::object bag = kv::steal(PyDict_Copy(kwargs.ptr()));
    kv::check(PyObject_SetAttr(self.ptr(), kValues().ptr(), bag.ptr()) == 0);
    return py::none();
}

// The instance dictionary as its state. The bag answers every name, so the
// state must not be looked up on the instance, where it would read as None.
py::object setting_getstate(py::handle self) { return kv::instance_dict(self); }

py::object setting_subclass(py::module_& m, const char* name, py::handle base) {
    py::object base_init = base.attr("__init__");
    kv::ClassBuilder cls(name, m, py::make_tuple(base));
    cls.def("__init__", {kv::arg("self"), kv::starstar("kwargs")}, [base_init](kv::Args& a) {
        // Passes the keywords on to the base initialiser captured above. The subclasses add no
        // data of their own: their class is what the commission code tests to tell a rate from a
        // flat fee.
        base_init(a[0], **a.dict(1));
        return py::none();
    });
    return cls.build();
}

}  // namespace

KV_MODULE(model, m) {
    globals.bind(m);
    py::object BaseInstrument = py::module_::import("vlquant.model.instrument").attr("Instrument");
    py::object CustomEnum = py::module_::import("vlquant.const").attr("CustomEnum");
    m.attr("BaseInstrument") = BaseInstrument;
    m.attr("CustomEnum") = CustomEnum;
    m.attr("six") = kv::lib::six().module();

    kv::ClassBuilder types("INSTRUMENT_TYPE", m, py::make_tuple(CustomEnum));
    for (const Member& member : kInstrumentTypes) types.attr(member.name, py::str(member.value));
    py::object INSTRUMENT_TYPE = types.build();
    m.attr("INSTRUMENT_TYPE") = INSTRUMENT_TYPE;
    // The groups hold enum members, not text, so they can be built just after the enum class
    // exists.
    m.attr("INST_TYPE_IN_STOCK_ACCOUNT") = grouping(INSTRUMENT_TYPE, kStockAccount);
    m.attr("INST_TYPE_IN_FUTURE_ACCOUNT") = grouping(INSTRUMENT_TYPE, kFutureAccount);
    m.attr("INST_TYPE_IN_OPTION_ACCOUNT") = grouping(INSTRUMENT_TYPE, kOptionAccount);

    kv::def(m, "instrument_type_str2enum", {kv::arg("type_str")},
            [](kv::Args& a) { return instrument_type_str2enum(a[0]); });

    // Keys are the aliases and values the host fields; instrument_init and each_shown_field both
    // depend on this direction.
    py::dict mapping;
    mapping["start_date"] = "listed_date";
    mapping["end_date"] = "de_listed_date";
    mapping["symbol"] = "order_book_id";
    // Fetched from the host class itself, so the wrapper calls that initialiser and not the one
    // being defined here.
    py::object base_init = BaseInstrument.attr("__init__");
    kv::ClassBuilder instrument("Instrument", m, py::make_tuple(BaseInstrument));
    instrument.attr("MAPPING", mapping);
    instrument.def("__init__", {kv::arg("self"), kv::arg("dic")},
                   [base_init](kv::Args& a) { return instrument_init(base_init, a[0], a[1]); });
    instrument.def_property("enum_type", [](kv::Args& a) { return enum_type(a[0]); });
    instrument.def("show_valid_fields", {kv::arg("self")}, [](kv::Args& a) { return show_valid_fields(a[0]); });
    instrument.def("__repr__", {kv::arg("self")}, [](kv::Args& a) { return instrument_repr(a[0]); });
    m.attr("Instrument") = instrument.build();

    kv::ClassBuilder per_object("PerObject", m);
    per_object.def("__init__", {kv::arg("self"), kv::starstar("kwargs")},
                   [](kv::Args& a) { return setting_init(a[0], a.dict(1)); });
    per_object.def("__getattr__", {kv::arg("self"), kv::arg("item")},
                   [](kv::Args& a) { return setting_getattr(a[0], a[1]); });
    per_object.def("__getitem__", {kv::arg("self"), kv::arg("item")},
                   [](kv::Args& a) { return setting_getitem(a[0], a[1]); });
    // Item access answers every index, so sequence iteration would never end:
    // a setting is not iterable (iteration and `in` raise TypeError).
    per_object.attr("__iter__", py::none());
    // Defined on the class so that copying finds it by normal lookup, before __getattr__ could
    // answer None for the name.
    per_object.def("__getstate__", {kv::arg("self")}, [](kv::Args& a) { return setting_getstate(a[0]); });
    py::object PerObject = per_object.build();
    m.attr("PerObject") = PerObject;
    m.attr("PerShare") = setting_subclass(m, "PerShare", PerObject);
    m.attr("PerTrade") = setting_subclass(m, "PerTrade", PerObject);
}
