// korvane.mod.stock.data.quotegate: today's bars from the quote services,
// completed with the derived fields of the stored bars and appended to the
// rows that the caller holds.
//
// quotation_get_remote picks a fetch by instrument type and frequency; the
// fetch binds a record fix-up (_data_fix, _data_future_fix,
// _data_option_fix) to a dictionary made from the last held row, runs one
// request of livequotes through its runner, turns the bar times into
// nanoseconds and appends the new rows. _real_factor and _real_pre_field give
// the stock fetches today's adjustment factor and ex-rights previous close.
#include <pybind11/numpy.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>

#include "kvcore/context.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/pdtime.hpp"

#include <datetime.h>

namespace {

// Turns the last held row and a remote request into an extended array of bars. Control runs from
// quotation_get_remote through a fetch looked up by module name to fetch, which builds one
// dictionary per call and binds it to a fix-up; the request then carries that fix-up, so it runs
// on single records while the answer is read. That dictionary is the only link between the
// preparation in fetch and the formulas. The factor cache is the state that outlives a call,
// filled once per day by load_factors. Names resolved through g need g.bind in the module's set-up
// to have run first.
kv::Globals g;

// Module globals: collaborators, read at each use so that callers and tests
// can replace them.
const kv::Name kSystemLog{"system_log"}, kStockGroup{"INST_TYPE_IN_STOCK_ACCOUNT"},
    kFutureGroup{"INST_TYPE_IN_FUTURE_ACCOUNT"}, kOptionGroup{"INST_TYPE_IN_OPTION_ACCOUNT"},
    kStockRequest{"StockBaseDataRequest"}, kFutureRequest{"FutureBaseDataRequest"},
    kOptionRequest{"OptionBaseDataRequest"}, kRealData{"RealData"}, kExtraHDFStore{"ExtraHDFStore"},
    kCache{"real_factor_cache"}, kNow{"_now"}, kRealFactor{"_real_factor"}, kRealPreField{"_real_pre_field"},
    kDataFix{"_data_fix"}, kDataFutureFix{"_data_future_fix"}, kDataOptionFix{"_data_option_fix"},
    kStockBase{"stock_base"}, kStockMinute{"stock_minute_quotation_get"}, kStockDaily{"stock_daily_quotation_get"},
    kFuturesMinute{"futures_minute_quotation_get"}, kFuturesDaily{"futures_daily_quotation_get"},
    kOptionMinute{"option_minute_quotation_get"}, kOptionDaily{"option_daily_quotation_get"};

// Keys and attributes.
const kv::Name kTradeDate{"trade_date"}, kDate{"date"}, kTicker{"ticker"}, kOrderBookId{"order_book_id"},
    kHighLimit{"high_limit"}, kLowLimit{"low_limit"}, kIsSt{"is_st"}, kClose{"close"}, kHigh{"high"}, kLow{"low"},
    kFactor{"factor"}, kPreFieldFn{"pre_field_fn"}, kIsPaused{"is_paused"}, kAvgPrice{"avg_price"},
    kTurnoverRate{"turnover_rate"}, kVolume{"volume"}, kTurnover{"turnover"}, kPrevClose{"prev_close"},
    kQuoteRate{"quote_rate"}, kAmpRate{"amp_rate"}, kSettle{"settle"}, kChange{"change"}, kChange1{"change1"},
    kPrevSettle{"prev_settle"}, kMainContract{"main_contract"}, kPosChange{"pos_change"},
    kOpenInterest{"open_interest"}, kQuote{"quote"}, kDelta{"delta"}, kImpliedVolatility{"implied_volatility"},
    kExerciseAmount{"exercise_amount"}, kVolumeNum{"volume_num"}, kRmBeforeDt{"rm_before_dt"},
    kEnumType{"enum_type"}, kError{"error"}, kExtra{"extra"}, kDataFixFn{"data_fix_fn"}, kLastData{"last_data"},
    kRmMins{"rm_mins"}, kGetLivequotes{"get_livequotes"}, kEmpty{"empty"}, kRead{"read"},
    kGet{"get"}, kStrftime{"strftime"}, kYear{"year"}, kMonth{"month"}, kDay{"day"},
    kFastDataSource{"FastDataSource"}, kDividends{"_dividends"}, kGetPre{"get_pre_with_symbol"},
    kColumns{"columns"}, kToNumpy{"to_numpy"}, kDtype{"dtype"}, kAsUnit{"as_unit"}, kAsi8{"asi8"},
    kNormalize{"normalize"}, kTimestamp{"Timestamp"}, kNowAttr{"now"}, kTolist{"tolist"}, kEndswith{"endswith"},
    kStartswith{"startswith"};

// The futures fix-up copies these from the held bar, 0 when it has none.
const kv::Name kBuyMargin{"buy_margin"}, kSellMargin{"sell_margin"}, kFlatFee{"flat_fee"}, kFloatFee{"float_fee"},
    kFloatToday{"float_today"}, kD1Buy{"d1_buy_margin"}, kD1Sell{"d1_sell_margin"}, kD2Buy{"d2_buy_margin"},
    kD2Sell{"d2_sell_margin"}, kD3Buy{"d3_buy_margin"}, kD3Sell{"d3_sell_margin"};

const kv::Name kModName{"__name__"}, kSymbolCol{"symbol"};

const char* const kUseless = "useless value.";

// ------------------------------------------------------------- mappings

// R(k): the value under `key`, or null when the mapping has none.
py::object lookup(py::handle m, const kv::Name& key) {
    // Dict subclasses take this branch too, so a `__missing__` hook is not run and an absent key
    // stays absent. The borrowed result gets its own reference, and a null without a Python error
    // is the normal answer for "no such key". Callers test the returned object for null, which
    // differs from a stored None.
    if (PyDict_Check(m.ptr())) {
        PyObject* v = PyDict_GetItemWithError(m.ptr(), key().ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::object();
    }
    // Other mappings are asked twice, first whether they hold the key and then for its value, so
    // that a missing key does not surface as a KeyError.
    int has = PySequence_Contains(m.ptr(), key().ptr());
    if (has < 0) throw py::error_already_set();
    if (!has) return py::object();
    return kv::steal(PyObject_GetItem(m.ptr(), key().ptr()));
}

// R(k, d)
py::object get(py::handle m, const kv::Name& key, py::handle dflt) {
    // The default stands in for an absent key only. A key that holds None, 0 or NaN returns that
    // value, and a None then reaches the arithmetic and fails there with a TypeError. Nested calls
    // such as get(P, k, get(L, k, d)) look in L first, because C++ evaluates the argument before
    // the call.
    py::object v = lookup(m, key);
    return v ? v : py::reinterpret_borrow<py::object>(dflt);
}
py::object get(py::handle m, const kv::Name& key) { return get(m, key, Py_None); }

// R[k]: KeyError when absent.
py::object item(py::handle m, const kv::Name& key) { return kv::steal(PyObject_GetItem(m.ptr(), key().ptr())); }

void put(py::handle m, const kv::Name& key, py::handle value) {
    kv::check(PyObject_SetItem(m.ptr(), key().ptr(), value.ptr()) == 0);
}

// A or B
py::object either(py::object a, py::handle b) { return kv::truth(a) ? a : py::reinterpret_borrow<py::object>(b); }

// The defaults 0 and 1 of the formulas, kept for the process.
const py::object& zero() {
    // Allocated once and never freed: a static py::object by value would drop its reference at
    // process exit, when the interpreter may already be gone.
    static const py::object* z = new py::object(py::int_(0));
    return *z;
}
const py::object& one() {
    static const py::object* o = new py::object(py::int_(1));
    return *o;
}

// -------------------------------------------------------------- numbers
//
// The formulas run with Python's arithmetic. Floats (and numpy's float64,
// a float subclass) are computed as doubles; a division by zero raises
// ZeroDivisionError unless one operand is a numpy scalar, whose arithmetic
// gives inf or NaN. Two Python ints stay exact, and every other type
// (None among them) goes through the interpreter, which decides.

bool numpy_scalar(PyObject* o) { return std::strncmp(Py_TYPE(o)->tp_name, "numpy.", 6) == 0; }

// One operand of the formulas. Double uses `v` and `ieee` and leaves `obj` empty; Int and Object
// use `obj` and leave `v` at 0. The kind decides in arith whether C++ or the interpreter computes,
// so code that reads `v` has to check the kind first.
struct Num {
    enum Kind { Double, Int, Object } kind = Double;
    double v = 0;
    bool ieee = false;  // a numpy operand took part
    py::object obj;     // Int and Object

    static Num of(py::handle h) {
        Num n;
        PyObject* o = h.ptr();
        // numpy's float64 passes this test because it derives from float; float32 and numpy's
        // integers do not, and end up as Object. A Python bool is an int subclass and so becomes
        // Int.
        if (PyFloat_Check(o)) {
            n.v = PyFloat_AS_DOUBLE(o);
            // The exact-type test comes first, so plain floats skip the comparison of the type
            // name.
            n.ieee = !PyFloat_CheckExact(o) && numpy_scalar(o);
        } else if (PyLong_Check(o)) {
            n.kind = Int;
            n.obj = py::reinterpret_borrow<py::object>(h);
        } else {
            n.kind = Object;
            n.obj = py::reinterpret_borrow<py::object>(h);
        }
        return n;
    }
    static Num of(double d, bool ieee = false) {
        Num n;
        n.v = d;
        n.ieee = ieee;
        return n;
    }
    // The `ieee` mark is lost here: a Double leaves as a plain Python float, even when a numpy
    // value took part. A value read back later from a record therefore follows the
    // ZeroDivisionError rule again.
    py::object object() const { return kind == Double ? py::object(py::float_(v)) : obj; }
    double as_double() const {
        // Valid for Int only, where `obj` is set. -1.0 is both a legal value and the error signal,
        // hence the second test; an int too large for a double raises OverflowError.
        double d = PyLong_AsDouble(obj.ptr());
        if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        return d;
    }
};

enum class Op { Add, Sub, Mul, Div };

// Two ints go through Python so that 7 * 3 stays the int 21 and large products do not lose digits,
// while an int beside a float is converted and computed in C++. One Object on either side is
// enough to hand the whole operation to the interpreter, which may call the operand's own
// operators or raise TypeError.
Num arith(const Num& a, const Num& b, Op op) {
    bool objects = a.kind == Num::Object || b.kind == Num::Object || (a.kind == Num::Int && b.kind == Num::Int);
    if (objects) {
        py::object x = a.object(), y = b.object();
        PyObject* r = nullptr;
        switch (op) {
            case Op::Add: r = PyNumber_Add(x.ptr(), y.ptr()); break;
            case Op::Sub: r = PyNumber_Subtract(x.ptr(), y.ptr()); break;
            case Op::Mul: r = PyNumber_Multiply(x.ptr(), y.ptr()); break;
            case Op::Div: r = PyNumber_TrueDivide(x.ptr(), y.ptr()); break;
        }
        return Num::of(kv::steal(r));
    }
    double x = a.kind == Num::Int ? a.as_double() : a.v;
    double y = b.kind == Num::Int ? b.as_double() : b.v;
    // The mark spreads to the result, so one numpy operand early in a chain keeps later divisions
    // of the same chain from raising.
    bool ieee = a.ieee || b.ieee;
    switch (op) {
        case Op::Add: return Num::of(x + y, ieee);
        case Op::Sub: return Num::of(x - y, ieee);
        case Op::Mul: return Num::of(x * y, ieee);
        case Op::Div:
            // With plain floats 5.0 / 0 raises, as it does in Python; with a numpy operand the
            // line below gives inf, and 0 / 0 gives NaN.
            if (y == 0 && !ieee) kv::raise(PyExc_ZeroDivisionError, "float division by zero");
            return Num::of(x / y, ieee);
    }
    return Num();
}

Num operator+(const Num& a, const Num& b) { return arith(a, b, Op::Add); }
Num operator-(const Num& a, const Num& b) { return arith(a, b, Op::Sub); }
Num operator*(const Num& a, const Num& b) { return arith(a, b, Op::Mul); }
Num operator/(const Num& a, const Num& b) { return arith(a, b, Op::Div); }
Num operator-(const Num& a, double b) { return a - Num::of(b); }
Num operator*(const Num& a, double b) { return a * Num::of(b); }

// round(x, 2) as the interpreter rounds a float: the exact binary value
// rounded correctly to a multiple of 0.01, exact halves to the even
// neighbour (the C library's conversion is exact, ties to even).
double round2(double x) {
    // NaN and infinities go back unchanged. The NaN limits of data_fix depend on this.
    if (!std::isfinite(x)) return x;
    // The largest double prints 309 digits before the point, so with sign, point, two decimals and
    // the terminator 400 bytes are enough.
    char buf[400];
    std::snprintf(buf, sizeof buf, "%.2f", x);
    double r = std::strtod(buf, nullptr);
    // Keeps the sign of a value that rounds to zero: -0.001 gives -0.0, as Python's round does.
    // For other values the text decides: 0.125 is an exact half and gives 0.12, and 2.675 gives
    // 2.67 because its binary value lies just below the half.
    return r == 0 ? std::copysign(0.0, x) : r;
}

py::object rounded2(const Num& n) {
    // Int and Object keep the type that Python's round gives them; only a Double takes the C++
    // path.
    if (n.kind == Num::Double) return py::float_(round2(n.v));
    return kv::lib::builtins().round()(n.obj, 2);
}

// --------------------------------------------------------------- times

// ts.strftime("%H%M"); a datetime or a pandas timestamp is read directly,
// anything else formats itself.
py::object hour_minute(py::handle ts) {
    PyObject* o = ts.ptr();
    // Exact types only, since a subclass may format itself differently. A pandas Timestamp derives
    // from datetime, so the C macros can read its hour and minute in place; 09:30 becomes "0930".
    // These macros need the PyDateTime_IMPORT of the module set-up.
    if (PyDateTime_CheckExact(o) || Py_TYPE(o) == reinterpret_cast<PyTypeObject*>(kv::lib::pandas().Timestamp().ptr())) {
        char out[8];
        std::snprintf(out, sizeof out, "%02d%02d", PyDateTime_DATE_GET_HOUR(o), PyDateTime_DATE_GET_MINUTE(o));
        return py::str(out);
    }
    return ts.attr(kStrftime())("%H%M");
}

// Leaves a fix-up by a Python exception. livequotes::read_xml_answer takes an ordinary exception
// from the fix function as "skip this record", and keeps the previous kept row as the next
// record's last_symbol_dict. A TypeError or ZeroDivisionError in a formula drops the record in the
// same way.
[[noreturn]] void drop_record() { kv::raise(PyExc_Exception, kUseless); }

bool text_endswith(py::handle s, const char* tail) {
    if (PyUnicode_Check(s.ptr())) {
        // The last argument is the direction: 1 compares at the end of the string, -1 (in
        // text_startswith) at its beginning.
        Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), py::str(tail).ptr(), 0, PY_SSIZE_T_MAX, 1);
        if (r < 0) throw py::error_already_set();
        return r == 1;
    }
    return kv::truth(s.attr(kEndswith())(tail));
}

