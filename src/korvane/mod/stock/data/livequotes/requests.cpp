// The quote requests: one instrument's bars over one range at one service.
//
// Stock and option services answer GB2312 XML through the web API call
// "ordnax_request" (url "dravik"); the futures services answer JSON (url
// "quote"). A request keeps no state between calls: every handler call
// builds its query afresh, makes one remote call and parses its answer.
#include <chrono>

#include "kvcore/frame.hpp"
#include "livequotes.hpp"

namespace livequotes {

namespace {

// Turns one instrument and a date range into a service query, and the answer into a frame. The
// initialisers put the symbol, type and `vl_api` on the Python object; the range must be set with
// set_start and set_end before a handler runs. A handler builds a parameter mapping from those
// attributes, sends it through ordnax_request and parses the reply. For stock and options an error
// of the remote call rises to the caller, and the reply goes to the shared XML reader. Futures
// replies are parsed here, and a failed call becomes an empty frame.
const kv::Name kExtraParams{"extra_params"}, kInstrument{"instrument"}, kSymbol{"symbol"},
    kDataFixFn{"data_fix_fn"}, kStartDate{"start_date"}, kEndDates{"end_dates"}, kType{"type"}, kFields{"fields"},
    kFieldsId{"fields_id"}, kSymbolHq{"symbol_hq"}, kMarketHq{"market_hq"}, kOrderBookId{"order_book_id"},
    kOrdnaxRequest{"ordnax_request"}, kOrdnaxQuota{"ordnax_quota"}, kBase{"base"}, kGenParams{"gen_params"},
    kParseResult{"parse_result"}, kInfo{"info"}, kWeekday{"weekday"}, kHour{"hour"}, kMinute{"minute"},
    kSplit{"split"}, kIndex{"index"}, kItems{"items"};
const kv::Name kTicker{"ticker"};

double wall_clock() {
    using namespace std::chrono;
    return duration<double>(system_clock::now().time_since_epoch()).count();
}

py::object attr(py::handle obj, const kv::Name& name) { return obj.attr(name()); }

// The code under "codelist" when it names a market, else under "code".
const char* code_key(py::handle symbol) {
    // A substring test on the text: "AB(12)", as trans_velto_code builds it with a market, goes
    // under "codelist", while its bare fallback "12" goes under "code". A negative result means
    // Python has already set an error.
    int r = PySequence_Contains(symbol.ptr(), py::str("(").ptr());
    if (r < 0) throw py::error_already_set();
    return r ? "codelist" : "code";
}

// The ids of a field table, walked side by side with its names, joined with ",".
py::str datatype(py::handle names, py::handle ids) {
    // Stops at the shorter of the two, like Python's zip, so an id without a name is not
    // requested. Names ("trade_date", "open") with ids ("1", "7", "8") give "1,7".
    py::list kept;
    py::iterator n = py::iter(names), i = py::iter(ids);
    while (n != py::iterator::sentinel() && i != py::iterator::sentinel()) {
        kept.append(*i);
        ++n;
        ++i;
    }
    return py::str(",").attr("join")(kept);
}

// "{period}({start}-{end})": packed minute times for minute bars, days for
// daily bars.
py::str datetime_param(py::handle self, bool minute) {
    // Both ends come from the object's attributes, which are None until the setters run. For daily
    // bars the time of day is dropped: "20240102093000" to "20240105000000" becomes
    // "16384(20240102-20240105)".
    py::object start = attr(self, kStartDate), end = attr(self, kEndDates);
    py::object s = minute ? py::object(py::str(convert_dt(start, py::int_(0)))) : day_text(start);
    py::object e = minute ? py::object(py::str(convert_dt(end, py::int_(0)))) : day_text(end);
    return py::str("{}({}-{})").format(minute ? "12289" : "16384", s, e);
}

// Calls self.vl_api.ordnax_request(service=..., url=..., data=...).
py::object ordnax_request(py::handle self, const char* service, const char* url, py::handle data) {
    // `vl_api` is taken from the request, not from the module, so an instance can carry its own
    // client.
    py::object call = attr(attr(self, kVlApi), kOrdnaxRequest);
    return call(py::arg("service") = service, py::arg("url") = url, py::arg("data") = data);
}

// The "get_livequotes_end" line of the XML services.
void log_end(py::handle self, double started, py::handle reply) {
    // Called after the reply arrives and before it is parsed: a reply that fails to parse still
    // leaves this line, a call that raises leaves none. The size is Python's getsizeof, which
    // counts the object's own overhead as well as its content.
    double usetime = wall_clock() - started;
    py::dict extra;
    extra["usetime"] = py::float_(usetime);
    extra["size"] = kv::lib::sys().getsizeof()(reply);
    extra["tradeType"] = attr(self, kType);
    attr(g[kSystemLog], kInfo)("get_livequotes_end", py::arg("extra") = extra);
}

int small_int(py::handle v) { return v.cast<int>(); }

}  // namespace

// ------------------------------------------------------------- module level

py::object trans_velto_code(py::handle instrument, py::handle with_market) {
    // With a market, "AB" and "12" give "AB(12)". If the instrument lacks the quote attributes, or
    // reading them raises another ordinary error, the code is the part of order_book_id before the
    // first dot: "123456.ABCD" gives "123456". That fallback carries no market even when one was
    // asked for, and an error in it reaches the caller.
    try {
        if (kv::truth(with_market)) {
            py::object market = attr(instrument, kMarketHq);
            py::object code = attr(instrument, kSymbolHq);
            return kv::str(market) + py::str("(") + kv::str(code) + py::str(")");
        }
        return attr(instrument, kSymbolHq);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
    }
    return attr(instrument, kOrderBookId).attr(kSplit())(".")[py::int_(0)];
}

namespace {
struct Clock {
    int weekday, hour, minute;
    explicit Clock(py::handle now)
        : weekday(small_int(attr(now, kWeekday)())), hour(small_int(attr(now, kHour))),
          minute(small_int(attr(now, kMinute))) {}
};
}  // namespace

bool is_valid_stock_date(py::handle now) {
    Clock c(now);
    bool weekday = c.weekday >= 0 && c.weekday <= 5;
    // The half-hour limits are inclusive and seconds are not looked at: 11:30:59 passes, 11:31
    // does not, and the 9 o'clock hour counts from 9:30.
    return (weekday && (c.hour == 10 || c.hour == 13 || c.hour == 14)) ||
           (c.hour == 11 && c.minute >= 0 && c.minute <= 30) || (c.hour == 15 && c.minute >= 0 && c.minute <= 30) ||
           (c.hour == 9 && c.minute >= 30 && c.minute <= 59);
}

bool is_valid_future_date(py::handle now) {
    Clock c(now);
    bool weekday = c.weekday >= 0 && c.weekday <= 5;
    // Here the 9 o'clock hour counts from its first minute, and 21 to 23 are included. Hours 11
    // and 15 are left out of this test because they are accepted up to minute 30 alone, below.
    bool hour = c.hour == 9 || c.hour == 10 || c.hour == 13 || c.hour == 14 || c.hour == 21 || c.hour == 22 ||
                c.hour == 23;
    return (weekday && hour) || (c.hour == 11 && c.minute >= 0 && c.minute <= 30) ||
           (c.hour == 15 && c.minute >= 0 && c.minute <= 30);
}

// ------------------------------------------------------------ BaseDataRequest

void base_init(py::handle self, py::handle instrument, py::handle extra_params, py::handle data_fix_fn) {
    py::setattr(self, kExtraParams(), extra_params);
    py::setattr(self, kInstrument(), instrument);
    // A first value: the stock and futures initialisers replace it with the market form, while
    // option requests keep it and store the market form under `symbol_hq`.
    py::setattr(self, kSymbol(), attr(instrument, kOrderBookId));
    py::setattr(self, kDataFixFn(), data_fix_fn);
    py::setattr(self, kStartDate(), py::none());
    py::setattr(self, kEndDates(), py::none());
    py::setattr(self, kType(), py::str("default"));
    // Taken once, at construction. Replacing the module's `vl_api` later affects new requests, not
    // this one.
    py::setattr(self, kVlApi(), g[kVlApi]);
}

// ------------------------------------------------------- StockBaseDataRequest

void stock_init(py::handle self) {
    // The tables are kept on the instance because `fields_id` serves twice, for the query and for
    // reading the answer. The two uses have to agree, so change the attribute before a handler
    // runs, not during it.
    py::setattr(self, kFields(), g[kStockFields]);
    py::setattr(self, kFieldsId(), g[kStockIds]);
    py::setattr(self, kType(), py::str("stock"));
    py::setattr(self, kSymbol(), trans_velto_code(attr(self, kInstrument), py::bool_(true)));
}

py::object stock_handle_minute(py::handle self, py::handle freq) {
    // Anything other than "m" is treated as daily, both in the range format and in the rule for
    // reading times.
    bool minute = kv::eq(freq, py::str("m"));
    py::dict params;
    params["method"] = "quote";
    py::object symbol = attr(self, kSymbol);
    params[code_key(symbol)] = symbol;
    params["datetime"] = datetime_param(self, minute);
    params["datatype"] = py::str(",").attr("join")(attr(self, kFieldsId));

    double started = wall_clock();
    py::object reply = ordnax_request(self, "quotation-level2.quota", "dravik", params);
    log_end(self, started, reply);
    return read_xml_answer(reply, attr(self, kFields), attr(self, kFieldsId),
                           minute ? TimeRule::Decimal : TimeRule::Parse, attr(self, kDataFixFn));
}

// ------------------------------------------------------ FutureBaseDataRequest

void future_init(py::handle self) {
    py::setattr(self, kSymbol(), trans_velto_code(attr(self, kInstrument), py::bool_(true)));
    py::setattr(self, kType(), py::str("futures"));
}

py::object future_handle(py::handle self, const char* freq) {
    bool minute = freq[0] == 'm';
    // The tables come from the module and not from the instance. future_ordnax_quota picks its
    // pair again by the same frequency, so the ids requested here are the ones it can name.
    py::object names = g[minute ? kFutureFields : kFutureDaily];
    py::object ids = g[minute ? kFutureIds : kFutureDailyIds];
    py::dict params;
    params["method"] = "quote";
    py::object symbol = attr(self, kSymbol);
    params[code_key(symbol)] = symbol;
    params["datetime"] = datetime_param(self, minute);
    params["datatype"] = datatype(names, ids);
    // Goes through the object with the parameters as keywords, so an override of ordnax_quota sees
    // the finished query.
    return attr(self, kOrdnaxQuota)(freq, **params);
}

namespace {

// names[ids.index(id)], with the ids' first positions kept in a dictionary.
class FutureFields {
public:
    FutureFields(py::handle names, py::handle ids)
        : names_(py::reinterpret_borrow<py::object>(names)), ids_(py::reinterpret_borrow<py::object>(ids)) {
        py::list id_list(ids_);
        Py_ssize_t nnames = PyObject_Length(names.ptr());
        if (nnames < 0) throw py::error_already_set();
        // Filling stops at the number of names, so a longer id list does not fail here. The first
        // position wins for a repeated id, as with list.index, and exact strings alone are stored;
        // other keys take the slow path in name().
        for (size_t i = 0; i < id_list.size() && static_cast<Py_ssize_t>(i) < nnames; ++i)
            if (PyUnicode_CheckExact(id_list[i].ptr()) && !by_id_.contains(id_list[i]))
                by_id_[id_list[i]] = names_[py::int_(i)];
    }
    py::object name(py::handle id) const {
        if (PyUnicode_CheckExact(id.ptr())) {
            PyObject* found = PyDict_GetItemWithError(by_id_.ptr(), id.ptr());
            if (found) return py::reinterpret_borrow<py::object>(found);
            if (PyErr_Occurred()) throw py::error_already_set();
        }
        // Reached for ids not in the dictionary. An unknown id makes index() raise, and an id past
        // the last name makes the lookup raise; in future_ordnax_quota either one fails the whole
        // answer, not one cell.
        return names_[ids_.attr(kIndex())(id)];
    }

private:
    py::object names_, ids_;
    py::dict by_id_;
};

enum class FutureTime { Packed, Text };

py::object future_value(py::handle id, py::handle value, FutureTime rule) {
    try {
        if (kv::eq(id, py::str("1"))) {
            if (rule == FutureTime::Packed) return convert_dt(value, py::int_(1));
            return kv::timestamp_from_text(kv::str(value));
        }
        // Values are read as floats: "12.5" gives 12.5, while a JSON null or a text such as "--"
        // raises inside the try and becomes None. A bad value thus costs one cell and the row
        // survives.
        return kv::steal(PyNumber_Float(value.ptr()));
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        return py::none();
    }
}

bool is_ugff(py::handle self) { return kv::eq(attr(attr(self, kInstrument), kMarketHq), py::str("UGFF")); }

}  // namespace

py::object future_ordnax_quota(py::handle self, py::handle freq, py::dict params) {
    bool minute = kv::eq(freq, py::str("m"));
    FutureTime rule = FutureTime::Text;
    py::object names, ids;
    if (minute) {
        names = g[kFutureFields];
        ids = g[kFutureIds];
        // Packed times are expected in one case, minute bars of the UGFF market; daily bars and
        // other markets send times as text.
        if (is_ugff(self)) rule = FutureTime::Packed;
    } else {
        names = g[kFutureDaily];
        ids = g[kFutureDailyIds];
    }
    py::list rows;
    py::object reply;
    // A failed call, an answer that is not JSON and an error answer give an
    // empty frame. Interrupts and exit requests are not answered so.
    try {
        const char* service = is_ugff(self) ? "zelhq-serv-ugf" : "cnfutures.quota";
        reply = ordnax_request(self, service, "quote", params);
        reply = kv::lib::json().loads()(reply);
        // An explicit null under "error" marks success. An answer without that key raises here and
        // ends as an empty frame too. Since no exception leaves this block for ordinary errors,
        // the runner does not retry them.
        if (!py::object(reply[py::str("error")]).is_none()) return kv::frame_from_records(rows);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        return kv::frame_from_records(rows);
    }
    // Outside the try on purpose of control flow: a successful answer with no "result", or with an
    // empty "data" list, raises to the caller instead of giving an empty frame, and the runner can
    // then retry.
    py::object first = reply[py::str("result")][py::str("data")][py::int_(0)];
    py::object ticker = first[py::str("4")];
    py::object records = first[py::str("table")];

    FutureFields fields(names, ids);
    py::object fix = attr(self, kDataFixFn);
    bool call_fix = kv::truth(fix);
    for (py::handle record : records) {
        py::dict row;
        // One ticker, from item "4" of the first data entry, is put on each row before the other
        // fields, which makes it the leading key.
        row[kTicker()] = ticker;
        py::object items = record.attr(kItems())();
        for (py::handle pair : items) {
            py::tuple kv_pair = py::reinterpret_steal<py::tuple>(kv::check(PySequence_Tuple(pair.ptr())));
            if (kv_pair.size() != 2)
                kv::raise(PyExc_ValueError, kv_pair.size() > 2 ? "too many values to unpack (expected 2)"
                                                               : "not enough values to unpack (expected 2)");
            py::object id = kv_pair[0], value = kv_pair[1];
            // Skipped before the name lookup, where it would raise because neither futures table
            // holds it.
            if (kv::eq(id, py::str("5"))) continue;
            py::object v = future_value(id, value, rule);
            row[fields.name(id)] = v;
        }
        if (!call_fix) {
            rows.append(row);
            continue;
        }
        // The fix function gets the row as a positional argument and its return value is what is
        // stored, so it must return the row even when it edits it in place. A row for which it
        // raises an ordinary error is dropped and the rest continue.
        try {
            py::object kept = fix(row);
            rows.append(kept);
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
        }
    }
    return kv::frame_from_records(rows);
}

// ------------------------------------------------------ OptionBaseDataRequest

void option_init(py::handle self) {
    py::setattr(self, kSymbolHq(), trans_velto_code(attr(self, kInstrument), py::bool_(true)));
    py::setattr(self, kFields(), g[kOptionFields]);
    py::setattr(self, kFieldsId(), g[kOptionIds]);
    py::setattr(self, kType(), py::str("option"));
}

py::object option_gen_params(py::handle self, py::handle fre_type) {
    bool minute = kv::eq(fre_type, py::str("minute"));
    // Another frequency gives an empty mapping, not an error.
    if (!minute && !kv::eq(fre_type, py::str("daily"))) return py::dict();
    py::dict params;
    params["method"] = "quote";
    // Sent under "codelist" whatever its form, without the bracket test used for stock and
    // futures.
    params["codelist"] = attr(self, kSymbolHq);
    params["datetime"] = datetime_param(self, minute);
    params["datatype"] = datatype(attr(self, kFields), attr(self, kFieldsId));
    return params;
}

py::object option_base(py::handle self, py::dict params) {
    double started = wall_clock();
    py::object reply = ordnax_request(self, "serv-shoptions.quota", "dravik", params);
    log_end(self, started, reply);
    return attr(self, kParseResult)(reply);
}

py::object option_parse_result(py::handle self, py::handle return_data) {
    // The parser is not told the frequency, so one rule covers both: an 8-character time such as
    // "20240102" is a date, other lengths are minute times.
    return read_xml_answer(return_data, attr(self, kFields), attr(self, kFieldsId), TimeRule::ByLength,
                           attr(self, kDataFixFn));
}

}  // namespace livequotes
