// korvane.mod.velto.modules.qrcelery_utils.dayroster: trade-day utilities over
// the research API's one trade-day calendar, which serves every market name.
//
// The calendar comes from two cached functions: the raw calendar (a pandas
// DatetimeIndex) and its days as "%Y%m%d" texts; each hands its callers a
// copy. The other functions read the cached values without copying them and
// answer with binary searches: the texts of a calendar are in text order, so
// a search gives the position that appending a text and sorting the list
// would give it, and every slice comes straight from the cached list.
#include "kvcore/kvcore.hpp"
#include "kvcore/pdtime.hpp"

#include <datetime.h>

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace {

const char* const kMarkets[] = {"A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"};  // after None

const kv::Name kTable{"Market_Calendar_API"};
const kv::Name kDatetimeModule{"datetime"};
const kv::Name kDatetimeClass{"datetime"};
const kv::Name kNow{"now"};
const kv::Name kStrftime{"strftime"};
const kv::Name kSearchsorted{"searchsorted"};
const kv::Name kSide{"side"};
const kv::Name kRight{"right"};
const kv::Name kTz{"tz"};
const kv::Name kAsUnit{"as_unit"};
const kv::Name kAsi8{"asi8"};
const kv::Name kMonotonic{"is_monotonic_increasing"};
const kv::Name kHasNans{"hasnans"};
const kv::Name kValue{"value"};
const kv::Name kWrapped{"__wrapped__"};

kv::Globals g;
// The cached functions under their copying wrappers: the calendar as it is
// cached, read but never changed here.
PyObject* raw_cached = nullptr;
PyObject* texts_cached = nullptr;
PyTypeObject* timestamp_type = nullptr;
PyTypeObject* datetimeindex_type = nullptr;

py::object current_time() { return g[kDatetimeModule].attr(kDatetimeClass()).attr(kNow())(); }

// `myTime`, or the current local time when it is falsy.
py::object time_or_now(py::handle t) {
    return kv::truth(t) ? py::reinterpret_borrow<py::object>(t) : current_time();
}

bool date_like(PyObject* t) {
    return PyDate_CheckExact(t) || PyDateTime_CheckExact(t) || Py_TYPE(t) == timestamp_type;
}

// t.strftime("%Y%m%d"); dates, datetimes and timestamps of four-digit years
// are formatted here.
py::object day_text(py::handle t) {
    PyObject* p = t.ptr();
    if (date_like(p)) {
        int y = PyDateTime_GET_YEAR(p), m = PyDateTime_GET_MONTH(p), d = PyDateTime_GET_DAY(p);
        if (y >= 1000 && y <= 9999) {
            char buf[8] = {char('0' + y / 1000), char('0' + y / 100 % 10), char('0' + y / 10 % 10), char('0' + y % 10),
                           char('0' + m / 10),   char('0' + m % 10),       char('0' + d / 10),      char('0' + d % 10)};
            return kv::steal(PyUnicode_FromStringAndSize(buf, 8));
        }
    }
    return t.attr(kStrftime())("%Y%m%d");
}

// int(t.strftime("%H%M")): hour * 100 + minute.
py::object hour_minute(py::handle t) {
    PyObject* p = t.ptr();
    if (PyDateTime_CheckExact(p) || Py_TYPE(p) == timestamp_type)
        return py::int_(PyDateTime_DATE_GET_HOUR(p) * 100 + PyDateTime_DATE_GET_MINUTE(p));
    if (PyDate_CheckExact(p)) return py::int_(0);
    return kv::steal(PyNumber_Long(t.attr(kStrftime())("%H%M").ptr()));
}

// ------------------------------------------------------------ the texts

// Python's a < b, quick for the short ASCII texts of a calendar.
bool text_less(PyObject* a, PyObject* b) {
    if (PyUnicode_CheckExact(a) && PyUnicode_CheckExact(b) && PyUnicode_IS_COMPACT_ASCII(a) &&
        PyUnicode_IS_COMPACT_ASCII(b)) {
        Py_ssize_t na = PyUnicode_GET_LENGTH(a), nb = PyUnicode_GET_LENGTH(b);
        int c = std::memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), static_cast<size_t>(std::min(na, nb)));
        return c < 0 || (c == 0 && na < nb);
    }
    int r = PyObject_RichCompareBool(a, b, Py_LT);
    kv::check(r >= 0);
    return r == 1;
}

