// korvane.mod.stock.utils.const: bar field lists, futures code lists and the
// position effect enumeration.
#include <initializer_list>

#include "kvcore/kvcore.hpp"

namespace {

using Names = std::initializer_list<const char*>;

// Turns constant tables of C strings into Python lists and one enumeration class while the module
// is imported. The tables hold just the text; names() copies a table in order into a new list, and
// the module block binds that list to a public name. Some tables feed two public names, so one
// edit can change both stock and fund fields. POSITION_EFFECT takes another route: a class on an
// imported base, given its members one at a time.
const Names kFuturesDaily = {
    "trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume", "turnover",
    "change", "change1", "quote_rate", "open_interest", "avg_price", "settle", "prev_settle",
    "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin", "sell_margin", "flat_fee",
    "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin", "d2_buy_margin", "d2_sell_margin",
    "d3_buy_margin", "d3_sell_margin"};
const Names kFuturesMinute = {"trade_date", "open", "high", "low", "close", "volume",
                              "turnover", "out_size", "in_size", "deal_cnt", "open_interest"};
const Names kStockDaily = {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit", "low_limit",
                           "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover", "is_st"};
// Feeds both STOCK_MINUTE_FIELDS and FUND_MINUTE_FIELDS; to change just one of them, give it a
// table of its own first.
const Names kStockMinute = {"trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate", "factor", "is_paused"};
// Shared in the same way by the stock and the fund tick fields.
const Names kStockTick = {"trade_date", "latest", "volume", "turnover", "quote_rate", "amp_rate",
                          "prev_close", "high_limit", "low_limit", "is_paused", "factor", "turnover_rate"};
const Names kFundDaily = {"trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit",
                          "low_limit", "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close", "turnover"};
// Serves the daily and the minute repo lists alike.
const Names kRepo = {"trade_date", "open", "high", "low", "close", "volume", "quote_rate", "factor", "prev_close", "turnover"};
const Names kOptionDaily = {"date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close",
                            "change", "change1", "quote_rate", "volume", "turnover", "delta", "implied_volatility",
                            "exercise_amount"};
const Names kOptionMinute = {"trade_date", "prev_close", "open", "high", "low", "close",
                             "avg_price", "quote_rate", "quote", "volume", "volume_num", "turnover"};
const Names kCloseTodayCode = {"IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"};
const Names kPositionEffect = {"OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"};

// Every list is its own object, even where two hold the same names.
py::list names(Names items) {
    py::list out;
    // Items are appended in table order, and repeated names are kept.
    for (const char* s : items) out.append(py::str(s));
    return out;
}

}  // namespace

KV_MODULE(const, m) {
    // Imported first, since the class built at the end needs it as its base; a failed import stops
    // the module before a list is set.
    py::object CustomEnum = py::module_::import("vlquant.const").attr("CustomEnum");
    m.attr("CustomEnum") = CustomEnum;
    // Starts empty; no table stands behind it.
    m.attr("FUTURES_INDEX_SYMBOL") = py::list();
    m.attr("FUTURES_DAILY_FIELDS") = names(kFuturesDaily);
    m.attr("FUTURES_MINUTE_FIELDS") = names(kFuturesMinute);
    m.attr("STOCK_DAILY_FIELDS") = names(kStockDaily);
    m.attr("STOCK_MINUTE_FIELDS") = names(kStockMinute);
    m.attr("STOCK_TICK_FIELDS") = names(kStockTick);
    m.attr("FUND_DAILY_FIELDS") = names(kFundDaily);
    m.attr("FUND_MINUTE_FIELDS") = names(kStockMinute);
    m.attr("FUND_TICK_FIELDS") = names(kStockTick);
    m.attr("CLOSE_TODAY_CODE") = names(kCloseTodayCode);
    m.attr("REPO_DAILY_FIELDS") = names(kRepo);
    m.attr("REPO_MINUTE_FIELDS") = names(kRepo);
    m.attr("OPTION_DAILY_FIELDS") = names(kOptionDaily);
    m.attr("OPTION_MINUTE_FIELDS") = names(kOptionMinute);

    kv::ClassBuilder pe("POSITION_EFFECT", m, py::make_tuple(CustomEnum));
    // Name and value are the same text, so the class is given OPEN set to "OPEN".
    for (const char* member : kPositionEffect) pe.attr(member, py::str(member));
    m.attr("POSITION_EFFECT") = pe.build();
}
