// korvane.mod.velto.utils.vlbcolz: the local column store. The catalogue of
// its table kinds, one manager object per kind, and the lock file beside each
// table that every create, append, open and delete takes.
#include <string>
#include <utility>
#include <vector>

#include "kvcore/context.hpp"
#include "kvcore/kvcore.hpp"

namespace {

// ------------------------------------------------------------ catalogue

struct Pair {
    const char* name;
    const char* type;
};

// The pointers own nothing, so what they point at must outlive the Kind: the entries below use
// string literals or the static strings of catalogue().
struct Kind {
    const char* name;
    const char* index;        // nullptr: the index column is "trade_date"
    const char* fields;       // column names, blank-separated, in storage order
    std::vector<Pair> dtype;  // empty: a single (float64) kind
};

// Holds no date column: catalogue() puts "date" in front, in the field list and in the dtype pairs
// alike, so both keep one order. The 15 names here make 16 columns.
const char* const kIndustryColumns =
    "industryid1 industryid2 industryid3 s_industryid1 s_industryid2 s_industryid3 c_industryid c_industryid2 "
    "ci_industryid1 ci_industryid2 ci_industryid3 gi_industryid1 gi_industryid2 gi_industryid3 gi_industryid4";

// The tick kind's depth: bid levels 1-5, ask levels 1-5, bid 6-10, ask 6-10,
// each level as its price column then its volume column.
std::string tick_fields() {
    std::string out = "trade_date prev_close open high low current volume amount cjcs";
    const std::pair<char, int> runs[] = {{'b', 1}, {'a', 1}, {'b', 6}, {'a', 6}};
    for (auto [side, first] : runs) {
        // Five levels from the start of the run: {'b', 6} adds b6_p b6_v up to b10_p b10_v. The
        // four runs give 40 columns, which with the 9 before and the 4 after make 53.
        for (int level = first; level < first + 5; ++level) {
            std::string name = std::string(1, side) + std::to_string(level);
            out += " " + name + "_p " + name + "_v";
        }
    }
    return out + " total_bid average_bid total_ask average_ask";
}

std::vector<Kind> catalogue() {
    // Static because the returned Kinds keep c_str() pointers into these strings; as plain locals
    // they would dangle once the function returns.
    static const std::string tick = tick_fields();
    static const std::string industry = std::string("date ") + kIndustryColumns;
    std::vector<Pair> industry_pairs{{"date", "float"}};
    static std::vector<std::string> industry_names;
    // Filled on the first call and left alone afterwards, since growing the vector again could
    // invalidate pointers handed out earlier. The split is Python's, so the interpreter must be
    // running.
    if (industry_names.empty()) {
        py::list names = py::str(kIndustryColumns).attr("split")();
        for (py::handle n : names) industry_names.push_back(n.cast<std::string>());
    }
    // The pointers are taken once the vector is complete. Taken while it grows, they could break
    // for short names, whose characters may sit inside the string object that a reallocation
    // moves.
    for (const std::string& n : industry_names) industry_pairs.push_back({n.c_str(), "<U21"});
    // In a "<U" type the number is the width in characters, at 4 bytes each: stock_symbols of
    // index_stocks takes 280,000 bytes a row, and numpy cuts a longer string to fit.
    return {
        {"daily", nullptr,
         "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate amp_rate "
         "factor avg_price prev_close turnover is_st",
         {}},
        {"minute", nullptr, "trade_date open high low close volume turnover turnover_rate factor is_paused", {}},
        {"daily_fund", nullptr,
         "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate amp_rate "
         "factor avg_price prev_close turnover",
         {}},
        {"daily_futures", nullptr,
         "trade_date open high low close high_limit low_limit volume turnover change change1 quote_rate "
         "open_interest avg_price settle prev_settle pos_change amp_rate prev_close main_contract buy_margin "
         "sell_margin flat_fee float_fee float_today d1_buy_margin d1_sell_margin d2_buy_margin d2_sell_margin "
         "d3_buy_margin d3_sell_margin",
         {}},
        {"minute_futures", nullptr,
         "trade_date open high low close volume turnover out_size in_size deal_cnt open_interest", {}},
        {"daily_repo", nullptr, "trade_date open high low close volume quote_rate factor prev_close turnover", {}},
        {"minute_repo", nullptr, "trade_date open high low close volume quote_rate factor prev_close turnover", {}},
        {"daily_option", "date",
         "date prev_settle open high low close settle prev_close change change1 quote_rate volume turnover delta "
         "implied_volatility exercise_amount",
         {}},
        {"minute_option", nullptr,
         "trade_date prev_close open high low close avg_price quote_rate quote volume volume_num turnover", {}},
        {"daily_metal", nullptr,
         "trade_date open high low close weighted_avg_price volume turnover change change_rate", {}},
        {"minute_metal", nullptr, "trade_date open high low close volume turnover", {}},
        {"daily_forex", nullptr, "trade_date open high low close", {}},
        {"minute_forex", nullptr, "trade_date open high low close", {}},
        {"fund_net_value", "date",
         "date unit_net_value acc_net_value pre_net_value fund_unit_income seven_day_annual_rate_return size", {}},
        {"fund_ota_fee", "date",
         "date fee_type_code fee_mode_code exchange_code fee_order value_downlimit value_uplimit holding_down_limit "
         "holding_up_limit fee_rate fee_per",
         {}},
        {"fund_ota_quota", "date",
         "date quota_obj quota_type sale_organ first_low_amount append_low_amount include_fee first_low_share "
         "is_latest append_low_share high_amount high_share exchange",
         {}},
        {"fund_ota_status", "date", "date trade_type status_type charge_mode money", {}},
        {"index_stocks", "date", "date stock_symbols", {{"date", "float"}, {"stock_symbols", "<U70000"}}},
        {"symbol_industry", "date", industry.c_str(), industry_pairs},
        {"concept_stocks", "date", "date stock_symbols", {{"date", "float"}, {"stock_symbols", "<U20000"}}},
        {"industry_stocks", "date", "date stock_symbols", {{"date", "float"}, {"stock_symbols", "<U6000"}}},
        {"index_weight", "date", "date symbol_weight", {{"date", "float"}, {"stock_symbols", "<U65000"}}},
        {"mtss", "date",
         "date fin_value fin_buy_value fin_refund_value sec_value sec_sell_value sec_refund_value fin_sec_value "
         "fin_margin cost",
         {}},
        {"money_flow", "date",
         "date act_buy_xl pas_buy_xl act_buy_l pas_buy_l act_buy_m pas_buy_m act_sell_xl pas_sell_xl act_sell_l "
         "pas_sell_l act_sell_m pas_sell_m buy_l sell_l dde_l net_flow_rate l_net_value",
         {}},
        {"tick", nullptr, tick.c_str(), {}},
    };
}

// name_config: kind -> {"dtype": [(name, type), ...], "index": ..., "fields": [...]},
// each key present only where the kind has it, in that order.
py::dict name_config() {
    py::dict config;
    for (const Kind& kind : catalogue()) {
        py::dict entry;
        // A kind without pairs gets no "dtype" key, and vl_init takes that absence to mean a plain
        // float64 table.
        if (!kind.dtype.empty()) {
            py::list pairs;
            for (const Pair& p : kind.dtype) pairs.append(py::make_tuple(p.name, p.type));
            entry["dtype"] = pairs;
        }
        // An index named here must also stand among the fields, because vl_init looks up its
        // position there.
        if (kind.index) entry["index"] = kind.index;
        // Splits on blanks, so literals continued over several lines need a blank at each seam:
        // without it "amp_rate" and "factor" would fuse into one column, "amp_ratefactor".
        entry["fields"] = py::list(py::str(kind.fields).attr("split")());
        config[kind.name] = entry;
    }
    return config;
}

// ------------------------------------------------------------ names

kv::Globals globals;
// Names are called to get the Python string, as in kBcolz(); the module-level ones are looked up
// through globals at the time of use.
const kv::Name kBcolz{"bcolz"};
const kv::Name kNp{"np"};
const kv::Name kShutil{"shutil"};
const kv::Name kRmtree{"rmtree"};
const kv::Name kFileLock{"FileLock"};
const kv::Name kShare{"share"};
const kv::Name kLockSuffix{".lock"};
const kv::Name kModeRead{"r"};
const kv::Name kModeAppend{"a"};
const kv::Name kRootdir{"rootdir"};
const kv::Name kMode{"mode"};
const kv::Name kOpen{"open"};
const kv::Name kCarray{"carray"};
const kv::Name kCtable{"ctable"};
const kv::Name kAppend{"append"};
const kv::Name kFlush{"flush"};
// The same text as kDtype, kept apart by role: this one is the numpy function, the other the key
// of a config entry and the attribute of a manager.
const kv::Name kDtypeFn{"dtype"};
const kv::Name kInstance{"_instance"};
const kv::Name kInit{"_init"};
const kv::Name kNameConfig{"name_config"};
const kv::Name kCachePath{"CACHE_PATH"};
const kv::Name kShmPath{"shm_path"};
const kv::Name kName{"name"};
const kv::Name kPath{"path"};
const kv::Name kFields{"fields"};
// Serves three roles in vl_init: the key of a config entry, the attribute of the manager, and the
// index method of the field list.
const kv::Name kIndex{"index"};
const kv::Name kIndexCol{"index_col"};
const kv::Name kDtype{"dtype"};
const kv::Name kSingle{"single"};
const kv::Name kTradeDate{"trade_date"};
const kv::Name kGet{"get"};
const kv::Name kNew{"__new__"};

// ------------------------------------------------------------ locks

// A table's lock: FileLock on the table directory's path plus ".lock", untaken.
py::object make_lock(py::handle rootdir, bool share) {
    // The suffix is added to the whole path, so table ".../daily/X" is guarded by
    // ".../daily/X.lock", a sibling. It must stay outside the table directory, which vl_delete
    // removes while holding the lock. The path has to be a str, as the addition does no
    // conversion.
    py::object path = kv::steal(PyNumber_Add(rootdir.ptr(), kLockSuffix().ptr()));
    py::dict kwargs;
    kwargs[kShare()] = py::bool_(share);
    return globals[kFileLock](path, **kwargs);
}

// A table symbol names a directory directly under its kind directory, which
// `delete` removes whole: an empty name, a separator, a NUL, "." and ".."
// would lead elsewhere.
template <class Unit>
bool bad_name(const Unit* s, Py_ssize_t n) {
    // Compares whole names, so dots inside one are fine: ".." is refused, while "..." and "A..B"
    // pass. The template lets the same test run over code points and over raw bytes.
    if (n == 0) return true;
    if ((n == 1 && s[0] == '.') || (n == 2 && s[0] == '.' && s[1] == '.')) return true;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Unit c = s[i];
        if (c == 0 || c == '/'
#ifdef _WIN32
            || c == '\\'
#endif
        )
            return true;
    }
    return false;
}