bool text_equal(PyObject* a, PyObject* b) {
    int r = PyObject_RichCompareBool(a, b, Py_EQ);
    kv::check(r >= 0);
    return r == 1;
}

// A cached list of texts in ascending order: the list itself when it is
// already in order, else a sorted copy of it.
struct TextView {
    py::object owner, days;
};

// (A copy: Python code run meanwhile may call back in and change the views.)
TextView text_view(py::handle cached) {
    static std::vector<TextView>& views = *new std::vector<TextView>();  // kept for the process
    for (const TextView& v : views)
        if (v.owner.ptr() == cached.ptr()) return v;
    if (!PyList_Check(cached.ptr())) kv::raise(PyExc_TypeError, "the trade-day texts must be a list");
    py::object days = py::reinterpret_borrow<py::object>(cached);
    Py_ssize_t n = PyList_GET_SIZE(cached.ptr());
    for (Py_ssize_t i = 1; i < n; ++i) {
        if (text_less(PyList_GET_ITEM(cached.ptr(), i), PyList_GET_ITEM(cached.ptr(), i - 1))) {
            days = kv::steal(PySequence_List(cached.ptr()));
            kv::check(PyList_Sort(days.ptr()) == 0);
            break;
        }
    }
    if (views.size() >= 16) views.erase(views.begin());  // the cache holds 7 names; stay small
    views.push_back(TextView{py::reinterpret_borrow<py::object>(cached), days});
    return views.back();
}

// The position of `key` in the sorted days with `key` added when missing,
// and whether it was there.
struct Place {
    Py_ssize_t pos;
    bool found;
};

Place place(py::handle days, py::handle key) {
    PyObject* list = days.ptr();
    Py_ssize_t lo = 0, hi = PyList_GET_SIZE(list);
    while (lo < hi) {
        Py_ssize_t mid = lo + (hi - lo) / 2;
        if (text_less(PyList_GET_ITEM(list, mid), key.ptr())) lo = mid + 1;
        else hi = mid;
    }
    bool found = lo < PyList_GET_SIZE(list) && text_equal(PyList_GET_ITEM(list, lo), key.ptr());
    return {lo, found};
}

py::object slice(py::handle days, Py_ssize_t lo, Py_ssize_t hi) {
    Py_ssize_t n = PyList_GET_SIZE(days.ptr());
    lo = std::max<Py_ssize_t>(0, std::min(lo, n));
    hi = std::max(lo, std::min(hi, n));
    return kv::steal(PyList_GetSlice(days.ptr(), lo, hi));
}

py::object cached_texts(py::handle market) { return py::handle(texts_cached)(market); }

// ------------------------------------------------------------ the raw calendar

// A cached DatetimeIndex: its days as nanoseconds when it is a plain ascending
// index without time zone or missing days (else the index answers itself),
// and the days handed out so far.
struct RawView {
    py::object owner;
    bool fast = false;
    std::vector<int64_t> ns;
    std::vector<py::object> boxed;
};

using RawRef = std::shared_ptr<RawView>;

RawRef raw_view(py::handle cached) {
    static std::vector<RawRef>& views = *new std::vector<RawRef>();  // kept for the process
    for (const RawRef& v : views)
        if (v->owner.ptr() == cached.ptr()) return v;
    RawRef ref = std::make_shared<RawView>();
    RawView& v = *ref;
    v.owner = py::reinterpret_borrow<py::object>(cached);
    if (Py_TYPE(cached.ptr()) == datetimeindex_type && cached.attr(kTz()).is_none() &&
        kv::truth(cached.attr(kMonotonic())) && !kv::truth(cached.attr(kHasNans()))) {
        try {
            py::object values = cached.attr(kAsUnit())("ns").attr(kAsi8());
            for (py::handle x : values) v.ns.push_back(x.cast<int64_t>());
            v.boxed.resize(v.ns.size());
            v.fast = true;
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            v.ns.clear();
        }
    }
    if (views.size() >= 16) views.erase(views.begin());
    views.push_back(ref);
    return ref;
}

