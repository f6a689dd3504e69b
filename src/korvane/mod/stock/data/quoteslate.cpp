// korvane.mod.stock.data.quoteslate: the price board of stock runs. Every
// price is read at call time from the engine's bar dict of the current bar,
// and for the named opening bar times and the next bar's open from the
// engine's data source.
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kBarDict{"_bar_dict"};
const kv::Name kEnv{"_env"};
const kv::Name kDt{"dt"};
const kv::Name kBarName{"bar_name"};
const kv::Name kData{"_data"};
const kv::Name kGet{"get"};
const kv::Name kConfig{"config"};
const kv::Name kBase{"base"};
const kv::Name kFrequency{"frequency"};
const kv::Name kDataProxy{"data_proxy"};
const kv::Name kDataSource{"_data_source"};
const kv::Name kGetOffsetBars{"get_offset_bars"};
const kv::Name kGetOpenPrice{"get_open_price"};
const kv::Name kValue{"value"};
const kv::Name kMinute{"minute"};
const kv::Name kMinutes{"minutes"};
const kv::Name kDatetime{"datetime"};
const kv::Name kReplace{"replace"};
const kv::Name kHour{"hour"};
const kv::Name kOpen{"open"};
const kv::Name kClose{"close"};
// These two are values compared with the `bar_name` carried by `dt`, not attributes to look up.
const kv::Name kOpenAuction{"open_auction"};
const kv::Name kOpenBar{"open_bar"};
// These are compared with the frequency setting, and `kDay` and `kOneMinute` are also passed to
// the data source as the bar size to read, which need not be the run's own frequency.
const kv::Name kDay{"1d"};
const kv::Name kOneMinute{"1m"};
const kv::Name kTick{"tick"};
const kv::Name kA1{"a1_p"};
const kv::Name kB1{"b1_p"};

// The borrow takes its own reference, so callers get numpy's shared nan object and not a new
// float.
py::object nan() { return py::reinterpret_borrow<py::object>(kv::lib::numpy().nan()); }

py::object bar_of(py::handle bar_dict, py::handle order_book_id) {
    return kv::steal(PyObject_GetItem(bar_dict.ptr(), order_book_id.ptr()));
}

py::object getattr(py::handle obj, const kv::Name& name) { return kv::steal(PyObject_GetAttr(obj.ptr(), name().ptr())); }

// `getattr(dt, "bar_name", None)`.
py::object bar_name_of(py::handle dt) {
    // A plain `dt`, or None before the first bar, has no such attribute and gives None.
    PyObject* v = PyObject_GetAttr(dt.ptr(), kBarName().ptr());
    if (v) return kv::steal(v);
    // Any other error, such as one raised inside a property, goes on to the caller.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // The error indicator must be cleared before returning normally, or Python would report the
    // stale AttributeError later.
    PyErr_Clear();
    return py::none();
}

