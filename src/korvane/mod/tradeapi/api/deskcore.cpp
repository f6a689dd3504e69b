#include "korvane/mod/tradeapi/api/deskcore.hpp"

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvcore/datetext.hpp"
#include "kvcore/decimals.hpp"

namespace desk {
namespace {

const kv::Name kValue2Member{"_value2member_map_"};
const kv::Name kMemberName{"_name_"};
const kv::Name kName{"name"};
const kv::Name kReConvert{"re_convert"};
const kv::Name kReRevert{"re_revert"};
const kv::Name kPriceRevert{"price_revert"};
const kv::Name kMatch{"match"};
const kv::Name kRevertName{"revert"};
const kv::Name kNameDict{"NameDict"};
const kv::Name kSystemLog{"system_log"};
const kv::Name kTradeException{"TradeException"};
const kv::Name kMarket{"MARKET"};
const kv::Name kSide{"SIDE"};
const kv::Name kPriceType{"PRICETYPE"};
const kv::Name kRevert{"revert"};
const kv::Name kGet{"get"};
const kv::Name kInfo{"info"};
const kv::Name kError{"error"};
const kv::Name kExtra{"extra"};
const kv::Name kStatus{"status"};
const kv::Name kParams{"params"};
const kv::Name kFundToken{"fund_token"};
const kv::Name kReqType{"ReqType"};
const kv::Name kMethod{"method"};
const kv::Name kFunID{"FunID"};
const kv::Name kResult{"result"};
const kv::Name kArray{"Array"};
const kv::Name kId{"id"};
const kv::Name kMessage{"message"};
const kv::Name kGetToken{"_get_account_token"};
const kv::Name kTraderRpc{"_trader_rpc"};
const kv::Name kCallRpcJson{"call_rpc_json"};

py::object call1(py::handle f, py::handle a) {
    // The array has exactly one slot, so the argument count is passed without the vectorcall
    // offset flag; with that flag the callee could write to the slot before it.
    PyObject* args[1] = {a.ptr()};
    return kv::steal(PyObject_Vectorcall(f.ptr(), args, 1, nullptr));
}

// row[key]: the lookup failure of a missing key is the mapping's own.
py::object required(py::handle row, py::handle key) try {
    if (PyDict_CheckExact(row.ptr())) {
        PyObject* v = PyDict_GetItemWithError(row.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key.ptr());
        throw py::error_already_set();
    }
    return kv::steal(PyObject_GetItem(row.ptr(), key.ptr()));
}
KV_PASS_ON

py::object zero() {
    static PyObject* z = PyLong_FromLong(0);
    return py::reinterpret_borrow<py::object>(z);
}

py::str empty_text() {
    static PyObject* e = PyUnicode_FromString("");
    return py::reinterpret_borrow<py::str>(e);
}

py::object round4(py::handle x) { return kv::round_to(x, 4); }

// The date text, one space when the date is true, then the time text.
py::object stamp(py::handle date, py::handle time) try {
    py::str d = kv::str(date);
    py::str t = kv::str(time);
    py::object text;
    if (kv::truth(date)) {
        static PyObject* space = PyUnicode_FromString(" ");
        py::object dd = kv::steal(PyUnicode_Concat(d.ptr(), space));
        text = kv::steal(PyUnicode_Concat(dd.ptr(), t.ptr()));
    } else {
        text = t;
    }
    return kv::timestamp_from_date_time(text);
}
KV_PASS_ON

py::object symbol(const Tables& t, py::handle code) try {
    py::object suffix = t.market(code);
    py::str text = kv::str(code);
    if (!kv::truth(suffix)) return std::move(text);
    static PyObject* point = PyUnicode_FromString(".");
    py::object with_point = kv::steal(PyUnicode_Concat(text.ptr(), point));
    py::str s = kv::str(suffix);
    return kv::steal(PyUnicode_Concat(with_point.ptr(), s.ptr()));
}
KV_PASS_ON


// SideMixin.revert: the name of the member whose code is `num`, else `num`.
py::object side_revert_impl(py::handle cls, py::handle num) {
    // The enumeration's own lookup by value, taken directly when the value
    // is a key of its value map (hashable and present).
    PyObject* map = PyObject_GetAttr(cls.ptr(), kValue2Member().ptr());
    // The direct map lookup saves a call into the enumeration class. The map's values are the
    // members themselves, so the name is read straight from the member found.
    if (map && PyDict_Check(map)) {
        PyObject* member = PyDict_GetItemWithError(map, num.ptr());
        Py_DECREF(map);
        if (member) return py::reinterpret_borrow<py::object>(member).attr(kMemberName());
        // An unhashable `num` makes the lookup fail with a TypeError. It is cleared so that the
        // class call below can decide; a pending error must not be left set when calling into
        // Python.
        PyErr_Clear();
    } else {
        Py_XDECREF(map);
        PyErr_Clear();
    }
    PyObject* member = PyObject_CallOneArg(cls.ptr(), num.ptr());
    if (!member) {
        // ValueError is how an enumeration reports an unknown value, so the code is handed back
        // unchanged. Other errors are passed on to the caller.
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(num);
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(member).attr(kName());
}

// The market tables' patterns are of two shapes, matched here without the
// regular-expression engine for ASCII text:
//   "^(P.+)\\.SUF$"       P a literal (maybe empty), SUF letters
//   "^(A|B|...)\\d+$"      A, B, ... literal digit texts
// Any other pattern, and text that is not ASCII (or not text at all), goes to
// the compiled pattern of the re module, which decides.
struct Pattern {
    // Engine is the default, so a pattern that parse_pattern does not fully recognise falls back
    // to the compiled regular expression.
    enum Kind { Engine, Suffix, Digits } kind = Engine;
    std::string prefix, suffix;
    // The literal digit texts of a Digits pattern, in the order written; unused by the other
    // kinds.
    std::vector<std::string> alts;
    // Set for natively matched patterns as well, because a symbol that is not plain ASCII text
    // still needs the engine.
    py::object compiled;
};

bool all_of(const std::string& s, bool (*pred)(char)) {
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}
bool is_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Recognises only the two shapes exactly and returns an Engine pattern for anything else. For
// ^(00.+)\.SZ$ the tail is found at index 4, which gives prefix "00" and suffix "SZ". For
// ^(60|68)\d+$ the body is "60|68", which gives two alternatives.
Pattern parse_pattern(const std::string& p) {
    Pattern out;
    const std::string head = "^(";
    if (p.compare(0, head.size(), head) != 0) return out;
    const std::string tail_suffix = ".+)\\.";
    size_t dot = p.find(tail_suffix);
    // The length test guarantees at least one character between the escaped point and the final
    // `$`, which also keeps the unsigned subtraction for the suffix length from wrapping.
    if (dot != std::string::npos && p.size() > dot + tail_suffix.size() + 1 && p.back() == '$') {
        std::string prefix = p.substr(2, dot - 2);
        std::string suffix = p.substr(dot + tail_suffix.size(), p.size() - 1 - dot - tail_suffix.size());
        // Restricting both parts to plain letters and digits rules out regular-expression
        // operators, so comparing bytes gives the same answer as the engine would.
        if (all_of(prefix, is_alnum) && !suffix.empty() && all_of(suffix, is_alpha)) {
            out.kind = Pattern::Suffix;
            out.prefix = prefix;
            out.suffix = suffix;
        }
        return out;
    }
    const std::string digits_tail = ")\\d+$";
    // The strict comparison ensures that head and tail do not overlap and that the body has at
    // least one character.
    if (p.size() > head.size() + digits_tail.size() &&
        p.compare(p.size() - digits_tail.size(), digits_tail.size(), digits_tail) == 0) {
        std::string body = p.substr(2, p.size() - 2 - digits_tail.size());
        std::vector<std::string> alts;
        size_t start = 0;
        while (true) {
            size_t bar = body.find('|', start);
            std::string alt = body.substr(start, bar == std::string::npos ? std::string::npos : bar - start);
            // One empty or non-digit alternative rejects the whole pattern. `out` is still of kind
            // Engine here, because its fields are set only after the loop has accepted every
            // alternative.
            if (alt.empty() || !all_of(alt, is_digit)) return out;
            alts.push_back(alt);
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        out.kind = Pattern::Digits;
        out.alts = alts;
    }
    return out;
}

// `pattern.match(text) is not None` for ASCII text t[0, n).
bool native_match(const Pattern& p, const char* s, size_t n) {
    // `$` also matches before one final newline.
    size_t t = (n > 0 && s[n - 1] == '\n') ? n - 1 : n;
    if (p.kind == Pattern::Suffix) {
        size_t tail = p.suffix.size() + 1;
        // The extra 1 stands for the character that `.+` must consume. With prefix "00" and suffix
        // "SZ" the minimum is 6, so "00.SZ" fails, while "000001.SZ" has its point at index 6 and
        // matches. The test also keeps the comparisons below inside the text.
        if (t < p.prefix.size() + 1 + tail) return false;
        size_t body = t - tail;
        if (s[body] != '.' || std::memcmp(s + body + 1, p.suffix.data(), p.suffix.size()) != 0) return false;
        if (std::memcmp(s, p.prefix.data(), p.prefix.size()) != 0) return false;
        return std::memchr(s, '\n', body) == nullptr;  // `.` stops at a newline
    }
    for (const std::string& alt : p.alts) {
        // A text no longer than the alternative cannot match, since `\d+` needs one more digit:
        // with "60", the text "60" fails and "600000" matches. A failed alternative does not end
        // the search, because a later one may still fit.
        if (t <= alt.size() || std::memcmp(s, alt.data(), alt.size()) != 0) continue;
        size_t i = alt.size();
        while (i < t && is_digit(s[i])) ++i;
        if (i == t) return true;
    }
    return false;
}

// The matcher of each pattern text, kept for the process.
const Pattern& pattern_of(py::handle text) {
    // Entries are found by object identity, not by text, so an equal pattern held in another
    // string object gets its own entry. The matchers are allocated separately, which keeps
    // returned references valid when the vector grows.
    static std::vector<std::pair<PyObject*, Pattern*>> cache;
    for (auto& entry : cache)
        if (entry.first == text.ptr()) return *entry.second;
    Pattern* made = new Pattern();
    if (PyUnicode_Check(text.ptr()) && PyUnicode_IS_ASCII(text.ptr()))
        *made = parse_pattern(std::string(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(text.ptr())),
                                          static_cast<size_t>(PyUnicode_GET_LENGTH(text.ptr()))));
    // Compilation comes before the entry is added, so a pattern that the re module rejects raises
    // its error and is not cached.
    made->compiled = kv::lib::re().compile()(text);
    // Without this reference the string could be freed and its address reused by another pattern,
    // which would then be given the wrong matcher.
    Py_INCREF(text.ptr());  // kept with its matcher
    cache.emplace_back(text.ptr(), made);
    return *made;
}

bool pattern_match(py::handle pattern, py::handle symbol) {
    const Pattern& p = pattern_of(pattern);
    // Native matching covers ASCII only because `\d` in a Python text pattern also accepts other
    // Unicode digits. String subclasses and other objects go to the engine as well, so its type
    // errors are kept.
    if (p.kind != Pattern::Engine && PyUnicode_CheckExact(symbol.ptr()) && PyUnicode_IS_ASCII(symbol.ptr()))
        return native_match(p, reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(symbol.ptr())),
                            static_cast<size_t>(PyUnicode_GET_LENGTH(symbol.ptr())));
    return !p.compiled.attr(kMatch())(symbol).is_none();
}

// MARKET.convert / MARKET.revert: the value of the first pattern of the
// class's table that matches `symbol` from its start, else None.
py::object market_lookup(py::handle cls, const kv::Name& table_name, py::handle symbol) {
    py::object table = cls.attr(table_name());
    if (PyDict_CheckExact(table.ptr())) {
        PyObject *key, *value;
        Py_ssize_t pos = 0;
        // The walk follows the dict's insertion order, which decides the result when several
        // patterns match the same symbol.
        while (PyDict_Next(table.ptr(), &pos, &key, &value)) {
            // PyDict_Next lends its references, and matching may run Python code, so key and value
            // are held for the duration of the step.
            py::object hold_key = py::reinterpret_borrow<py::object>(key);
            py::object hold_value = py::reinterpret_borrow<py::object>(value);
            if (pattern_match(hold_key, symbol)) return hold_value;
        }
        return py::none();
    }
    // Other mappings are walked through their own items method, which respects an overridden order
    // or content.
    py::object items = table.attr("items")();
    for (py::handle item : items) {
        py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        if (pattern_match(pair[0], symbol)) return pair[1];
    }
    return py::none();
}

py::object pricetype_revert_impl(py::handle cls, py::handle num) {
    py::object table = cls.attr(kPriceRevert());
    return get_or(table, num, py::none());
}

}  // namespace

namespace {
// The plain functions behind the Python revert methods, used only for identity comparison. They
// are null until set_native runs, and while null, resolve selects the Python method.
PyObject* native_side = nullptr;
PyObject* native_market = nullptr;
PyObject* native_price = nullptr;

// The class method `revert` of the table that `self` carries under `name`:
// the class, and whether the method is still the one defined here.
py::object resolve(py::handle self, const kv::Name& name, PyObject* native, bool& is_native) {
    py::object cls = self.attr(name());
    py::object bound = cls.attr(kRevertName());
    // All conditions must hold for the C++ shortcut: the bound method wraps the registered
    // function and is bound to this very class. A subclass that overrides revert, or a replacement
    // put on the class, fails the test and is called as Python code.
    is_native = native && PyMethod_Check(bound.ptr()) && PyMethod_GET_FUNCTION(bound.ptr()) == native &&
                PyMethod_GET_SELF(bound.ptr()) == cls.ptr();
    // The result has two meanings, told apart by `is_native`: the class to hand to the C++ lookup,
    // or the bound method to call with the code.
    return is_native ? cls : bound;
}
}  // namespace

py::object side_revert(py::handle cls, py::handle num) { return side_revert_impl(cls, num); }
py::object market_convert(py::handle cls, py::handle symbol) { return market_lookup(cls, kReConvert, symbol); }
py::object market_revert(py::handle cls, py::handle symbol) { return market_lookup(cls, kReRevert, symbol); }
py::object pricetype_revert(py::handle cls, py::handle num) { return pricetype_revert_impl(cls, num); }

void set_native(py::handle side_mixin, py::handle market, py::handle pricetype) {
    auto func = [](py::handle cls) {
        // Reading the class __dict__ yields the classmethod object itself rather than a bound
        // method, and its __func__ is what resolve later compares with. The method must be defined
        // on the class itself; an inherited one is not found here.
        py::object cm = kv::steal(PyObject_GetItem(cls.attr("__dict__").ptr(), kRevertName().ptr()));
        return py::object(cm.attr("__func__")).release().ptr();  // kept for the process
    };
    native_side = func(side_mixin);
    native_market = func(market);
    native_price = func(pricetype);
}

Tables::Tables(py::handle self) : self_(self) {}

py::object Tables::market(py::handle code) const {
    // Resolved on first use and then reused, so a replacement of the class or its method is not
    // noticed by a Tables object that has already looked it up. The same holds for side and price.
    if (!market_) market_ = resolve(self_, kMarket, native_market, market_native_);
    if (market_native_) return market_lookup(market_, kReRevert, code);
    return call1(market_, code);
}

py::object Tables::side(py::handle code) const {
    if (!side_) side_ = resolve(self_, kSide, native_side, side_native_);
    if (side_native_) return side_revert_impl(side_, code);
    return call1(side_, code);
}

py::object Tables::price(py::handle code) const {
    if (!price_) price_ = resolve(self_, kPriceType, native_price, price_native_);
    if (price_native_) return pricetype_revert_impl(price_, code);
    return call1(price_, code);
}

const kv::Name kMissing{"__missing__"};
const kv::Name kGetItem{"__getitem__"};

// Does `mapping` read like a plain dict (a dict, or a subclass that keeps
// dict's lookup, get and has no __missing__)? The last such type is kept.
bool plain_lookup(PyObject* mapping) {
    if (PyDict_CheckExact(mapping)) return true;
    if (!PyDict_Check(mapping)) return false;
    static PyTypeObject* known = nullptr;
    PyTypeObject* t = Py_TYPE(mapping);
    if (t == known) return true;
    bool plain = _PyType_Lookup(t, kGetItem().ptr()) == _PyType_Lookup(&PyDict_Type, kGetItem().ptr()) &&
                 _PyType_Lookup(t, kGet().ptr()) == _PyType_Lookup(&PyDict_Type, kGet().ptr()) &&
                 _PyType_Lookup(t, kMissing().ptr()) == nullptr;
    if (plain) {
        // The cached type is kept alive so that its address cannot be taken by a different type,
        // which would then pass the pointer comparison.
        Py_INCREF(t);
        Py_XDECREF(known);
        known = t;
    }
    return plain;
}

// The default is used only when the key is absent. A key that is present with the value None
// returns None, so Conv::OrZero does not turn a stored None into 0.
py::object get_or(py::handle mapping, py::handle key, py::handle dflt) {
    if (plain_lookup(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    return mapping.attr(kGet())(key, dflt);
}

namespace {
// Can a record of this type be made empty and filled in place, giving what
// record_type(mapping) gives? True for a dict subclass that keeps dict's own
// construction (as NameDict does).
bool fills_in_place(py::handle record_type) {
    // A record factory that is not a type, such as a function, takes the slower route of filling a
    // dict and calling the factory with it.
    if (!PyType_Check(record_type.ptr())) return false;
    PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(record_type.ptr());
    if (!PyType_IsSubtype(tp, &PyDict_Type) || tp->tp_new != PyDict_Type.tp_new) return false;
    static PyObject* dict_init = PyObject_GetAttrString(reinterpret_cast<PyObject*>(&PyDict_Type), "__init__");
    PyObject* init = PyObject_GetAttrString(record_type.ptr(), "__init__");
    if (!init) {
        PyErr_Clear();
        return false;
    }
    // Looked up on the type, an inherited __init__ is the same descriptor object as dict's own, so
    // identity shows that construction has not been overridden.
    bool same = init == dict_init;
    Py_DECREF(init);
    return same;
}
}  // namespace

RecordType::RecordType(py::handle type) : type_(py::reinterpret_borrow<py::object>(type)) {
    // The answer of the last type asked, while that type is unchanged.
    static PyObject* last = nullptr;
    static unsigned int last_tag = 0;
    static bool last_answer = false;
    PyTypeObject* tp = PyType_Check(type.ptr()) ? reinterpret_cast<PyTypeObject*>(type.ptr()) : nullptr;
    // Python changes or clears a type's version tag when the type is modified, so an equal,
    // non-zero tag means the cached answer still holds. Zero means that no valid tag is assigned
    // and cannot be relied on.
    if (tp && last == type.ptr() && tp->tp_version_tag != 0 && tp->tp_version_tag == last_tag) {
        in_place_ = last_answer;
        return;
    }
    in_place_ = fills_in_place(type);
    if (tp) {
        Py_XDECREF(last);
        // The reference keeps the address from being reused by another type while it serves as the
        // cache key.
        Py_INCREF(type.ptr());
        last = type.ptr();
        // The tag is read after the check, because the attribute lookups made there can cause one
        // to be assigned.
        last_tag = tp->tp_version_tag;
        last_answer = in_place_;
    }
}

// Creates the record through tp_new without running __init__, which is equivalent for types
// accepted by fills_in_place, since dict's own __init__ adds nothing when it gets no arguments.
// For other types a plain dict is filled first and must go through finish_record.
py::object new_record(const RecordType& rt) {
    if (rt.in_place()) {
        static PyObject* empty = PyTuple_New(0);
        PyTypeObject* tp = reinterpret_cast<PyTypeObject*>(rt.type().ptr());
        return kv::steal(tp->tp_new(tp, empty, nullptr));
    }
    return py::dict();
}

py::object finish_record(const RecordType& rt, py::object rec) {
    if (rt.in_place()) return rec;
    return call1(rt.type(), rec);
}

py::object convert_row(const Tables& t, const Table& table, py::handle row, const RecordType& rt) try {
    py::object rec = new_record(rt);
    py::handle none = Py_None;
    for (size_t i = 0; i < table.size; ++i) {
        const Field& f = table.fields[i];
        py::object v;
        switch (f.conv) {
            case Conv::Copy: v = required(row, f.k1()); break;
            case Conv::OrNone: v = get_or(row, f.k1(), none); break;
            case Conv::OrZero: v = get_or(row, f.k1(), zero()); break;
            case Conv::Symbol: v = symbol(t, required(row, f.k1())); break;
            case Conv::Side: v = t.side(required(row, f.k1())); break;
            case Conv::PriceType: v = t.price(required(row, f.k1())); break;
            case Conv::Stamp: {
                py::object date = get_or(row, f.k1(), empty_text());
                v = stamp(date, required(row, f.k2()));
                break;
            }
            case Conv::StampBoth: {
                py::object date = required(row, f.k1());
                v = stamp(date, required(row, f.k2()));
                break;
            }
            case Conv::Pnl: {
                py::object net = get_or(row, f.k1(), none);
                if (!kv::truth(net)) {
                    py::object price = required(row, f.k2());
                    py::object cost = required(row, f.k3());
                    py::object amount = required(row, f.k4());
                    py::object diff = kv::steal(PyNumber_Subtract(price.ptr(), cost.ptr()));
                    net = kv::steal(PyNumber_Multiply(diff.ptr(), amount.ptr()));
                }
                v = round4(net);
                break;
            }
            case Conv::ProfitRate: {
                py::object cost = required(row, f.k2());
                if (kv::truth(cost)) {
                    py::object price = required(row, f.k1());
                    py::object diff = kv::steal(PyNumber_Subtract(price.ptr(), cost.ptr()));
                    py::object rate = kv::steal(PyNumber_TrueDivide(diff.ptr(), cost.ptr()));
                    v = round4(rate);
                } else {
                    v = py::none();
                }
                break;
            }
        }
        kv::check(PyDict_SetItem(rec.ptr(), f.out().ptr(), v.ptr()) == 0);
    }
    return finish_record(rt, std::move(rec));
}
KV_PASS_ON

py::str traceback_text(py::error_already_set& e, const kv::Site& own) {
    kv::trace_caught(e, own);
    py::handle tb = e.trace() ? py::handle(e.trace()) : py::handle(Py_None);
    py::object lines = kv::lib::traceback().format_exception()(e.type(), e.value(), tb);
    static PyObject* empty = PyUnicode_FromString("");
    return py::reinterpret_steal<py::str>(kv::check(PyUnicode_Join(empty, lines.ptr())));
}

// Builds a new dict instead of editing the request, because the request itself must keep its token
// to be sent. Status goes in first, so a request key of the same name would replace it.
py::dict log_record(const char* status, py::handle request) {
    py::dict rec;
    rec[kStatus()] = py::str(status);
    for (auto item : py::reinterpret_borrow<py::dict>(request)) {
        py::handle value = item.second;
        // Only the top level of a dict under params is filtered for the token; a params value of
        // another type is logged as it is.
        if (item.first.equal(kParams()) && PyDict_Check(value.ptr())) {
            py::dict params;
            for (auto p : py::reinterpret_borrow<py::dict>(value))
                if (!p.first.equal(kFundToken())) params[p.first] = p.second;
            rec[item.first] = params;
        } else {
            rec[item.first] = value;
        }
    }
    return rec;
}

py::object trade_exception(const kv::Globals& g, py::handle text) { return call1(g[kTradeException], text); }

void log(const kv::Globals& g, bool ok, const char* stem, py::handle request) {
    std::string message = std::string(stem) + (ok ? "_success" : "_fail");
    py::object logger = g[kSystemLog];
    logger.attr(ok ? kInfo() : kError())(py::str(message), py::arg("extra") = log_record(ok ? "success" : "fail", request));
}

void convert_failure(const kv::Globals& g, py::error_already_set& e, const char* stem, const char* prefix,
                     py::handle request, const kv::Site& own) {
    log(g, false, stem, request);
    py::str tb = traceback_text(e, own);
    py::str head = py::str(std::string(prefix) + ": ");
    py::object text = kv::steal(PyUnicode_Concat(head.ptr(), tb.ptr()));
    kv::raise_while_handling(e, trade_exception(g, text));
}

py::object account_query(const kv::Globals& g, py::handle self, const QuerySpec& q, const Table& table,
                         Shape shape) try {
    py::object token = self.attr(kGetToken())();
    py::dict params;
    params[kFunID()] = py::int_(q.fun_id);
    params[kFundToken()] = token;
    py::dict request;
    request[kReqType()] = py::int_(q.req_type);
    request[kMethod()] = py::str("stockzel");
    request[kParams()] = params;
    return guarded(g, q.stem, q.prefix, request, [&]() -> py::object {
        py::object reply = self.attr(kTraderRpc()).attr(kCallRpcJson())(request);
        py::object result = get_or(reply, kResult(), py::none());
        if (!kv::truth(result)) {
            py::object error = get_or(reply, kError(), py::dict());
            py::object reason = get_or(error, kMessage(), py::none());
            if (!kv::truth(reason)) reason = py::str("参数输入有误");
            py::str id = kv::str(get_or(reply, kId(), py::none()));
            std::string text = std::string(q.prefix) + "(" + std::string(id) + "): " + std::string(kv::str(reason));
            kv::raise_exc(trade_exception(g, py::str(text)));
        }
        log(g, true, q.stem, request);
        Tables t(self);
        RecordType rt(g[kNameDict]);
        if (shape == Shape::First) {
            py::object rows = required(result, kArray());
            py::object first = kv::steal(PySequence_GetItem(rows.ptr(), 0));
            return convert_row(t, table, first, rt);
        }
        py::object rows = get_or(result, kArray(), py::list());
        py::object it = kv::steal(PyObject_GetIter(rows.ptr()));
        py::object out = shape == Shape::BySymbol ? py::object(py::dict()) : py::object(py::list());
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object row = py::reinterpret_steal<py::object>(raw);
            py::object nd = convert_row(t, table, row, rt);
            if (shape == Shape::BySymbol) {
                PyObject* sym = PyObject_GetItem(nd.ptr(), table.fields[0].out().ptr());
                kv::check(sym != nullptr);
                py::object hold = py::reinterpret_steal<py::object>(sym);
                kv::check(PyDict_SetItem(out.ptr(), sym, nd.ptr()) == 0);
            } else {
                kv::check(PyList_Append(out.ptr(), nd.ptr()) == 0);
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return out;
    });
}
KV_PASS_ON

}  // namespace desk