// Nanoseconds of a naive datetime or timestamp in the calendar's range.
bool time_ns(PyObject* t, int64_t& out) {
    if (Py_TYPE(t) == timestamp_type) {
        if (!py::getattr(t, kTz()).is_none()) return false;
        out = py::handle(t).attr(kValue()).cast<int64_t>();
        return true;
    }
    if (!PyDateTime_CheckExact(t)) return false;
    auto* dt = reinterpret_cast<PyDateTime_DateTime*>(t);
    if (dt->hastzinfo && dt->tzinfo != Py_None) return false;
    int y = PyDateTime_GET_YEAR(t);
    if (y < 1678 || y > 2261) return false;
    int64_t days = kv::days_from_civil(y, PyDateTime_GET_MONTH(t), PyDateTime_GET_DAY(t));
    int64_t secs = days * 86400 + PyDateTime_DATE_GET_HOUR(t) * 3600 + PyDateTime_DATE_GET_MINUTE(t) * 60 +
                   PyDateTime_DATE_GET_SECOND(t);
    out = secs * 1000000000 + int64_t(PyDateTime_DATE_GET_MICROSECOND(t)) * 1000;
    return true;
}

// raw.searchsorted(t) (left) or raw.searchsorted(t, side="right").
Py_ssize_t search_raw(RawView& v, py::handle t, bool right) {
    int64_t key;
    if (v.fast && time_ns(t.ptr(), key)) {
        auto it = right ? std::upper_bound(v.ns.begin(), v.ns.end(), key) : std::lower_bound(v.ns.begin(), v.ns.end(), key);
        return it - v.ns.begin();
    }
    py::object k = right ? v.owner.attr(kSearchsorted())(t, py::arg("side") = "right") : v.owner.attr(kSearchsorted())(t);
    return kv::steal(PyNumber_Index(k.ptr())).cast<Py_ssize_t>();
}

// raw[pos]; a position outside the calendar raises the index's IndexError.
py::object raw_day(RawView& v, Py_ssize_t pos) {
    if (v.fast && pos >= 0 && pos < static_cast<Py_ssize_t>(v.boxed.size())) {
        py::object& day = v.boxed[pos];
        if (!day) day = kv::steal(PySequence_GetItem(v.owner.ptr(), pos));
        return day;
    }
    return kv::steal(PyObject_GetItem(v.owner.ptr(), py::int_(pos).ptr()));
}

// ------------------------------------------------------------ the functions

// The calendar of `market`: what its function in the table returns.
py::object market_calendar(kv::Args& a) { return g[kTable][a[0]](); }

py::object market_texts(kv::Args& a) {
    py::object days = g[kTable][a[0]]();
    py::object texts = days.attr(kStrftime())("%Y%m%d");
    return kv::steal(PySequence_List(texts.ptr()));
}

py::object prev_trade_day(kv::Args& a) {
    py::object t = time_or_now(a[0]);
    RawRef v = raw_view(py::handle(raw_cached)(a[1]));
    Py_ssize_t k = search_raw(*v, t, false);
    return raw_day(*v, std::max<Py_ssize_t>(k - 1, 0));
}

py::object next_trade_day(kv::Args& a) {
    py::object t = time_or_now(a[0]);
    RawRef v = raw_view(py::handle(raw_cached)(a[1]));
    return raw_day(*v, search_raw(*v, t, true));
}

bool judge(py::handle t, py::handle market) {
    py::object text = day_text(time_or_now(t));
    TextView v = text_view(cached_texts(market));
    return place(v.days, text).found;
}

py::object judge_trade_day(kv::Args& a) { return py::bool_(judge(a[0], a[1])); }

py::object is_market_open(kv::Args& a) {
    py::object t = time_or_now(a[0]);
    if (!judge(t, a[1])) return py::bool_(false);
    return py::bool_(kv::compare(hour_minute(t), py::int_(930), Py_GE));
}

py::object get_last_trade_day(kv::Args& a) {
    py::object text = day_text(time_or_now(a[0]));
    TextView v = text_view(cached_texts(a[1]));
    Place p = place(v.days, text);
    // The day before; on or before the first trade day, the first one.
    if (PyList_GET_SIZE(v.days.ptr()) == 0) kv::raise(PyExc_IndexError, "the trade-day calendar is empty");
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(v.days.ptr(), std::max<Py_ssize_t>(p.pos - 1, 0)));
}

