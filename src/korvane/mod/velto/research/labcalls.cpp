// korvane.mod.velto.research.labcalls: the research and strategy functions
// that the mod exports into the engine's API: prices, securities, trade days
// and futures contracts, fundamentals queries, local and cloud files,
// notices, log level and API usage.
//
// Instruments, trade days and contracts come from the module's own data
// proxy, built once at import over a fast data source; price history is read
// from a fresh fast data source per read; remote answers come through
// `vl_api`. Collaborators are read from the module's globals at each call.
#include "kvcore/context.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/signature.hpp"

namespace {

// The module start-up turns this list into the MULTI_STEP_FIELDS frozenset. checked_end reads that
// module global rather than this array, so a changed global takes effect at the next get_price
// call.
const char* const kMultiStepFields[] = {"open", "close", "high", "low", "volume", "turnover", "settle", "open_interest"};
// Type words that get_all_symbol_filter looks up as a group of securities. A text outside this
// list is taken as a security code and returned as it came, so dropping a word here turns it into
// a code.
const char* const kTypeList[] = {"fjb", "qdii", "fja", "index", "ota", "stock", "lof", "fund", "etf", "futures"};
// The types that "fund" stands for in get_all_symbol_filter, each queried in turn. The word "fund"
// itself is not passed on as a type.
const char* const kFundFilter[] = {"etf", "lof", "fja", "fjb"};
// Types that normalize_symbol passes over when the caller names no type. Their codes are found
// when ty is given explicitly.
const char* const kNotNormalized[] = {"index", "futures", "ota"};

// Filled with Python's % operator, while kStartAndCount below is filled with str.format. The
// placeholders of the two are not interchangeable.
const char* const kMultiStepMessage = "当step大于1时,只允许取%s其中字段.";
const char* const kStartAndCount = "开始日期 {0} 和bar_count {1} 同时设置";
const char* const kLevelUsage = "set_log_level(level)使用方法错误，请查看API文档 level must is ('info','warn','error')";
const char* const kFileOnlyResearch = "set_log_level(filename)只在研究平台生效";
const char* const kDateFormat = "%Y%m%d";
// The seconds are literal zeros, so a moment is cut down to its minute: 2018-01-02 14:30:45
// becomes "20180102 14:30:00".
const char* const kCandleFormat = "%Y%m%d %H:%M:00";

const char* const kGetPriceDoc = "start_date 和 bar_count只能传一个";
const char* const kSymbolFilterDoc =
    "\n    通过类型获取该类型下的证券代码\n    :param date: 该日期下的证券代码\n"
    "    :param symbol_type: 需要获取的证券类型\n    :return: 证券代码或证券代码列表\n    ";
const char* const kLastTradeDayDoc =
    "\n    获取日期上(n)个交易日\n\n    :param str date: 日期\n"
    "    :param int n: 偏移日期,默认-1,可大于0表示获取下(n)个交易日\n"
    "    :param int match_n: 匹配偏移日期,默认==n值\n\n    :return: date\n    ";
const char* const kFutureCodeDoc =
    "\n    获取某一期货品种在策略当前日期的可交易合约order_book_id列表。按照到期月份，下标从小到大排列，"
    "返回列表中第一个合约对应的就是该品种的近月合约。\n\n"
    "    :param str underlying_symbol: 期货合约品种，例如沪深300股指期货为'IF'\n"
    "    :param date 20160101\n    :return: list[`str`]\n\n    :example:\n    ";
const char* const kUploadDoc =
    "\n    上传本地文件到云端\n    :param file: 本地文件路径\n    :param path: 云端保存目录\n"
    "    :return: 写入数据大小\n    ";
const char* const kDownloadDoc =
    "\n    下载云端文件到本地\n    :param file: 云端文件路径\n    :param path: 本地保存目录\n"
    "    :return: 写入数据大小\n    ";

// Module globals, read at each call.
const kv::Name kProxy{"default_data_proxy"};
const kv::Name kFastDataSource{"FastDataSource"};
const kv::Name kEnvironment{"Environment"};
const kv::Name kUserSystemLog{"user_system_log"};
const kv::Name kVlApi{"vl_api"};
const kv::Name kLog{"log"};
const kv::Name kPanel{"pd_Panel"};
const kv::Name kSend2Trash{"send2trash"};
const kv::Name kSend2Empty{"send2empty"};
const kv::Name kSymbolFilter{"get_all_symbol_filter"};
const kv::Name kAllSecurities{"get_all_securities"};
const kv::Name kMultiStep{"MULTI_STEP_FIELDS"};
const kv::Name kStrQuery{"StrQuery"};

// Attributes.
const kv::Name kEnv{"_env"};
const kv::Name kTradingDt{"trading_dt"};
const kv::Name kDataSource{"_data_source"};
const kv::Name kPreviousDay{"previous_execution_day"};
const kv::Name kEnsureDay{"ensure_execution_day"};
const kv::Name kAllDays{"all_execution_days"};
const kv::Name kFutureContracts{"get_future_contracts"};
const kv::Name kInstruments{"instruments"};
const kv::Name kAllInstruments{"get_all_instruments"};
const kv::Name kInstrumentsDf{"instruments_df"};
const kv::Name kShowValidFields{"show_valid_fields"};
const kv::Name kHistoryWindow{"history_window"};
const kv::Name kNormalize{"normalize"};
const kv::Name kStrftime{"strftime"};
const kv::Name kValue{"value"};
const kv::Name kNow{"now"};
const kv::Name kSearchsorted{"searchsorted"};
const kv::Name kSetIndex{"set_index"};
const kv::Name kIndex{"index"};
const kv::Name kTolist{"tolist"};
const kv::Name kType{"type"};
const kv::Name kSymbol{"symbol"};
const kv::Name kStartDate{"start_date"};
const kv::Name kEndDate{"end_date"};
const kv::Name kOrderBookId{"order_book_id"};
const kv::Name kFromDict{"from_dict"};
const kv::Name kIloc{"iloc"};
const kv::Name kInfo{"info"};
const kv::Name kWarn{"warn"};
const kv::Name kSetLimited{"set_limited"};
const kv::Name kSetToFile{"set_tofile"};
const kv::Name kLower{"lower"};
const kv::Name kStrip{"strip"};
const kv::Name kGroup{"group"};
const kv::Name kRead{"read"};
const kv::Name kWrite{"write"};
const kv::Name kReplace{"replace"};
const kv::Name kSep{"sep"};
const kv::Name kAllApi{"all_api"};
const kv::Name kRunApi{"run_api"};
const kv::Name kGetFundamentals{"get_fundamentals"};
const kv::Name kUploadFile{"upload_file"};
const kv::Name kDownloadFile{"download_file"};
const kv::Name kApiUsage{"api_usage"};

// Bound to the module as the first step of start-up. Reading collaborators through it, rather than
// keeping C++ references, is what lets a replaced module attribute reach the functions below.
kv::Globals g;

// ------------------------------------------------------------ small helpers

py::object proxy() { return g[kProxy]; }
py::object timestamp(py::handle v) { return kv::lib::pandas().Timestamp()(v); }
py::object pd_now() { return kv::lib::pandas().Timestamp().attr(kNow())(); }
// Sets the time of day to 00:00, so comparisons with day-stamped dates do not depend on the hour
// the caller passed.
py::object midnight(py::handle ts) { return ts.attr(kNormalize())(); }
bool is_none(py::handle v) { return v.ptr() == Py_None; }

// `v in texts` for a fixed list of texts, by Python equality.
template <size_t N>
bool among(py::handle v, const char* const (&texts)[N]) {
    for (const char* t : texts)
        if (kv::eq(v, py::str(t))) return true;
    return false;
}

template <size_t N>
py::list text_list(const char* const (&texts)[N]) {
    py::list out;
    for (const char* t : texts) out.append(py::str(t));
    return out;
}

// f(*args, **kwargs) with the keywords in the order given.
py::object call_kw(py::handle f, py::dict kwargs) {
    return kv::steal(PyObject_Call(f.ptr(), py::tuple().ptr(), kwargs.ptr()));
}

// The date a research function defaults to: the trading day before the
// run's trading time during a run, before the present moment outside one.
py::object default_day() {
    // The environment's `_env` is None when no run is active, and that picks the clock. The
    // present moment or the trading time goes to the proxy unrounded, and the day that comes back
    // is cut to midnight.
    py::object env = g[kEnvironment].attr(kEnv());
    py::object moment = is_none(env) ? pd_now() : timestamp(env.attr(kTradingDt()));
    return midnight(proxy().attr(kPreviousDay())(moment));
}

// `with open(path, mode) as f: return body(f)`.
py::object with_open(py::handle path, const char* mode, const std::function<py::object(py::handle)>& body) {
    return kv::with_context(kv::lib::io().open()(path, mode), body);
}

// ------------------------------------------------------------ securities

py::object get_all_securities(kv::Args& a) {
    py::object ty = py::reinterpret_borrow<py::object>(a[0]);
    py::object date = py::reinterpret_borrow<py::object>(a[1]);
    // The default applies to None alone. The date is then cut to midnight whichever way it came,
    // because the range test below compares it with whole listing days.
    if (is_none(date)) date = default_day();
    date = midnight(timestamp(date));
    py::object instruments = proxy().attr(kDataSource()).attr(kAllInstruments())();
    // A falsy ty, such as None or an empty text, switches the type filter off and keeps
    // instruments of every type.
    const bool by_type = kv::truth(ty);
    py::list records;
    for (py::handle inst : instruments) {
        if (by_type && !kv::eq(inst.attr(kType()), ty)) continue;
        records.append(inst.attr(kShowValidFields())());
    }
    const auto& pd = kv::lib::pandas();
    // A frame built from an empty list has no symbol column, so set_index would raise KeyError.
    // This branch returns before that, and callers can still read `.index.tolist()` and get an
    // empty list.
    if (py::len(records) == 0) {
        // No instrument passed: a frame without rows, indexed by symbol.
        py::object index = pd.module().attr("Index")(py::list(), py::arg("dtype") = "object",
                                                     py::arg("name") = kSymbol());
        return pd.DataFrame()(py::arg("index") = index);
    }
    py::object frame = pd.DataFrame()(records).attr(kSetIndex())(kSymbol());
    // The comparison must give a Series of booleans, one per row. PyObject_RichCompareBool would
    // ask that Series for a single truth value, which pandas refuses with an error.
    py::object listed = kv::steal(PyObject_RichCompare(frame[kStartDate()].ptr(), date.ptr(), Py_LE));
    py::object live = kv::steal(PyObject_RichCompare(frame[kEndDate()].ptr(), date.ptr(), Py_GE));
    // Both ends count: a security that starts or ends on the date itself stays in the result. The
    // element-wise & joins the two masks, and the frame keeps its symbol index.
    return frame[kv::steal(PyNumber_And(listed.ptr(), live.ptr()))];
}

py::object normalize_symbol(kv::Args& a) {
    py::handle symbol = a[0], ty = a[1];
    // Takes the first run of digits with the letters directly before it: "600000.XSHG" gives
    // "600000", and "IF1801" gives "IF1801". A symbol without a digit has nothing to search for
    // and raises ValueError below.
    py::object found = kv::lib::re().search()("[a-z,A-Z]*\\d+", symbol);
    if (is_none(found)) {
        kv::raise(PyExc_ValueError, std::string("normalize_symbol(): no code in ") + std::string(kv::repr(symbol)));
    }
    py::object code = found.attr(kGroup())();
    py::object table = proxy().attr(kDataSource()).attr(kInstrumentsDf());
    // The two lists are columns of one table, so types[i] and ids[i] describe the same instrument.
    // The loop relies on that shared position.
    py::list types = table[kType()].attr(kTolist())();
    py::list ids = table[kOrderBookId()].attr(kTolist())();
    py::list candidates;
    for (size_t i = 0; i < ids.size(); ++i) {
        py::handle t = types[i];
        bool keep = is_none(ty) ? !among(t, kNotNormalized) : kv::eq(t, ty);
        if (keep) candidates.append(ids[i]);
    }
    // The search below stops at its first hit, so sorting makes the smallest matching id win,
    // whatever the row order of the table.
    kv::check(PyList_Sort(candidates.ptr()) == 0);
    for (py::handle id : candidates) {
        // On a text, Contains is a substring test, so the code may sit anywhere within the id,
        // before or after an exchange mark.
        int has = PySequence_Contains(id.ptr(), code.ptr());
        kv::check(has >= 0);
        if (has) return py::reinterpret_borrow<py::object>(id);
    }
    // No id holds the code: the caller gets the symbol back unchanged rather than an error or
    // None.
    return py::reinterpret_borrow<py::object>(symbol);
}

py::object get_security_info(kv::Args& a) { return proxy().attr(kInstruments())(a[0]); }

py::object get_all_symbol_filter(kv::Args& a) {
    py::handle date = a[0], symbol_type = a[1];
    py::list type_list = text_list(kTypeList);
    py::list fund_filter = text_list(kFundFilter);
    // This test comes before lower(), which a list does not have. The caller's own list object is
    // returned, not a copy.
    if (PyList_Check(symbol_type.ptr())) return py::reinterpret_borrow<py::object>(symbol_type);
    py::object name = symbol_type.attr(kLower())().attr(kStrip())();
    int known = PySequence_Contains(type_list.ptr(), name.ptr());
    kv::check(known >= 0);
    // Returns the original text, not the lowered and stripped one, so the letter case of a
    // security code survives. get_price relies on the difference between a text and a list to tell
    // one security from many.
    if (!known) return py::reinterpret_borrow<py::object>(symbol_type);
    py::object now = pd_now();
    py::object filter_dt = py::reinterpret_borrow<py::object>(date);
    // A moment that has not come yet is replaced by the trading day before now. A bare date stands
    // for midnight, so today's date at 10:00 is earlier than now and is kept, while tomorrow's is
    // replaced.
    if (kv::compare(timestamp(date), now, Py_GE)) {
        filter_dt = proxy().attr(kPreviousDay())(now).attr(kStrftime())(kDateFormat);
    }
    // Looked up through the module's globals, so the call goes to the function as wrapped by its
    // validators, or to whatever has replaced it there.
    py::object securities = g[kAllSecurities];
    auto symbols_of = [&](py::handle ty) -> py::list {
        return securities(ty, filter_dt).attr(kIndex()).attr(kTolist())();
    };
    if (kv::eq(name, py::str("fund"))) {
        py::list all;
        for (py::handle ty : fund_filter) all.attr("extend")(symbols_of(ty));
        // The set drops symbols found under more than one type but has no fixed order, so the list
        // is sorted to make the answer repeatable. The single-type path below keeps the order of
        // the securities frame.
        py::list unique = kv::steal(PySequence_List(py::set(all).ptr()));
        kv::check(PyList_Sort(unique.ptr()) == 0);
        return unique;
    }
    return symbols_of(name);
}

// ------------------------------------------------------------ price history

// Step 2 of get_price: the end time in nanoseconds, or null for an unusable
// step, end date or multi-step field list (the last with its message).
py::object checked_end(py::handle end_date, py::handle fre_step, py::handle fields) {
    try {
        // Splits the step into its number and its last character: "5m" gives 5 and "m". A bare "d"
        // leaves an empty text, for which int() raises ValueError, and the handler below turns
        // that into a null result.
        py::object count = kv::steal(PyNumber_Long(kv::steal(PySequence_GetSlice(fre_step.ptr(), 0, -1)).ptr()));
        py::object unit = fre_step[py::int_(-1)];
        py::object end_ns = timestamp(end_date).attr(kValue());
        static const char* const units[] = {"d", "m", "t"};
        if (!among(unit, units)) return py::object();
        // A step of one unit puts no condition on the fields. From two upwards the fields must be
        // named, and one name outside the allowed set is enough to refuse the request: "5m" with
        // fields None is refused, "1m" with None is not.
        if (kv::compare(count, py::int_(1), Py_GT)) {
            py::object allowed = g[kMultiStep];
            bool ok = !is_none(fields);
            if (ok) {
                for (py::handle f : fields) {
                    int in = PySequence_Contains(allowed.ptr(), f.ptr());
                    kv::check(in >= 0);
                    if (!in) {
                        ok = false;
                        break;
                    }
                }
            }
            if (!ok) {
                // The set becomes a list to be printed as one, and the one-element tuple makes
                // that list the single % argument. Its order is that of the set and may differ
                // between runs.
                py::list names = kv::steal(PySequence_List(allowed.ptr()));
                py::object text = kv::steal(PyUnicode_Format(py::str(kMultiStepMessage).ptr(), py::make_tuple(names).ptr()));
                g[kUserSystemLog].attr(kInfo())(text);
                return py::object();
            }
        }
        return end_ns;
    } catch (py::error_already_set& e) {
        // Unusable input ends as a null object, which get_price turns into None without raising.
        // Errors that kv::is_ordinary does not accept are passed on.
        if (!kv::is_ordinary(e)) throw;
        return py::object();
    }
}

py::object get_price(kv::Args& a) {
    py::object start_date = py::reinterpret_borrow<py::object>(a[1]);
    py::handle end_date = a[2], fre_step = a[3], fields = a[4], skip_paused = a[5], fq = a[6], bar_count = a[7],
               is_panel = a[8];
    // Resolves the request first: a type name becomes the list of its symbols as of end_date,
    // while a code or a list passes through. The form of this result decides the form of the
    // answer further down.
    py::object securities = g[kSymbolFilter](end_date, a[0]);
    py::object end_ns = checked_end(end_date, fre_step, fields);
    if (!end_ns) return py::none();
    // A start date and a bar count are two ways to give the length of the history, so a start date
    // is accepted only with bar_count equal to 0, its default. A falsy start date is handed to the
    // source unchanged; a real one is sent as nanoseconds, like the end.
    if (kv::truth(start_date)) {
        if (kv::compare(bar_count, py::int_(0), Py_NE)) {
            py::object text = py::str(kStartAndCount).format(start_date, bar_count);
            kv::raise_exc(py::reinterpret_borrow<py::object>(PyExc_Exception)(text));
        }
        start_date = timestamp(start_date).attr(kValue());
    }
    auto read = [&](py::handle id) {
        py::object source = g[kFastDataSource]();
        return source.attr(kHistoryWindow())(id, end_ns, bar_count, fre_step, fields, skip_paused, fq, start_date);
    };
    // One code gives the source's answer by itself, with no dict around it, and is_panel has no
    // effect. A list gives a dict keyed by code even when it holds one entry, and an empty list
    // gives an empty dict.
    if (PyUnicode_Check(securities.ptr())) return read(securities);
    if (!PyList_Check(securities.ptr())) return py::none();
    py::dict bars;
    // Loops over a copy, because each read runs Python code that could change the caller's list. A
    // code listed twice is read twice, and the later answer stays in the dict.
    py::list ids = kv::steal(PySequence_List(securities.ptr()));
    for (py::handle id : ids) bars[id] = read(id);
    if (!kv::truth(is_panel)) return std::move(bars);
    // With this orientation a pandas Panel takes the columns of the frames as items and the codes
    // as the minor axis, which leaves time as the middle axis that the cut below works on.
    py::object panel = g[kPanel].attr(kFromDict())(bars, py::arg("orient") = "minor");
    // Codes with different trading times are aligned on the union of their times, so the panel can
    // be longer than bar_count: two codes of 5 bars may fill up to 10 rows. For bar_count 5 the
    // slice is [:, -5:], the last 5 of that union.
    if (kv::truth(bar_count)) {
        py::object last = kv::steal(PyNumber_Negative(bar_count.ptr()));
        py::object all = kv::steal(PySlice_New(nullptr, nullptr, nullptr));
        py::object tail = kv::steal(PySlice_New(last.ptr(), nullptr, nullptr));
        panel = panel.attr(kIloc())[py::make_tuple(all, tail)];
    }
    return panel;
}

py::object get_candle_stick(kv::Args& a) {
    py::handle securities = a[0], end_date = a[1], is_panel = a[7];
    py::object end_text = timestamp(end_date).attr(kStrftime())(kCandleFormat);
    // The keywords carry the whole request, and api_name selects the remote function. The is_panel
    // flag is not sent; it only decides whether the answer is wrapped in a panel here.
    py::dict kw;
    kw["api_name"] = "get_candle_stick";
    kw["securities"] = securities;
    kw["end_date"] = end_text;
    kw["fre_step"] = a[2];
    kw["fields"] = a[3];
    kw["skip_paused"] = a[4];
    kw["fq"] = a[5];
    kw["bar_count"] = a[6];
    py::object answer = call_kw(g[kVlApi].attr(kAllApi()), kw);
    if (kv::truth(is_panel)) return g[kPanel](answer);
    return answer;
}

// ------------------------------------------------------------ trade days and contracts

py::object get_all_trade_days(kv::Args&) { return proxy().attr(kAllDays()); }

// Goes through a Python slice object, so the result has whatever type the sequence gives for a
// slice, and bounds beyond the end shorten it instead of failing.
py::object slice_of(py::handle seq, py::handle lo, py::handle hi) {
    py::object s = kv::steal(PySlice_New(lo.ptr(), hi.ptr(), nullptr));
    return kv::steal(PyObject_GetItem(seq.ptr(), s.ptr()));
}

// int(days.searchsorted(day, side="right"))
py::object right_of(py::handle days, py::handle day) {
    return kv::steal(PyNumber_Long(days.attr(kSearchsorted())(day, py::arg("side") = "right").ptr()));
}

py::object get_trade_days(kv::Args& a) {
    py::object start = py::reinterpret_borrow<py::object>(a[0]);
    py::object end = py::reinterpret_borrow<py::object>(a[1]);
    py::handle count = a[2];
    // The arguments are used in pairs, tried in this order: start and end, end and count, start
    // and count. With start and end present the count is ignored. Since end_date has a default,
    // the last pair applies only when the caller passes a falsy end_date such as None.
    const bool has_start = kv::truth(start), has_end = kv::truth(end), has_count = kv::truth(count);
    if (has_start) start = timestamp(start);
    if (has_end) end = timestamp(end);
    py::object dp = proxy();
    if (has_start && has_end) {
        py::object days = dp.attr(kAllDays());
        // Two element-wise masks pick the days from start to end, both included. Times of day are
        // not removed here, so a start at 10:00 leaves out that same day's midnight entry.
        py::object before = kv::steal(PyObject_RichCompare(days.ptr(), end.ptr(), Py_LE));
        py::object after = kv::steal(PyObject_RichCompare(days.ptr(), start.ptr(), Py_GE));
        return kv::steal(PyObject_GetItem(days.ptr(), kv::steal(PyNumber_And(before.ptr(), after.ptr())).ptr()));
    }
    py::object zero = py::int_(0);
    if (has_end && has_count) {
        py::object day = dp.attr(kEnsureDay())(end, -1);
        py::object days = dp.attr(kAllDays());
        // The position just after the day, which serves as the open end of the slice. With the day
        // at position 9 and a count of 3, ix is 10, lo is 7, and the days at 7, 8 and 9 are
        // returned.
        py::object ix = right_of(days, day);
        py::object lo = kv::steal(PyNumber_Subtract(ix.ptr(), count.ptr()));
        // A negative lower bound would count from the end of the calendar. With ix 2 and a count
        // of 5, lo is -3; set to 0, it gives the 2 days that exist.
        if (kv::compare(lo, zero, Py_LT)) lo = zero;
        return slice_of(days, lo, ix);
    }
    if (has_start && has_count) {
        py::object day = dp.attr(kEnsureDay())(start, 1);
        py::object days = dp.attr(kAllDays());
        // Stepping back one from the right-hand position lands on the day itself, so it is the
        // first one returned: a day at position 4 gives 5 - 1 = 4, and a count of 3 takes
        // positions 4 to 6. The clamp below covers a day before the whole calendar, where this is
        // -1.
        py::object ix = kv::steal(PyNumber_Subtract(right_of(days, day).ptr(), py::int_(1).ptr()));
        if (kv::compare(ix, zero, Py_LT)) ix = zero;
        return slice_of(days, ix, kv::steal(PyNumber_Add(ix.ptr(), count.ptr())));
    }
    // Reached when fewer than two of the three arguments are truthy. A count of 0 is falsy, so it
    // counts as not given.
    return py::none();
}

py::object get_last_trade_day(kv::Args& a) {
    py::handle date = a[0], n = a[1], match_n = a[2];
    try {
        // A falsy date means today by the clock, even during a run, unlike default_day, which
        // follows the run's trading time.
        py::object day = midnight(kv::truth(date) ? timestamp(date) : timestamp(py::str("now")));
        py::handle match = is_none(match_n) ? n : match_n;
        return proxy().attr(kEnsureDay())(day, n, match);
    } catch (py::error_already_set& e) {
        // An IndexError raised while looking up the day is answered with None. Other errors, such
        // as a date that cannot be parsed, reach the caller.
        if (!e.matches(PyExc_IndexError)) throw;
        return py::none();
    }
}

py::object get_future_code(kv::Args& a) {
    py::handle underlying = a[0];
    py::object date = py::reinterpret_borrow<py::object>(a[1]);
    // Without a date the contracts are those of default_day, the trading day before the current
    // one, not those of today.
    if (is_none(date)) date = default_day();
    date = midnight(timestamp(date));
    return proxy().attr(kFutureContracts())(underlying, date);
}

// ------------------------------------------------------------ fundamentals


py::object query(kv::Args& a) { return kv::steal(PyObject_Call(g[kStrQuery].ptr(), a[0].ptr(), nullptr)); }

py::object run_query(kv::Args& a) {
    // Builds a line of Python source with the query's text pasted in as the argument, so that text
    // must itself be a valid expression. The variable it assigns must stay the same as the one
    // sent as `name` below.
    py::object code = py::str("df = run_query({})").format(a[0]);
    py::dict kw;
    kw["code"] = code;
    kw["name"] = "df";
    return call_kw(g[kVlApi].attr(kRunApi()), kw);
}

py::object get_fundamentals(kv::Args& a) {
    py::dict kw;
    // The query crosses to the remote side as text. The other three values go as the caller gave
    // them, None included.
    kw["query_object"] = kv::str(a[0]);
    kw["date"] = a[1];
    kw["statDate"] = a[2];
    kw["latest"] = a[3];
    return call_kw(g[kVlApi].attr(kGetFundamentals()), kw);
}

// ------------------------------------------------------------ files

bool bytes_like(py::handle v) {
    // Limited to bytes, bytearray and memoryview with their subclasses. Other buffer objects, such
    // as array.array, do not pass.
    return PyBytes_Check(v.ptr()) || PyByteArray_Check(v.ptr()) || PyMemoryView_Check(v.ptr());
}

py::object write_file(kv::Args& a) {
    py::handle path = a[0], append = a[2];
    py::object content = py::reinterpret_borrow<py::object>(a[1]);
    // Text is encoded as UTF-8 here because the file is opened in binary mode. Line ends are
    // therefore written as given, with no platform translation.
    if (PyUnicode_Check(content.ptr())) {
        content = kv::steal(PyUnicode_AsUTF8String(content.ptr()));
    } else if (!bytes_like(content)) {
        // Checked before the file is opened: a wrong content never empties it.
        kv::raise(PyExc_TypeError, std::string("write_file() content must be str or a bytes-like object, not ") +
                                       Py_TYPE(content.ptr())->tp_name);
    }
    // Appending keeps the old content and adds at the end; otherwise opening truncates the file.
    // The result is the number of bytes, not characters: a text of one Chinese character returns
    // 3.
    return with_open(path, kv::truth(append) ? "ab" : "wb",
                     [&](py::handle f) -> py::object { return f.attr(kWrite())(content); });
}

py::object read_file(kv::Args& a) {
    // Returns bytes, so text stored with write_file must be decoded from UTF-8 by the caller.
    return with_open(a[0], "rb", [](py::handle f) -> py::object { return f.attr(kRead())(); });
}

py::object remove_file(kv::Args& a) {
    py::handle path = a[0], trash = a[1];
    // The flag picks which global name is looked up, and the function found there receives the
    // path. The default of true goes to send2trash.
    return g[kv::truth(trash) ? kSend2Trash : kSend2Empty](path);
}

py::object upload_file(kv::Args& a) {
    py::handle file = a[0], path = a[1];
    const auto& os = kv::lib::os();
    // Only the last part of the local path is kept: "/tmp/a.csv" with path "data" becomes
    // "data/a.csv", and with the default empty path just "a.csv".
    py::object joined = os.path_join()(path, os.path_basename()(file));
    // Where the local separator is a backslash, the joined path is rewritten so that the remote
    // side receives forward slashes.
    py::object rpath = joined.attr(kReplace())(os.module().attr(kSep()), "/");
    // The local file stays open during the remote call.
    return with_open(file, "rb", [&](py::handle f) -> py::object {
        // The whole file is held in memory and sent in one call.
        py::object data = f.attr(kRead())();
        py::dict kw;
        kw["file"] = rpath;
        kw["data"] = data;
        return call_kw(g[kVlApi].attr(kUploadFile()), kw);
    });
}

py::object download_file(kv::Args& a) {
    py::handle file = a[0], path = a[1];
    const auto& os = kv::lib::os();
    // The local file takes the last part of the cloud path and goes into `path`. With the default
    // empty path that is a name relative to the working directory, and a file already there is
    // overwritten.
    py::object lpath = os.path_join()(path, os.path_basename()(file));
    py::dict kw;
    kw["file"] = file;
    py::object data = call_kw(g[kVlApi].attr(kDownloadFile()), kw);
    // Accepts bytes and its subclasses; a text, None or a bytearray is refused.
    if (!PyBytes_Check(data.ptr())) {
        // Checked before the local file is opened: nothing is created or emptied.
        kv::raise(PyExc_TypeError, std::string("download_file() expected the file's bytes from the web API, got ") +
                                       Py_TYPE(data.ptr())->tp_name);
    }
    return with_open(lpath, "wb", [&](py::handle f) -> py::object { return f.attr(kWrite())(data); });
}

// ------------------------------------------------------------ notices, log level, API usage

py::object notify_push(kv::Args& a) {
    // The order must match the parameter list given to define for notify_push, because names[i] is
    // paired with a[i]. A parameter added there needs an entry here and a higher loop bound.
    static const char* const names[] = {"content", "channel", "subject", "email_list", "uids", "topic_ids", "group_id"};
    py::dict kw;
    kw["api_name"] = "notify_push";
    for (size_t i = 0; i < 7; ++i) kw[names[i]] = a[i];
    return call_kw(g[kVlApi].attr(kAllApi()), kw);
}

py::object set_log_level(kv::Args& a) {
    py::handle level = a[0], is_limit = a[1], filename = a[2];
    static const char* const levels[] = {"info", "warn", "error"};
    py::object log = g[kLog];
    // The comparison is exact, so "INFO" is refused. An unknown level leaves a warning and no
    // change of level, but the filename below is still handled.
    if (!among(level, levels)) {
        log.attr(kWarn())(kLevelUsage);
    } else {
        log.attr(kSetLimited())(level, is_limit);
    }
    if (!is_none(filename)) {
        py::object done = log.attr(kSetToFile())(filename);
        // Tests for the False object itself, so a None or other falsy return from set_tofile does
        // not bring the warning.
        if (done.ptr() == Py_False) log.attr(kWarn())(kFileOnlyResearch);
    }
    return py::none();
}

py::object get_api_usage(kv::Args&) {
    py::object usage = g[kVlApi].attr(kApiUsage())();
    return kv::lib::pandas().DataFrame()(usage);
}

// ------------------------------------------------------------ the module

// The validators of one function: none (wrapped without validators), or a list.
struct Validators {
    // True with an empty list still sends the function through accepts(), just with no validators.
    // False leaves the function as it was built, without that wrapper.
    bool wrapped = true;
    std::vector<py::object> list;
};

Validators no_checks() { return {}; }
Validators not_wrapped() { return {false, {}}; }
template <class... V>
Validators checks(V&&... v) {
    // Each entry holds its own reference, so a validator created as a temporary in the call, such
    // as date(), lives on until define has used it.
    return {true, {py::reinterpret_borrow<py::object>(py::handle(v))...}};
}

}  // namespace

