// korvane.mod.velto.research.normal_query.querytext: fundamentals queries
// written with table objects, field objects and comparison operators, turned
// into the query text that the web API evaluates.
//
// The builder knows no schema: any table name, field name and operand is
// written as it is; what exists and what it means is decided where the text
// is evaluated.
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kName{"name"};
const kv::Name kKey{"key"};
const kv::Name kEncode{"_encode"};
const kv::Name kFields{"fields"};
const kv::Name kFilters{"filters"};
const kv::Name kLimit{"_limit"};
const kv::Name kOffset{"_offset"};
const kv::Name kAppend{"append"};
const kv::Name kEmpty{""};

const char* const kTables[] = {
    "bonus",      "valuation",   "balance",     "cashflow",  "income",        "profit_report", "profit_forecast",
    "operating",  "debtrepay",   "profit",      "growth",    "cashflow_sq",   "income_sq",     "profit_sq",
    "growth_sq",  "asharevalue", "ashareoperate", "asharedebt", "ashareprofit",
};

kv::Globals g;
const kv::Name kStrModelAttr{"StrModelAttr"};

// `format(obj, "")`, as "{}" fills its slot.
py::object formatted(py::handle obj) { return kv::steal(PyObject_Format(obj.ptr(), kEmpty().ptr())); }

py::object concat(std::initializer_list<py::handle> parts) {
    py::list items;
    for (py::handle p : parts) items.append(p);
    return kv::steal(PyUnicode_Join(kEmpty().ptr(), items.ptr()));
}

// ------------------------------------------------------------------ operands

bool is_number(py::handle o) {
    PyObject* p = o.ptr();
    if (PyLong_CheckExact(p) || PyFloat_CheckExact(p) || PyComplex_CheckExact(p)) return true;
    int r = PyObject_IsInstance(p, kv::lib::numbers().Number().ptr());
    kv::check(r >= 0);
    return r == 1;
}

bool is_iterable(py::handle o) {
    PyObject* p = o.ptr();
    if (PyList_CheckExact(p) || PyTuple_CheckExact(p) || PyDict_CheckExact(p) || PyAnySet_CheckExact(p) ||
        PyRange_Check(p) || PyBytes_CheckExact(p))
        return true;
    int r = PyObject_IsInstance(p, kv::lib::collections_abc().Iterable().ptr());
    kv::check(r >= 0);
    return r == 1;
}

// A text operand: its literal (repr) at the top level, the bare text inside
// a list (where the list's own text form quotes it).
py::object encode_text(py::handle text_form, bool top) {
    py::str text = kv::str(text_form);
    return top ? py::object(kv::repr(text)) : py::object(text);
}

// _encode(self, o, top=1)
py::object encode(py::handle self, py::handle o, py::handle top) {
    PyObject* p = o.ptr();
    if (PyUnicode_Check(p)) return encode_text(o, kv::truth(top));
    if (p == Py_None || p == Py_True || p == Py_False || is_number(o)) return py::reinterpret_borrow<py::object>(o);
    if (is_iterable(o)) {
        // Nested operands recurse through Python calls; a list that holds
        // itself ends in RecursionError rather than exhausting the C stack.
        if (Py_EnterRecursiveCall(" while encoding a query operand")) throw py::error_already_set();
        try {
            py::list out;
            py::object it = kv::steal(PyObject_GetIter(p));
            py::object zero = py::int_(0);
            while (PyObject* item = PyIter_Next(it.ptr())) {
                py::object held = py::reinterpret_steal<py::object>(item);
                py::object method = self.attr(kEncode());
                out.append(method(held, zero));
            }
            if (PyErr_Occurred()) throw py::error_already_set();
            Py_LeaveRecursiveCall();
            return std::move(out);
        } catch (...) {
            Py_LeaveRecursiveCall();
            throw;
        }
    }
    return encode_text(kv::str(o), kv::truth(top));
}

// ------------------------------------------------------------------ field objects

py::object attr_init(kv::Args& a) {
    py::setattr(a[0], kName(), a[1]);
    py::setattr(a[0], kKey(), a[2]);
    return py::none();
}

py::object attr_str(kv::Args& a) {
    py::object name = a[0].attr(kName()), key = a[0].attr(kKey());
    py::object n = formatted(name), k = formatted(key);
    return concat({n, py::str("."), k});
}

// A binary condition "{}.{}<op>{}" or a call condition "{}.{}.<fn>({})".
struct Condition {
    const char* method;
    const char* before;
    const char* after;
};

const Condition kConditions[] = {
    {"__eq__", "==", ""},       {"__ne__", "!=", ""},       {"__lt__", "<", ""},        {"__gt__", ">", ""},
    {"__le__", "<=", ""},       {"__ge__", ">=", ""},       {"in_", ".in_(", ")"},      {"is_", ".is_(", ")"},
    {"any_", ".any_(", ")"},    {"all_", ".all_(", ")"},
};