py::object get_date_range(kv::Args& a) {
    py::handle market = a[2];
    TextView v = text_view(cached_texts(market));
    py::object start = day_text(a[0]);
    py::object end = day_text(a[1]);
    Place s = place(v.days, start), e = place(v.days, end);
    return slice(v.days, s.pos, e.pos + (e.found ? 1 : 0));
}

py::object get_date_count(kv::Args& a) {
    py::handle count = a[1], market = a[2];
    TextView v = text_view(cached_texts(market));
    py::object start = day_text(a[0]);
    py::object c = kv::steal(PyNumber_Index(count.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) n = overflow > 0 ? LLONG_MAX / 4 : -(LLONG_MAX / 4);  // beyond any calendar
    n = std::max(-(LLONG_MAX / 4), std::min(n, LLONG_MAX / 4));
    Place s = place(v.days, start);
    if (n >= 0) return slice(v.days, s.pos, s.pos + static_cast<Py_ssize_t>(n));
    Py_ssize_t end = s.pos + (s.found ? 1 : 0);  // the start day itself is the last one
    return slice(v.days, std::max<Py_ssize_t>(end + static_cast<Py_ssize_t>(n), 0), end);
}

}  // namespace

KV_MODULE(dayroster, m) {
    g.bind(m);
    PyDateTime_IMPORT;
    if (!PyDateTimeAPI) throw py::error_already_set();
    timestamp_type = reinterpret_cast<PyTypeObject*>(kv::lib::pandas().Timestamp().ptr());
    datetimeindex_type = reinterpret_cast<PyTypeObject*>(kv::lib::pandas().module().attr("DatetimeIndex").ptr());
    Py_INCREF(datetimeindex_type);

    m.attr("datetime") = kv::lib::datetime().module();
    py::object lru_cache = py::reinterpret_borrow<py::object>(kv::lib::cachetools().lru_cache());
    m.attr("lru_cache") = lru_cache;
    py::object copy_val = py::module_::import("korvane.mod.velto.utils.wrap_utils").attr("copy_val");
    m.attr("copy_val") = copy_val;
    py::object get_all_trade_days =
        py::module_::import("korvane.mod.velto.research.labcalls").attr("get_all_trade_days");
    m.attr("get_all_trade_days") = get_all_trade_days;

    py::dict table;
    table[py::none()] = get_all_trade_days;
    for (const char* name : kMarkets) table[name] = get_all_trade_days;
    m.attr("Market_Calendar_API") = table;
    const size_t capacity = py::len(table);

    py::object module_name = m.attr("__name__");
    auto cached = [&](const char* name, kv::Body body, PyObject*& inner) {
        py::object f = kv::function(kv::FunctionInfo{name, nullptr, std::string(), module_name},
                                    {kv::arg("market", py::str("A"))}, std::move(body));
        py::object lru = lru_cache(py::arg("maxsize") = capacity)(f);  // a cache of its own
        inner = py::object(lru).release().ptr();
        m.attr(name) = copy_val(lru);
    };
    auto def = [&](const char* name, std::vector<kv::Param> params, kv::Body body) {
        kv::def(m, name, std::move(params), std::move(body));
    };
    py::object none = py::none();
    auto market = [] { return kv::arg("market", py::str("A")); };

    cached("getRawTradeDays", market_calendar, raw_cached);
    def("prev_trade_day", {kv::arg("myTime", none), market()}, prev_trade_day);
    def("next_trade_day", {kv::arg("myTime", none), market()}, next_trade_day);
    cached("getAllTradeDays", market_texts, texts_cached);
    def("judgeTradeDay", {kv::arg("myTime", none), market()}, judge_trade_day);
    def("isMarketOpen", {kv::arg("myTime", none), market()}, is_market_open);
    def("getLastTradeDay", {kv::arg("myTime", none), market()}, get_last_trade_day);
    def("getDateRange", {kv::arg("startTime"), kv::arg("endTime"), market()}, get_date_range);
    def("getDateCount", {kv::arg("startTime"), kv::arg("count"), market()}, get_date_count);
}
