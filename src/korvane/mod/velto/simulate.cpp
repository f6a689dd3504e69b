// korvane.mod.velto.simulate: SimulateService, the configuration source and
// run entry of paper accounts, one market at a time.
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {

// Builds the configuration of a simulated run and passes runs on to the vlquant entry point. The
// constructor turns the market table into per-instance dicts; gen_mod_config picks one market's
// entries from them, merges them with the capital into the caller's configuration and parses the
// result. The trading-day check depends on the market given to the constructor, whereas
// gen_mod_config takes its own market argument. Library functions are looked up by name through g,
// which the module body binds first.
kv::Globals g;

const kv::Name kStockMarket{"stock_market"};
const kv::Name kTimeDelta{"time_delta"};
const kv::Name kStartTime{"start_time"};
const kv::Name kEndTime{"end_time"};
const kv::Name kMapFrequncy{"map_frequncy"};
const kv::Name kMarketAccounts{"market_accounts"};
const kv::Name kMarketModConfig{"market_mod_config"};
const kv::Name kBacktestPath{"backtest_path"};
const kv::Name kEVENT{"EVENT"};
const kv::Name kPostSettlement{"POST_SETTLEMENT"};
const kv::Name kDeepUpdate{"deep_update"};
const kv::Name kParseConfig{"parse_config"};
const kv::Name kMain{"main"};

// The markets in table order, with the account type carrying their capital and
// the bundle word of their data.
struct Market {
    const char* name;
    const char* account;
    const char* bundle;
};
// futures, stkfus and tick carry their capital in a stock account; tick is the one row whose
// bundle differs from its account.
const Market kMarkets[] = {
    {"stock", "stock", "stock"}, {"futures", "stock", "stock"}, {"stkfus", "stock", "stock"},
    {"metal", "metal", "metal"}, {"forex", "forex", "forex"},   {"tick", "stock", "tick"},
    {"fund", "fund", "fund"},
};

// Returns a new dict on each call, so keys added to one mod's settings do not show up in
// another's.
py::dict enabled(bool on) {
    py::dict d;
    d["enabled"] = py::bool_(on);
    return d;
}

// One market's configuration fragment: "base" (data bundle, and for the tick
// market the engine frequency and matching) and "mod" (the mods it switches).
py::dict market_fragment(const Market& mk) {
    std::string name = mk.name;
    py::dict base;
    py::list words;
    words.append("vlquant");
    words.append(mk.bundle);
    base["data_bundle_path"] = g[kBacktestPath](words);
    py::dict mods;
    py::dict velto = enabled(true);
    // tick leaves velto with nothing but its enabled flag and gets the tick mod instead of a paper
    // mod; memory is switched off explicitly.
    if (name == "tick") {
        base["frequency"] = "tick";
        base["matching_type"] = "last";
        mods["velto"] = velto;
        mods["tick"] = enabled(true);
        mods["memory"] = enabled(false);
    } else {
        velto["daily_collect_trade"] = py::bool_(false);
        if (name == "forex") velto["daily_last_event"] = g[kEVENT].attr(kPostSettlement());
        mods["velto"] = velto;
        // futures and stkfus share the stock mod; the others use their own name, so metal gives
        // metal_paper.
        std::string paper = (name == "futures" || name == "stkfus") ? "stock_paper" : name + "_paper";
        mods[paper.c_str()] = enabled(true);
    }
    py::dict fragment;
    fragment["base"] = base;
    fragment["mod"] = mods;
    return fragment;
}

py::object service_init(kv::Args& a) {
    py::handle self = a[0], frequency = a[2];
    py::setattr(self, kStockMarket(), a[1]);
    // Only the exact text MINUTE gives a one-minute step; any other frequency gives one day.
    bool minute = kv::eq(frequency, py::str("MINUTE"));
    py::object delta = minute ? kv::lib::pandas().Timedelta()(py::arg("minutes") = 1)
                              : kv::lib::pandas().Timedelta()(py::arg("days") = 1);
    py::setattr(self, kTimeDelta(), delta);
    py::setattr(self, kStartTime(), a[3]);
    py::setattr(self, kEndTime(), a[4]);

    py::dict freq;
    freq["DAILY"] = "1d";
    freq["MINUTE"] = "1m";
    freq["TICK"] = "tick";
    py::setattr(self, kMapFrequncy(), freq);

    py::dict accounts;
    for (const Market& mk : kMarkets) accounts[mk.name] = mk.account;
    py::setattr(self, kMarketAccounts(), accounts);

    py::dict config;
    // Fragments are built for the whole table, whichever market the service is for, so
    // backtest_path runs once per row.
    for (const Market& mk : kMarkets) config[mk.name] = market_fragment(mk);
    py::setattr(self, kMarketModConfig(), config);
    return py::none();
}

// gen_mod_config(self, base_config, stock_market, capital_base, **kwargs)
py::object gen_mod_config(kv::Args& a) {
    py::handle self = a[0], base_config = a[1], market = a[2];
    // Looked up before anything is merged, so an unknown market fails with base_config still
    // untouched.
    py::object account = kv::getitem(self.attr(kMarketAccounts()), market);
    py::dict accounts;
    kv::check(PyDict_SetItem(accounts.ptr(), account.ptr(), a[3].ptr()) == 0);
    py::dict base;
    base["accounts"] = accounts;
    py::dict fragment;
    fragment["base"] = base;
    // The merge has to change base_config in place: its return value is dropped and base_config is
    // what gets parsed below. For tick with a capital of 1000 this adds {"stock": 1000} as
    // base.accounts. The second merge also carries a "base" section, but with other keys, so a
    // deep merge keeps the accounts.
    g[kDeepUpdate](fragment, base_config);
    // A copy of the table entry: what the merge shares with the configuration
    // can then never reach the service's table.
    py::object entry = kv::lib::copy().deepcopy()(kv::getitem(self.attr(kMarketModConfig()), market));
    g[kDeepUpdate](entry, base_config);
    return kv::call(g[kParseConfig], py::make_tuple(base_config), a[4]);
}

// _is_trading_day(self, run_date)
py::object is_trading_day(kv::Args& a) {
    // Imported on use, so loading this module does not itself import labcalls.
    py::object labcalls = kv::lib::importlib().import_module()("korvane.mod.velto.research.labcalls");
    py::object days_of = labcalls.attr("get_all_trade_days");
    py::dict calendars;
    calendars["STOCK"] = days_of;
    calendars["FUND"] = days_of;
    // Keys are upper case here, unlike those of the market tables; a stock_market other than STOCK
    // or FUND fails at this lookup. The calendar is requested on each call, and run_date must
    // compare equal to one of its entries.
    py::object days = kv::getitem(calendars, a[0].attr(kStockMarket()))();
    int found = PySequence_Contains(days.ptr(), a[1].ptr());
    kv::check(found >= 0);
    return py::bool_(found == 1);
}

// main(self, *args, **kwargs)
py::object service_main(kv::Args& a) {
    // The copy keeps changes made to the keyword dict during the call away from the one received
    // here. self is not passed on.
    py::dict kwargs = py::reinterpret_steal<py::dict>(kv::check(PyDict_Copy(a[2].ptr())));
    return kv::call(g[kMain], a[1], kwargs);
}

}  // namespace

