// korvane.mod.stock.position_model.derivbook: the position model of one
// option contract in the engine's option account, both directions at once.
//
// Each side (buy: long, sell: short) keeps its contracts as holdings, pairs
// (price, quantity): one old holding carried from earlier days, priced at the
// last settle price, and today's holdings, newest first. Every figure is
// worked out afresh from these fields and from the run context on each read;
// the run context is asked for at each use and never kept.
#include <cmath>

#include "kvcore/fixedcall.hpp"
#include "kvcore/fastattr.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/numops.hpp"
#include "kvcore/pycalls.hpp"
#include "kvcore/pyseq.hpp"

namespace {

// Bound to the module object at the start of module initialisation. Names such as SIDE and
// Environment are looked up through it later, so a value put on the module replaces the one found
// at import.
kv::Globals globals;

// Module globals, read at each use so that callers can replace them.
const kv::Name kEnvironment{"Environment"};
const kv::Name kSide{"SIDE"};
const kv::Name kPositionEffect{"POSITION_EFFECT"};
const kv::Name kAccountType{"DEFAULT_ACCOUNT_TYPE"};

// The run context and its services.
const kv::Name kGetInstance{"get_instance"};
const kv::Name kGetInstrument{"get_instrument"};
const kv::Name kCalendarDt{"calendar_dt"};
const kv::Name kTradingDt{"trading_dt"};
const kv::Name kDataSource{"data_source"};
const kv::Name kDataProxy{"data_proxy"};
const kv::Name kPriceBoard{"price_board"};
const kv::Name kBroker{"broker"};
const kv::Name kGetSettlePrice{"get_settle_price"};
const kv::Name kGetPreSettlePrice{"get_pre_settle_price"};
const kv::Name kGetPreTradeDate{"get_pre_trade_date"};
const kv::Name kGetOpenPrice{"get_open_price"};
const kv::Name kGetOpenOrders{"get_open_orders"};
const kv::Name kContractMultiplier{"contract_multiplier"};
const kv::Name kStrikePrice{"strike_price"};
const kv::Name kOptionType{"option_type"};
const kv::Name kExpiryDate{"expiry_date"};
const kv::Name kDate{"date"};
const kv::Name kName{"name"};
const kv::Name kBuy{"BUY"};
const kv::Name kSell{"SELL"};
const kv::Name kOpen{"OPEN"};
const kv::Name kClose{"CLOSE"};
const kv::Name kCloseToday{"CLOSE_TODAY"};
// Used in two ways: as the member name looked up on DEFAULT_ACCOUNT_TYPE for the type property,
// and as the literal pos_type value in a display row.
const kv::Name kOption{"OPTION"};

// Trades and orders.
const kv::Name kLastQuantity{"last_quantity"};
// Used both as the attribute of a trade that holds its price and as the key for the latest price
// in the state dict. The position's own stored price goes by kLastPriceField instead.
const kv::Name kLastPriceAttr{"last_price"};
const kv::Name kCommission{"commission"};
const kv::Name kTransactionCost{"transaction_cost"};
const kv::Name kSideAttr{"side"};
const kv::Name kPositionEffectAttr{"position_effect"};
const kv::Name kUnfilledQuantity{"unfilled_quantity"};

// Reads and calls of the host's objects, each site caching how the object's
// class resolves the name (never a value).
const kv::Method mGetInstance{kGetInstance};        // on Environment
const kv::Method mGetInstrument{kGetInstrument};    // on the run context
const kv::Attr aTradingDt{kTradingDt}, aCalendarDt{kCalendarDt}, aDataSource{kDataSource}, aDataProxy{kDataProxy},
    aPriceBoard{kPriceBoard}, aBroker{kBroker};   // of the run context
const kv::Attr aMultiplier{kContractMultiplier};   // of the instrument
const kv::Attr aTradeQuantity{kLastQuantity}, aTradePrice{kLastPriceAttr}, aTradeCommission{kCommission},
    aTradeCost{kTransactionCost}, aTradeSide{kSideAttr}, aTradeEffect{kPositionEffectAttr};  // of a trade
const kv::Attr aOrderSide{kSideAttr}, aOrderEffect{kPositionEffectAttr}, aOrderUnfilled{kUnfilledQuantity};
// The data source and the data proxy both offer get_settle_price, yet each has its own call site.
// A site caches the lookup for its object's class, so one site shared by two classes would mix two
// resolutions. The side and effect attributes of trades and orders are kept apart in the same way.
const kv::Method mSourceSettle{kGetSettlePrice}, mPreTradeDate{kGetPreTradeDate}, mPreSettle{kGetPreSettlePrice};
const kv::Method mProxySettle{kGetSettlePrice}, mOpenPrice{kGetOpenPrice}, mOpenOrders{kGetOpenOrders};

// What the host's base class keeps.
const kv::Name kOrderBookIdField{"_order_book_id"};
const kv::Name kOrderBookId{"order_book_id"};
const kv::Name kLastPriceField{"_last_price"};
const kv::Name kNaN{"NaN"};
const kv::Name kInit{"__init__"};
const kv::Name kSetattr{"__setattr__"};

// List methods, for holding lists restored as other sequence types.
const kv::Name kInsert{"insert"};
const kv::Name kPop{"pop"};
const kv::Name kAppend{"append"};

// Display rows.
const kv::Name kSymbolTy{"symbol_ty"};
const kv::Name kAssetCode{"asset_code"};
const kv::Name kProfitAndLoss{"profit_and_loss"};
const kv::Name kAvgPrice{"avg_price"};
const kv::Name kClosePrice{"close_price"};
const kv::Name kPosAmount{"pos_amount"};
const kv::Name kPosValue{"pos_value"};
const kv::Name kPosType{"pos_type"};
const kv::Name kPosDirection{"pos_direction"};
const kv::Name kMarginKey{"margin"};
const kv::Name kMarkupKey{"markup"};
const kv::Name kCustom{"CUSTOM"};
const kv::Name kLong{"LONG"};
const kv::Name kShort{"SHORT"};

// ------------------------------------------------------------ fields

// The instance fields, in the order the constructor sets them.
enum Field {
    // These values index kFields, so an entry added here needs its row at the same position there.
    // FIELD_COUNT fixes the table's size, but the compiler would not notice two rows in swapped
    // order.
    BUY_OLD, SELL_OLD, BUY_TODAY, SELL_TODAY,
    BUY_AVG_OPEN, SELL_AVG_OPEN, BUY_COST, SELL_COST,
    BUY_HISTORY, SELL_HISTORY,
    SETTLED, PRE_BEFORE_TRADING, BEFORE_TRADING, SETTLE_PRICE,
    BUY_REALIZED_BEFORE, SELL_REALIZED_BEFORE, BUY_REALIZED, SELL_REALIZED,
    BUY_HOLDING_BEFORE, SELL_HOLDING_BEFORE, OLD_BUY_PNL, OLD_SELL_PNL,
    FIELD_COUNT
};

// LIST starts as a new empty list, ZERO as the float 0.0, FLAG as False, and NAN_PRICE as the NaN
// attribute read from the instance, which marks a price not yet known.
enum Kind { LIST, ZERO, FLAG, NAN_PRICE };

struct FieldInfo {
    kv::Name attr;  // the instance attribute
    kv::Name key;   // its key in the state dict
    Kind kind;      // its initial value
};

// One row per Field, in enum order. The constructor, get_state and set_state all walk this table,
// so a new row joins the saved state too, and states saved without its key can then no longer be
// restored.
const FieldInfo kFields[FIELD_COUNT] = {
    {kv::Name("_buy_old_holding_list"), kv::Name("buy_old_holding_list"), LIST},
    {kv::Name("_sell_old_holding_list"), kv::Name("sell_old_holding_list"), LIST},
    {kv::Name("_buy_today_holding_list"), kv::Name("buy_today_holding_list"), LIST},
    {kv::Name("_sell_today_holding_list"), kv::Name("sell_today_holding_list"), LIST},
    {kv::Name("_buy_avg_open_price"), kv::Name("buy_avg_open_price"), ZERO},
    {kv::Name("_sell_avg_open_price"), kv::Name("sell_avg_open_price"), ZERO},
    {kv::Name("_buy_transaction_cost"), kv::Name("buy_transaction_cost"), ZERO},
    {kv::Name("_sell_transaction_cost"), kv::Name("sell_transaction_cost"), ZERO},
    {kv::Name("_history_buy_holding_list"), kv::Name("history_buy_holding_list"), LIST},
    {kv::Name("_history_sell_holding_list"), kv::Name("history_sell_holding_list"), LIST},
    {kv::Name("_is_settled"), kv::Name("is_settled"), FLAG},
    {kv::Name("_is_pre_before_trading"), kv::Name("is_pre_before_trading"), FLAG},
    {kv::Name("_is_before_trading"), kv::Name("is_before_trading"), FLAG},
    {kv::Name("_settle_price"), kv::Name("settle_price"), NAN_PRICE},  // not part of the state
    {kv::Name("_buy_realized_pnl_before_settle"), kv::Name("buy_realized_pnl_before_settle"), ZERO},
    {kv::Name("_sell_realized_pnl_before_settle"), kv::Name("sell_realized_pnl_before_settle"), ZERO},
    {kv::Name("_buy_realized_pnl"), kv::Name("buy_realized_pnl"), ZERO},
    {kv::Name("_sell_realized_pnl"), kv::Name("sell_realized_pnl"), ZERO},
    {kv::Name("_buy_avg_holding_price_before_settle"), kv::Name("buy_avg_holding_price_before_settle"), ZERO},
    {kv::Name("_sell_avg_holding_price_before_settle"), kv::Name("sell_avg_holding_price_before_settle"), ZERO},
    {kv::Name("_old_buy_pnl"), kv::Name("old_buy_pnl"), ZERO},
    {kv::Name("_old_sell_pnl"), kv::Name("old_sell_pnl"), ZERO},
};

// The figures and methods that the position's own operations read or call.
// A subclass may redefine any of them; the operations then use its
// definition, as a Python class would.
enum Figure {
    // The value is both the index into kFigureNames and the bit number in the redefinition mask.
    // Reordering one without the other would make Pos::own answer for the wrong figure.
    CONTRACT_MULTIPLIER, OPEN_ORDERS,
    BUY_HOLDING_LIST, SELL_HOLDING_LIST, BUY_HOLDING_COST, SELL_HOLDING_COST,
    BUY_MARGIN, SELL_MARGIN, MARGIN,
    BUY_OLD_QUANTITY, SELL_OLD_QUANTITY, BUY_TODAY_QUANTITY, SELL_TODAY_QUANTITY,
    BUY_QUANTITY, SELL_QUANTITY, BUY_CLOSE_ORDER_QUANTITY, SELL_CLOSE_ORDER_QUANTITY,
    BUY_AVG_HOLDING_PRICE, SELL_AVG_HOLDING_PRICE, BUY_REALIZED_PNL, SELL_REALIZED_PNL,
    BUY_AVG_HOLDING_PRICE_BEFORE_SETTLE, SELL_AVG_HOLDING_PRICE_BEFORE_SETTLE,
    BUY_HOLDING_PNL, SELL_HOLDING_PNL, BUY_DAILY_PNL, SELL_DAILY_PNL, BUY_PNL, SELL_PNL,
    BUY_AVG_OPEN_PRICE, SELL_AVG_OPEN_PRICE, LAST_PRICE, PREV_SETTLE_PRICE, MARKUP,
    MARGIN_OF, CLOSE_HOLDING, CAL_REALIZED_PNL,
    FIGURE_COUNT
};

const kv::Name kFigureNames[FIGURE_COUNT] = {
    kv::Name("contract_multiplier"), kv::Name("open_orders"),
    kv::Name("buy_holding_list"), kv::Name("sell_holding_list"),
    kv::Name("_buy_holding_cost"), kv::Name("_sell_holding_cost"),
    kv::Name("buy_margin"), kv::Name("sell_margin"), kv::Name("margin"),
    kv::Name("buy_old_quantity"), kv::Name("sell_old_quantity"),
    kv::Name("buy_today_quantity"), kv::Name("sell_today_quantity"),
    kv::Name("buy_quantity"), kv::Name("sell_quantity"),
    kv::Name("buy_close_order_quantity"), kv::Name("sell_close_order_quantity"),
    kv::Name("buy_avg_holding_price"), kv::Name("sell_avg_holding_price"),
    kv::Name("buy_realized_pnl"), kv::Name("sell_realized_pnl"),
    kv::Name("buy_avg_holding_price_before_settle"), kv::Name("sell_avg_holding_price_before_settle"),
    kv::Name("buy_holding_pnl"), kv::Name("sell_holding_pnl"),
    kv::Name("buy_daily_pnl"), kv::Name("sell_daily_pnl"),
    kv::Name("buy_pnl"), kv::Name("sell_pnl"),
    kv::Name("buy_avg_open_price"), kv::Name("sell_avg_open_price"),
    kv::Name("last_price"), kv::Name("prev_settle_price"), kv::Name("markup"),
    kv::Name("_margin_of"), kv::Name("_close_holding"), kv::Name("_cal_realized_pnl"),
};

// Bound to the finished class at the end of module initialisation, with the figure names first and
// the storage names after them. Pos relies on that order when it splits the mask.
kv::Redefinitions redefinitions;

// The fields and figures of one direction of the contract.
struct Side {
    // realized and old_pnl are running totals that trades and settlement change. realized_before
    // and holding_before are copies taken around settlement, and they are what gets read while the
    // settled flag is on.
    Field old, today, avg_open, cost, history, realized, realized_before, holding_before, old_pnl;
    // Fields above are stored values; these figures are computed and may be redefined by a
    // subclass. Code written against a Side therefore goes through the dispatching helpers for
    // figures and through Pos::get for fields.
    Figure holding_list, holding_cost, margin, old_quantity, today_quantity, quantity, close_order_quantity,
        avg_holding_price, realized_pnl, avg_holding_price_before_settle, holding_pnl, daily_pnl, pnl,
        avg_open_price;
    // Picks the sign of the holding P&L, the SIDE member to compare orders with, and the LONG or
    // SHORT label.
    bool buy;
};
// Filled by position, and the entries share just two enum types, so a swapped pair would still
// compile. Keep this list and kSellSide in step with the declaration order in Side.
const Side kBuySide{BUY_OLD, BUY_TODAY, BUY_AVG_OPEN, BUY_COST, BUY_HISTORY,
                    BUY_REALIZED, BUY_REALIZED_BEFORE, BUY_HOLDING_BEFORE, OLD_BUY_PNL,
                    BUY_HOLDING_LIST, BUY_HOLDING_COST, BUY_MARGIN, BUY_OLD_QUANTITY, BUY_TODAY_QUANTITY,
                    BUY_QUANTITY, BUY_CLOSE_ORDER_QUANTITY, BUY_AVG_HOLDING_PRICE, BUY_REALIZED_PNL,
                    BUY_AVG_HOLDING_PRICE_BEFORE_SETTLE, BUY_HOLDING_PNL, BUY_DAILY_PNL, BUY_PNL,
                    BUY_AVG_OPEN_PRICE, true};
const Side kSellSide{SELL_OLD, SELL_TODAY, SELL_AVG_OPEN, SELL_COST, SELL_HISTORY,
                     SELL_REALIZED, SELL_REALIZED_BEFORE, SELL_HOLDING_BEFORE, OLD_SELL_PNL,
                     SELL_HOLDING_LIST, SELL_HOLDING_COST, SELL_MARGIN, SELL_OLD_QUANTITY, SELL_TODAY_QUANTITY,
                     SELL_QUANTITY, SELL_CLOSE_ORDER_QUANTITY, SELL_AVG_HOLDING_PRICE, SELL_REALIZED_PNL,
                     SELL_AVG_HOLDING_PRICE_BEFORE_SETTLE, SELL_HOLDING_PNL, SELL_DAILY_PNL, SELL_PNL,
                     SELL_AVG_OPEN_PRICE, false};

// ------------------------------------------------------------ Python operations

py::object borrow(PyObject* o) { return py::reinterpret_borrow<py::object>(o); }
using kv::getattr;
using kv::setattr;
using kv::num::add;
using kv::num::div;
using kv::num::iadd;
using kv::num::isub;
using kv::num::mul;
using kv::num::sub;
using kv::call_method;
py::object item(py::handle o, const kv::Name& key) { return kv::steal(PyObject_GetItem(o.ptr(), key().ptr())); }

py::object integer(long v) { return kv::steal(PyLong_FromLong(v)); }

// A price counts as missing only when it is not equal to itself (a NaN).
bool is_number(py::handle price) {
    // Exact floats are tested without a call into Python. Other types, such as float subclasses or
    // numpy scalars, go through their own equality.
    if (PyFloat_CheckExact(price.ptr())) return !std::isnan(PyFloat_AS_DOUBLE(price.ptr()));
    return kv::eq(price, price);
}

// Members of the enumerations, looked up again when the module global is rebound.
const kv::GlobalMember kSideBuy{kSide, kBuy};
const kv::GlobalMember kSideSell{kSide, kSell};
const kv::GlobalMember kEffectOpen{kPositionEffect, kOpen};
const kv::GlobalMember kEffectClose{kPositionEffect, kClose};
const kv::GlobalMember kEffectCloseToday{kPositionEffect, kCloseToday};
// The handle returned does not own the member. A caller that holds on to it across calls into
// Python code should take a reference, as apply_trade does.
py::handle member(const kv::GlobalMember& m) { return m.get(globals); }

void list_insert_front(py::handle list, py::handle value) {
    // An exact list takes the direct C call. A list subclass or another sequence goes through its
    // own insert method, so that an override there still runs.
    if (PyList_CheckExact(list.ptr())) {
        kv::check(PyList_Insert(list.ptr(), 0, value.ptr()) == 0);
    } else {
        call_method(list, kInsert, integer(0), value);
    }
}

py::object list_pop(py::handle list) {
    PyObject* l = list.ptr();
    // An empty list fails this test as well and falls through to the pop method, so the caller
    // gets Python's usual IndexError.
    if (PyList_CheckExact(l) && PyList_GET_SIZE(l) > 0) {
        Py_ssize_t n = PyList_GET_SIZE(l);
        // Take a reference before the slice is deleted. The list may hold the last one, and the
        // holding would otherwise be freed while still in use.
        py::object last = borrow(PyList_GET_ITEM(l, n - 1));
        kv::check(PyList_SetSlice(l, n - 1, n, nullptr) == 0);
        return last;
    }
    return call_method(list, kPop);
}

void list_append(py::handle list, py::handle value) {
    if (PyList_CheckExact(list.ptr())) {
        // Holdings are stored newest first, so appending puts a holding in the oldest place, where
        // list_pop takes it next.
        kv::check(PyList_Append(list.ptr(), value.ptr()) == 0);
    } else {
        call_method(list, kAppend, value);
    }
}

py::object pair(py::handle a, py::handle b) {
    return py::reinterpret_steal<py::object>(kv::check(PyTuple_Pack(2, a.ptr(), b.ptr())));
}

// ------------------------------------------------------------ the position

// One position as its operations see it: its fields live in its instance
// dictionary (a name missing there is looked up as an attribute, which
// raises AttributeError as Python would).
class Pos {
public:
    // Built afresh for each property read or method call. PyObject_GenericGetDict creates the
    // instance dictionary if there is none yet. The mask bits from FIGURE_COUNT upward stand for
    // the fields, the two base-class fields and __setattr__; one of them set is enough to turn
    // direct dictionary access off.
    explicit Pos(PyObject* self)
        : self_(self),
          dict_(kv::steal(PyObject_GenericGetDict(self, nullptr))),
          redefined_(redefinitions.of(Py_TYPE(self))),
          plain_fields_((redefined_ >> FIGURE_COUNT) == 0) {}

