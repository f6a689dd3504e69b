// korvane.mod.tradeapi.api.stockdesk: TradeAPI, the live stock account over
// the local trading client program, with its side, market and price-type
// code tables and the query rate limit.
#include <string>

#include "korvane/mod/tradeapi/api/deskcore.hpp"
#include "kvcore/kvcore.hpp"

namespace {

using desk::Conv;
using desk::Field;
using kv::Name;

// Queries read their collaborators from these module globals when they run, so a name rebound on
// the module takes effect at the next call. An account first gets its fund token from the shared
// client, then sends requests carrying it, and field tables turn the rows into records. The code
// tables are found through the account object, which lets a subclass replace them.
kv::Globals g;

const Name kTraderRPC{"TraderRPC"};
const Name kPellioClient{"PellioClient"};
const Name kNameDict{"NameDict"};
const Name kLimits{"limits"};
const Name kWraps{"wraps"};
const Name kSleepAndRetry{"sleep_and_retry"};
const Name kInstance{"_instance"};
const Name kAccountId{"account_id"};
// Differs from kTraderRPC only in case: this is the account's attribute holding the client, the
// other is the class looked up in the globals.
const Name kTraderRpc{"_trader_rpc"};
const Name kTradeType{"_trade_type"};
const Name kAccountToken{"_account_token"};
const Name kCallRpcJson{"call_rpc_json"};
const Name kRegisterCallback{"register_callback"};
const Name kGetToken{"_get_account_token"};
const Name kTransInst{"_trans_inst"};
const Name kTransOrder{"_trans_order"};
const Name kRaiseOnLimit{"raise_on_limit"};
const Name kSleepOnLimit{"sleep_on_limit"};
const Name kResult{"result"};
const Name kAccounts{"Accounts"};
// The key in the client's account list, not the account's own attribute, which is kAccountId.
const Name kAccountID{"AccountID"};
const Name kTradeTypeKey{"TradeType"};
const Name kFundToken{"fund_token"};
const Name kError{"error"};
const Name kMessage{"message"};
const Name kId{"id"};
const Name kMsg{"msg"};
const Name kOrders{"orders"};
const Name kParams{"params"};
const Name kReqType{"ReqType"};
const Name kMethod{"method"};
const Name kAction{"action"};
const Name kStrftime{"strftime"};

// ------------------------------------------------------------------ link

py::object trader_rpc(py::handle cls) {
    // The client is kept on the class, so all accounts of the process share one. If creating it
    // raises, _instance stays None and the next account tries again.
    py::object instance = cls.attr(kInstance());
    if (instance.is_none()) {
        instance = g[kPellioClient]();
        py::setattr(cls, kInstance(), instance);
    }
    return instance;
}

// ------------------------------------------------------------------ account

py::object api_init(py::handle self, py::handle account_id) {
    // The id is kept as given and later compared by equality with the client's AccountID, so the
    // number 123 would not match the text "123".
    py::setattr(self, kAccountId(), account_id);
    py::setattr(self, kTraderRpc(), g[kTraderRPC]());
    py::setattr(self, kTradeType(), py::str("0"));
    // None marks the token as not fetched yet. It is looked up on first need, not here.
    py::setattr(self, kAccountToken(), py::none());
    return py::none();
}

// Returns the fund token that identifies this account in requests, asking the client for its
// online accounts unless a token is cached. A forced lookup that fails leaves the earlier token in
// place, because the attribute is written only after a match.
py::object get_account_token(py::handle self, py::handle force) {
    py::object cached = self.attr(kAccountToken());
    if (!kv::truth(force) && !cached.is_none()) return cached;
    py::dict params;
    params[kAction()] = py::str("getOnlineAccount");
    py::dict request;
    request[kReqType()] = py::int_(594177);
    request[kParams()] = params;
    py::object reply = self.attr(kTraderRpc()).attr(kCallRpcJson())(request);
    // A result that is not a mapping lists no account.
    py::object result = desk::get_or(reply, kResult(), py::dict());
    py::object accounts = PyDict_Check(result.ptr()) ? desk::get_or(result, kAccounts(), py::list()) : py::list();
    py::object account_id = self.attr(kAccountId());
    py::object trade_type = self.attr(kTradeType());
    // Both the id and the trade type must match, as one id can be listed once per type: with
    // entries ("A", "0") and ("A", "2"), a stock account takes the first and a credit account the
    // second. The first full match wins.
    for (py::handle entry : accounts) {
        py::object id = kv::steal(PyObject_GetItem(entry.ptr(), kAccountID().ptr()));
        if (!kv::eq(id, account_id)) continue;
        py::object kind = kv::steal(PyObject_GetItem(entry.ptr(), kTradeTypeKey().ptr()));
        if (!kv::eq(kind, trade_type)) continue;
        py::object token = kv::steal(PyObject_GetItem(entry.ptr(), kFundToken().ptr()));
        py::setattr(self, kAccountToken(), token);
        return token;
    }
    // Reached when no entry matched, whether or not the client reported an error. With reply id 7
    // and no error message, the text reads "获取账户(7)：失败(该账户不存在!).".
    py::object error = desk::get_or(reply, kError(), py::dict());
    py::object reason = PyDict_Check(error.ptr()) ? desk::get_or(error, kMessage(), py::none()) : py::object(py::none());
    if (!kv::truth(reason)) reason = py::str("该账户不存在!");
    std::string text = "获取账户(" + std::string(kv::str(desk::get_or(reply, kId(), py::none()))) + ")：失败(" +
                       std::string(kv::str(reason)) + ").";
    kv::raise_exc(desk::trade_exception(g, py::str(text)));
}

py::object api_del(py::handle self) {
    // Drops only this account's reference; TraderRPC._instance still holds the client for the
    // others. The attribute may be missing when __init__ failed before setting it, so a KeyError
    // is cleared, while other errors go on.
    py::dict d = kv::instance_dict(self);
    if (PyDict_DelItem(d.ptr(), kTraderRpc().ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return py::none();
}

// Field tables.
const Field kPortfolio[] = {
    {Name("available_cash"), Conv::Copy, Name("AvailableValue")},
    {Name("market_value"), Conv::Copy, Name("MarketValue")},
    {Name("total_value"), Conv::Copy, Name("TotalAssets")},
    {Name("frozen_cash"), Conv::Copy, Name("FrozenValue")},
};
// The conversions take their keys by position: pnl needs net money, price, cost, amount, and
// profit_rate needs price, then cost.
const Field kPosition[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("SecurityName")},
    {Name("amount"), Conv::Copy, Name("ActualAmt")},
    {Name("frozen_amount"), Conv::Copy, Name("FrozenQty")},
    {Name("available_amount"), Conv::Copy, Name("AvailableStockBalance")},
    {Name("market_value"), Conv::Copy, Name("MarketValue")},
    {Name("cost_basis"), Conv::Copy, Name("CostPrice")},
    {Name("last_price"), Conv::Copy, Name("MarketPrice")},
    {Name("pnl"), Conv::Pnl, Name("NetMoney"), Name("MarketPrice"), Name("CostPrice"), Name("ActualAmt")},
    {Name("profit_rate"), Conv::ProfitRate, Name("MarketPrice"), Name("CostPrice")},
};
// SettleDate may be absent, but TransactTime is required for the timestamp.
const Field kTrade[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("SecurityName")},
    {Name("secondary_order_id"), Conv::Copy, Name("OrderID")},
    {Name("amount"), Conv::Copy, Name("TradeVolume")},
    {Name("side"), Conv::Side, Name("Side")},
    {Name("trade_price"), Conv::Copy, Name("AvgPx")},
    {Name("datetime"), Conv::Stamp, Name("SettleDate"), Name("TransactTime")},
    {Name("commission"), Conv::Copy, Name("Commission")},
};
// Here price_type is the client's own text and is required, whereas status becomes None when
// absent.
const Field kSecondary[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("SecurityName")},
    {Name("secondary_order_id"), Conv::Copy, Name("OrderID")},
    {Name("amount"), Conv::Copy, Name("OrderQty")},
    {Name("side"), Conv::Side, Name("Side")},
    {Name("price"), Conv::Copy, Name("OrderPrice")},
    {Name("price_type"), Conv::Copy, Name("OrderTypeMsg")},
    {Name("datetime"), Conv::Stamp, Name("OrderDate"), Name("OrderTime")},
    {Name("status"), Conv::OrNone, Name("OrderStatusMsg")},
    {Name("trade_amount"), Conv::Copy, Name("TradeVolume")},
    {Name("trade_price"), Conv::Copy, Name("AvgPx")},
};
// Rows of the get_orders reply use lower-case keys and carry two ids: the instruction's own and
// that of the order placed for it. The price type arrives as a code and goes through PRICETYPE,
// and both date and time must be present.
const Field kInstruction[] = {
    {Name("symbol"), Conv::Symbol, Name("security")},
    {Name("order_id"), Conv::Copy, Name("instructionid")},
    {Name("secondary_order_id"), Conv::Copy, Name("orderid")},
    {Name("amount"), Conv::Copy, Name("qty")},
    {Name("side"), Conv::Side, Name("side")},
    {Name("price"), Conv::Copy, Name("price")},
    {Name("price_type"), Conv::PriceType, Name("pricetype")},
    {Name("datetime"), Conv::StampBoth, Name("date"), Name("time")},
    {Name("status"), Conv::OrNone, Name("statusmsg")},
    {Name("cancel_amount"), Conv::Copy, Name("qtycancel")},
    {Name("trade_amount"), Conv::Copy, Name("qtytrade")},
    {Name("trade_price"), Conv::Copy, Name("avgpx")},
    {Name("message"), Conv::OrNone, Name("msg")},
};
// Pushed orders resemble the rows of kSecondary but take price_type from OrderType and the time
// from OrderEntryTime, and their date is required.
const Field kPushed[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("SecurityName")},
    {Name("secondary_order_id"), Conv::Copy, Name("OrderID")},
    {Name("amount"), Conv::Copy, Name("OrderQty")},
    {Name("side"), Conv::Side, Name("Side")},
    {Name("price"), Conv::Copy, Name("OrderPrice")},
    {Name("price_type"), Conv::Copy, Name("OrderType")},
    {Name("datetime"), Conv::StampBoth, Name("OrderDate"), Name("OrderEntryTime")},
    {Name("status"), Conv::OrNone, Name("OrderStatusMsg")},
    {Name("trade_amount"), Conv::Copy, Name("TradeVolume")},
    {Name("trade_price"), Conv::Copy, Name("AvgPx")},
};