bool text_startswith(py::handle s, std::initializer_list<const char*> heads) {
    if (PyUnicode_Check(s.ptr())) {
        for (const char* h : heads) {
            Py_ssize_t r = PyUnicode_Tailmatch(s.ptr(), py::str(h).ptr(), 0, PY_SSIZE_T_MAX, -1);
            if (r < 0) throw py::error_already_set();
            if (r == 1) return true;
        }
        return false;
    }
    // A value that is not a str gets one startswith call with the tuple of heads, the form in
    // which str.startswith accepts alternatives.
    py::tuple t(heads.size());
    size_t i = 0;
    for (const char* h : heads) t[i++] = py::str(h);
    return kv::truth(s.attr(kStartswith())(t));
}

// Fields that the futures and option fix-ups share: the bar's settlement
// (its own when true, else its close) and the changes against the held bar.
struct Settlement {
    // The bar's close with 0 for a missing one, kept as a Num because the fix-ups compute their
    // quote rates from it.
    Num close0;
    py::object settle, change, change1, prev_close, prev_settle;

    // Reads R and L and writes neither, so it has to be built before the first write to R. With a
    // close of 3500, a settle of 0 and a held settle of 3480, `settle` becomes 3500 and both
    // changes are 20. With a settle of 3490 `change` stays 20, being taken from the close, while
    // `change1` is 10.
    Settlement(py::handle R, py::handle L) : close0(Num::of(get(R, kClose, zero()))) {
        const Num held_settle0 = Num::of(get(L, kSettle, zero()));
        settle = either(get(R, kSettle), get(R, kClose, zero()));
        change = (close0 - held_settle0).object();
        change1 = (Num::of(settle) - held_settle0).object();
        prev_close = get(L, kClose, zero());
        prev_settle = get(L, kSettle, zero());
    }
};