    py::object get(Field f) const { return attr(kFields[f].attr); }
    // An attribute of the position, read from its dictionary first unless
    // its class stands in the way (a data descriptor of that name, its own
    // attribute lookup).
    py::object attr(const kv::Name& name) const {
        if (!plain_fields_) return getattr(self_, name);
        // Returns a borrowed reference, and null both for a missing key and for an error. Hence
        // the new reference on success and the PyErr_Occurred check before falling back to normal
        // lookup.
        PyObject* v = PyDict_GetItemWithError(dict_.ptr(), name().ptr());
        if (v) return borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return getattr(self_, name);
    }
    void set(Field f, py::handle value) const {
        // Writing to the dictionary directly would bypass a subclass's __setattr__ or a descriptor
        // of the field's name, so in those cases the write goes through setattr.
        if (!plain_fields_) return setattr(self_, kFields[f].attr, value);
        kv::check(PyDict_SetItem(dict_.ptr(), kFields[f].attr().ptr(), value.ptr()) == 0);
    }
    bool flag(Field f) const { return kv::truth(get(f)); }
    py::handle self() const { return self_; }
    py::object id() const { return attr(kOrderBookIdField); }

    // False when the position's class redefines the figure or method: its
    // definition is then read through the instance.
    bool own(Figure f) const { return !(redefined_ >> f & 1); }
    // Runs the subclass's definition. The result is not cached, so a redefined figure is evaluated
    // again at each use, as it would be in Python.
    py::object read(Figure f) const { return getattr(self_, kFigureNames[f]); }

