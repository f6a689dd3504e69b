// korvane.mod.tradeapi.api.margindesk: TradeCredit, the live credit (margin)
// account: a stock account with the credit request codes, field tables and
// market codes, and the list of its underlying securities.
#include "korvane/mod/tradeapi/api/deskcore.hpp"
#include "kvcore/kvcore.hpp"

namespace {

using desk::Conv;
using desk::Field;
using kv::Name;

// Every query below hands this g to desk::account_query, which reads NameDict, system_log and
// TradeException from this module's globals at each call. The module body therefore binds g first
// and then copies those names from stockdesk.
kv::Globals g;

const Name kTradeType{"_trade_type"};

// Only EnableBalance and FundAsset must be in the reply. Each of the other amounts becomes 0 when
// its key is absent.
const Field kPortfolio[] = {
    {Name("available_cash"), Conv::Copy, Name("EnableBalance")},
    {Name("market_value"), Conv::OrZero, Name("MarketValue")},
    {Name("total_value"), Conv::Copy, Name("FundAsset")},
    {Name("frozen_cash"), Conv::OrZero, Name("FrozenBalance")},
    {Name("finance_debt"), Conv::OrZero, Name("FinCompactalance")},
    {Name("stock_debt"), Conv::OrZero, Name("SloCompactBalance")},
    {Name("total_debt"), Conv::OrZero, Name("TotalDebit")},
    {Name("net_assets"), Conv::OrZero, Name("WT_ZJ_JZC")},
    {Name("finance_available"), Conv::OrZero, Name("FinEnableQuota")},
    {Name("available_margin"), Conv::OrZero, Name("AvailableMargin")},
};
// The client's Symbol key holds what goes into name, while symbol is built from SecurityID. The
// four pnl keys are positional: net money, price, cost, amount.
const Field kPosition[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("Symbol")},
    {Name("amount"), Conv::Copy, Name("ActualAmt")},
    {Name("frozen_amount"), Conv::Copy, Name("FrozenAmt")},
    {Name("available_amount"), Conv::Copy, Name("AvailableAmt")},
    {Name("market_value"), Conv::Copy, Name("OutMainCntryUIndex")},
    {Name("cost_basis"), Conv::Copy, Name("AvgPx")},
    {Name("last_price"), Conv::Copy, Name("LastPx")},
    {Name("pnl"), Conv::Pnl, Name("NetMoney"), Name("LastPx"), Name("AvgPx"), Name("ActualAmt")},
    {Name("profit_rate"), Conv::ProfitRate, Name("LastPx"), Name("AvgPx")},
};
const Field kTrade[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("Symbol")},
    {Name("secondary_order_id"), Conv::Copy, Name("OrderID")},
    {Name("amount"), Conv::Copy, Name("TradeVolume")},
    {Name("side"), Conv::Side, Name("Side")},
    {Name("trade_price"), Conv::Copy, Name("AvgPx")},
    {Name("datetime"), Conv::Stamp, Name("SettleDate"), Name("TransactTime")},
};
// TradeDate may be absent, OrderEntryTime may not. Price type and status become None when the
// client leaves out their texts.
const Field kSecondary[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("Symbol")},
    {Name("secondary_order_id"), Conv::Copy, Name("OrderID")},
    {Name("amount"), Conv::Copy, Name("OrderQty")},
    {Name("side"), Conv::Side, Name("Side")},
    {Name("price"), Conv::Copy, Name("Price")},
    {Name("price_type"), Conv::OrNone, Name("OrderTypeMsg")},
    {Name("datetime"), Conv::Stamp, Name("TradeDate"), Name("OrderEntryTime")},
    {Name("status"), Conv::OrNone, Name("OrderStatusMsg")},
    {Name("trade_amount"), Conv::Copy, Name("TradeVolume")},
    {Name("trade_price"), Conv::Copy, Name("AvgPx")},
};
const Field kStock[] = {
    {Name("symbol"), Conv::Symbol, Name("SecurityID")},
    {Name("name"), Conv::Copy, Name("Symbol")},
    {Name("market"), Conv::Copy, Name("MarketName")},
};

// N is deduced from the array, so a new row needs no count changed. The result only points at the
// array, which must outlive it, as the namespace-level tables do.
template <size_t N>
desk::Table table(const Field (&f)[N]) {
    return desk::Table{f, N};
}