using Fields = std::initializer_list<std::pair<const kv::Name*, py::handle>>;

// Changes R in place and returns the same object, so a kept record and the caller's dictionary are
// one. The list holds borrowed handles: the values must be owned by the caller's variables until
// the call returns. Keys that R lacks are added in list order; keys it has keep their place and
// get the new value.
py::object write(py::handle R, Fields fields) {
    for (const auto& f : fields) put(R, *f.first, f.second);
    return py::reinterpret_borrow<py::object>(R);
}

// The time filter of the derivative fix-ups: the bar's "%H%M" is one of `times`.
bool stamped(py::handle R, std::initializer_list<const char*> times) {
    // A record without "trade_date" raises KeyError here, before any formula runs.
    py::object text = hour_minute(item(R, kTradeDate));
    for (const char* t : times) {
        bool same = PyUnicode_CheckExact(text.ptr()) ? PyUnicode_CompareWithASCIIString(text.ptr(), t) == 0
                                                     : kv::eq(text, py::str(t));
        if (same) return true;
    }
    return false;
}

// ------------------------------------------------------- stock fix-up

py::object identity_fn() {
    // Built on first use and then shared. The raw pointer keeps one reference that is never
    // released, so the function lives as long as the process, and each call hands out a further
    // reference.
    static PyObject* fn = nullptr;
    if (!fn) {
        fn = kv::function(kv::FunctionInfo{"<lambda>", nullptr, std::string(), g[kModName]},
                          {kv::arg("x")}, [](kv::Args& a) { return py::reinterpret_borrow<py::object>(a[0]); })
                 .release()
                 .ptr();
    }
    return py::reinterpret_borrow<py::object>(fn);
}