// `hasattr(dt, "bar_name")`: only an AttributeError means absent.
bool has_bar_name(py::handle dt) {
    // Unlike `bar_name_of`, this tells a `bar_name` that is present but None (true) from one that
    // is absent (false).
    PyObject* v = PyObject_GetAttr(dt.ptr(), kBarName().ptr());
    if (v) {
        // Only the presence matters, so the new reference from PyObject_GetAttr is dropped at
        // once.
        Py_DECREF(v);
        return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return false;
}

py::object frequency_of(py::handle self) { return getattr(getattr(getattr(getattr(self, kEnv), kConfig), kBase), kFrequency); }

py::object data_source_of(py::handle self) { return getattr(getattr(getattr(self, kEnv), kDataProxy), kDataSource); }

// Item `field` of the data source's bar for `ts` (nanoseconds) at `frequency`;
// `step` 1 asks for the bar after it.
py::object offset_bar_item(py::handle source, py::handle order_book_id, py::handle ts, py::handle frequency,
                           const kv::Name& field, bool next = false) {
    py::object fn = getattr(source, kGetOffsetBars);
    // Without `next` the step argument is left out, so the data source's own default applies.
    py::object bar = next ? fn(order_book_id, ts, frequency, 1) : fn(order_book_id, ts, frequency);
    return kv::steal(PyObject_GetItem(bar.ptr(), field().ptr()));
}

// Timestamp's `value` is an integer count of nanoseconds since the epoch: one second past
// 1970-01-01 gives 1000000000.
py::object ts_value(py::handle dt) { return getattr(kv::lib::pandas().Timestamp()(dt), kValue); }

// The six field getters: the attribute of the current bar, or nan before the first bar.
py::object field_price(py::handle self, py::handle order_book_id, const kv::Name& field) {
    py::object bar_dict = getattr(self, kBarDict);
    // This test comes before the bar lookup, so before the first bar even an unknown id yields
    // nan.
    if (getattr(bar_dict, kDt).is_none()) return nan();
    return getattr(bar_of(bar_dict, order_book_id), field);
}

// Best ask or bid: the quote field of the current bar; 0 when missing, None or NaN.
py::object best_quote(py::handle self, py::handle order_book_id, const kv::Name& key) {
    py::object bar_dict = getattr(self, kBarDict);
    py::object price;
    if (getattr(bar_dict, kDt).is_none()) {
        price = py::int_(0);
    } else {
        // Reading through `get` turns a missing quote key into None, where an attribute read would
        // raise.
        price = getattr(bar_of(bar_dict, order_book_id), kData).attr(kGet())(key());
    }
    // None has to be tested first, because numpy's isnan raises a TypeError on it.
    if (price.is_none() || kv::truth(kv::lib::numpy().isnan()(price))) return py::int_(0);
    return price;
}

// Two named bar times take their price from the data source; every other case, including other bar
// names, reads the current bar's close.
py::object get_close_price(py::handle self, py::handle order_book_id) {
    py::object bar_dict = getattr(self, kBarDict);
    py::object dt = getattr(bar_dict, kDt);
    if (dt.is_none()) return nan();
    py::object bar_name = bar_name_of(dt);
    if (!bar_name.is_none()) {
        // At the auction the open of the daily bar stands in as the close, whatever the run's
        // frequency.
        if (kv::eq(bar_name, kOpenAuction())) {
            py::object ts = ts_value(dt);
            return offset_bar_item(data_source_of(self), order_book_id, ts, kDay(), kOpen);
        }
        if (kv::eq(bar_name, kOpenBar()) && kv::eq(frequency_of(self), kOneMinute())) {
            // The next half-hour mark, then one minute on: dt - (m % -30 - 1) minutes.
            py::object r = kv::steal(PyNumber_Remainder(getattr(dt, kMinute).ptr(), py::int_(-30).ptr()));
            py::dict kw;
            kw[kMinutes()] = kv::steal(PyNumber_Subtract(r.ptr(), py::int_(1).ptr()));
            py::object delta = kv::lib::pandas().Timedelta()(**kw);
            py::object ts = kv::steal(PyNumber_Subtract(kv::lib::pandas().Timestamp()(dt).ptr(), delta.ptr()));
            return offset_bar_item(data_source_of(self), order_book_id, getattr(ts, kValue), kOneMinute(), kClose);
        }
    }
    return getattr(bar_of(bar_dict, order_book_id), kClose);
}

py::object get_next_open(py::handle self, py::handle order_book_id) {
    py::object source = data_source_of(self);
    py::object frequency = frequency_of(self);
    py::object bar_dict = getattr(self, kBarDict);
    py::object dt = getattr(bar_dict, kDt);
    py::object bar_name = bar_name_of(dt);
    // `bar_name_of` copes with None, but the Timestamp conversion below needs a real time.
    if (dt.is_none()) return nan();
    // Daily runs return the current bar's open, even at the auction. The call goes through the
    // Python attribute, so a subclass that overrides `get_open_price` is honoured.
    if (kv::eq(frequency, kDay())) return self.attr(kGetOpenPrice())(order_book_id);
    py::object ts = ts_value(dt);
    // For a `dt` without a name, `bar_name` is None, which matches nothing and leads to the
    // following bar's open.
    if (kv::eq(bar_name, kOpenAuction())) return offset_bar_item(source, order_book_id, ts, kDay(), kOpen);
    return offset_bar_item(source, order_book_id, ts, frequency, kOpen, true);
}

py::object is_exist_bar(py::handle self, py::handle order_book_id, py::handle frequency) {
    py::object bar_dict = getattr(self, kBarDict);
    py::object dt = getattr(bar_dict, kDt);
    // A named bar time counts as existing for any id, without looking at the bar.
    if (has_bar_name(dt)) return py::bool_(true);
    if (kv::eq(frequency, kTick())) return py::bool_(true);
    py::object bar_time = getattr(bar_of(bar_dict, order_book_id), kDatetime);
    // Without this test a None `dt` would equal a None bar time at one minute, and would fail on
    // `replace` below.
    if (!kv::truth(dt) || !kv::truth(bar_time)) return py::bool_(false);
    if (kv::eq(frequency, kOneMinute())) return py::bool_(kv::eq(dt, bar_time));
    // Every remaining frequency is matched by date: 15:00 becomes 00:00 and equals a bar stamped
    // at midnight. Seconds are left as they are, so a `dt` with nonzero seconds does not match
    // such a bar.
    py::dict kw;
    kw[kHour()] = 0;
    kw[kMinute()] = 0;
    return py::bool_(kv::eq(dt.attr(kReplace())(**kw), bar_time));
}

}  // namespace