// Raises ValueError for a symbol that bad_name refuses and returns nothing otherwise. It must run
// before a path is built from the symbol, which table_dir sees to.
void check_symbol(py::handle symbol) {
    // A str is taken as it is; anything else goes through os.fspath, which turns path objects into
    // str or bytes and raises TypeError for other types, such as an int.
    py::object text = PyUnicode_Check(symbol.ptr()) ? py::reinterpret_borrow<py::object>(symbol)
                                                    : py::object(kv::lib::os().fspath()(symbol));
    bool bad;
    if (PyUnicode_Check(text.ptr())) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(text.ptr());
        std::vector<Py_UCS4> units(static_cast<size_t>(n));
        // Python stores a string in units of 1, 2 or 4 bytes; reading it by character widens them
        // all to code points, so one buffer type serves every string.
        for (Py_ssize_t i = 0; i < n; ++i) units[i] = PyUnicode_READ_CHAR(text.ptr(), i);
        bad = bad_name(units.data(), n);
    } else {
        char* s = nullptr;
        Py_ssize_t n = 0;
        // With a length argument the call accepts embedded NUL bytes instead of failing on them,
        // which leaves it to bad_name to find them.
        kv::check(PyBytes_AsStringAndSize(text.ptr(), &s, &n) == 0);
        bad = bad_name(reinterpret_cast<unsigned char*>(s), n);
    }
    if (bad) {
        PyErr_Format(PyExc_ValueError, "invalid table symbol %R: a symbol names one table directory of its kind",
                     symbol.ptr());
        throw py::error_already_set();
    }
}