// Takes the row count from the array type, so it cannot drift from the table. Only a pointer is
// kept, so the array must have static lifetime.
template <size_t N>
desk::Table table(const Field (&f)[N]) {
    return desk::Table{f, N};
}

// These four serve desk::account_query; get_orders and register_push build their requests
// themselves.
const desk::QuerySpec kPortfolioQ{1201, 500016, "portfolio", "账号资金查询失败"};
const desk::QuerySpec kPositionsQ{1202, 500015, "positions", "账号持仓查询失败"};
const desk::QuerySpec kTradelogsQ{1203, 500014, "tradelogs", "账号成交查询失败"};
const desk::QuerySpec kOrdersQ{1204, 500013, "orders", "账号委托查询失败"};

py::object one_record(py::handle self, const desk::Table& t, py::handle item) {
    // The tables are looked up through the account for each record, so a credit account's order
    // gets its symbol from the credit MARKET.
    desk::Tables tables(self);
    return desk::convert_row(tables, t, item, desk::RecordType(g[kNameDict]));
}

py::object time_text(py::handle value) {
    // Whatever pandas can read as a time is brought to one format. A bare date means midnight:
    // "2024-01-05" becomes "2024-01-05 00:00:00", so as an end time it excludes the rest of that
    // day.
    return kv::lib::pandas().Timestamp()(value).attr(kStrftime())("%Y-%m-%d %H:%M:%S");
}