    // The run context, the contract's instrument and its multiplier, each
    // asked for when first needed and kept for this one call only.
    const py::object& env() const {
        // Cached in a mutable member because the getters take a const Pos. A Pos lives for one
        // call, so the next call sees a replaced Environment.
        if (!env_) env_ = mGetInstance(globals[kEnvironment]);
        return env_;
    }
    const py::object& instrument() const {
        if (!instrument_) {
            py::object id_now = id();
            instrument_ = mGetInstrument(env(), id_now);
        }
        return instrument_;
    }
    const py::object& instrument_multiplier() const {
        if (!multiplier_) multiplier_ = aMultiplier(instrument());
        return multiplier_;
    }
    // M of the figures: a redefined `contract_multiplier` is read at each use.
    py::object multiplier() const { return own(CONTRACT_MULTIPLIER) ? instrument_multiplier() : read(CONTRACT_MULTIPLIER); }

private:
    // Not owned: the caller's argument keeps the instance alive for as long as this Pos exists.
    PyObject* self_;
    py::object dict_;
    kv::Redefinitions::Mask redefined_;
    bool plain_fields_;  // fields read and written in the instance dictionary directly
    mutable py::object env_, instrument_, multiplier_;
};

// The figure as the position's class defines it: `own()` computes the
// class's own definition, used unless a subclass redefines the figure.
template <class Own>
py::object figure(const Pos& p, Figure f, Own&& own) {
    // Helpers with a plain name, such as quantity, dispatch through here, while their own_
    // counterparts hold the class's definition. Calculations should call the plain name, or a
    // subclass's redefinition would be skipped.
    return p.own(f) ? own() : p.read(f);
}

// ---- quantities and holding costs

py::object quantity_of(py::handle holdings) {
    // Adds the second item of each pair. With holdings (10, 2) and (11, 4) the result is 6.
    kv::Sum sum;
    kv::for_each(holdings, [&](const py::object& h) { sum.add(kv::unpack2(h).second); });
    return sum.result();
}

py::object old_quantity(const Pos& p, const Side& s) {
    return figure(p, s.old_quantity, [&] { return quantity_of(p.get(s.old)); });
}
py::object today_quantity(const Pos& p, const Side& s) {
    return figure(p, s.today_quantity, [&] { return quantity_of(p.get(s.today)); });
}
py::object own_quantity(const Pos& p, const Side& s) {
    // The left operand is stored first because C++ leaves the order of evaluating arguments open,
    // whereas Python reads left to right. The order matters when a redefined figure raises or has
    // effects of its own. The same pattern is used for the other two-part figures.
    py::object old_q = old_quantity(p, s);
    return add(old_q, today_quantity(p, s));
}
py::object quantity(const Pos& p, const Side& s) {
    return figure(p, s.quantity, [&] { return own_quantity(p, s); });
}

py::object own_holding_list(const Pos& p, const Side& s) {
    // The sum is a new list, so a caller that changes the result of buy_holding_list leaves the
    // stored lists alone, although the pairs inside are shared.
    py::object old_list = p.get(s.old);
    return add(old_list, p.get(s.today));
}

// sum += price * quantity * multiplier. When the first product is a float
// and the multiplier a plain number, Python's float arithmetic is done in
// doubles directly.
void add_cost(kv::Sum& sum, py::handle price, py::handle qty, py::handle multiplier) {
    double a, b, m;
    // Two integers do not take this path: their product stays an exact Python integer until the
    // slower branch below multiplies it.
    if (kv::num::plain_pair(price, qty, a, b) && kv::num::plain(multiplier.ptr(), m)) {
        // Multiplied from left to right, the same grouping as the Python path. Grouping b * m
        // first could round the last bit differently.
        sum.add_double(a * b * m);
        return;
    }
    py::object value = mul(price, qty);
    sum.add(mul(value, multiplier));
}

// Sum of price x quantity x multiplier over the side's holdings, old first,
// the multiplier read for each holding.
py::object own_holding_cost(const Pos& p, const Side& s) {
    // For (10, 2) and (11, 4) with a multiplier of 100 the cost is 2000 + 4400 = 6400. With no
    // holdings the multiplier is not read, so the instrument is not asked for either.
    kv::Sum sum;
    auto add_cost = [&](const py::object& h) {
        auto [price, qty] = kv::unpack2(h);
        ::add_cost(sum, price, qty, p.multiplier());
    };
    // A redefined holding list replaces both stored lists here, so cost and margin follow the
    // subclass's view of the holdings.
    if (!p.own(s.holding_list)) {
        kv::for_each(p.read(s.holding_list), add_cost);
        return sum.result();
    }
    py::object old_list = p.get(s.old), today = p.get(s.today);
    // Walking two exact lists in turn gives the same sequence as their concatenation without
    // building it.
    if (PyList_CheckExact(old_list.ptr()) && PyList_CheckExact(today.ptr())) {
        kv::for_each(old_list, add_cost);
        kv::for_each(today, add_cost);
    } else {
        kv::for_each(add(old_list, today), add_cost);  // what the two concatenate to, if they do
    }
    return sum.result();
}
py::object holding_cost(const Pos& p, const Side& s) {
    return figure(p, s.holding_cost, [&] { return own_holding_cost(p, s); });
}

py::object side_margin(const Pos& p, const Side& s) {
    // A side's margin is its full holding cost, with no margin rate applied. The class property
    // buy_margin is therefore registered with holding_cost directly.
    return figure(p, s.margin, [&] { return holding_cost(p, s); });
}

py::object own_margin(const Pos& p) {
    // The two sides are added, not netted: a long cost of 6400 and a short cost of 1000 give 7400.
    py::object buy = side_margin(p, kBuySide);
    return add(buy, side_margin(p, kSellSide));
}
py::object margin(const Pos& p) {
    return figure(p, MARGIN, [&] { return own_margin(p); });
}

// ---- orders

py::object own_open_orders(const Pos& p) {
    py::object broker = aBroker(p.env());
    return mOpenOrders(broker, getattr(p.self(), kOrderBookId));
}

// Unfilled quantity of the open closing orders of one side.
py::object own_close_order_quantity(const Pos& p, const Side& s) {
    // Takes unfilled amounts, not order sizes, since the filled part has already reached the
    // holdings as trades. Orders with an opening effect are passed over.
    py::object orders = figure(p, OPEN_ORDERS, [&] { return own_open_orders(p); });
    kv::Sum sum;
    kv::for_each(orders, [&](const py::object& order) {
        py::object order_side = aOrderSide(order);
        if (!kv::eq(order_side, member(s.buy ? kSideBuy : kSideSell))) return;
        py::object effect = aOrderEffect(order);
        if (kv::eq(effect, member(kEffectClose)) || kv::eq(effect, member(kEffectCloseToday)))
            sum.add(aOrderUnfilled(order));
    });
    return sum.result();
}
py::object close_order_quantity(const Pos& p, const Side& s) {
    return figure(p, s.close_order_quantity, [&] { return own_close_order_quantity(p, s); });
}

// What can still be closed: a closing order of the other side's direction
// reduces this side.
py::object closable_quantity(const Pos& p, const Side& s) {
    // With 5 long contracts and a sell order to close that still has 2 unfilled, 3 long contracts
    // remain closable. Hence the lookup on the opposite side.
    py::object held = quantity(p, s);
    return sub(held, close_order_quantity(p, s.buy ? kSellSide : kBuySide));
}

// ---- prices

py::object own_last_price(const Pos& p) {
    // The context and the instrument are fetched before any flag is looked at, so a failure to get
    // them shows up in every phase, even where a stored price would have been enough.
    const py::object& env = p.env();
    const py::object& instr = p.instrument();
    // The settled flag is tested first and so outranks both before-trading flags. A NaN settle
    // price falls back to asking the data source for the settle price at the current calendar
    // time.
    if (p.flag(SETTLED)) {
        py::object settle = p.get(SETTLE_PRICE);
        if (is_number(settle)) return settle;
        py::object source = aDataSource(env);
        return mSourceSettle(source, instr, aCalendarDt(env));
    }
    // In both phases before trading the fallback is the settle price of the previous trading date,
    // as the current day has none yet. The pre-before flag wins if both are set.
    bool pre_before = p.flag(PRE_BEFORE_TRADING);
    if (pre_before || p.flag(BEFORE_TRADING)) {
        py::object source = aDataSource(env);
        py::object pre_trade_dt = mPreTradeDate(source, aCalendarDt(env));
        // Before trading, a stored latest price wins; later, the stored settle price.
        py::object stored = pre_before ? p.attr(kLastPriceField) : p.get(SETTLE_PRICE);
        if (is_number(stored)) return stored;
        return mSourceSettle(aDataSource(env), instr, pre_trade_dt);
    }
    // Outside those phases the stored latest price is used until it is NaN, and then the board's
    // opening price stands in for it.
    py::object stored = p.attr(kLastPriceField);
    if (is_number(stored)) return stored;
    return mOpenPrice(aPriceBoard(env), p.id());
}
py::object last_price(const Pos& p) {
    return figure(p, LAST_PRICE, [&] { return own_last_price(p); });
}

py::object own_prev_settle_price(const Pos& p) {
    const py::object& env = p.env();
    // Handed over together with the calendar time, so the result follows the run's clock and
    // nothing is stored on the position.
    const py::object& instr = p.instrument();
    py::object source = aDataSource(env);
    return mPreSettle(source, instr, aCalendarDt(env));
}
py::object prev_settle_price(const Pos& p) {
    return figure(p, PREV_SETTLE_PRICE, [&] { return own_prev_settle_price(p); });
}

// ---- averages and profit and loss

py::object own_avg_holding_price(const Pos& p, const Side& s) {
    // A flat side answers integer 0, which keeps the last division away from a zero quantity.
    if (kv::eq(quantity(p, s), integer(0))) return integer(0);
    py::object cost = holding_cost(p, s);
    // Dividing by the multiplier undoes the scaling in the holding cost. Holdings (10, 2) and (13,
    // 1) at multiplier 100 cost 3300, giving 33 and then an average of 11.
    py::object per_unit = div(cost, p.multiplier());
    return div(per_unit, quantity(p, s));
}
py::object avg_holding_price(const Pos& p, const Side& s) {
    return figure(p, s.avg_holding_price, [&] { return own_avg_holding_price(p, s); });
}

py::object own_holding_price_before_settle(const Pos& p, const Side& s) {
    // Once apply_settlement has folded the holdings at the settle price, their live average is
    // that price and the holding P&L would drop to zero. While the flag is on, the average saved
    // by record_holding_price is used instead.
    if (p.flag(SETTLED)) return p.get(s.holding_before);
    return avg_holding_price(p, s);
}
py::object holding_price_before_settle(const Pos& p, const Side& s) {
    return figure(p, s.avg_holding_price_before_settle, [&] { return own_holding_price_before_settle(p, s); });
}

py::object own_realized_pnl(const Pos& p, const Side& s) {
    // Settlement resets the running total to 0.0 but first copies it, so reads made while the
    // settled flag is on still show the day's realized P&L.
    return p.get(p.flag(SETTLED) ? s.realized_before : s.realized);
}
py::object realized_pnl(const Pos& p, const Side& s) {
    return figure(p, s.realized_pnl, [&] { return own_realized_pnl(p, s); });
}

// Long holdings gain as the price rises above their average, short ones as
// it falls below.
py::object own_holding_pnl(const Pos& p, const Side& s) {
    // Example with 2 contracts and multiplier 100: long at 10 with the price at 12 gives (12 - 10)
    // * 2 * 100 = 400, and short at 12 with the price at 10 also gives 400.
    py::object diff;
    if (s.buy) {
        py::object last = last_price(p);
        diff = sub(last, holding_price_before_settle(p, s));
    } else {
        py::object avg = holding_price_before_settle(p, s);
        diff = sub(avg, last_price(p));
    }
    py::object scaled = mul(diff, quantity(p, s));
    return mul(scaled, p.multiplier());
}
py::object holding_pnl(const Pos& p, const Side& s) {
    return figure(p, s.holding_pnl, [&] { return own_holding_pnl(p, s); });
}

py::object own_daily_pnl(const Pos& p, const Side& s) {
    // The holding part is measured from the average holding price. As settlement resets that price
    // to the settle price, contracts carried over earn only the change since the last settlement.
    py::object holding = holding_pnl(p, s);
    return add(holding, realized_pnl(p, s));
}
py::object daily_pnl(const Pos& p, const Side& s) {
    return figure(p, s.daily_pnl, [&] { return own_daily_pnl(p, s); });
}

py::object own_side_pnl(const Pos& p, const Side& s) {
    // apply_settlement adds the day's P&L to the old total. Adding daily_pnl again while the flag
    // is on would count the day twice.
    if (p.flag(SETTLED)) return p.get(s.old_pnl);
    py::object old_pnl = p.get(s.old_pnl);
    return add(old_pnl, daily_pnl(p, s));
}
py::object side_pnl(const Pos& p, const Side& s) {
    return figure(p, s.pnl, [&] { return own_side_pnl(p, s); });
}

py::object pnl(const Pos& p) {
    py::object buy = side_pnl(p, kBuySide);
    return add(buy, side_pnl(p, kSellSide));
}

py::object realtime_daily_pnl(const Pos& p) {
    // Unlike daily_pnl, this uses the live averages and the running realized totals whatever the
    // settled flag says; just last_price still depends on the flag. A flat side contributes
    // nothing, because its price difference is multiplied by a quantity of 0.
    py::object last = last_price(p);
    py::object buy = sub(last, avg_holding_price(p, kBuySide));
    buy = mul(buy, quantity(p, kBuySide));
    buy = mul(buy, p.multiplier());
    py::object sell_avg = avg_holding_price(p, kSellSide);
    py::object sell = sub(sell_avg, last_price(p));
    sell = mul(sell, quantity(p, kSellSide));
    sell = mul(sell, p.multiplier());
    py::object total = add(buy, sell);
    total = add(total, p.get(BUY_REALIZED));
    return add(total, p.get(SELL_REALIZED));
}

py::object avg_open_price(const Pos& p, const Side& s) {
    // This is the average over openings, which apply_trade updates. Closings and settlement leave
    // it alone, so it can differ from the average holding price, which is rebased at each
    // settlement.
    return figure(p, s.avg_open_price, [&] { return p.get(s.avg_open); });
}

// ---- market values

// quantity x latest price x multiplier.
py::object valued(const Pos& p, py::handle qty) {
    // The sign comes from the quantity passed in. sell_market_value passes the short quantity as
    // it is and so is positive for a short holding at a positive price.
    py::object value = mul(qty, last_price(p));
    return mul(value, p.multiplier());
}

py::object market_value(const Pos& p) {
    // Net value, long minus short: 5 long and 2 short at a price of 10 and multiplier 100 give
    // 3000.
    py::object buy = quantity(p, kBuySide);
    return valued(p, sub(buy, quantity(p, kSellSide)));
}

py::object own_markup(const Pos& p) {
    // Relative change against the previous settle price, as a fraction: 11 against 10 gives 0.1,
    // not 10.
    py::object last = last_price(p);
    py::object change = sub(last, prev_settle_price(p));
    return div(change, prev_settle_price(p));
}
py::object markup(const Pos& p) {
    return figure(p, MARKUP, [&] { return own_markup(p); });
}

// ------------------------------------------------------------ trade booking

py::object own_margin_of(const Pos& p, py::handle qty, py::handle price) {
    // Contract value of a new holding: 2 contracts at 10 with multiplier 100 give 2000. It should
    // agree with what own_holding_cost adds for the same holding, or the margin change reported on
    // opening would not match the margin figure.
    py::object value = mul(qty, p.multiplier());
    return mul(value, price);
}
py::object margin_of(const Pos& p, py::handle qty, py::handle price) {
    // A subclass's _margin_of is called as a method with quantity first and price second. Keep
    // that argument order, since both are plain numbers and a swap would go unnoticed.
    if (p.own(MARGIN_OF)) return own_margin_of(p, qty, price);
    return call_method(p.self(), kFigureNames[MARGIN_OF], qty, price);
}

// Realized P&L of `consumed` contracts held at `cost_price` and closed at
// `trade_price`: a buy closes short holdings, a sell long ones.
py::object realized_of(const Pos& p, py::handle cost_price, py::handle trade_price, bool closes_short,
                       py::handle consumed) {
    // A short sold at 12 and bought back at 10 gains 2 per unit; a long bought at 12 and sold at
    // 10 loses 2.
    py::object diff = closes_short ? sub(cost_price, trade_price) : sub(trade_price, cost_price);
    py::object scaled = mul(diff, consumed);
    return mul(scaled, p.multiplier());
}

py::object own_cal_realized_pnl(const Pos& p, py::handle cost_price, py::handle trade_price, py::handle side,
                                py::handle consumed) {
    // A side other than BUY is taken as a sell closing long holdings, the same rule
    // own_close_holding applies to the trade's side.
    return realized_of(p, cost_price, trade_price, kv::eq(side, member(kSideBuy)), consumed);
}

// Realized P&L of a closing trade, consuming the closed side's old holding
// first, then today's holdings oldest first. What the side does not hold is
// dropped.
// `buy` is SIDE.BUY when the caller has it at hand.
py::object own_close_holding(const Pos& p, py::handle trade, py::handle buy = py::handle()) {
    // Example with multiplier 100: long old (10, 2) and today (11, 4), and a sell of 3 at 12. The
    // old holding gives 2 contracts and 400. One more comes from (11, 4), which leaves (11, 3) and
    // adds 100, so the result is 500.
    py::object left = aTradeQuantity(trade);
    py::object trade_price = aTradePrice(trade);
    py::object trade_side = aTradeSide(trade);
    const bool closes_short = kv::eq(trade_side, buy ? buy : member(kSideBuy));
    const Side& s = closes_short ? kSellSide : kBuySide;
    const bool own_pnl = p.own(CAL_REALIZED_PNL);
    // Starts as an integer, so a closing that finds no holdings returns 0.
    py::object delta = integer(0);
    // Takes what is left of the trade from one holding; a holding larger than
    // that is handed back, reduced, to `put_back` before the P&L is booked.
    auto consume = [&](py::handle holding, auto&& put_back) {
        auto [price, qty] = kv::unpack2(holding);
        py::object consumed = qty;
        // On a strict greater-than the holding is split. An equal quantity consumes it whole, so
        // no holding with quantity 0 is put back by a closing.
        if (kv::compare(qty, left, Py_GT)) {
            consumed = left;
            // The remainder goes back before the P&L is computed, so a redefined _cal_realized_pnl
            // that reads the position sees holdings already reduced.
            put_back(pair(price, sub(qty, consumed)));
        }
        left = isub(left, consumed);
        py::object pnl = own_pnl ? realized_of(p, price, trade_price, closes_short, consumed)
                                 : kv::call_method(p.self(), kFigureNames[CAL_REALIZED_PNL], price, trade_price,
                                                   trade_side, consumed);
        delta = iadd(delta, pnl);
    };

    // One pop is enough as long as this list has at most one entry, which both settlement and the
    // put-back below maintain.
    py::object old_list = p.get(s.old);
    if (kv::truth(old_list)) {
        consume(list_pop(old_list), [&](const py::object& rest) {
            py::list kept;
            kept.append(rest);
            // Stores a new one-element list. If the holding is used up instead, the pop has
            // already emptied the stored list in place.
            p.set(s.old, kept);
        });
    }
    py::object zero = integer(0);
    while (kv::compare(left, zero, Py_GT)) {
        // Read again on each turn, so that a list replaced by a redefined P&L method is picked up.
        py::object today = p.get(s.today);
        if (!kv::truth(today)) break;
        // The remainder goes back to the end it was popped from, which keeps the newest-first
        // order. The loop then stops, because nothing is left of the trade.
        consume(list_pop(today), [&](const py::object& rest) { list_append(today, rest); });
    }
    return delta;
}
py::object close_holding(const Pos& p, py::handle trade, py::handle buy) {
    // Only the class's own version takes the looked-up BUY member. A redefined _close_holding
    // receives the trade alone, matching the Python method's signature.
    if (p.own(CLOSE_HOLDING)) return own_close_holding(p, trade, buy);
    return call_method(p.self(), kFigureNames[CLOSE_HOLDING], trade);
}

void add_to(const Pos& p, Field f, py::handle amount) {
    py::object current = p.get(f);
    // The result has to be stored back, because in-place addition on floats and integers yields a
    // new object.
    p.set(f, iadd(current, amount));
}

// Books a trade; answers the margin before it minus the margin after it.
py::object apply_trade(const Pos& p, py::handle trade) {
    const py::object& env = p.env();
    py::object qty = aTradeQuantity(trade);
    // Worked out before any field is written, so a failure while reading the trade's quantity or
    // commission, or in the division, leaves the position as it was.
    py::object avg_commission = div(aTradeCommission(trade), qty);
    // Held as an owned reference because it is passed on to close_holding after calls into Python
    // code, which could rebind SIDE in the meantime.
    py::object buy_member = py::reinterpret_borrow<py::object>(member(kSideBuy));
    const bool buy = kv::eq(aTradeSide(trade), buy_member);
    // Just OPEN is tested for; a trade with another effect goes down the closing path below.
    const bool open = kv::eq(aTradeEffect(trade), member(kEffectOpen));
    if (open) {
        const Side& s = buy ? kBuySide : kSellSide;
        py::object price = aTradePrice(trade);
        // The quantity is computed from the holding lists, so the new average must be found before
        // the trade is inserted, or its contracts would count twice. Holding 2 at 10 and buying 1
        // at 13 gives (20 + 13) / 3 = 11.
        py::object avg = mul(p.get(s.avg_open), quantity(p, s));
        avg = add(avg, mul(qty, price));
        py::object held = quantity(p, s);
        p.set(s.avg_open, div(avg, add(held, qty)));
        add_to(p, s.cost, aTradeCost(trade));
        // The front is the newest place. Closings take from the other end, so this order is what
        // makes them consume the oldest contracts first.
        list_insert_front(p.get(s.today), pair(price, qty));
        py::object trading_dt = aTradingDt(env);
        // A record of the opening: price, quantity, trading time and commission per contract.
        // Closings and settlement here do not reduce it, so it must not be used to count contracts
        // held.
        py::object entry = py::reinterpret_steal<py::object>(
            kv::check(PyTuple_Pack(4, price.ptr(), qty.ptr(), trading_dt.ptr(), avg_commission.ptr())));
        list_insert_front(p.get(s.history), entry);
        // Opening raises the margin, so before minus after is negative: 2 contracts at 10 with
        // multiplier 100 answer -2000. The total margin does not have to be computed for this.
        return mul(integer(-1), margin_of(p, qty, price));
    }
    // A buy closes the sell side, a sell the buy side; its cost and P&L go there.
    const Side& s = buy ? kSellSide : kBuySide;
    // Must be read before the holdings are consumed. With long holdings (10, 2) and (11, 4) at
    // multiplier 100, closing 3 takes the margin from 6400 to 3300, and the answer is 3100.
    py::object old_margin = margin(p);
    add_to(p, s.cost, aTradeCost(trade));
    py::object delta = close_holding(p, trade, buy_member);
    add_to(p, s.realized, delta);
    return sub(old_margin, margin(p));
}

// The part of a closing of `amount` that today's holdings must give.
py::object cal_close_today_amount(const Pos& p, py::handle amount, py::handle side) {
    // A sell closes long holdings, so it is measured against the old long quantity. Closing 5 with
    // 3 old contracts needs 2 from today; closing 2 needs none, and the result is held at 0.
    const Side& closed = kv::eq(side, member(kSideSell)) ? kBuySide : kSellSide;
    py::object rest = sub(amount, old_quantity(p, closed));
    py::object zero = integer(0);
    return kv::compare(zero, rest, Py_GT) ? zero : rest;
}

// ------------------------------------------------------------ settlement

void record_holding_price(const Pos& p) {
    // Has to run before apply_settlement, which replaces the holdings and with them the prices
    // these averages are made of.
    p.set(BUY_HOLDING_BEFORE, avg_holding_price(p, kBuySide));
    p.set(SELL_HOLDING_BEFORE, avg_holding_price(p, kSellSide));
}

// Day-end mark to market: each side's holdings become one old holding at the
// settle price, the day's P&L joins the earlier days'.
void apply_settlement(const Pos& p) {
    // Copied first because daily_pnl below reads this copy while the settled flag is on. Without
    // it the previous settlement's value would enter the total.
    p.set(BUY_REALIZED_BEFORE, p.get(BUY_REALIZED));
    p.set(SELL_REALIZED_BEFORE, p.get(SELL_REALIZED));
    // Must come before the holdings are folded, as it needs their original prices. A long of 2 at
    // 10 with a price of 12 and multiplier 100 adds 400. On the next day at 13 the side shows 400
    // + 200 = 600.
    add_to(p, OLD_BUY_PNL, daily_pnl(p, kBuySide));
    add_to(p, OLD_SELL_PNL, daily_pnl(p, kSellSide));
    const py::object& env = p.env();
    py::object proxy = aDataProxy(env);
    py::object id = getattr(p.self(), kOrderBookId);
    py::object settle = mProxySettle(proxy, id, aCalendarDt(env));
    for (const Side* s : {&kBuySide, &kSellSide}) {
        py::list folded;
        // The quantity still includes today's holdings, so they are emptied only after this. Old
        // (10, 2) and today (11, 4) with a settle price of 12 become one holding (12, 6). A flat
        // side gets a holding of quantity 0.
        folded.append(pair(settle, quantity(p, *s)));
        p.set(s->old, folded);
    }
    // New lists are assigned rather than clearing the present ones, so a list object obtained
    // earlier keeps its contents.
    p.set(BUY_TODAY, py::list());
    p.set(SELL_TODAY, py::list());
    // Safe to reset only now that the amounts are in both the old totals and the before-settle
    // copies.
    p.set(BUY_REALIZED, py::float_(0.0));
    p.set(SELL_REALIZED, py::float_(0.0));
}

py::object is_expired(const Pos& p) {
    // Compares calendar dates and ignores the time of day. The test is equality, so it answers
    // True on the expiry day itself and False on the days before and after it.
    py::object expiry = getattr(p.instrument(), kExpiryDate);
    py::object current = aTradingDt(p.env());
    py::object today = call_method(current, kDate);
    return py::bool_(kv::eq(today, call_method(expiry, kDate)));
}

// ------------------------------------------------------------ snapshot and rows

py::object get_state(const Pos& p) {
    py::dict state;
    state[kOrderBookId()] = p.id();
    // The saved price is the computed figure, which may come from the settle price or the price
    // board, and not necessarily the stored field that set_state later writes.
    state[kLastPriceAttr()] = last_price(p);
    for (int f = 0; f < FIELD_COUNT; ++f) {
        // The settle price is left out of the state, so after a restore the position keeps the
        // value it had until update_settle_price runs.
        if (f == SETTLE_PRICE) continue;
        state[kFields[f].key()] = p.get(static_cast<Field>(f));
    }
    return state;
}

// Restores the fields from a state of this contract. The contract check
// holds whatever the interpreter's options: another contract's state is
// refused before anything changes.
void set_state(const Pos& p, py::handle state) {
    py::object own = p.id();
    if (!kv::eq(own, item(state, kOrderBookId))) {
        PyErr_SetNone(PyExc_AssertionError);
        throw py::error_already_set();
    }
    // Goes through setattr because this field belongs to the base class and has no entry in
    // kFields.
    setattr(p.self(), kLastPriceField, item(state, kLastPriceAttr));
    for (int f = 0; f < FIELD_COUNT; ++f) {
        if (f == SETTLE_PRICE) continue;
        // Each key is required, and a missing one raises KeyError. The objects from the state dict
        // are stored as they are, so the position then shares the state's lists.
        p.set(static_cast<Field>(f), item(state, kFields[f].key));
    }
}

py::dict display_row(const Pos& p, const Side& s, py::handle markup_value) {
    py::dict row;
    row[kSymbolTy()] = kCustom();
    row[kAssetCode()] = getattr(p.self(), kOrderBookId);
    // Figures are read through the dispatching helpers, so a row shows a subclass's redefinitions
    // just as the properties do.
    row[kProfitAndLoss()] = side_pnl(p, s);
    row[kAvgPrice()] = avg_open_price(p, s);
    row[kClosePrice()] = last_price(p);
    row[kPosAmount()] = quantity(p, s);
    row[kPosValue()] = valued(p, quantity(p, s));
    row[kPosType()] = kOption();
    row[kPosDirection()] = s.buy ? kLong() : kShort();
    row[kMarginKey()] = side_margin(p, s);
    row[kMarkupKey()] = markup_value;
    return row;
}

py::object output_json(const Pos& p) {
    // Computed once and shared by both rows, since the price change belongs to the contract and
    // not to a side.
    py::object markup_value = markup(p);
    py::dict buy = display_row(p, kBuySide, markup_value);
    py::dict sell = display_row(p, kSellSide, markup_value);
    py::list rows;
    // A side with a quantity of 0 is dropped after its row is built, so a flat position gives an
    // empty list, and an error in building either row still reaches the caller.
    for (const py::dict& row : {buy, sell})
        if (kv::truth(py::object(row[kPosAmount()]))) rows.append(row);
    return rows;
}

// ------------------------------------------------------------ construction

void init_fields(py::handle self) {
    // NaN is read from the instance, so the class hierarchy supplies the missing-price marker that
    // is_number later recognises.
    py::object nan = getattr(self, kNaN);
    for (const FieldInfo& f : kFields) {
        py::object value;
        switch (f.kind) {
            // A new list for each field: trades change these lists in place, and a shared one
            // would mix the two sides' holdings.
            case LIST: value = py::list(); break;
            case ZERO: value = py::float_(0.0); break;
            case FLAG: value = py::bool_(false); break;
            case NAN_PRICE: value = nan; break;
        }
        setattr(self, f.attr, value);
    }
}

using Getter = py::object (*)(const Pos&);
using SideGetter = py::object (*)(const Pos&, const Side&);

void property(kv::ClassBuilder& cls, const char* name, Getter getter) {
    // A new Pos for each read keeps the context and instrument cached for that read alone.
    kv::def_fixed_property(cls, name, [getter](PyObject* self) { return getter(Pos(self)); });
}

// The buy side's and the sell side's property of one figure.
void both_sides(kv::ClassBuilder& cls, const char* buy_name, const char* sell_name, SideGetter getter) {
    // The getter is passed a Side, so one function serves both properties and the two directions
    // cannot drift apart.
    kv::def_fixed_property(cls, buy_name, [getter](PyObject* self) { return getter(Pos(self), kBuySide); });
    kv::def_fixed_property(cls, sell_name, [getter](PyObject* self) { return getter(Pos(self), kSellSide); });
}

void hook(kv::ClassBuilder& cls, const char* name, Field flag, bool value) {
    kv::def_fixed(cls, name, {"self"}, [flag, value](PyObject* const* a) {
        // The flags do nothing by themselves. They select which prices and saved values later
        // reads use, so each start hook needs its end hook to return to normal pricing.
        Pos(a[0]).set(flag, py::bool_(value));
        return py::none();
    });
}

}  // namespace