// ------------------------------------------------------------ module functions

py::object attach(py::handle rootdir, py::handle mode, py::dict kwargs) {
    // Readers share the lock; a mode that can write holds the table alone.
    bool share = kv::eq(mode, kModeRead());
    // The lock spans the open call, with the extra keyword arguments passed on to bcolz.open; the
    // table returned is used after that block has ended.
    return kv::with_context(make_lock(rootdir, share), [&]() -> py::object {
        py::object open = globals[kBcolz].attr(kOpen());
        return kv::steal(PyObject_Call(open.ptr(), py::make_tuple(rootdir, mode).ptr(), kwargs.ptr()));
    });
}

// ------------------------------------------------------------ VlBcolz

py::object table_dir(py::handle self, py::handle symbol) {
    // The check comes before the join because os.path.join drops the kind directory when the
    // symbol is an absolute path. The lock's path is derived from this result too, so a refused
    // symbol creates no lock either.
    check_symbol(symbol);
    return self.attr(kShmPath())(symbol);
}

// One manager per kind name: the first call builds and stores it, later calls with an equal name
// get the same object back.
py::object vl_new(py::handle cls, py::handle name) {
    py::object instances = cls.attr(kInstance());
    // A dict lookup that can itself fail, for instance on an unhashable name; -1 then stands for a
    // pending Python error, not for "absent".
    int held = PySequence_Contains(instances.ptr(), name.ptr());
    kv::check(held >= 0);
    if (!held) {
        // object.__new__ gets the class alone, since it refuses further arguments; the name goes
        // to _init instead.
        py::object object_new = py::handle(reinterpret_cast<PyObject*>(&PyBaseObject_Type)).attr(kNew());
        py::object bare = object_new(cls);
        // What _init returns is what gets stored, so it has to return self. If it raises, nothing
        // is stored and the next call for that name starts afresh.
        py::object made = bare.attr(kInit())(name);
        kv::check(PyObject_SetItem(instances.ptr(), name.ptr(), made.ptr()) == 0);
    }
    return kv::steal(PyObject_GetItem(instances.ptr(), name.ptr()));
}

