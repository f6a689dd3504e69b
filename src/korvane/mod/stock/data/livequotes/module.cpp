// korvane.mod.stock.data.livequotes: what Python sees, in definition order.
#include <initializer_list>

#include "livequotes.hpp"

namespace livequotes {

// Builds the Python module: it binds the globals, fills them with collaborators and field tables,
// then registers the functions and classes. The lambdas are thin; they take arguments by position
// and hand them to the C++ functions of the shared header, which read the tables and `vl_api` back
// through `g`. The three request classes extend BaseDataRequest, whose initialiser runs before
// their own step. RealData holds a request object and drives it through its handlers. Handlers
// that call one another do so through the Python object, so a Python subclass can replace a single
// step.
kv::Globals g;

const kv::Name kVlApi{"vl_api"}, kSystemLog{"system_log"}, kFixedYear{"FIXED_YEAR"}, kFixedYearOld{"FIXED_YEAR_OLD"};
const kv::Name kStockFields{"STOCK_FIELDS_REMOTE"}, kStockIds{"STOCK_FIELDS_REMOTE_ID"},
    kFutureFields{"FUTURE_FIELDS_REMOTE"}, kFutureIds{"FUTURE_FIELDS_ID"}, kFutureDaily{"FUTURE_DAILY_REMOTE"},
    kFutureDailyIds{"FUTURE_DAILY_REMOTE_ID"}, kOptionFields{"OPTION_FIELDS_REMOTE"},
    kOptionIds{"OPTION_FIELDS_REMOTE_ID"};

namespace {

using Texts = std::initializer_list<const char*>;

py::list texts(Texts items) {
    py::list out;
    for (const char* s : items) out.append(py::str(s));
    return out;
}

// Publishes a field table as two parallel lists: the name at a position belongs to the id at the
// same position. A new field therefore needs an entry in both lists at the same place, or the
// later columns get their neighbours' names.
void table(py::module_& m, const kv::Name& names_key, Texts names, const kv::Name& ids_key, Texts ids) {
    m.attr(names_key.c_str()) = texts(names);
    m.attr(ids_key.c_str()) = texts(ids);
}

// Body of the base class's two handlers: a request class that does not override them raises
// NotImplementedError when asked for that frequency.
py::object not_implemented(kv::Args&) { kv::raise_exc(kv::lib::builtins().NotImplementedError()); }

}  // namespace

}  // namespace livequotes