// Computes the derived fields of one stock bar. R is the new record, L the dictionary that fetch
// made from the held row, and P the last kept record, which is empty for the first one. For
// running values P wins over L, so each bar builds on the one before it. The values are computed
// before the first write: a failure then leaves R unchanged, and fields that R already carries
// cannot mix with the new ones.
py::object data_fix(py::handle R, py::handle L, py::handle P, py::handle rm_mins) {
    // 1. time filter
    py::object text = hour_minute(item(R, kTradeDate));
    // Only a plain empty list skips the membership test; an empty container of another type goes
    // through it with the same outcome.
    bool listed = !(PyList_CheckExact(rm_mins.ptr()) && PyList_GET_SIZE(rm_mins.ptr()) == 0);
    if (listed) {
        int in = PySequence_Contains(rm_mins.ptr(), text.ptr());
        if (in < 0) throw py::error_already_set();
        if (in) drop_record();
    }
    // The list of minutes doubles as the frequency flag: fetch passes ["0930"] for minute bars and
    // leaves the default empty list for daily ones. Passing an empty list for minute bars would
    // switch prev_close to the daily rule.
    const bool is_daily = !kv::truth(rm_mins);

    // 2. limit ratio
    double margin;
    // The order of the tests decides. Without a held high_limit the ratio is NaN and both limits
    // come out as NaN. The ".BJ" suffix is tested before the ticker's prefix, and the prefix
    // before the is_st flag, so a flagged ticker starting with "30" gets 0.2 and not 0.05.
    if (!kv::truth(get(L, kHighLimit)))
        margin = NAN;
    else if (text_endswith(item(L, kOrderBookId), ".BJ"))
        margin = 0.3;
    else if (text_startswith(item(R, kTicker), {"30", "688", "689"}))
        margin = 0.2;
    else if (kv::truth(get(L, kIsSt)))
        margin = 0.05;
    else
        margin = 0.1;

    // 3. the ten values, from R, P and L as they came
    Num held_close0 = Num::of(get(L, kClose, zero()));
    // For a held close of 10.0 and a ratio of 0.1 the limits are 11.0 and 9.0. A held row without
    // a close counts as 0, which gives limits of 0 unless the ratio is NaN.
    py::object high_limit = rounded2(held_close0 * Num::of(1 + margin));
    py::object low_limit = rounded2(held_close0 * Num::of(1 - margin));
    py::object factor = get(L, kFactor);

    py::object prev_close;
    // A daily bar follows the held row's close, passed through the function that _real_pre_field
    // supplied when fetch stored one. A minute bar takes the close of the last kept bar instead,
    // and the held close only when that bar has none.
    if (is_daily) {
        py::object fn = lookup(L, kPreFieldFn);
        py::object held = get(L, kClose);
        prev_close = fn ? fn(held) : held;
    } else {
        prev_close = get(P, kClose, get(L, kClose));
    }

    py::object is_paused;
    // Volume in this bar or in the last kept one marks the stock as trading. Otherwise the held
    // flag is carried over as a float, and since float(None) raises, a held row without the flag
    // makes the record fail.
    if (kv::truth(get(R, kVolume)) || kv::truth(get(P, kVolume)))
        is_paused = py::float_(0.0);
    else
        is_paused = kv::steal(PyNumber_Float(get(L, kIsPaused).ptr()));

    // A missing volume counts as 1, which makes the average price equal to the turnover; a volume
    // of 0 is false and keeps the last average. A turnover of 105000 over a volume of 10000 gives
    // 10.5.
    py::object volume1 = get(R, kVolume, one());
    py::object avg_price;
    if (kv::truth(volume1))
        avg_price = (Num::of(get(R, kTurnover, zero())) / Num::of(volume1)).object();
    else
        avg_price = get(P, kAvgPrice, get(L, kAvgPrice, one()));

    // A missing numerator defaults to 0 and a missing divisor to 1, so an absent held close does
    // not divide by zero. A held close that is present and 0 still does. For 10.5 against 10.0 the
    // result is about 5 percent.
    py::object quote_rate =
        (((Num::of(get(R, kClose, zero())) / Num::of(get(L, kClose, one()))) - 1.0) * 100.0).object();

    py::object turnover_rate;
    py::object prev_volume = get(P, kVolume, get(L, kVolume, one()));
    // Scales the last rate by the growth in volume: a rate of 0.5 at volume 1000 becomes 1.5 at
    // volume 3000. The rate and the volume have to come from the same earlier bar for this to
    // hold, which is why both look in P first and in L second. When either volume is 0 the last
    // rate stays.
    if (kv::truth(volume1) && kv::truth(prev_volume)) {
        Num rate = Num::of(get(P, kTurnoverRate, get(L, kTurnoverRate, zero())));
        turnover_rate = ((Num::of(get(R, kVolume, zero())) * rate) / Num::of(prev_volume)).object();
    } else {
        turnover_rate = get(P, kTurnoverRate, get(L, kTurnoverRate, one()));
    }

    py::object amp_rate = (((Num::of(get(R, kHigh, zero())) - Num::of(get(R, kLow, zero()))) /
                            Num::of(get(P, kClose, get(L, kClose, one())))) *
                           100.0)
                              .object();
    py::object is_st = get(L, kIsSt);

    // 4. written in table order
    return write(R, {{&kHighLimit, high_limit}, {&kLowLimit, low_limit}, {&kFactor, factor},
                     {&kPrevClose, prev_close}, {&kIsPaused, is_paused}, {&kIsSt, is_st}, {&kAvgPrice, avg_price},
                     {&kQuoteRate, quote_rate}, {&kTurnoverRate, turnover_rate}, {&kAmpRate, amp_rate}});
}

// ------------------------------------------------- futures and options

py::object data_future_fix(py::handle R, py::handle L) {
    // Drops the first bar with an opening stamp and leaves a mark in L; later stamped bars pass.
    // The functools.partial made in fetch refers to one dictionary for the whole request, so the
    // mark lasts for that request and no longer. The test asks whether the key exists, not whether
    // it is true. The time is tested first, so other bars do not touch the mark.
    if (stamped(R, {"0900", "0930", "2100"}) && !lookup(L, kRmBeforeDt)) {
        put(L, kRmBeforeDt, Py_True);
        drop_record();
    }
    const Settlement s(R, L);
    // The divisor form of the held settlement, 1 when missing, while Settlement uses 0 for the
    // differences. With a held settle of 3480, a high of 3510 and a low of 3475.2 the amplitude is
    // 34.8 / 3480 * 100, about 1 percent.
    const Num held_settle1 = Num::of(get(L, kSettle, one()));
    py::object amp_rate =
        (((Num::of(get(R, kHigh, zero())) - Num::of(get(R, kLow, zero()))) / held_settle1) * 100.0).object();
    py::float_ nan(NAN);
    // The count 11 is repeated in `held` and in both loops, so a name added here needs all three
    // changed.
    const kv::Name* copied[] = {&kBuyMargin, &kSellMargin, &kFlatFee, &kFloatFee, &kFloatToday, &kD1Buy,
                                &kD1Sell,    &kD2Buy,      &kD2Sell,  &kD3Buy,    &kD3Sell};
    py::object held[11];
    for (size_t i = 0; i < 11; ++i) held[i] = get(L, *copied[i], zero());
    py::object quote_rate = (((s.close0 / held_settle1) - 1.0) * 100.0).object();
    py::object main_contract = get(L, kMainContract, zero());
    py::object pos_change =
        (Num::of(get(R, kOpenInterest, zero())) - Num::of(get(L, kOpenInterest, zero()))).object();

    // Written in three parts so that the copied fields land between prev_settle and quote_rate in
    // the insertion order of the dictionary.
    write(R, {{&kChange, s.change}, {&kChange1, s.change1}, {&kAmpRate, amp_rate}, {&kHighLimit, nan},
              {&kLowLimit, nan}, {&kSettle, s.settle}, {&kPrevClose, s.prev_close}, {&kPrevSettle, s.prev_settle}});
    for (size_t i = 0; i < 11; ++i) put(R, *copied[i], held[i]);
    return write(R, {{&kQuoteRate, quote_rate}, {&kMainContract, main_contract}, {&kPosChange, pos_change}});
}