// Queries instructions, by id or within a time range, and keeps those of this account. The token
// and the time texts are made before the guarded part, so a failure there reaches the caller
// unwrapped and without a get_orders_fail record.
py::object get_orders(py::handle self, py::handle order_id, py::handle start_time, py::handle end_time) {
    py::object token = self.attr(kGetToken())();
    py::dict params;
    params[kAction()] = py::str("query");
    params["instructionid"] = order_id;
    params[kFundToken()] = token;
    params["type"] = py::int_(1);
    // The range is sent only when both ends are given; a single end is ignored.
    if (kv::truth(start_time) && kv::truth(end_time)) {
        params["startdate"] = time_text(start_time);
        params["enddate"] = time_text(end_time);
    }
    py::dict request;
    request[kReqType()] = py::int_(151553);
    request[kMethod()] = py::str("new_instmanage");
    request[kParams()] = params;
    return desk::guarded(g, "get_orders", "委托查询失败", request, [&]() -> py::object {
        py::object reply = self.attr(kTraderRpc()).attr(kCallRpcJson())(request);
        py::object result = desk::get_or(reply, kResult(), py::none());
        // An empty result counts as a failure as well, not as an empty list of orders. The
        // exception is raised inside the guarded body, so it takes the same path as a failed
        // exchange.
        if (!kv::truth(result)) {
            py::object reason = desk::get_or(reply, kMsg(), py::none());
            if (!kv::truth(reason)) reason = py::str("参数输入有误");
            py::str head("委托查询失败: ");
            kv::raise_exc(desk::trade_exception(g, kv::steal(PyUnicode_Concat(head.ptr(), kv::str(reason).ptr()))));
        }
        // Logged once the exchange has succeeded, before any row is converted. A row that then
        // fails to convert therefore leaves a success record followed by a fail record.
        desk::log(g, true, "get_orders", request);
        py::list out;
        py::object rows = desk::get_or(result, kOrders(), py::list());
        py::object trans = self.attr(kTransInst());
        // The reply can hold rows of other accounts, so each row's token is compared with ours: of
        // rows with tokens A, B, A, account A gets two records. The token is asked for again per
        // row, which is normally answered from the cache.
        for (py::handle row : rows) {
            py::object owner = kv::steal(PyObject_GetItem(row.ptr(), kFundToken().ptr()));
            if (kv::compare(owner, self.attr(kGetToken())(), Py_NE)) continue;
            out.append(trans(row));
        }
        return std::move(out);
    });
}

