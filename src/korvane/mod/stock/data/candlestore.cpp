// korvane.mod.stock.data.candlestore: the stock bar store, which completes the
// local bars with today's bars from the quotation service while the local
// store holds nothing of today; the last-valid-minute mapping of the stock and
// futures sessions; and the tick store.
#include <vector>

#include "kvcore/kvcore.hpp"

namespace {

// Adds time-aware reading to two base stores. A bar query starts from the base store's rows; when
// it reaches into today and they do not, get_real_bars works out a time window and passes it with
// those rows to the quotation function, and the fields are sliced last. The session functions work
// apart from the stores: they keep a time that lies inside a session and otherwise return a
// session end. A tick query reads by count or by range and returns a DataFrame. The constructors
// set the instrument dictionary, and for bars the frequency, that get_real_bars depends on.
kv::Globals globals;
const kv::Name kPd{"pd"};
const kv::Name kInstrumentType{"INSTRUMENT_TYPE"};
const kv::Name kQuotationGetRemote{"quotation_get_remote"};
const kv::Name kTimestamp{"Timestamp"};
const kv::Name kTimedelta{"Timedelta"};
const kv::Name kDataFrame{"DataFrame"};
const kv::Name kNow{"now"};
const kv::Name kNormalize{"normalize"};
const kv::Name kValue{"value"};
const kv::Name kStrftime{"strftime"};
const kv::Name kTimeFormat{"%Y%m%d %H:%M:%S"};
const kv::Name kInit{"__init__"};
const kv::Name kGetBarsBase{"_get_bars_base"};
const kv::Name kSliceFields{"slice_fields"};
const kv::Name kGetRealBars{"get_real_bars"};
const kv::Name kHistoryBars{"history_bars"};
const kv::Name kDateRangeBars{"date_range_bars"};
const kv::Name kFre{"fre"};
const kv::Name kFields{"fields"};
const kv::Name kColumns{"columns"};
const kv::Name kInstrumentDict{"instrument_dict"};
const kv::Name kGet{"get"};
const kv::Name kEnumType{"enum_type"};
const kv::Name kFutures{"FUTURES"};
const kv::Name kComFutures{"COM_FUTURES"};
const kv::Name kBondFutures{"BOND_FUTURES"};
const kv::Name kDaily{"daily"};
const kv::Name kDay{"1d"};
const kv::Name kMinute{"1m"};
const kv::Name kTradeDate{"trade_date"};
const kv::Name kAstype{"astype"};
const kv::Name kDatetime64{"datetime64[ns]"};
const kv::Name kReplace{"replace"};
const kv::Name kHour{"hour"};
const kv::Name kMinuteKw{"minute"};
const kv::Name kDays{"days"};
const kv::Name kHours{"hours"};
const kv::Name kMinutes{"minutes"};

py::object call_method(py::handle obj, const kv::Name& name, std::initializer_list<py::handle> args) {
    py::object fn = obj.attr(name());
    py::tuple t(args.size());
    size_t i = 0;
    for (py::handle a : args) t[i++] = py::reinterpret_borrow<py::object>(a);
    return kv::steal(PyObject_Call(fn.ptr(), t.ptr(), nullptr));
}

py::object item(py::handle obj, Py_ssize_t i) { return kv::steal(PySequence_GetItem(obj.ptr(), i)); }

// `rows[-1][0]`: the time of the last row of a bar array.
py::object last_time(py::handle rows) {
    // Fails on an empty array, so both callers test the length first.
    py::object last = kv::steal(PyObject_GetItem(rows.ptr(), py::int_(-1).ptr()));
    return kv::steal(PyObject_GetItem(last.ptr(), py::int_(0).ptr()));
}

Py_ssize_t length(py::handle obj) {
    Py_ssize_t n = PyObject_Length(obj.ptr());
    kv::check(n >= 0);
    return n;
}

// Super of `cls` for `self`: the next class's __init__ in the MRO.
py::object super_init(py::handle cls, py::handle self) {
    py::object sup = py::handle(reinterpret_cast<PyObject*>(&PySuper_Type))(cls, self);
    return sup.attr(kInit());
}

PyObject* bar_store_class = nullptr;
PyObject* tick_store_class = nullptr;

// ------------------------------------------------------------ bar store

py::object bar_store_init(py::handle self, py::handle bar_type, py::handle instrument_dict) {
    super_init(bar_store_class, self)(bar_type);
    // For a string this is a substring test: "stock_daily" contains "daily" and gives "1d", while
    // a name without it gives "1m".
    int daily = PySequence_Contains(bar_type.ptr(), kDaily().ptr());
    kv::check(daily >= 0);
    kv::check(PyObject_SetAttr(self.ptr(), kFre().ptr(), daily ? kDay().ptr() : kMinute().ptr()) == 0);
    kv::check(PyObject_SetAttr(self.ptr(), kInstrumentDict().ptr(), instrument_dict.ptr()) == 0);
    return py::none();
}

py::object get_bars(py::handle self, py::handle order_book_id, py::handle dt, py::handle fields) {
    py::object pd_value = call_method(self, kGetBarsBase, {order_book_id});
    py::object normal_dt = globals[kPd].attr(kTimestamp()).attr(kNow())().attr(kNormalize())();
    // Timestamp.value counts nanoseconds since the epoch, so `dt` and the first column of the rows
    // must be in that unit for the comparisons below to mean anything.
    py::object midnight = normal_dt.attr(kValue());
    // The remote path needs a `dt` of today or later and local rows that are empty or end before
    // midnight. A last row of yesterday 15:00 qualifies; one stamped exactly today 00:00 does not,
    // because the comparison is strict.
    if (kv::compare(dt, midnight, Py_GE) &&
        (length(pd_value) == 0 || kv::compare(midnight, last_time(pd_value), Py_GT))) {
        pd_value = call_method(self, kGetRealBars, {order_book_id, pd_value, dt, normal_dt});
    }
    // Slicing comes last because the steps above read the time from column 0 of the full rows,
    // which a caller's choice of fields might leave out.
    if (kv::truth(fields)) return call_method(self, kSliceFields, {pd_value, fields});
    return pd_value;
}

py::object get_real_bars(py::handle self, py::handle order_book_id, py::handle last_data, py::handle end_dt,
                         py::handle normal_dt) {
    // An instrument missing from the dictionary is no error: the local rows go back unchanged and
    // no request is made.
    py::object instrument = self.attr(kInstrumentDict()).attr(kGet())(order_book_id, py::none());
    if (instrument.is_none()) return py::reinterpret_borrow<py::object>(last_data);
    py::object pd = globals[kPd];
    py::object timestamp = pd.attr(kTimestamp());
    py::object timedelta = pd.attr(kTimedelta());
    py::object end = timestamp(end_dt);

    py::object types = globals[kInstrumentType];
    py::object kind = instrument.attr(kEnumType());
    bool futures = kv::eq(kind, types.attr(kFutures())) || kv::eq(kind, types.attr(kComFutures())) ||
                   kv::eq(kind, types.attr(kBondFutures()));
    py::object start;
    if (futures) {
        // Daily futures bars start at today's midnight. Other futures bars start a day earlier,
        // which takes in the night session that opens at 21:01 on the previous evening.
        if (kv::eq(self.attr(kFre()), kDay())) {
            start = py::reinterpret_borrow<py::object>(normal_dt);
        } else {
            py::dict one_day;
            one_day[kDays()] = 1;
            start = kv::steal(PyNumber_Subtract(normal_dt.ptr(), timedelta(**one_day).ptr()));
        }
    } else {
        // Everything that is not a future starts at 09:30 today.
        py::dict opening;
        opening[kHours()] = 9;
        opening[kMinutes()] = 30;
        start = kv::steal(PyNumber_Add(normal_dt.ptr(), timedelta(**opening).ptr()));
    }
    if (length(last_data) != 0) {
        // One second after the last held bar (a float sum, read as nanoseconds).
        py::object next = kv::steal(PyNumber_Add(last_time(last_data).ptr(), py::float_(1e9).ptr()));
        // The float keeps whole seconds exact: present-day values lie between 2^60 and 2^61, where
        // doubles are 256 apart, and 1e9 is a multiple of 256.
        py::object after = timestamp(next);
        // The later start wins, so held bars are not asked for again. With a last bar of yesterday
        // 15:00, a stock keeps 09:30 today, while minute futures move from yesterday's midnight to
        // 15:00:01.
        if (!kv::compare(start, after, Py_GT)) start = after;
    }
    py::object start_text = call_method(start, kStrftime, {kTimeFormat()});
    py::object end_text = call_method(end, kStrftime, {kTimeFormat()});
    return globals[kQuotationGetRemote](instrument, start_text, end_text, last_data, self.attr(kFre()),
                                        self.attr(kFields()));
}

// ------------------------------------------------------------ last valid minute

struct Bound {
    int hour, minute;
    // Set when the bound falls on the day after `now`, as the 02:00 close of the night session
    // does.
    bool next_day;
};
struct Session {
    // Both ends belong to the session. A table must list its sessions in ascending order, because
    // last_valid_date takes the preceding entry's end for a time in a gap.
    Bound start, end;
};

const std::vector<Session> kStockSessions = {{{9, 31, false}, {11, 30, false}}, {{13, 1, false}, {15, 0, false}}};
const std::vector<Session> kFutureSessions = {{{9, 1, false}, {10, 14, false}},
                                              {{10, 30, false}, {11, 30, false}},
                                              {{13, 1, false}, {15, 0, false}},
                                              {{21, 1, false}, {2, 0, true}}};

py::object one_day() {
    py::dict kw;
    kw[kDays()] = 1;
    return kv::lib::datetime().timedelta()(**kw);
}

py::object at(py::handle now, const Bound& b) {
    py::object base = py::reinterpret_borrow<py::object>(now);
    // Adding a timedelta carries over month and year ends, which replacing the day number would
    // not.
    if (b.next_day) base = kv::steal(PyNumber_Add(now.ptr(), one_day().ptr()));
    py::dict kw;
    kw[kHour()] = b.hour;
    kw[kMinuteKw()] = b.minute;
    // Only hour and minute are replaced, so a bound keeps the seconds of `now`: at 11:30:40 the
    // morning end is 11:30:40 and the time still counts as inside.
    return base.attr(kReplace())(**kw);
}

py::object last_valid_date(py::handle now, const std::vector<Session>& sessions) {
    std::vector<std::pair<py::object, py::object>> valid_date;
    for (const Session& s : sessions) valid_date.emplace_back(at(now, s.start), at(now, s.end));
    auto get_last_date = [&](size_t index) -> py::object {
        // Before the first session the answer is the last session's end, one calendar day back. At
        // 08:00 this is yesterday 15:00 for stocks and today 02:00 for futures, whose last end was
        // placed on tomorrow.
        if (index == 0) return kv::steal(PyNumber_Subtract(valid_date.back().second.ptr(), one_day().ptr()));
        return valid_date[index - 1].second;
    };
    py::object result = py::none();
    for (size_t index = 0; index < valid_date.size(); ++index) {
        const auto& [start, end] = valid_date[index];
        if (kv::compare(start, now, Py_LE) && kv::compare(now, end, Py_LE))
            return py::reinterpret_borrow<py::object>(now);
        // Earlier sessions have already been passed, so `now` lies in the gap before this one:
        // 12:15 on the stock table gives 11:30.
        if (kv::compare(now, start, Py_LT)) return get_last_date(index);
        // Kept while later sessions are tried; after the last one it stands, so 16:00 on the stock
        // table gives 15:00.
        if (kv::compare(now, end, Py_GT)) result = end;
    }
    return result;
}

// ------------------------------------------------------------ tick store

py::object tick_store_init(py::handle self, py::handle bar_type, py::handle instrument_dict) {
    super_init(tick_store_class, self)(bar_type);
    kv::check(PyObject_SetAttr(self.ptr(), kInstrumentDict().ptr(), instrument_dict.ptr()) == 0);
    return py::none();
}

py::object get_ticks(py::handle self, py::handle order_book_id, py::handle start_date, py::handle end_date,
                     py::handle fields, py::handle bar_count) {
    py::object pd = globals[kPd];
    py::object timestamp = pd.attr(kTimestamp());
    py::object end = timestamp(end_date);
    py::object names = kv::truth(fields) ? py::reinterpret_borrow<py::object>(fields) : self.attr(kFields());
    int has_time = PySequence_Contains(names.ptr(), kTradeDate().ptr());
    kv::check(has_time >= 0);
    // The time column is needed for the conversion below, so it is put in front when absent. The
    // sum is a new list, which leaves the caller's list alone, and it requires `names` to be a
    // list as well.
    if (!has_time) {
        py::list head;
        head.append(kTradeDate());
        names = kv::steal(PyNumber_Add(head.ptr(), names.ptr()));
    }
    py::object pd_value;
    // A non-zero count reads that many rows with `end_date` as the bound and ignores `start_date`;
    // the default of 0 selects the date range.
    if (kv::truth(bar_count)) {
        pd_value = call_method(self, kHistoryBars, {order_book_id, names, bar_count, end.attr(kValue())});
    } else {
        py::object start = timestamp(start_date);
        pd_value = call_method(self, kDateRangeBars, {order_book_id, names, start.attr(kValue()), end.attr(kValue())});
    }
    py::object times = kv::steal(PyObject_GetItem(pd_value.ptr(), kTradeDate().ptr()));
    py::object converted = call_method(times, kAstype, {kDatetime64()});
    // astype returns a new column, so it is stored back under the same key before the frame is
    // built.
    kv::check(PyObject_SetItem(pd_value.ptr(), kTradeDate().ptr(), converted.ptr()) == 0);
    py::dict kw;
    kw[kColumns()] = names;
    return pd.attr(kDataFrame())(pd_value, **kw);
}

}  // namespace