py::object data_option_fix(py::handle R, py::handle L, py::handle P) {
    // Unlike the futures rule this keeps no mark: each bar stamped 09:30 is dropped.
    if (stamped(R, {"0930"})) drop_record();
    const Settlement s(R, L);
    // The reference price is the held settle, or the held close when the key is missing. The
    // fallback ends in 0 for the difference and in 1 for the ratio below, so that an empty held
    // row does not divide by zero.
    py::object quote = (s.close0 - Num::of(get(L, kSettle, get(L, kClose, zero())))).object();
    py::object quote_rate =
        (((s.close0 / Num::of(get(L, kSettle, get(L, kClose, one())))) - 1.0) * 100.0).object();
    py::object volume1 = get(R, kVolume, one());
    py::object avg_price;
    // Like the stock average, but divided by a further 10000: a turnover of 2500000 over a volume
    // of 100 gives 2.5. A volume of 0 keeps the last average.
    if (kv::truth(volume1))
        avg_price = ((Num::of(get(R, kTurnover, zero())) / Num::of(volume1)) / Num::of(10000.0)).object();
    else
        avg_price = get(P, kAvgPrice, get(L, kAvgPrice, one()));
    // The bar time is stored a second time under "date", because fetch reads the time column of
    // daily options from that name. Without the copy, time_values would look for a column that
    // this step did not provide.
    py::object date = get(R, kTradeDate, zero()), delta = get(R, kDelta, zero()),
               iv = get(R, kImpliedVolatility, zero()), exercise = get(R, kExerciseAmount, zero()),
               volume_num = get(R, kVolumeNum, zero());
    return write(R, {{&kChange, s.change}, {&kChange1, s.change1}, {&kPrevClose, s.prev_close},
                     {&kPrevSettle, s.prev_settle}, {&kQuote, quote}, {&kQuoteRate, quote_rate},
                     {&kSettle, s.settle}, {&kAvgPrice, avg_price}, {&kDate, date}, {&kDelta, delta},
                     {&kImpliedVolatility, iv}, {&kExerciseAmount, exercise}, {&kVolumeNum, volume_num}});
}

// ------------------------------------------- factor and previous close

py::object now() { return g[kNow](); }

py::object today_text() { return now().attr(kStrftime())("%Y-%m-%d"); }