// The handler of pushes: converts each pushed order and hands it on.
py::object push_handler(py::object self, py::object orderpush) {
    // The callback outlives the call that registers it, so it owns references to the account and
    // the handler. The account stays alive as long as the client keeps the callback.
    return kv::function(kv::FunctionInfo{"_push", nullptr, "TradeAPI.register_push.<locals>._push", g.dict()["__name__"]},
                        {kv::arg("packet_type"), kv::arg("body")}, [self, orderpush](kv::Args& a) -> py::object {
                            // The packet type is not looked at; the order is taken from the body's
                            // params. It is converted even without a handler, in which case the
                            // callback just returns the empty orderpush value.
                            py::object item = kv::steal(PyObject_GetItem(a[1].ptr(), kParams().ptr()));
                            py::object record = self.attr(kTransOrder())(item);
                            if (kv::truth(orderpush)) return orderpush(record);
                            return orderpush;
                        });
}

py::object register_push(py::handle self, py::handle orderpush) {
    py::dict params;
    params[kAction()] = py::str("subscribe");
    params["Subkey"] = py::str("entrustret");
    params[kFundToken()] = self.attr(kGetToken())();
    py::dict request;
    request[kReqType()] = py::int_(1601);
    request[kParams()] = params;
    // Held in a local so that the subscription and the callback go to the same client object.
    py::object rpc = self.attr(kTraderRpc());
    py::object reply = rpc.attr(kCallRpcJson())(request);
    // An absent or empty error means that the subscription was accepted. The callback is
    // registered only after this check, so a refused subscription leaves none behind.
    py::object error = desk::get_or(reply, kError(), py::none());
    if (kv::truth(error)) {
        py::object reason = error.attr("get")(kMessage());
        if (!kv::truth(reason)) reason = py::str("参数输入有误");
        std::string text = "委托推送注册失败(" + std::string(kv::str(desk::get_or(reply, kId(), py::none()))) +
                           "): " + std::string(kv::str(reason));
        kv::raise_exc(desk::trade_exception(g, py::str(text)));
    }
    // The arguments are borrowed handles, valid only during this call, so owning references are
    // made for the callback to keep.
    rpc.attr(kRegisterCallback())(
        push_handler(py::reinterpret_borrow<py::object>(self), py::reinterpret_borrow<py::object>(orderpush)));
    return py::none();
}