void set(py::handle self, const kv::Name& attr, py::handle value) {
    kv::check(PyObject_SetAttr(self.ptr(), attr().ptr(), value.ptr()) == 0);
}

// Order matters: index_col is found by reading fields and index back from self, so both are set
// first. For "daily" the index falls back to "trade_date", the first field, which gives index_col
// 0.
py::object vl_init(py::handle self, py::handle name) {
    try {
        py::object entry = kv::steal(PyObject_GetItem(self.attr(kNameConfig()).ptr(), name.ptr()));
        set(self, kName, name);
        set(self, kPath, kv::lib::os().path_join()(self.attr(kCachePath()), name));
        set(self, kFields, kv::steal(PyObject_GetItem(entry.ptr(), kFields().ptr())));
        set(self, kIndex, entry.attr(kGet())(kIndex(), kTradeDate()));
        set(self, kIndexCol, self.attr(kFields()).attr(kIndex())(self.attr(kIndex())));
        // None for a kind without pairs. numpy.dtype(None) is float64, and as None is not a list,
        // single becomes true; a list of pairs gives a structured dtype and single false.
        py::object pairs = entry.attr(kGet())(kDtype());
        set(self, kDtype, globals[kNp].attr(kDtypeFn())(pairs));
        set(self, kSingle, py::bool_(!PyList_Check(pairs.ptr())));
        return py::reinterpret_borrow<py::object>(self);
    } catch (py::error_already_set& e) {
        // A KeyError becomes the message about an unsupported name below; other errors keep their
        // type and pass through.
        if (!e.matches(PyExc_KeyError)) throw;
    }
    // raise KeyError(...) from None
    py::str text(kv::steal(PyUnicode_FromFormat("name (%U) is not support.", kv::str(name).ptr())));
    py::object exc = kv::steal(PyObject_CallOneArg(PyExc_KeyError, text.ptr()));
    // Setting the cause, even to null, also sets the flag that suppresses the context, so a
    // traceback shows this error without the failed lookup behind it.
    PyException_SetCause(exc.ptr(), nullptr);
    kv::raise_exc(exc);
}

py::object vl_create(py::handle self, py::handle symbol, py::handle data) {
    py::object rootdir = table_dir(self, symbol);
    // Chooses the container inside the lock: a carray holds values of one type, a ctable has named
    // columns. The manager's dtype is not applied here, so the data must already come in the right
    // shape and type.
    bool single = kv::truth(self.attr(kSingle()));
    return kv::with_context(make_lock(rootdir, false), [&]() -> py::object {
        py::object make = globals[kBcolz].attr(single ? kCarray() : kCtable());
        py::dict kwargs;
        kwargs[kRootdir()] = rootdir;
        return make(data, **kwargs);
    });
}

py::object vl_append(py::handle self, py::handle symbol, py::handle data) {
    py::object rootdir = table_dir(self, symbol);
    // Takes the lock exclusively, as share is false, and keeps it over open, append and flush, so
    // other holders of this lock do not meet a half-written append.
    return kv::with_context(make_lock(rootdir, false), [&]() -> py::object {
        py::dict kwargs;
        kwargs[kRootdir()] = rootdir;
        kwargs[kMode()] = kModeAppend();
        py::object table = globals[kBcolz].attr(kOpen())(**kwargs);
        table.attr(kAppend())(data);
        // bcolz can keep a partly filled chunk in memory; flushing inside the block puts the new
        // rows on disk before the lock is given up.
        table.attr(kFlush())();
        return table;
    });
}