// The day is an attribute of the cache object and not an entry in it, so it neither expires nor
// counts toward the size. Before the first load the attribute is missing, which reads as None;
// other errors of the lookup pass on.
py::object cache_date(py::handle cache) {
    PyObject* v = PyObject_GetAttr(cache.ptr(), kDate().ptr());
    if (v) return py::reinterpret_steal<py::object>(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return py::none();
}

bool loaded(py::handle cache, py::handle today) {
    py::object d = cache_date(cache);
    return !d.is_none() && kv::eq(d, today);
}

// The day's table into the cache. False: the table was empty, nothing recorded.
bool load_factors(py::handle cache, py::handle today) {
    if (loaded(cache, today)) kv::raise(PyExc_Exception, "already load, skip.");
    py::object sql =
        py::str("select symbol, factor from last_stock_factor where trade_date = '{}';").attr("format")(today);
    py::object store = g[kExtraHDFStore]();
    py::object frame;
    kv::with_context(store, [&](py::handle conn) -> py::object {
        frame = conn.attr(kRead())(sql);
        return py::none();
    });
    // An exit that suppressed the read's error leaves no frame to read.
    if (!frame) kv::raise(PyExc_NameError, "name 'frame' is not defined");
    if (kv::truth(frame.attr(kEmpty()))) return false;

    py::object columns = frame.attr(kColumns());
    py::list symbols = frame[kSymbolCol()].attr(kTolist())();
    int has_factor = PySequence_Contains(columns.ptr(), kFactor().ptr());
    if (has_factor < 0) throw py::error_already_set();
    py::list factors = has_factor ? py::list(frame[kFactor()].attr(kTolist())()) : py::list();
    py::str prefix = py::str(kv::steal(PyUnicode_Concat(today.ptr(), py::str("-").ptr())));
    for (size_t i = 0; i < symbols.size(); ++i) {
        py::object key = kv::steal(PyUnicode_Concat(prefix.ptr(), symbols[i].ptr()));
        py::object value = has_factor ? py::object(factors[i]) : py::object(py::none());
        kv::check(PyObject_SetItem(cache.ptr(), key.ptr(), value.ptr()) == 0);
    }
    py::setattr(cache, kDate(), today);
    return true;
}

py::object real_factor(py::handle symbol) {
    py::object today = today_text();
    py::object cache = g[kCache];
    if (!loaded(cache, today)) {
        try {
            // An empty table leaves the date unset, so the next call queries again and picks up a
            // table that is filled later in the day.
            if (!load_factors(cache, today)) return py::none();
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            // After an ordinary failure the day counts as loaded, so further symbols do not repeat
            // the failing query until the date changes. The lookup below still runs, and a symbol
            // without an entry gives None.
            py::setattr(cache, kDate(), today);
        }
    }
    try {
        py::object key = kv::steal(PyNumber_Add(kv::steal(PyNumber_Add(today.ptr(), py::str("-").ptr())).ptr(),
                                                symbol.ptr()));
        py::object value = cache.attr(kGet())(key);
        // The cache's get answers None for an unknown key, float(None) raises TypeError, and the
        // handler below turns that into None. fetch then keeps the factor of the held row.
        return kv::steal(PyNumber_Float(value.ptr()));
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        return py::none();
    }
}

// The ex-rights previous close of one dividend record.
struct ExRights {
    py::object amount, dividend_ratio, split_ratio, allotment_price, allotment_num, consideration_cash,
        consideration_num, share_split_num;

    // Computes (x - amount + allotment_price * allotment_num - consideration_cash) /
    // (dividend_ratio + 1 / split_ratio + allotment_num + consideration_num) / share_split_num,
    // rounded to cents. With x = 10, amount 0.5, dividend_ratio 0.9, split_ratio and
    // share_split_num 1 and the rest 0, that is 9.5 / 1.9 = 5.0. Each step uses Python's
    // operators, so the types in the record decide how a zero divisor behaves.
    py::object operator()(py::handle x) const {
        auto op = [](py::handle a, py::handle b, Op o) {
            PyObject* r = nullptr;
            switch (o) {
                case Op::Add: r = PyNumber_Add(a.ptr(), b.ptr()); break;
                case Op::Sub: r = PyNumber_Subtract(a.ptr(), b.ptr()); break;
                case Op::Mul: r = PyNumber_Multiply(a.ptr(), b.ptr()); break;
                case Op::Div: r = PyNumber_TrueDivide(a.ptr(), b.ptr()); break;
            }
            return kv::steal(r);
        };
        py::object num = op(x, amount, Op::Sub);
        num = op(num, op(allotment_price, allotment_num, Op::Mul), Op::Add);
        num = op(num, consideration_cash, Op::Sub);
        py::object den = op(dividend_ratio, op(one(), split_ratio, Op::Div), Op::Add);
        den = op(den, allotment_num, Op::Add);
        den = op(den, consideration_num, Op::Add);
        py::object v = op(op(num, den, Op::Div), share_split_num, Op::Div);
        // Rounds to cents by scaling: times 100, Python's round to an integer with halves to even,
        // and back. This is not the same as round(v, 2), since the product can itself land on a
        // half.
        v = op(v, py::int_(100), Op::Mul);
        v = kv::lib::builtins().round()(v);
        return op(v, py::int_(100), Op::Div);
    }
};

// Uses just the calendar date of `t`, so hour and time zone do not enter: 1970-01-02 at any hour
// gives 86400 * 10^9. The product is taken in 64 bits.
int64_t midnight_ns(py::handle t) {
    int64_t y = t.attr(kYear()).cast<int64_t>();
    int m = t.attr(kMonth()).cast<int>(), d = t.attr(kDay()).cast<int>();
    return kv::days_from_civil(y, m, d) * 86400LL * 1000000000LL;
}

py::object real_pre_field(py::handle symbol) {
    py::object source_cls =
        kv::lib::importlib().import_module()("korvane.mod.stock.data.fast_data_source").attr(kFastDataSource());
    py::int_ today(midnight_ns(now()));
    // Start and end are the same midnight, so the query asks for today alone. Without a record the
    // close needs no adjustment and the shared identity function serves; with several, only the
    // first counts.
    py::object records = source_cls().attr(kDividends()).attr(kGetPre())(symbol, today, today);
    Py_ssize_t n = PyObject_Length(records.ptr());
    if (n < 0) throw py::error_already_set();
    if (n == 0) return identity_fn();
    py::object first = records[py::int_(0)];
    py::object seq = kv::steal(PySequence_Fast(first.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t size = PySequence_Fast_GET_SIZE(seq.ptr());
    // The record must have exactly nine fields, and the messages are those of a Python unpacking.
    // Field 0 is not used; fields 1 to 8 fill ExRights in the order of its members, so reordering
    // those members changes the formula.
    if (size != 9)
        kv::raise(PyExc_ValueError, size < 9 ? "not enough values to unpack (expected 9, got " +
                                                   std::to_string(size) + ")"
                                             : std::string("too many values to unpack (expected 9)"));
    PyObject** v = PySequence_Fast_ITEMS(seq.ptr());
    auto o = [v](int i) { return py::reinterpret_borrow<py::object>(v[i]); };
    ExRights ex{o(1), o(2), o(3), o(4), o(5), o(6), o(7), o(8)};
    // The lambda copies `ex`, and with it the references to the eight values, so the function
    // stays usable after the records are gone.
    return kv::function(kv::FunctionInfo{"ex_rights", nullptr, std::string(), g[kModName]},
                        {kv::arg("x")}, [ex](kv::Args& a) { return ex(a[0]); });
}

// ---------------------------------------------------------- the fetches

enum class Asset { Stock, Futures, Option };

struct FetchKind {
    Asset asset;
    bool daily;
};

py::object timestamp(py::handle v) { return kv::lib::pandas().Timestamp()(v); }

// The held row's names paired with its values, shorter side first.
py::dict row_dict(py::handle field, py::handle last_data) {
    // Takes the last held row; for an empty array this raises IndexError, so callers have to hold
    // at least one row.
    py::object last = kv::steal(PySequence_GetItem(last_data.ptr(), -1));
    py::dict d;
    py::iterator names = py::iter(field), values = py::iter(last);
    while (names != py::iterator::sentinel()) {
        py::handle name = *names;
        // The names are advanced first and the shorter side ends the loop, as with Python's zip;
        // surplus names get no entry. A repeated name keeps its last value.
        if (values == py::iterator::sentinel()) break;
        d[name] = *values;
        ++names;
        ++values;
    }
    return d;
}

bool contains(py::handle seq, const kv::Name& name) {
    int r = PySequence_Contains(seq.ptr(), name().ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The time column as int64 nanoseconds (at midnight of its day for daily
// bars). A column of nanosecond datetimes is read in place; any other goes
// through pandas' datetime index.
py::object time_values(py::handle frame, const kv::Name& column, bool daily) {
    py::object col = frame[column()];
    py::object values = col.attr(kToNumpy())();
    // A column whose array is not datetime64[ns], for example one of Python objects or of another
    // unit, skips this block and goes through the index below.
    if (py::isinstance<py::array>(values)) {
        py::array arr = py::reinterpret_borrow<py::array>(values);
        if (arr.ndim() == 1 && kv::eq(arr.dtype(), py::str("datetime64[ns]"))) {
            auto src = py::array_t<int64_t, py::array::c_style>::ensure(arr.attr("view")("int64"));
            if (!src) throw py::error_already_set();
            py::array_t<int64_t> ns(arr.shape(0));
            int64_t* dst = ns.mutable_data();
            const int64_t day = 86400LL * 1000000000LL;
            for (py::ssize_t i = 0; i < arr.shape(0); ++i) {
                int64_t v = src.data()[i];
                // INT64_MIN is numpy's NaT and must stay as it is; subtracting from it would
                // overflow.
                if (daily && v != INT64_MIN) {
                    int64_t r = v % day;
                    // C++'s remainder takes the sign of the dividend, so times before 1970 need
                    // the correction to round down: -1 ns has remainder -1 and becomes -day, the
                    // midnight of 1969-12-31, and not 0. The results go into a new array, so the
                    // frame's own column is untouched.
                    v -= r < 0 ? r + day : r;
                }
                dst[i] = v;
            }
            return ns;
        }
    }
    py::object index = kv::lib::pandas().DatetimeIndex()(col);
    if (daily) index = index.attr(kNormalize())();
    // asi8 counts in the index's own unit, so without this step an index in seconds would give
    // numbers smaller by a factor of 10^9.
    index = index.attr(kAsUnit())("ns");
    return index.attr(kAsi8());
}

// The named columns as one 2-D array, the time column replaced by `times`,
// the element type numpy's promotion of the columns' types.
py::object new_block(py::handle frame, py::handle field, const kv::Name& time_col, py::handle times) {
    std::vector<py::array> cols;
    py::list dtypes;
    for (py::handle name : field) {
        py::object arr;
        // `times` replaces the frame's time column at its place in `field`. If `field` does not
        // name that column, the block simply has no times.
        if (kv::eq(name, time_col())) {
            arr = py::reinterpret_borrow<py::object>(times);
        } else {
            arr = py::object(frame[name]).attr(kToNumpy())();
        }
        py::array a = py::reinterpret_borrow<py::array>(arr);
        // A frame with two columns of one name returns a frame for it, whose array has two
        // dimensions; the loops below index by row alone.
        if (a.ndim() != 1)
            kv::raise(PyExc_ValueError, "a selected name holds more than one column: " + kv::str(name).cast<std::string>());
        dtypes.append(arr.attr(kDtype()));
        cols.push_back(a);
    }
    const py::ssize_t rows = py::len(frame);
    const py::ssize_t ncols = static_cast<py::ssize_t>(cols.size());
    // result_type fails without arguments, so an empty field list gets float64. Prices beside
    // int64 times promote to float64 as well.
    py::object dtype = ncols ? kv::lib::numpy().result_type()(*dtypes) : kv::lib::numpy().dtype()("float64");
    py::array block = kv::lib::numpy().empty()(py::make_tuple(rows, ncols), py::arg("dtype") = dtype);
    const bool floats = py::dtype::of<double>().equal(block.dtype());
    for (py::ssize_t j = 0; j < ncols; ++j) {
        py::array& c = cols[static_cast<size_t>(j)];
        if (floats && c.dtype().equal(py::dtype::of<double>())) {
            auto src = c.unchecked<double, 1>();
            double* dst = static_cast<double*>(block.mutable_data());
            // The block is in row-major order, numpy's default, so row i of column j lies at i *
            // ncols + j. The unchecked access relies on the one-dimension test above and on each
            // column having len(frame) rows.
            for (py::ssize_t i = 0; i < rows; ++i) dst[i * ncols + j] = src(i);
        } else if (floats && c.dtype().equal(py::dtype::of<int64_t>())) {
            auto src = c.unchecked<int64_t, 1>();
            double* dst = static_cast<double*>(block.mutable_data());
            // Near 1.7e18 neighbouring doubles lie 256 apart, so arbitrary nanoseconds are
            // rounded. Whole seconds survive exactly, since 10^9 is a multiple of 512.
            for (py::ssize_t i = 0; i < rows; ++i) dst[i * ncols + j] = static_cast<double>(src(i));
        } else {
            py::object slot = py::make_tuple(py::slice(py::none(), py::none(), py::none()), py::int_(j));
            // Other type combinations are assigned through numpy as block[:, j] = column, which
            // does the conversion.
            kv::check(PyObject_SetItem(block.ptr(), slot.ptr(), c.ptr()) == 0);
        }
    }
    return block;
}

// Fetches the new bars of one instrument and appends them to `last_data`. The dictionary `d` has
// to be complete before the request is built, since the fix-up reads its factor, previous-close
// rule and held values from it while the answer is processed.
py::object fetch(FetchKind kind, py::handle instrument, py::handle start_dt, py::handle end_dt, py::handle field,
                 py::handle last_data) {
    // 1. the row dictionary
    py::dict d = row_dict(field, last_data);
    const bool stock = kind.asset == Asset::Stock;
    // Set from the instrument whatever the held row contains, since data_fix tests this id for the
    // ".BJ" suffix.
    if (stock) d[kOrderBookId()] = instrument.attr(kOrderBookId());

    // 2. today's factor and previous-close rule
    if (stock) {
        if (contains(field, kFactor)) {
            py::object f = g[kRealFactor](instrument.attr(kOrderBookId()));
            // None and 0.0 are both false and keep the held row's factor, so a failed lookup does
            // not wipe it out.
            d[kFactor()] = kv::truth(f) ? f : get(d, kFactor);
        }
        // Asked for daily bars only, because data_fix reads the function only when its list of
        // minutes is empty.
        if (kind.daily && contains(field, kPrevClose))
            d[kPreFieldFn()] = g[kRealPreField](instrument.attr(kOrderBookId()));
    }

    // 3. the fix-up callable
    const kv::Name& fix_name = stock ? kDataFix : kind.asset == Asset::Futures ? kDataFutureFix : kDataOptionFix;
    py::object fix;
    if (stock && !kind.daily) {
        py::list mins;
        // Makes data_fix drop the 09:30 bar, and being non-empty it also selects the minute rules
        // there.
        mins.append(py::str("0930"));
        fix = kv::lib::functools().partial()(g[fix_name], py::arg("last_data") = d, py::arg("rm_mins") = mins);
    } else {
        fix = kv::lib::functools().partial()(g[fix_name], py::arg("last_data") = d);
    }

    // 4. request and run
    py::object frame;
    const char* date_type = kind.daily ? "daily" : "minute";
    if (stock) {
        if (kind.daily)
            frame = g[kStockBase](instrument, start_dt, end_dt, "daily", py::arg("data_fix_fn") = fix);
        else
            frame = g[kStockBase](instrument, start_dt, end_dt, py::arg("data_fix_fn") = fix);
    } else {
        py::object request = g[kind.asset == Asset::Futures ? kFutureRequest : kOptionRequest](
            instrument, py::arg("data_fix_fn") = fix);
        py::object runner = g[kRealData](g[kSystemLog], request);
        frame = runner.attr(kGetLivequotes())(timestamp(start_dt), timestamp(end_dt), date_type);
    }

    // 5. nothing new
    if (frame.is_none() || kv::truth(frame.attr(kEmpty()))) return py::reinterpret_borrow<py::object>(last_data);

    // 6.-8. times, block, result
    const kv::Name& time_col = kind.asset == Asset::Option && kind.daily ? kDate : kTradeDate;
    py::object times = time_values(frame, time_col, kind.daily);
    py::object block = new_block(frame, field, time_col, times);
    // Joins along the rows, so the columns of `last_data` must match `field` in number and order.
    // The result is a new array, with the type promoted if the two differ.
    return kv::lib::numpy().concatenate()(py::make_tuple(last_data, block));
}

py::object stock_base(py::handle instrument, py::handle start_dt, py::handle end_dt, py::handle date_type,
                      py::dict extra_params) {
    // Whatever keywords the caller adds, such as the data_fix_fn of fetch, go on to the request
    // unchanged. A start or end left at None becomes NaT in timestamp().
    py::object request = g[kStockRequest](instrument, **extra_params);
    py::object runner = g[kRealData](g[kSystemLog], request);
    return runner.attr(kGetLivequotes())(timestamp(start_dt), timestamp(end_dt), date_type);
}

// ------------------------------------------------------------ dispatch

bool in_group(py::handle instrument, const kv::Name& group) {
    py::object type = instrument.attr(kEnumType());
    int r = PySequence_Contains(g[group].ptr(), type.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object quotation_get_remote(py::handle instrument, py::handle start_date, py::handle end_date,
                                py::handle last_data, py::handle fre, py::handle fields) {
    try {
        const kv::Name *daily = nullptr, *minute = nullptr;
        // The first matching group wins, with futures tested before stocks and options. An
        // instrument in none of them leaves `daily` null, and the caller gets `last_data` back
        // without a log entry.
        if (in_group(instrument, kFutureGroup)) {
            daily = &kFuturesDaily;
            minute = &kFuturesMinute;
        } else if (in_group(instrument, kStockGroup)) {
            daily = &kStockDaily;
            minute = &kStockMinute;
        } else if (in_group(instrument, kOptionGroup)) {
            daily = &kOptionDaily;
            minute = &kOptionMinute;
        }
        if (daily) {
            // Every frequency other than "1d" is served by the minute fetch.
            const kv::Name& fn = kv::eq(fre, py::str("1d")) ? *daily : *minute;
            // The fetches take the field list before the held rows, the reverse of this function's
            // own argument order.
            return g[fn](instrument, start_date, end_date, fields, last_data);
        }
    } catch (py::error_already_set& e) {
        // An ordinary failure is logged and answered with the rows already held, so the caller
        // sees no new bars rather than an error. Exceptions that are not ordinary pass through.
        if (!kv::is_ordinary(e)) throw;
        py::dict extra;
        extra["symbol"] = instrument.attr(kOrderBookId());
        extra["start_date"] = kv::str(start_date);
        extra["end_date"] = kv::str(end_date);
        extra["reason"] = kv::str(e.value());
        g[kSystemLog].attr(kError())("quotation_get_remote_fail", py::arg("extra") = extra);
    }
    return py::reinterpret_borrow<py::object>(last_data);
}

void def_fetch(py::module_& m, const char* name, FetchKind kind) {
    kv::def(m, name, {kv::arg("instrument"), kv::arg("start_dt"), kv::arg("end_dt"), kv::arg("field"),
                      kv::arg("last_data")},
            [kind](kv::Args& a) { return fetch(kind, a[0], a[1], a[2], a[3], a[4]); });
}

}  // namespace

KV_MODULE(quotegate, m) {
    // Fills this file's pointer to the datetime C interface, which hour_minute uses for its type
    // test. The macro reports failure only by leaving the pointer null, hence the check.
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    g.bind(m);
    py::module_ model = py::module_::import("korvane.mod.stock.model");
    py::module_ lq = py::module_::import("korvane.mod.stock.data.livequotes");
    // Copied into this module under the same names, because the code reads them through g; a
    // replacement made here later does not change the module they came from.
    for (const kv::Name* n : {&kStockGroup, &kFutureGroup, &kOptionGroup}) m.attr(n->c_str()) = model.attr(n->c_str());
    for (const kv::Name* n : {&kStockRequest, &kFutureRequest, &kOptionRequest, &kRealData})
        m.attr(n->c_str()) = lq.attr(n->c_str());
    m.attr("system_log") = py::module_::import("vlquant.utils.logger").attr("system_log");
    m.attr("ExtraHDFStore") = py::module_::import("korvane.mod.velto.data.extra_hdf_store").attr("ExtraHDFStore");

    // The ttl is in seconds, so an entry lasts 20 hours. Beyond 10240 entries the cache evicts
    // older ones.
    m.attr("real_factor_cache") = kv::lib::cachetools().TTLCache()(py::arg("maxsize") = 10240, py::arg("ttl") = 72000);

    // The clock of the factor day and of today's midnight: pandas' current
    // time, looked up at every call.
    kv::def(m, "_now", {}, [](kv::Args&) {
        return kv::lib::pandas().module().attr(kTimestamp()).attr(kNowAttr())();
    });

    kv::def(m, "_real_factor", {kv::arg("symbol")}, [](kv::Args& a) { return real_factor(a[0]); });
    kv::def(m, "_real_pre_field", {kv::arg("symbol")}, [](kv::Args& a) { return real_pre_field(a[0]); });

    // The empty default for rm_mins is what marks a call as daily, so the daily fetch can bind
    // last_data alone.
    kv::def(m, "_data_fix",
            {kv::arg("symbol_dict"), kv::arg("last_data"), kv::arg("last_symbol_dict"), kv::arg("rm_mins", py::list())},
            [](kv::Args& a) { return data_fix(a[0], a[1], a[2], a[3]); });
    kv::def(m, "_data_future_fix", {kv::arg("symbol_dict"), kv::arg("last_data")},
            [](kv::Args& a) { return data_future_fix(a[0], a[1]); });
    kv::def(m, "_data_option_fix", {kv::arg("symbol_dict"), kv::arg("last_data"), kv::arg("last_symbol_dict")},
            [](kv::Args& a) { return data_option_fix(a[0], a[1], a[2]); });

    kv::def(m, "stock_base",
            {kv::arg("instrument"), kv::arg("start_dt", py::none()), kv::arg("end_dt", py::none()),
             kv::arg("date_type", py::str("minute")), kv::starstar("extra_params")},
            [](kv::Args& a) { return stock_base(a[0], a[1], a[2], a[3], a.dict(4)); });

    // Registered under the names that quotation_get_remote looks up in the module, so a rename has
    // to be made in the kv::Name constants too.
    def_fetch(m, "stock_minute_quotation_get", {Asset::Stock, false});
    def_fetch(m, "stock_daily_quotation_get", {Asset::Stock, true});
    def_fetch(m, "futures_minute_quotation_get", {Asset::Futures, false});
    def_fetch(m, "futures_daily_quotation_get", {Asset::Futures, true});
    def_fetch(m, "option_minute_quotation_get", {Asset::Option, false});
    def_fetch(m, "option_daily_quotation_get", {Asset::Option, true});

    kv::def(m, "quotation_get_remote",
            {kv::arg("instrument"), kv::arg("start_date"), kv::arg("end_date"), kv::arg("last_data"), kv::arg("fre"),
             kv::arg("fields")},
            [](kv::Args& a) { return quotation_get_remote(a[0], a[1], a[2], a[3], a[4], a[5]); });
}