// ------------------------------------------------------------------ rate limit

py::object pop_or(py::dict kwargs, const char* key, py::handle dflt) {
    py::str k(key);
    // The lookup returns a borrowed reference and sets an error only for a real failure, such as
    // in hashing or comparing, so a null without an error means that the key is absent.
    PyObject* v = PyDict_GetItemWithError(kwargs.ptr(), k.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(dflt);
    }
    // Take a reference before deleting the entry, since the dict may hold the last one.
    py::object value = py::reinterpret_borrow<py::object>(v);
    kv::check(PyDict_DelItem(kwargs.ptr(), k.ptr()) == 0);
    return value;
}

py::object rate_limited_call(py::handle limiter, py::handle f, kv::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::tuple args = a.tuple(1);
    py::dict kwargs = a.dict(2);
    // The two limit options are removed from kwargs because the wrapped function does not know
    // them: secondary_orders(sleep_on_limit=True) reaches it with self alone.
    py::object raise_on_limit = pop_or(kwargs, "raise_on_limit", Py_True);
    // The limiter is shared by all calls, so the option is written each time, default included;
    // otherwise one call's choice would carry over to the next. It is set before the limiter wraps
    // the function.
    py::setattr(limiter, kRaiseOnLimit(), raise_on_limit);
    py::object sleep_on_limit = pop_or(kwargs, "sleep_on_limit", Py_False);
    // The wrapper is built anew for each call, so only the limiter object lasts from one call to
    // the next. When sleeping is asked for, sleep_and_retry goes around the limited function,
    // where it can see the limit being hit.
    py::object limited = limiter(f);
    if (kv::truth(sleep_on_limit)) limited = g[kSleepAndRetry](limited);
    // The wrapped function is a plain one, so self has to be put back in front of the positional
    // arguments.
    py::list all;
    all.append(self);
    for (py::handle x : args) all.append(x);
    return kv::steal(PyObject_Call(limited.ptr(), py::tuple(all).ptr(), kwargs.ptr()));
}

py::object make_rate_limit(py::object calls, py::object period, py::object raise_message) {
    py::object module_name = g.dict()["__name__"];
    // Three levels, as in a Python decorator with arguments: this call fixes the limits,
    // _rate_limit receives the function, and _func runs at each call.
    return kv::function(
        kv::FunctionInfo{"_rate_limit", nullptr, "rate_limit.<locals>._rate_limit", module_name}, {kv::arg("f")},
        [calls, period, raise_message, module_name](kv::Args& a) -> py::object {
            py::object f = py::reinterpret_borrow<py::object>(a[0]);
            // Created once per decorated function, not per account, so all objects of the class
            // share the allowance.
            py::object limiter = g[kLimits](py::arg("calls") = calls, py::arg("period") = period,
                                            py::arg("raise_message") = raise_message);
            py::object func = kv::function(
                kv::FunctionInfo{"_func", nullptr, "rate_limit.<locals>._rate_limit.<locals>._func", module_name},
                {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")},
                [limiter, f](kv::Args& b) { return rate_limited_call(limiter, f, b); });
            return g[kWraps](f)(func);
        });
}

}  // namespace

