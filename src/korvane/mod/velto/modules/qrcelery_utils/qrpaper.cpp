// korvane.mod.velto.modules.qrcelery_utils.qrpaper: QrPaper, a read-only view
// of a paper account whose run persisted its state on disk.
//
// The first read rebuilds an engine run context for the account's market and
// frequency, starts the mods the market enables and restores the persisted
// portfolio (and broker state, where the broker takes one) into it; the
// figures and position rows are then read from that portfolio.
#include "kvcore/kvcore.hpp"
#include "kvcore/optattr.hpp"
#include "kvcore/pycalls.hpp"
#include "kvcore/pyseq.hpp"

namespace {

// Exposes a stored simulation account as a Python class whose attributes are computed on demand.
// Construction records the arguments and wraps the path in a persistence provider; nothing is
// loaded until an attribute needs the portfolio. That attribute is built through lazy_property,
// and the figures and position rows all go through it. Collaborators are looked up in the module
// globals when used, so module initialisation has to set those names before an instance is
// created.
kv::Globals g;
const kv::Name kDatetimeModule{"datetime"};
const kv::Name kModHandler{"ModHandler"};
const kv::Name kEnvironment{"Environment"};
const kv::Name kBarMap{"BarMap"};
const kv::Name kDiskPersistProvider{"DiskPersistProvider"};
const kv::Name kLazyProperty{"lazy_property"};
const kv::Name kSimulateService{"SimulateService"};

const kv::Name kStockMarket{"stock_market"};
const kv::Name kFrequency{"frequency"};
const kv::Name kPaperId{"paper_id"};
const kv::Name kCapitalBase{"capital_base"};
const kv::Name kClusterConn{"cluster_conn"};
const kv::Name kPortfolio{"portfolio"};

const kv::Name kMapFrequncy{"map_frequncy"};
const kv::Name kGenModConfig{"gen_mod_config"};
const kv::Name kLower{"lower"};
const kv::Name kBase{"base"};
const kv::Name kSetEnv{"set_env"};
const kv::Name kStartUp{"start_up"};
// Same text as the module name above, but used as the attribute of that module, giving
// datetime.datetime.
const kv::Name kDatetimeClass{"datetime"};
const kv::Name kNow{"now"};
const kv::Name kStrftime{"strftime"};
const kv::Name kDataProxy{"data_proxy"};
const kv::Name kConfig{"config"};
const kv::Name kUpdateDt{"update_dt"};
const kv::Name kSetBarDict{"set_bar_dict"};
const kv::Name kCalendarDt{"calendar_dt"};
const kv::Name kBroker{"broker"};
const kv::Name kGetPortfolio{"get_portfolio"};
const kv::Name kLoad{"load"};
const kv::Name kSetState{"set_state"};
const kv::Name kSetStateConf{"set_state_conf"};
// Key of the broker state in the persisted store; kBroker, with the same text, is the attribute
// read from the environment.
const kv::Name kBrokerKey{"broker"};
const kv::Name kDelInstance{"del_instance"};

const kv::Name kTotalValue{"total_value"};
const kv::Name kAvailableCash{"available_cash"};
const kv::Name kMarketValue{"market_value"};
const kv::Name kPnl{"pnl"};
const kv::Name kPositions{"positions"};
const kv::Name kItems{"items"};
const kv::Name kOutputJson{"output_json"};
const kv::Name kPositionDate{"position_date"};
const kv::Name kDateFormat{"%Y-%m-%dT%H:%M:%S"};

// Goes through the module's datetime global at each call, so replacing that global changes both
// the engine clock and the row stamps.
py::object now() { return kv::call_method(kv::getattr(g[kDatetimeModule], kDatetimeClass), kNow); }

py::object paper_init(kv::Args& a) {
    py::handle self = a[0];
    kv::setattr(self, kStockMarket, a[1]);
    kv::setattr(self, kFrequency, a[2]);
    kv::setattr(self, kPaperId, a[3]);
    kv::setattr(self, kCapitalBase, a[4]);
    // The path itself is not kept: the provider built from it is stored, and build_portfolio loads
    // both saved states through it.
    kv::setattr(self, kClusterConn, g[kDiskPersistProvider](a[5]));
    return py::none();
}

// The engine portfolio of the account, restored from its persist directory.
py::object build_portfolio(py::handle self) {
    py::object none = py::none();
    // No run details are passed, since only the service's frequency map and config generator are
    // used here.
    py::object service = g[kSimulateService](none, none, none, none);

    py::object code = kv::steal(
        PyObject_GetItem(kv::getattr(service, kMapFrequncy).ptr(), kv::getattr(self, kFrequency).ptr()));
    py::dict base;
    base[kFrequency()] = code;
    py::dict base_config;
    base_config[kBase()] = base;
    // Lowercased so that "STOCK" and "stock" lead to the same generated config.
    py::object market = kv::call_method(kv::getattr(self, kStockMarket), kLower);
    py::object config = kv::call_method(service, kGenModConfig, base_config, market, kv::getattr(self, kCapitalBase));

    py::object env = g[kEnvironment](config);
    py::object handler = g[kModHandler]();
    // The handler is given the environment before it starts the mods; the data proxy and the
    // broker are read from the environment only after that start.
    kv::call_method(handler, kSetEnv, env);
    kv::call_method(handler, kStartUp);

    // Taken once, so the bar map and the environment's calendar hold the same moment.
    py::object when = now();
    py::object data_proxy = kv::getattr(env, kDataProxy);
    // Read back from the environment's config rather than reusing the code above, so the bar map
    // follows the config the environment actually holds.
    py::object frequency = kv::getattr(kv::getattr(kv::getattr(env, kConfig), kBase), kFrequency);
    py::object bar_map = g[kBarMap](data_proxy, frequency);
    kv::call_method(bar_map, kUpdateDt, when);
    kv::call_method(env, kSetBarDict, bar_map);
    kv::setattr(env, kCalendarDt, when);

    py::object portfolio = kv::call_method(kv::getattr(env, kBroker), kGetPortfolio);
    py::object conn = kv::getattr(self, kClusterConn);
    py::object state = kv::call_method(conn, kLoad, kPortfolio());
    // With nothing loaded, the portfolio stays as the broker handed it out.
    if (!state.is_none()) kv::call_method(portfolio, kSetState, state);

    if (kv::has_attr(kv::getattr(env, kBroker), kSetStateConf)) {
        // The restored portfolio is put on the environment before the broker's state is set, so a
        // broker that looks there during set_state_conf finds it. Brokers without that method skip
        // the whole block.
        kv::setattr(env, kPortfolio, portfolio);
        py::object broker_state = kv::call_method(conn, kLoad, kBrokerKey());
        if (!broker_state.is_none()) kv::call_method(kv::getattr(env, kBroker), kSetStateConf, broker_state);
    }
    return portfolio;
}

py::object figure(py::handle self, const kv::Name& name) { return kv::getattr(kv::getattr(self, kPortfolio), name); }

// One row per side of every position, in order of the order book id, each a
// new dict stamped with the time of the call.
py::object position_rows(py::handle self) {
    // Formatted once before the loops, so all rows of one call carry the same text; 14:07:09 ends
    // it as T14:07:09.
    py::object stamp = kv::call_method(now(), kStrftime, kDateFormat());
    py::object positions = kv::getattr(kv::getattr(self, kPortfolio), kPositions);
    py::list rows;
    kv::for_each(kv::call_method(positions, kItems), [&](const py::object& pair) {
        py::object position = kv::unpack2(pair).second;
        kv::for_each(kv::call_method(position, kOutputJson), [&](const py::object& row) {
            // The copy keeps position_date out of the dict that output_json yielded, which the
            // position may still hold.
            py::object copy = kv::lib::builtins().dict()(row);
            kv::check(PyObject_SetItem(copy.ptr(), kPositionDate().ptr(), stamp.ptr()) == 0);
            rows.append(copy);
        });
    });
    return std::move(rows);
}

const char* const kClassDoc = "\n    实时读取模拟交易序列化的状态\n    ";
const char* const kPortfolioDoc = "\n        读取当前交易的投资组合\n        ";

}  // namespace