KV_MODULE(candlestore, m) {
    globals.bind(m);
    m.attr("pd") = kv::lib::pandas().module();
    m.attr("datetime") = py::module_::import("datetime");
    m.attr("INSTRUMENT_TYPE") = py::module_::import("korvane.mod.stock.model").attr("INSTRUMENT_TYPE");
    py::object BarBcolzStore = py::module_::import("korvane.mod.velto.data.bar_bcolz_store").attr("BarBcolzStore");
    py::object ExtraBcolzStore =
        py::module_::import("korvane.mod.velto.data.extra_bcolz_store").attr("ExtraBcolzStore");
    m.attr("BarBcolzStore") = BarBcolzStore;
    m.attr("ExtraBcolzStore") = ExtraBcolzStore;
    m.attr("quotation_get_remote") =
        py::module_::import("korvane.mod.stock.data.quotegate").attr("quotation_get_remote");

    kv::ClassBuilder bars("StockBarBcolzStore", m, py::make_tuple(BarBcolzStore));
    bars.doc("行情数据通用读取方式，缓存方式为硬盘");
    bars.def("__init__", {kv::arg("self"), kv::arg("bar_type"), kv::arg("instrument_dict")},
             [](kv::Args& a) { return bar_store_init(a[0], a[1], a[2]); });
    bars.def("get_bars", {kv::arg("self"), kv::arg("order_book_id"), kv::arg("dt"), kv::arg("fields", py::none())},
             [](kv::Args& a) { return get_bars(a[0], a[1], a[2], a[3]); });
    bars.def("get_real_bars",
             {kv::arg("self"), kv::arg("order_book_id"), kv::arg("last_data"), kv::arg("end_dt"), kv::arg("normal_dt")},
             [](kv::Args& a) { return get_real_bars(a[0], a[1], a[2], a[3], a[4]); });
    py::object bar_cls = bars.build();
    // The extra reference is not given back, so the raw pointer that the constructor passes to
    // super() stays valid even if the module attribute is replaced.
    bar_store_class = bar_cls.inc_ref().ptr();
    m.attr("StockBarBcolzStore") = bar_cls;

    kv::def(m, "get_valid_stock_date", {kv::arg("now")},
            [](kv::Args& a) { return last_valid_date(a[0], kStockSessions); });
    kv::def(m, "get_valid_future_date", {kv::arg("now")},
            [](kv::Args& a) { return last_valid_date(a[0], kFutureSessions); });

    kv::ClassBuilder ticks("StockTickBcolzStore", m, py::make_tuple(ExtraBcolzStore));
    ticks.def("__init__", {kv::arg("self"), kv::arg("bar_type"), kv::arg("instrument_dict")},
              [](kv::Args& a) { return tick_store_init(a[0], a[1], a[2]); });
    ticks.def("get_ticks",
              {kv::arg("self"), kv::arg("order_book_id"), kv::arg("start_date"), kv::arg("end_date"),
               kv::arg("fields", py::none()), kv::arg("bar_count", py::int_(0))},
              [](kv::Args& a) { return get_ticks(a[0], a[1], a[2], a[3], a[4], a[5]); });
    py::object tick_cls = ticks.build();
    tick_store_class = tick_cls.inc_ref().ptr();
    m.attr("StockTickBcolzStore") = tick_cls;
}