KV_MODULE(derivbook, m) {
    globals.bind(m);
    py::object vconst = py::module_::import("vlquant.const");
    // Placed on the module because the code finds SIDE, POSITION_EFFECT, DEFAULT_ACCOUNT_TYPE and
    // Environment there by name at run time.
    m.attr("SIDE") = vconst.attr("SIDE");
    m.attr("DEFAULT_ACCOUNT_TYPE") = vconst.attr("DEFAULT_ACCOUNT_TYPE");
    py::object BasePosition = py::module_::import("vlquant.model.base_position").attr("BasePosition");
    m.attr("BasePosition") = BasePosition;
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    py::object property_repr = py::module_::import("vlquant.utils.repr").attr("property_repr");
    m.attr("property_repr") = property_repr;
    m.attr("POSITION_EFFECT") = py::module_::import("korvane.mod.stock.utils.const").attr("POSITION_EFFECT");

    kv::ClassBuilder cls("OptionPosition", m, py::make_tuple(BasePosition));
    cls.attr("__abandon_properties__", py::list());
    cls.attr("__repr__", property_repr);

    // The base class is captured at import, so rebinding BasePosition on the module does not
    // change which constructor runs. It runs first, and the fields set afterwards win over base
    // values of the same name.
    cls.def("__init__", {kv::arg("self"), kv::arg("order_book_id")}, [BasePosition](kv::Args& a) {
        py::object base_init = getattr(BasePosition, kInit);
        base_init(a[0], a[1]);
        init_fields(a[0]);
        return py::none();
    });
    kv::def_fixed(cls, "get_state", {"self"}, [](PyObject* const* a) { return get_state(Pos(a[0])); });
    kv::def_fixed(cls, "set_state", {"self", "state"}, [](PyObject* const* a) {
        set_state(Pos(a[0]), a[1]);
        return py::none();
    });

    property(cls, "symbol", [](const Pos& p) { return p.id(); });
    property(cls, "type", [](const Pos&) {
        py::object option = getattr(globals[kAccountType], kOption);
        return getattr(option, kName);
    });
    property(cls, "option_type", [](const Pos& p) { return getattr(p.instrument(), kOptionType); });
    property(cls, "datetime", [](const Pos& p) { return aCalendarDt(p.env()); });
    property(cls, "contract_multiplier", [](const Pos& p) { return p.instrument_multiplier(); });
    property(cls, "strike_price", [](const Pos& p) { return getattr(p.instrument(), kStrikePrice); });
    property(cls, "transaction_cost", [](const Pos& p) {
        py::object buy = p.get(BUY_COST);
        return add(buy, p.get(SELL_COST));
    });
    property(cls, "open_orders", own_open_orders);
    // Figures that a subclass may redefine are registered with the own_ version. With the
    // dispatching one, a subclass property calling super() would be sent back to itself without
    // end.
    both_sides(cls, "buy_holding_list", "sell_holding_list", own_holding_list);
    both_sides(cls, "_buy_holding_cost", "_sell_holding_cost", own_holding_cost);
    both_sides(cls, "buy_margin", "sell_margin", holding_cost);
    property(cls, "margin", own_margin);
    both_sides(cls, "buy_old_quantity", "sell_old_quantity",
               [](const Pos& p, const Side& s) { return quantity_of(p.get(s.old)); });
    both_sides(cls, "buy_today_quantity", "sell_today_quantity",
               [](const Pos& p, const Side& s) { return quantity_of(p.get(s.today)); });
    both_sides(cls, "buy_quantity", "sell_quantity", own_quantity);
    both_sides(cls, "buy_close_order_quantity", "sell_close_order_quantity", own_close_order_quantity);
    both_sides(cls, "closable_buy_quantity", "closable_sell_quantity", closable_quantity);
    both_sides(cls, "buy_avg_holding_price", "sell_avg_holding_price", own_avg_holding_price);
    both_sides(cls, "buy_realized_pnl", "sell_realized_pnl", own_realized_pnl);
    property(cls, "realtime_daily_pnl", realtime_daily_pnl);
    both_sides(cls, "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle",
               own_holding_price_before_settle);
    both_sides(cls, "buy_holding_pnl", "sell_holding_pnl", own_holding_pnl);
    both_sides(cls, "buy_daily_pnl", "sell_daily_pnl", own_daily_pnl);
    both_sides(cls, "buy_pnl", "sell_pnl", own_side_pnl);
    property(cls, "pnl", pnl);
    both_sides(cls, "buy_avg_open_price", "sell_avg_open_price",
               [](const Pos& p, const Side& s) { return p.get(s.avg_open); });
    property(cls, "market_value", market_value);
    both_sides(cls, "buy_market_value", "sell_market_value",
               [](const Pos& p, const Side& s) { return valued(p, quantity(p, s)); });
    property(cls, "last_price", own_last_price);
    property(cls, "prev_settle_price", own_prev_settle_price);
    property(cls, "markup", own_markup);

    kv::def_fixed(cls, "is_expired", {"self"}, [](PyObject* const* a) { return is_expired(Pos(a[0])); });
    kv::def_fixed(cls, "cal_close_today_amount", {"self", "trade_amount", "trade_side"},
                  [](PyObject* const* a) { return cal_close_today_amount(Pos(a[0]), a[1], a[2]); });
    kv::def_fixed(cls, "_margin_of", {"self", "quantity", "price"},
                  [](PyObject* const* a) { return own_margin_of(Pos(a[0]), a[1], a[2]); });
    hook(cls, "start_settlement", SETTLED, true);
    hook(cls, "end_settlement", SETTLED, false);
    hook(cls, "start_pre_before_trading", PRE_BEFORE_TRADING, true);
    hook(cls, "end_pre_before_trading", PRE_BEFORE_TRADING, false);
    hook(cls, "start_before_trading", BEFORE_TRADING, true);
    hook(cls, "end_before_trading", BEFORE_TRADING, false);
    kv::def_fixed(cls, "record_holding_price", {"self"}, [](PyObject* const* a) {
        record_holding_price(Pos(a[0]));
        return py::none();
    });
    kv::def_fixed(cls, "update_last_price", {"self"}, [](PyObject* const* a) {
        Pos p(a[0]);
        py::object board = aPriceBoard(p.env());
        py::object price = mOpenPrice(board, p.id());
        // A NaN from the board is ignored, so the last usable price stays in place. The stored
        // value here is the board's opening price.
        if (is_number(price)) setattr(p.self(), kLastPriceField, price);
        return py::none();
    });
    kv::def_fixed(cls, "update_settle_price", {"self"}, [](PyObject* const* a) {
        Pos p(a[0]);
        const py::object& instr = p.instrument();
        py::object source = aDataSource(p.env());
        py::object price = mSourceSettle(source, instr, aCalendarDt(p.env()));
        // Stored just when it is a real number. Otherwise the earlier value stays, and last_price
        // goes on using that while the position is settled or before trading.
        if (is_number(price)) p.set(SETTLE_PRICE, price);
        return py::none();
    });
    kv::def_fixed(cls, "_cal_realized_pnl", {"self", "cost_price", "trade_price", "side", "consumed_quantity"},
                  [](PyObject* const* a) { return own_cal_realized_pnl(Pos(a[0]), a[1], a[2], a[3], a[4]); });
    kv::def_fixed(cls, "_close_holding", {"self", "trade"},
                  [](PyObject* const* a) { return own_close_holding(Pos(a[0]), a[1]); });
    kv::def_fixed(cls, "apply_trade", {"self", "trade"},
                  [](PyObject* const* a) { return apply_trade(Pos(a[0]), a[1]); });
    kv::def_fixed(cls, "apply_settlement", {"self"}, [](PyObject* const* a) {
        apply_settlement(Pos(a[0]));
        return py::none();
    });
    kv::def_fixed(cls, "apply_exercise", {"self"}, [](PyObject* const*) { return py::none(); });
    kv::def_fixed(cls, "output_json", {"self"}, [](PyObject* const* a) { return output_json(Pos(a[0])); });
    py::object built = cls.build();
    // The figures, then every field and what decides how fields are written.
    std::vector<const kv::Name*> names;
    // The order matters: figures take the low bits by their enum value and the storage names
    // follow from FIGURE_COUNT upward. That makes 37 figures, 22 fields and 3 further names, 62 in
    // all, so check that the mask has room before adding more.
    for (const kv::Name& name : kFigureNames) names.push_back(&name);
    for (const FieldInfo& f : kFields) names.push_back(&f.attr);
    names.push_back(&kOrderBookIdField);
    names.push_back(&kLastPriceField);
    // Included because a subclass with its own __setattr__ has to see field writes, which then
    // stop going straight to the instance dictionary.
    names.push_back(&kSetattr);
    redefinitions.bind(built, std::move(names));
    m.attr("OptionPosition") = built;
}