KV_MODULE(livequotes, m) {
    using namespace livequotes;
    // Has to come before the tables and collaborators are used: the C++ functions find them
    // through `g`, not through `m`.
    g.bind(m);
    // These imports run while the module itself is loading, so a failure in one of them makes the
    // import of this module fail.
    m.attr("vl_api") = py::module_::import("korvane.mod.velto.utils.vlrpc").attr("vl_api");
    m.attr("setting") = py::module_::import("korvane.mod.velto.setting");
    m.attr("system_log") = py::module_::import("vlquant.utils.logger").attr("system_log");

    m.attr("FIXED_YEAR") = py::int_(1900);
    m.attr("FIXED_YEAR_OLD") = py::int_(1990);

    kv::def(m, "_convert_dt", {kv::arg("date_obj"), kv::arg("binary", py::int_(0))},
            [](kv::Args& a) { return convert_dt(a[0], a[1]); });
    kv::def(m, "trans_velto_code", {kv::arg("instrument"), kv::arg("with_market", py::bool_(false))},
            [](kv::Args& a) { return trans_velto_code(a[0], a[1]); });

    table(m, kStockFields, {"ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"}, kStockIds,
          {"5", "1", "7", "8", "9", "11", "13", "19"});
    // Position decides the meaning: "65" is the eleventh id here and so open_interest, while in
    // the daily table below it is the eighth, again open_interest. Neither futures table lists id
    // "5"; the futures parser skips that item and takes the ticker from elsewhere in the answer.
    table(m, kFutureFields,
          {"trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size", "deal_cnt",
           "open_interest"},
          kFutureIds, {"1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"});
    table(m, kFutureDaily,
          {"trade_date", "open", "high", "low", "close", "volume", "turnover", "open_interest", "settle", "avg_price"},
          kFutureDailyIds, {"1", "7", "8", "9", "11", "13", "19", "65", "72", "54"});
    // Ids are read per table: "18" is volume_num here but deal_cnt in the futures minute table.
    table(m, kOptionFields,
          {"trade_date", "open", "high", "low", "close", "volume", "volume_num", "turnover", "settle"}, kOptionIds,
          {"1", "7", "8", "9", "11", "13", "18", "19", "72"});

    kv::def(m, "is_valid_stock_date", {kv::arg("now")},
            [](kv::Args& a) -> py::object { return py::bool_(is_valid_stock_date(a[0])); });
    kv::def(m, "is_valid_future_date", {kv::arg("now")},
            [](kv::Args& a) -> py::object { return py::bool_(is_valid_future_date(a[0])); });

    // Requests share one empty default mapping of extra parameters, made with
    // the class; nothing writes to it.
    py::dict no_extra;

    kv::ClassBuilder base("BaseDataRequest", m);
    base.def("__init__",
             {kv::arg("self"), kv::arg("instrument"), kv::arg("extra_params", no_extra),
              kv::arg("data_fix_fn", py::none())},
             [](kv::Args& a) {
                 base_init(a[0], a[1], a[2], a[3]);
                 return py::none();
             });
    base.def("set_start", {kv::arg("self"), kv::arg("start")}, [](kv::Args& a) {
        py::setattr(a[0], "start_date", a[1]);
        return py::none();
    });
    // The attribute is `end_dates`, plural, unlike `start_date`. The query builder reads exactly
    // these two names, so renaming one here means renaming it there.
    base.def("set_end", {kv::arg("self"), kv::arg("end")}, [](kv::Args& a) {
        py::setattr(a[0], "end_dates", a[1]);
        return py::none();
    });
    base.def("handle_daily", {kv::arg("self")}, not_implemented);
    base.def("handle_minute", {kv::arg("self")}, not_implemented);
    // Built before the subclasses because its class object goes into their tuples of bases and is
    // captured by their initialisers.
    py::object BaseDataRequest = base.build();
    m.attr("BaseDataRequest") = BaseDataRequest;

    kv::ClassBuilder stock("StockBaseDataRequest", m, py::make_tuple(BaseDataRequest));
    // A starred parameter takes one slot: slot 1 is the tuple of positional arguments, slot 2 the
    // keyword mapping. The base initialiser goes first since stock_init reads the `instrument` it
    // stores and replaces the default `symbol` and `type`.
    stock.def("__init__", {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")}, [BaseDataRequest](kv::Args& a) {
        BaseDataRequest.attr("__init__")(a[0], *a.tuple(1), **a.dict(2));
        stock_init(a[0]);
        return py::none();
    });
    stock.def("handle_minute", {kv::arg("self"), kv::arg("freq", py::str("m"))},
              [](kv::Args& a) { return stock_handle_minute(a[0], a[1]); });
    // Daily bars are the minute handler called with "d". The call goes through the object, so an
    // overridden handle_minute serves daily requests too.
    stock.def("handle_daily", {kv::arg("self")}, [](kv::Args& a) { return a[0].attr("handle_minute")("d"); });
    m.attr("StockBaseDataRequest") = stock.build();

    kv::ClassBuilder future("FutureBaseDataRequest", m, py::make_tuple(BaseDataRequest));
    // Unlike the stock and option classes, this one names its first two arguments. A `data_fix_fn`
    // has to be passed by keyword, as a third positional argument is not accepted.
    future.def("__init__",
               {kv::arg("self"), kv::arg("instrument"), kv::arg("extra_params", no_extra), kv::starstar("kwargs")},
               [BaseDataRequest](kv::Args& a) {
                   BaseDataRequest.attr("__init__")(a[0], a[1], a[2], **a.dict(3));
                   future_init(a[0]);
                   return py::none();
               });
    future.def("handle_minute", {kv::arg("self")}, [](kv::Args& a) { return future_handle(a[0], "m"); });
    future.def("handle_daily", {kv::arg("self")}, [](kv::Args& a) { return future_handle(a[0], "d"); });
    // The query parameters arrive as keywords and are collected into one mapping, which is sent on
    // as the request data.
    future.def("ordnax_quota", {kv::arg("self"), kv::arg("freq"), kv::starstar("kwargs")},
               [](kv::Args& a) { return future_ordnax_quota(a[0], a[1], a.dict(2)); });
    m.attr("FutureBaseDataRequest") = future.build();

    kv::ClassBuilder option("OptionBaseDataRequest", m, py::make_tuple(BaseDataRequest));
    option.def("__init__", {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")}, [BaseDataRequest](kv::Args& a) {
        BaseDataRequest.attr("__init__")(a[0], *a.tuple(1), **a.dict(2));
        option_init(a[0]);
        return py::none();
    });
    // Three overridable steps: gen_params builds the mapping, base sends it as keywords, and base
    // passes the reply to parse_result.
    option.def("handle_minute", {kv::arg("self")},
               [](kv::Args& a) { return a[0].attr("base")(**a[0].attr("gen_params")("minute")); });
    option.def("handle_daily", {kv::arg("self")},
               [](kv::Args& a) { return a[0].attr("base")(**a[0].attr("gen_params")("daily")); });
    option.def("gen_params", {kv::arg("self"), kv::arg("fre_type")},
               [](kv::Args& a) { return option_gen_params(a[0], a[1]); });
    option.def("base", {kv::arg("self"), kv::starstar("kwargs")},
               [](kv::Args& a) { return option_base(a[0], a.dict(1)); });
    option.def("parse_result", {kv::arg("self"), kv::arg("return_data")},
               [](kv::Args& a) { return option_parse_result(a[0], a[1]); });
    m.attr("OptionBaseDataRequest") = option.build();

    kv::ClassBuilder real("RealData", m);
    real.def("__init__", {kv::arg("self"), kv::arg("logger"), kv::arg("request")}, [](kv::Args& a) {
        real_init(a[0], a[1], a[2]);
        return py::none();
    });
    real.def("get_livequotes", {kv::arg("self"), kv::arg("start"), kv::arg("end"), kv::arg("date_type")},
             [](kv::Args& a) { return real_get_livequotes(a[0], a[1], a[2], a[3]); });
    real.def("request_data", {kv::arg("self"), kv::arg("type")},
             [](kv::Args& a) { return real_request_data(a[0], a[1]); });
    // The frequency is chosen by request_data; these two methods merely forward to the request
    // object held by the runner.
    real.def("request_daily_data", {kv::arg("self")},
             [](kv::Args& a) { return a[0].attr("request").attr("handle_daily")(); });
    real.def("request_minute_data", {kv::arg("self")},
             [](kv::Args& a) { return a[0].attr("request").attr("handle_minute")(); });
    real.def("get_cache_data", {kv::arg("self"), kv::arg("key")},
             [](kv::Args& a) { return real_get_cache_data(a[0], a[1]); });
    real.def("set_cache_data", {kv::arg("self"), kv::arg("key"), kv::arg("data")}, [](kv::Args& a) {
        real_set_cache_data(a[0], a[1], a[2]);
        return py::none();
    });
    real.def("transfer_data", {kv::arg("self"), kv::arg("raw_data")},
             [](kv::Args& a) { return real_transfer_data(a[0], a[1]); });
    m.attr("RealData") = real.build();
}