py::object vl_delete(py::handle self, py::handle symbol, py::handle force) {
    py::object rootdir = table_dir(self, symbol);
    return kv::with_context(make_lock(rootdir, false), [&]() -> py::object {
        // With force a missing table is no error: the result is False and nothing is removed. The
        // test runs under the lock, so another delete through this module cannot slip in between
        // it and the removal.
        if (kv::truth(force)) {
            py::object exists = kv::lib::os().path_exists()(rootdir);
            if (!kv::truth(exists)) return exists;
        }
        // Without force a missing directory makes rmtree raise. A completed removal returns None,
        // which tells it apart from the False above.
        globals[kShutil].attr(kRmtree())(rootdir);
        return py::none();
    });
}

}  // namespace

KV_MODULE(vlbcolz, m) {
    // The functions above find bcolz, np, shutil and FileLock through these globals, so the
    // binding and the attributes below must be in place before a table is touched.
    globals.bind(m);
    py::object setting = py::module_::import("korvane.mod.velto.setting");
    m.attr("os") = kv::lib::os().module();
    m.attr("shutil") = py::module_::import("shutil");
    m.attr("np") = py::module_::import("numpy");
    m.attr("bcolz") = py::module_::import("bcolz");
    m.attr("FileLock") = py::module_::import("korvane.mod.velto.utils.filelock").attr("FileLock");

    kv::def(m, "lock", {kv::arg("rootdir"), kv::arg("share", py::bool_(false))},
            [](kv::Args& a) { return make_lock(a[0], kv::truth(a[1])); });
    kv::def(m, "attach", {kv::arg("rootdir"), kv::arg("mode", py::str("r")), kv::starstar("kwargs")},
            [](kv::Args& a) { return attach(a[0], a[1], a.dict(2)); });

    kv::ClassBuilder cls("VlBcolz", m);
    cls.attr("_instance", py::dict());
    // Read once, at import. Each manager joins its own path from this value in _init, so a later
    // change reaches managers made afterwards but not those already held in _instance.
    cls.attr("CACHE_PATH", setting.attr("DATA_PATH"));
    cls.attr("name_config", name_config());
    // The seven attributes that vl_init sets. A new attribute set there needs a name here as well,
    // since slots leave the object no dict to take it.
    cls.attr("__slots__", py::make_tuple("name", "path", "dtype", "index", "fields", "index_col", "single"));
    cls.def_staticmethod("__new__", {kv::arg("cls"), kv::arg("name")},
                         [](kv::Args& a) { return vl_new(a[0], a[1]); });
    cls.def("_init", {kv::arg("self"), kv::arg("name")}, [](kv::Args& a) { return vl_init(a[0], a[1]); });
    // Joins without checking the symbol; the operations that open or change a table go through
    // table_dir, which checks first and then calls this.
    cls.def("shm_path", {kv::arg("self"), kv::arg("symbol")}, [](kv::Args& a) {
        return kv::lib::os().path_join()(a[0].attr(kPath()), a[1]);
    });
    cls.def("attach", {kv::arg("self"), kv::arg("symbol"), kv::arg("mode", py::str("r"))}, [](kv::Args& a) {
        return attach(table_dir(a[0], a[1]), a[2], py::dict());
    });
    cls.def("create", {kv::arg("self"), kv::arg("symbol"), kv::arg("data")},
            [](kv::Args& a) { return vl_create(a[0], a[1], a[2]); });
    cls.def("append", {kv::arg("self"), kv::arg("symbol"), kv::arg("data")},
            [](kv::Args& a) { return vl_append(a[0], a[1], a[2]); });
    cls.def("delete", {kv::arg("self"), kv::arg("symbol"), kv::arg("force", py::bool_(false))},
            [](kv::Args& a) { return vl_delete(a[0], a[1], a[2]); });
    // Takes no lock and returns the directory's entries in arbitrary order; os.listdir raises if
    // the kind's directory does not exist yet.
    cls.def("list", {kv::arg("self")}, [](kv::Args& a) { return kv::lib::os().listdir()(a[0].attr(kPath())); });
    m.attr("VlBcolz") = cls.build();
}
