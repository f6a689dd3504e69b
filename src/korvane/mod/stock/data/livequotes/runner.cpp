// RealData: runs one quote request for a range and a bar frequency, with up
// to three attempts and no pause between them.
#include "livequotes.hpp"

namespace livequotes {

namespace {

// Runs a request object for a range and hands back a frame. real_get_livequotes adjusts the end,
// writes both ends onto the request, then calls request_data, which picks the daily or minute
// method and repeats it on failure. The range lives on the shared request object, so two
// overlapping runs on one request would overwrite each other's dates. The cache methods and
// transfer_data stand apart from this path and are called separately.
const kv::Name kKeyFormat{"key_format"}, kRequest{"request"}, kLogger{"logger"}, kCacheSupport{"cache_support"};
const kv::Name kSymbol{"symbol"}, kType{"type"}, kSetStart{"set_start"}, kSetEnd{"set_end"}, kInfo{"info"},
    kWarn{"warn"}, kHour{"hour"}, kMinute{"minute"}, kReplace{"replace"}, kStrftime{"strftime"},
    kRequestData{"request_data"}, kRequestDaily{"request_daily_data"}, kRequestMinute{"request_minute_data"},
    kLoad{"load"}, kStore{"store"}, kCopy{"copy"}, kResetIndex{"reset_index"}, kToDict{"to_dict"},
    kEncode{"encode"};

const char* const kStamp = "%Y%m%d%H%M%S";

py::object attr(py::handle obj, const kv::Name& name) { return obj.attr(name()); }

bool is_zero(py::handle v) { return kv::eq(v, py::int_(0)); }

}  // namespace

void real_init(py::handle self, py::handle logger, py::handle request) {
    py::setattr(self, kKeyFormat(), py::str("real_{date_type}_{symbol}"));
    py::setattr(self, kRequest(), request);
    py::setattr(self, kLogger(), logger);
}

py::object real_get_livequotes(py::handle self, py::handle start, py::handle end_in, py::handle date_type) {
    py::object end = py::reinterpret_borrow<py::object>(end_in);
    // An end at midnight would cut off that day's minute bars, so 2024-01-05 00:00 becomes
    // 20240105235900. An end with a time of its own is kept. Seconds are not changed, and
    // replace() returns a new object, leaving the caller's value alone.
    if (kv::eq(date_type, py::str("minute")) && is_zero(attr(end, kHour)) && is_zero(attr(end, kMinute)))
        end = attr(end, kReplace)(py::arg("hour") = 23, py::arg("minute") = 59);
    if (kv::eq(date_type, py::str("daily"))) end = attr(end, kReplace)(py::arg("hour") = 0, py::arg("minute") = 0);
    py::object start_str = start.attr(kStrftime())(kStamp);
    py::object end_str = attr(end, kStrftime)(kStamp);

    py::object request = attr(self, kRequest);
    py::dict log;
    log["freType"] = date_type;
    log["tradeType"] = attr(request, kType);
    log["getDataWay"] = "http";
    log["symbol"] = attr(request, kSymbol);
    log["start"] = start_str;
    log["end"] = end_str;
    // Must happen before request_data: the handlers take no range argument and read it from the
    // request.
    attr(request, kSetStart)(start_str);
    attr(request, kSetEnd)(end_str);
    attr(attr(self, kLogger), kInfo)("get_data_real_start", py::arg("extra") = log);

    py::object result = attr(self, kRequestData)(date_type);
    // None and an empty result both become a new frame without columns, so callers should test for
    // emptiness before asking for a column.
    if (result.is_none()) return kv::lib::pandas().DataFrame()();
    Py_ssize_t rows = PyObject_Length(result.ptr());
    if (rows < 0) throw py::error_already_set();  // an answer without a length
    if (rows == 0) return kv::lib::pandas().DataFrame()();
    return result;
}

py::object real_request_data(py::handle self, py::handle type) {
    for (int i = 0; i < 3; ++i) {
        try {
            if (kv::eq(type, py::str("daily"))) return attr(self, kRequestDaily)();
            if (kv::eq(type, py::str("minute"))) return attr(self, kRequestMinute)();
            // Raised inside the try, so an unknown frequency is logged and repeated like a failed
            // call before it reaches the caller.
            kv::raise_exc(kv::lib::builtins().NotImplementedError());
        } catch (py::error_already_set& e) {
            // Interrupts and exit requests leave at once, with no warning and no further attempt.
            if (!kv::is_ordinary(e)) throw;
            py::dict extra;
            extra["times"] = i + 1;
            extra["reason"] = kv::str(e.value());
            extra["tradeType"] = attr(attr(self, kRequest), kType);
            attr(attr(self, kLogger), kWarn)("get_livequotes_retry", py::arg("extra") = extra);
            // The third failure is logged with times 3 as well, then the original exception goes
            // on to the caller.
            if (i == 2) throw;
        }
    }
    return py::none();  // not reached
}

py::object real_get_cache_data(py::handle self, py::handle key) {
    // Stock requests get None here without touching the cache.
    if (kv::eq(attr(attr(self, kRequest), kType), py::str("stock"))) return py::none();
    return attr(attr(self, kCacheSupport), kLoad)(key);
}

void real_set_cache_data(py::handle self, py::handle key, py::handle data) {
    if (data.is_none()) return;
    Py_ssize_t n = PyObject_Length(data.ptr());
    if (n < 0) throw py::error_already_set();
    // An empty answer is not stored, so it cannot later be served in place of real data.
    if (n == 0) return;
    attr(attr(self, kCacheSupport), kStore)(key, data);
}

py::object real_transfer_data(py::handle, py::handle raw_data) {
    // Works on a copy because the trade_date column is overwritten with text; the caller's frame
    // keeps its time objects, which the JSON encoder could not write. The column must exist and
    // its values must offer strftime.
    py::object data = raw_data.attr(kCopy())();
    py::list stamps;
    for (py::handle ts : data[py::str("trade_date")]) stamps.append(ts.attr(kStrftime())(kStamp));
    // Through the bound method, as Python code's own reference would: pandas
    // reads a lone reference as chained assignment.
    data.attr("__setitem__")("trade_date", stamps);
    data = attr(data, kResetIndex)(py::arg("drop") = true);
    py::object records = attr(data, kToDict)(py::arg("orient") = "records");
    // Characters outside ASCII are written as escapes, so the encoded bytes are plain ASCII.
    py::object text = kv::lib::json().dumps()(records, py::arg("separators") = py::make_tuple(", ", ": "),
                                              py::arg("ensure_ascii") = true);
    return attr(text, kEncode)("utf-8");
}

}  // namespace livequotes