KV_MODULE(qrpaper, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    // These attributes are also what the g[...] lookups resolve to, so each name must match its
    // kv::Name text above.
    m.attr("datetime") = kv::lib::datetime().module();
    m.attr("ModHandler") = py::module_::import("vlquant.mod").attr("ModHandler");
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    m.attr("BarMap") = py::module_::import("vlquant.model.bar").attr("BarMap");
    m.attr("DiskPersistProvider") =
        py::module_::import("vlquant.utils.disk_persist_provider").attr("DiskPersistProvider");
    m.attr("lazy_property") = py::module_::import("korvane.mod.velto.utils.wrap_utils").attr("lazy_property");
    m.attr("SimulateService") = py::module_::import("korvane.mod.velto.simulate").attr("SimulateService");

    kv::ClassBuilder cls("QrPaper", m);
    cls.doc(kClassDoc);
    cls.def("__init__",
            {kv::arg("self"), kv::arg("stock_market"), kv::arg("frequency"), kv::arg("paper_id"),
             kv::arg("capital_base"), kv::arg("path")},
            paper_init);
    py::object build = kv::function(cls.info("portfolio", kPortfolioDoc), {kv::arg("self")},
                                    [](kv::Args& a) { return build_portfolio(a[0]); });
    // lazy_property comes from the globals, so it has to be imported before the class is
    // assembled.
    cls.attr("portfolio", g[kLazyProperty](build));
    cls.def_property("total_asset_value", [](kv::Args& a) { return figure(a[0], kTotalValue); });
    cls.def_property("ending_cash", [](kv::Args& a) { return figure(a[0], kAvailableCash); });
    cls.def_property("market_value", [](kv::Args& a) { return figure(a[0], kMarketValue); });
    cls.def_property("profit_and_loss", [](kv::Args& a) { return figure(a[0], kPnl); });
    cls.def_property("positions", [](kv::Args& a) { return position_rows(a[0]); });
    // The account stores no environment of its own, so the release is requested from the
    // Environment class.
    cls.def("__del__", {kv::arg("self")}, [](kv::Args&) {
        kv::call_method(g[kEnvironment], kDelInstance);
        return py::none();
    });
    m.attr("QrPaper") = cls.build();
}