py::object condition(py::handle self, py::handle obj, const Condition& c) {
    py::object name = self.attr(kName()), key = self.attr(kKey());
    py::object operand = self.attr(kEncode())(obj);
    py::object n = formatted(name), k = formatted(key), v = formatted(operand);
    return concat({n, py::str("."), k, py::str(c.before), v, py::str(c.after)});
}

// ------------------------------------------------------------------ table objects

py::object model_init(kv::Args& a) {
    py::setattr(a[0], kName(), a[1]);
    return py::none();
}

py::object model_str(kv::Args& a) { return a[0].attr(kName()); }

// Any name that ordinary lookup does not find is a field of the table.
py::object model_getattr(kv::Args& a) {
    // `name` is read without falling back to __getattr__ itself, so a table
    // object made without its constructor fails plainly instead of recursing.
    py::object name = kv::steal(PyObject_GenericGetAttr(a[0].ptr(), kName().ptr()));
    return g[kStrModelAttr](name, a[1]);
}

// ------------------------------------------------------------------ query objects

py::object query_init(kv::Args& a) {
    py::handle self = a[0];
    py::setattr(self, kFields(), a[1]);
    py::setattr(self, kFilters(), py::list());
    py::setattr(self, kLimit(), py::none());
    py::setattr(self, kOffset(), py::none());
    return py::none();
}

py::object query_filter(kv::Args& a) {
    py::handle self = a[0];
    py::object filters = self.attr(kFilters());
    for (py::handle item : a.tuple(1)) {
        if (PyList_CheckExact(filters.ptr())) {
            kv::check(PyList_Append(filters.ptr(), item.ptr()) == 0);
        } else {
            filters.attr(kAppend())(item);
        }
    }
    return py::reinterpret_borrow<py::object>(self);
}

py::object query_set(kv::Args& a, const kv::Name& slot) {
    py::setattr(a[0], slot(), a[1]);
    return py::reinterpret_borrow<py::object>(a[0]);
}

// ".limit(%s)" % value, the host's % formatting (a tuple value is unpacked
// as `%` unpacks it).
py::object part(const char* format, py::handle value) {
    if (value.is_none()) return py::str("");
    return kv::steal(PyUnicode_Format(py::str(format).ptr(), value.ptr()));
}

py::object query_str(kv::Args& a) {
    py::handle self = a[0];
    py::object fields = self.attr(kFields());
    py::list shown;
    for (py::handle f : fields) shown.append(kv::str(f));
    py::str sep(", ");
    py::object field_list = kv::steal(PyUnicode_Join(sep.ptr(), shown.ptr()));
    py::object filters = self.attr(kFilters());
    py::object condition_list = kv::steal(PyUnicode_Join(sep.ptr(), filters.ptr()));
    py::object limit = part(".limit(%s)", self.attr(kLimit()));
    py::object offset = part(".offset(%s)", self.attr(kOffset()));
    return concat({py::str("query("), field_list, py::str(").filter("), condition_list, py::str(")"), limit, offset});
}

}  // namespace

KV_MODULE(querytext, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("numbers") = kv::lib::numbers().module();
    m.attr("Iterable") = kv::lib::collections_abc().Iterable();

    kv::ClassBuilder attr_cls("StrModelAttr", m);
    attr_cls.def("__init__", {kv::arg("self"), kv::arg("name"), kv::arg("key")}, attr_init);
    attr_cls.def("_encode", {kv::arg("self"), kv::arg("o"), kv::arg("top", py::int_(1))},
                 [](kv::Args& a) { return encode(a[0], a[1], a[2]); });
    attr_cls.def("__str__", {kv::arg("self")}, attr_str);
    for (const Condition& c : kConditions) {
        attr_cls.def(c.method, {kv::arg("self"), kv::arg("obj")},
                     [&c](kv::Args& a) { return condition(a[0], a[1], c); });
    }
    // Defining __eq__ without __hash__ leaves field objects unhashable.
    m.attr("StrModelAttr") = attr_cls.build();

    kv::ClassBuilder model_cls("StrModel", m);
    model_cls.def("__init__", {kv::arg("self"), kv::arg("name")}, model_init);
    model_cls.def("__str__", {kv::arg("self")}, model_str);
    model_cls.def("__getattr__", {kv::arg("self"), kv::arg("key")}, model_getattr);
    py::object StrModel = model_cls.build();
    m.attr("StrModel") = StrModel;

    kv::ClassBuilder query_cls("StrQuery", m);
    query_cls.def("__init__", {kv::arg("self"), kv::star("args")}, query_init);
    query_cls.def("filter", {kv::arg("self"), kv::star("args")}, query_filter);
    query_cls.def("limit", {kv::arg("self"), kv::arg("limit")}, [](kv::Args& a) { return query_set(a, kLimit); });
    query_cls.def("offset", {kv::arg("self"), kv::arg("limit")}, [](kv::Args& a) { return query_set(a, kOffset); });
    query_cls.def("__str__", {kv::arg("self")}, query_str);
    m.attr("StrQuery") = query_cls.build();

    py::list all;
    for (const char* table : kTables) {
        m.attr(table) = StrModel(table);
        all.append(table);
    }
    m.attr("__all__") = all;
}