// The stem names the log records: "portfolio" gives portfolio_success or portfolio_fail. The
// prefix opens the text of the TradeException.
const desk::QuerySpec kPortfolioQ{1205, 501001, "portfolio", "账号资金查询失败"};
const desk::QuerySpec kPositionsQ{1206, 501002, "positions", "账号持仓查询失败"};
const desk::QuerySpec kTradelogsQ{1208, 501004, "tradelogs", "账号成交查询失败"};
const desk::QuerySpec kOrdersQ{1204, 500013, "orders", "账号委托查询失败"};
const desk::QuerySpec kStocksQ{1435, 501005, "stocks", "标的查询失败"};

}  // namespace

KV_MODULE(margindesk, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();

    m.attr("traceback") = kv::lib::traceback().module();
    m.attr("pd") = kv::lib::pandas().module();
    // This import runs the whole stockdesk module body first, so the classes and helpers taken
    // from it below already exist.
    py::module_ stockdesk = py::module_::import("korvane.mod.tradeapi.api.stockdesk");
    for (const char* name : {"TradeAPI", "NameDict", "system_log", "TradeException", "rate_limit"})
        m.attr(name) = stockdesk.attr(name);
    py::object TradeAPI = m.attr("TradeAPI");
    // deskcore is compiled into this module too, with its own record of the native classes, so the
    // call made in stockdesk does not cover the queries here.
    desk::set_native(stockdesk.attr("SideMixin"), stockdesk.attr("MARKET"), stockdesk.attr("PRICETYPE"));

    py::object stock_market = TradeAPI.attr("MARKET");
    // This dict replaces the inherited re_convert as a whole, while re_revert still comes from the
    // stock MARKET. For example, "600000.SH" matches the second pattern, whose value is 82 here
    // and 2 for a stock account.
    py::dict re_convert;
    re_convert["^(.+)\\.SZ$"] = 81;
    re_convert["^(.+)\\.SH$"] = 82;
    re_convert["^(1.+)\\.OF$"] = 81;
    re_convert["^(5.+)\\.OF$"] = 82;
    kv::ClassBuilder market("MARKET", m, py::make_tuple(stock_market));
    market.attr("re_convert", re_convert);
    py::object MARKET = market.build();
    m.attr("MARKET") = MARKET;

    py::object base_init = TradeAPI.attr("__init__");
    // Methods not redefined here, such as get_orders and register_push, are inherited and keep
    // using stockdesk's globals and field tables. They still reach this class's MARKET, since code
    // tables are looked up through the account object.
    kv::ClassBuilder credit("TradeCredit", m, py::make_tuple(TradeAPI));
    credit.attr("MARKET", MARKET);
    credit.def("__init__", {kv::arg("self"), kv::arg("account_id")}, [base_init](kv::Args& a) {
        // The base initializer sets the trade type to "0", so "2" has to be stored after it. The
        // token lookup then accepts just the listed accounts whose TradeType is "2".
        base_init(a[0], a[1]);
        py::setattr(a[0], kTradeType(), py::str("2"));
        return py::none();
    });
    credit.def_property("portfolio", [](kv::Args& a) {
        return desk::account_query(g, a[0], kPortfolioQ, table(kPortfolio), desk::Shape::First);
    });
    credit.def_property("positions", [](kv::Args& a) {
        return desk::account_query(g, a[0], kPositionsQ, table(kPosition), desk::Shape::BySymbol);
    });
    credit.def("get_tradelogs", {kv::arg("self")}, [](kv::Args& a) {
        return desk::account_query(g, a[0], kTradelogsQ, table(kTrade), desk::Shape::List);
    });
    // Built as a free function first, because the limiter has to wrap it before it becomes a class
    // attribute.
    py::object secondary = kv::function(credit.info("secondary_orders", nullptr), {kv::arg("self")}, [](kv::Args& a) {
        return desk::account_query(g, a[0], kOrdersQ, table(kSecondary), desk::Shape::List);
    });
    // This makes a limiter of its own for the credit query, shared by all TradeCredit objects and
    // separate from the one on the stock class.
    py::object limit = m.attr("rate_limit")(py::arg("calls") = 1, py::arg("period") = 3,
                                            py::arg("raise_message") = "该查询函数使用最小间隔为3秒，请稍后重试。");
    credit.def_object("secondary_orders", limit(secondary));
    credit.def("get_stocks", {kv::arg("self")}, [](kv::Args& a) {
        return desk::account_query(g, a[0], kStocksQ, table(kStock), desk::Shape::List);
    });
    m.attr("TradeCredit") = credit.build();

    py::list all;
    all.append("TradeCredit");
    m.attr("__all__") = all;
}