KV_MODULE(simulate, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("pd") = kv::lib::pandas().module();
    // The attribute names set from here on must match the kv::Name strings that the methods use
    // with g.
    m.attr("parse_config") = py::module_::import("vlquant.utils.config").attr("parse_config");
    m.attr("deep_update") = py::module_::import("vlquant.utils.dict_func").attr("deep_update");
    m.attr("main") = py::module_::import("vlquant").attr("main");
    m.attr("EVENT") = py::module_::import("vlquant.events").attr("EVENT");
    m.attr("backtest_path") = py::module_::import("korvane.mod.velto.utils.paths").attr("backtest_path");

    kv::ClassBuilder cls("SimulateService", m);
    cls.def("__init__", {kv::arg("self"), kv::arg("stock_market"), kv::arg("frequency"), kv::arg("start_time"),
                         kv::arg("end_time")},
            service_init);
    cls.def("gen_mod_config",
            {kv::arg("self"), kv::arg("base_config"), kv::arg("stock_market"), kv::arg("capital_base"),
             kv::starstar("kwargs")},
            gen_mod_config);
    cls.def("_is_trading_day", {kv::arg("self"), kv::arg("run_date")}, is_trading_day);
    // Handlers read arguments by their place in these lists: here a[1] is the args tuple and a[2]
    // the keyword dict, so reordering a list means changing its handler too.
    cls.def("main", {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")}, service_main);
    m.attr("SimulateService") = cls.build();
}