KV_MODULE(quoteslate, m) {
    py::object base = py::module_::import("vlquant.core.bar_dict_price_board").attr("BarDictPriceBoard");
    m.attr("BarDictPriceBoard") = base;
    m.attr("np") = py::module_::import("numpy");
    m.attr("pd") = kv::lib::pandas().module();
    py::object base_init = base.attr("__init__");

    kv::ClassBuilder cls("StockPriceBoard", m, py::make_tuple(base));
    // The base initialiser is looked up on the class, so self is passed explicitly. Nothing is
    // stored on self here, though the getters read `_env` and `_bar_dict` from it.
    cls.def("__init__", {kv::arg("self")}, [base_init](kv::Args& a) {
        base_init(a[0]);
        return py::none();
    });
    // The getters registered below hold references to these names and run after this function has
    // returned, so the names need static storage.
    static const kv::Name kLast{"last"}, kPrevClose{"prev_close"}, kSettle{"settle"}, kHighLimit{"high_limit"},
        kLowLimit{"low_limit"};
    // Pass only names with static lifetime as `field`; a local or temporary one would dangle once
    // the module is loaded.
    auto field_getter = [&](const char* method, const kv::Name& field) {
        cls.def(method, {kv::arg("self"), kv::arg("order_book_id")},
                [&field](kv::Args& a) { return field_price(a[0], a[1], field); });
    };
    field_getter("get_last_price", kLast);
    field_getter("get_open_price", kOpen);
    cls.def("get_next_open", {kv::arg("self"), kv::arg("order_book_id")},
            [](kv::Args& a) { return get_next_open(a[0], a[1]); });
    cls.def("get_close_price", {kv::arg("self"), kv::arg("order_book_id")},
            [](kv::Args& a) { return get_close_price(a[0], a[1]); });
    field_getter("get_prev_close_price", kPrevClose);
    field_getter("get_settle_price", kSettle);
    cls.def("is_exist_bar", {kv::arg("self"), kv::arg("order_book_id"), kv::arg("frequency")},
            [](kv::Args& a) { return is_exist_bar(a[0], a[1], a[2]); });
    field_getter("get_limit_up", kHighLimit);
    field_getter("get_limit_down", kLowLimit);
    cls.def("get_a1", {kv::arg("self"), kv::arg("order_book_id")},
            [](kv::Args& a) { return best_quote(a[0], a[1], kA1); });
    cls.def("get_b1", {kv::arg("self"), kv::arg("order_book_id")},
            [](kv::Args& a) { return best_quote(a[0], a[1], kB1); });
    m.attr("StockPriceBoard") = cls.build();
}