KV_MODULE(labcalls, m) {
    // Comes before the functions are defined and before anything reads a global through g. The
    // rest of start-up keeps an order too: the imported classes come first, then the data proxy
    // made from them, then what is read from that proxy.
    g.bind(m);
    py::options options;
    options.disable_function_signatures();

    // The names the functions use, in import order.
    m.attr("os") = kv::lib::os().module();
    m.attr("re") = kv::lib::re().module();
    m.attr("six") = kv::lib::six().module();
    m.attr("pd") = kv::lib::pandas().module();
    m.attr("namedtuple") = kv::lib::collections().namedtuple();
    m.attr("log") = py::module_::import("korvane.mod.velto.utils.recorder").attr("log");
    m.attr("pd_Panel") = py::module_::import("korvane.mod.velto.utils.compat").attr("pd_Panel");
    py::module_ pyvalid = py::module_::import("korvane.mod.velto.utils.pyvalid");
    py::object accepts = pyvalid.attr("accepts");
    py::object DateValidator = pyvalid.attr("DateValidator");
    m.attr("accepts") = accepts;
    m.attr("DateValidator") = DateValidator;
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    m.attr("user_system_log") = py::module_::import("vlquant.utils.logger").attr("user_system_log");
    m.attr("vl_api") = py::module_::import("korvane.mod.velto.utils.vlrpc").attr("vl_api");
    py::module_ trash = py::module_::import("korvane.mod.velto.utils.send2trash");
    m.attr("send2trash") = trash.attr("send2trash");
    m.attr("send2empty") = trash.attr("send2empty");
    m.attr("superreload") = py::module_::import("korvane.mod.velto.utils.autoreload").attr("superreload");
    py::object FastDataSource = py::module_::import("korvane.mod.stock.data.fast_data_source").attr("FastDataSource");
    m.attr("FastDataSource") = FastDataSource;
    py::object DataProxy = py::module_::import("korvane.mod.stock.data.data_proxy").attr("DataProxy");
    m.attr("DataProxy") = DataProxy;
    m.attr("StrQuery") = py::module_::import("korvane.mod.velto.research.normal_query.querytext").attr("StrQuery");

    // The research data proxy, the multi-step fields, the industry record.
    py::object data_proxy = DataProxy(FastDataSource());
    m.attr("default_data_proxy") = data_proxy;
    py::object multi = kv::steal(PyFrozenSet_New(text_list(kMultiStepFields).ptr()));
    m.attr("MULTI_STEP_FIELDS") = multi;
    // The field names of the record come from the data itself, through the proxy built just above,
    // so this cannot move before it. A source without the "symbol_industry" entry stops the import
    // here.
    py::object industry_fields = data_proxy.attr(kDataSource()).attr("_extra_reader")["symbol_industry"].attr("fields");
    m.attr("Symbol_Industry") = kv::lib::collections().namedtuple()("Symbol_Industry", industry_fields);

    // The functions, in source order, each wrapped right after its definition.
    py::object module_name = m.attr("__name__");
    auto define = [&](const char* name, std::vector<kv::Param> params, kv::Body body, Validators v,
                      const char* doc = nullptr) {
        // The body reads its arguments by position, a[0], a[1] and so on, in the order of
        // `params`. Reordering a parameter list in a define call below means changing the indices
        // in its body as well.
        py::object f = kv::signed_function(kv::FunctionInfo{name, doc, std::string(), module_name}, std::move(params),
                                           std::move(body));
        if (v.wrapped) {
            py::tuple vs(v.list.size());
            for (size_t i = 0; i < v.list.size(); ++i) vs[i] = v.list[i];
            // The validators are passed by position in parameter order, and a list may be shorter
            // than the parameters: write_file has one for the path and none for content or append.
            // The attribute is set afterwards, so lookups through g find the wrapped function.
            f = accepts(*vs)(f);
        }
        m.attr(name) = f;
    };
    py::handle str_t(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    py::handle list_t(reinterpret_cast<PyObject*>(&PyList_Type));
    py::handle int_t(reinterpret_cast<PyObject*>(&PyLong_Type));
    py::object str_or_list = py::make_tuple(str_t, list_t);
    py::object list_or_str = py::make_tuple(list_t, str_t);
    py::object flag = py::make_tuple(true, 0, 1);
    py::object adjust = py::make_tuple("post", py::none());
    py::object none = py::none();
    py::str s_20180101("20180101"), s_1d("1d"), s_pre("pre"), s_empty("");
    auto date = [&]() { return DateValidator(); };
    auto F = py::bool_(false), T = py::bool_(true);
    py::int_ zero(0);

    define("get_all_securities", {kv::arg("ty", none), kv::arg("date", none)}, get_all_securities,
           checks(str_t, date()));
    define("normalize_symbol", {kv::arg("symbol"), kv::arg("ty", none)}, normalize_symbol, not_wrapped());
    define("get_security_info", {kv::arg("symbol")}, get_security_info, checks(str_t));
    define("get_price",
           {kv::arg("securities"), kv::arg("start_date", none), kv::arg("end_date", s_20180101),
            kv::arg("fre_step", s_1d), kv::arg("fields", none), kv::arg("skip_paused", F), kv::arg("fq", s_pre),
            kv::arg("bar_count", zero), kv::arg("is_panel", F)},
           get_price, checks(str_or_list, date(), date(), str_t, list_t, flag, adjust, int_t, flag), kGetPriceDoc);
    define("get_candle_stick",
           {kv::arg("securities"), kv::arg("end_date", s_20180101), kv::arg("fre_step", s_1d), kv::arg("fields", none),
            kv::arg("skip_paused", F), kv::arg("fq", s_pre), kv::arg("bar_count", zero), kv::arg("is_panel", F)},
           get_candle_stick, checks(str_or_list, date(), str_t, list_t, flag, adjust, int_t));
    define("get_all_trade_days", {}, get_all_trade_days, no_checks());
    // The default end date makes a call with no arguments return None: an end alone, without a
    // start or a count, completes no pair.
    define("get_trade_days", {kv::arg("start_date", none), kv::arg("end_date", s_20180101), kv::arg("count", none)},
           get_trade_days, checks(date(), date(), int_t));
    define("get_last_trade_day", {kv::arg("date", none), kv::arg("n", py::int_(-1)), kv::arg("match_n", none)},
           get_last_trade_day, checks(date(), int_t, int_t), kLastTradeDayDoc);
    define("get_future_code", {kv::arg("underlying_symbol"), kv::arg("date", none)}, get_future_code,
           checks(str_t, date()), kFutureCodeDoc);
    // The star parameter collects the positional arguments into one tuple in a[0], which query
    // hands to StrQuery as its whole argument list.
    define("query", {kv::star("args")}, query, not_wrapped());
    define("run_query", {kv::arg("query_object")}, run_query, no_checks());
    define("get_fundamentals",
           {kv::arg("query_object"), kv::arg("date", none), kv::arg("statDate", none), kv::arg("latest", F)},
           get_fundamentals, no_checks());
    define("write_file", {kv::arg("path"), kv::arg("content"), kv::arg("append", F)}, write_file, checks(str_t));
    define("read_file", {kv::arg("path")}, read_file, checks(str_t));
    define("remove_file", {kv::arg("path"), kv::arg("trash", T)}, remove_file, checks(str_t));
    // Left unwrapped, so symbol_type reaches the body as a text or a list with no validator before
    // it. It is defined after get_price, which works because get_price looks the name up when it
    // is called.
    define("get_all_symbol_filter", {kv::arg("date"), kv::arg("symbol_type", py::str("stock"))},
           get_all_symbol_filter, not_wrapped(), kSymbolFilterDoc);
    define("notify_push",
           {kv::arg("content"), kv::arg("channel", py::str("wxpusher")), kv::arg("subject", py::str("Korvane消息提醒")),
            kv::arg("email_list", none), kv::arg("uids", none), kv::arg("topic_ids", none), kv::arg("group_id", none)},
           notify_push, checks(str_t, py::make_tuple("email", "vanish"), str_t, list_or_str, list_or_str));
    define("set_log_level", {kv::arg("level"), kv::arg("is_limit", T), kv::arg("filename", none)}, set_log_level,
           checks(str_t, F, str_t));
    define("get_api_usage", {}, get_api_usage, no_checks());
    define("upload_file", {kv::arg("file"), kv::arg("path", s_empty)}, upload_file, checks(str_t, str_t), kUploadDoc);
    define("download_file", {kv::arg("file"), kv::arg("path", s_empty)}, download_file, checks(str_t, str_t),
           kDownloadDoc);

    // The names that a star import brings in. Besides functions defined here it passes on the
    // imported pd_Panel and superreload, while get_all_symbol_filter is absent and must be
    // imported by name.
    static const char* const exported[] = {
        "pd_Panel",       "get_all_securities", "normalize_symbol", "get_security_info", "get_price",
        "get_candle_stick", "get_all_trade_days", "get_trade_days",  "get_last_trade_day", "query",
        "run_query",      "get_fundamentals",   "read_file",        "write_file",        "remove_file",
        "get_future_code", "superreload",       "notify_push",      "set_log_level",     "get_api_usage",
        "upload_file",    "download_file"};
    m.attr("__all__") = text_list(exported);
}