KV_MODULE(stockdesk, m) {
    // Has to come first: the rate limiter applied further down already reads limits, wraps and
    // __name__ through g while the module is loading.
    g.bind(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("re") = kv::lib::re().module();
    m.attr("traceback") = kv::lib::traceback().module();
    m.attr("pd") = kv::lib::pandas().module();
    py::object Enum = py::reinterpret_borrow<py::object>(kv::lib::enum_().Enum());
    m.attr("Enum") = Enum;
    // These are published as module attributes because the shared query code finds them there by
    // name, and margindesk copies several of them from here.
    m.attr("system_log") = py::module_::import("korvane.utils.logger").attr("system_log");
    m.attr("TradeException") = py::module_::import("korvane.utils.exception").attr("TradeException");
    m.attr("NameDict") = py::module_::import("korvane.mod.tradeapi.sdk.utils").attr("NameDict");
    m.attr("PellioClient") = py::module_::import("korvane.mod.tradeapi.sdk.gateclient").attr("PellioClient");
    py::module_ ratelimit = py::module_::import("korvane.mod.velto.utils.ratelimit");
    m.attr("limits") = ratelimit.attr("limits");
    m.attr("wraps") = ratelimit.attr("wraps");
    m.attr("sleep_and_retry") = ratelimit.attr("sleep_and_retry");

    kv::ClassBuilder mixin("SideMixin", m);
    mixin.def_classmethod("revert", {kv::arg("cls"), kv::arg("num")},
                          [](kv::Args& a) { return desk::side_revert(a[0], a[1]); });
    py::object SideMixin = mixin.build();
    m.attr("SideMixin") = SideMixin;

    // Enum must be the last base, so the mixin with revert goes before it. Passing Enum's
    // metaclass turns the attributes set below into members.
    kv::ClassBuilder side("SIDE", m, py::make_tuple(SideMixin, Enum), py::type::handle_of(Enum));
    const std::pair<const char*, int> sides[] = {
        {"BUY", 0},         {"SALE", 1},          {"PURCHASE", 4},     {"REDEEM", 5},
        {"FINANCE_BUY", 6}, {"STOCK_SALE", 7},    {"SALE_REPAY", 8},   {"BUY_REPAY", 9},
        {"DIRECT_REPAY", 10}, {"STOCK_REPAY", 11}, {"STOCK_REPAY_TRANSFER", 14}, {"STOCK_LEFT_TRANSFER", 15},
        {"IPO", 16},
    };
    // The numbers are the client's side codes and have gaps, so they must stay explicit. Two names
    // with the same number would make the second an alias: SIDE(6) is FINANCE_BUY.
    for (const auto& s : sides) side.attr(s.first, py::int_(s.second));
    py::object SIDE = side.build();
    m.attr("SIDE") = SIDE;

    // Full symbol to the client's market number: "000001.SZ" gives 1 and "830799.BJ" gives 3. Fund
    // codes ending in .OF are split by first digit, so "510300.OF" gives 2, and one starting with
    // neither 1 nor 5 matches nothing.
    py::dict re_convert;
    re_convert["^(.+)\\.SZ$"] = 1;
    re_convert["^(.+)\\.SH$"] = 2;
    re_convert["^(1.+)\\.OF$"] = 1;
    re_convert["^(5.+)\\.OF$"] = 2;
    re_convert["^(.+)\\.BJ$"] = 3;
    // Bare code to exchange suffix by leading digits: 123001 is SZ through "12", 110059 is SH
    // through "11". No code fits two patterns, so their order does not matter; a new prefix should
    // keep it that way. Codes such as 200002 fit none.
    py::dict re_revert;
    re_revert["^(00|12|30|15|16|17|18)\\d+$"] = "SZ";
    re_revert["^(11|60|688|689|5)\\d+$"] = "SH";
    re_revert["^(4|8|9)\\d+$"] = "BJ";
    kv::ClassBuilder market("MARKET", m);
    market.attr("re_convert", re_convert);
    market.attr("re_revert", re_revert);
    market.def_classmethod("convert", {kv::arg("cls"), kv::arg("symbol")},
                           [](kv::Args& a) { return desk::market_convert(a[0], a[1]); });
    market.def_classmethod("revert", {kv::arg("cls"), kv::arg("symbol")},
                           [](kv::Args& a) { return desk::market_revert(a[0], a[1]); });
    py::object MARKET = market.build();
    m.attr("MARKET") = MARKET;

    // Used for instructions only, whose price type arrives as a code; the other order tables copy
    // the client's value.
    py::dict price_revert;
    price_revert[py::int_(0)] = "限价单";
    price_revert[py::int_(3)] = "市价单";
    kv::ClassBuilder pricetype("PRICETYPE", m);
    pricetype.attr("price_revert", price_revert);
    pricetype.def_classmethod("revert", {kv::arg("cls"), kv::arg("num")},
                              [](kv::Args& a) { return desk::pricetype_revert(a[0], a[1]); });
    py::object PRICETYPE = pricetype.build();
    m.attr("PRICETYPE") = PRICETYPE;
    // Needs the finished classes. It covers this module's copy of deskcore, and margindesk makes
    // the same call for its own.
    desk::set_native(SideMixin, MARKET, PRICETYPE);

    kv::ClassBuilder rpc("TraderRPC", m);
    rpc.attr("_instance", py::none());
    // Because __new__ returns the shared client, TraderRPC() yields that client and not a
    // TraderRPC object.
    rpc.def_staticmethod("__new__", {kv::arg("cls")}, [](kv::Args& a) { return trader_rpc(a[0]); });
    m.attr("TraderRPC") = rpc.build();

    py::object rate_limit = kv::def(
        m, "rate_limit", {kv::arg("calls", py::int_(1)), kv::arg("period", py::int_(3)), kv::arg("raise_message", py::none())},
        [](kv::Args& a) {
            return make_rate_limit(py::reinterpret_borrow<py::object>(a[0]), py::reinterpret_borrow<py::object>(a[1]),
                                   py::reinterpret_borrow<py::object>(a[2]));
        });

    // The code tables are class attributes so that a subclass can swap one, as TradeCredit does
    // with MARKET, and the inherited conversions follow.
    kv::ClassBuilder api("TradeAPI", m);
    api.attr("SIDE", SIDE);
    api.attr("MARKET", MARKET);
    api.attr("PRICETYPE", PRICETYPE);
    api.def("__init__", {kv::arg("self"), kv::arg("account_id")}, [](kv::Args& a) { return api_init(a[0], a[1]); });
    api.def("_get_account_token", {kv::arg("self"), kv::arg("force", py::bool_(false))},
            [](kv::Args& a) { return get_account_token(a[0], a[1]); });
    api.def("__del__", {kv::arg("self")}, [](kv::Args& a) { return api_del(a[0]); });
    api.def_property("portfolio", [](kv::Args& a) {
        return desk::account_query(g, a[0], kPortfolioQ, table(kPortfolio), desk::Shape::First);
    });
    api.def_property("positions", [](kv::Args& a) {
        return desk::account_query(g, a[0], kPositionsQ, table(kPosition), desk::Shape::BySymbol);
    });
    api.def("get_tradelogs", {kv::arg("self")}, [](kv::Args& a) {
        return desk::account_query(g, a[0], kTradelogsQ, table(kTrade), desk::Shape::List);
    });
    // Made outside the class builder so that the rate limiter can wrap it; def_object then stores
    // the wrapped function as the method. One call per 3 seconds is allowed across all accounts of
    // the class.
    py::object secondary = kv::function(api.info("secondary_orders", nullptr), {kv::arg("self")}, [](kv::Args& a) {
        return desk::account_query(g, a[0], kOrdersQ, table(kSecondary), desk::Shape::List);
    });
    py::object limit = rate_limit(py::arg("calls") = 1, py::arg("period") = 3,
                                  py::arg("raise_message") = "该查询函数使用最小间隔为3秒，请稍后重试。");
    api.def_object("secondary_orders", limit(secondary));
    // A method rather than a direct call because get_orders looks it up on the account, so an
    // override in a subclass is used. _trans_order plays the same part for pushes.
    api.def("_trans_inst", {kv::arg("self"), kv::arg("item")},
            [](kv::Args& a) { return one_record(a[0], table(kInstruction), a[1]); });
    api.def("get_orders",
            {kv::arg("self"), kv::arg("order_id", py::none()), kv::arg("start_time", py::none()),
             kv::arg("end_time", py::none())},
            [](kv::Args& a) { return get_orders(a[0], a[1], a[2], a[3]); });
    api.def("_trans_order", {kv::arg("self"), kv::arg("item")},
            [](kv::Args& a) { return one_record(a[0], table(kPushed), a[1]); });
    api.def("register_push", {kv::arg("self"), kv::arg("orderpush", py::none())},
            [](kv::Args& a) { return register_push(a[0], a[1]); }, "注册推送回调");
    m.attr("TradeAPI") = api.build();

    py::list all;
    all.append("TradeAPI");
    m.attr("__all__") = all;
}
