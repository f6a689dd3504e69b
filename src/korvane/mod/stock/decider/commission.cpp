// korvane.mod.stock.decider.commission: the commission of one trade, for
// stocks and funds, futures and options.
#include <string>

#include "kvcore/fastattr.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/numops.hpp"
#include "kvcore/pycalls.hpp"

namespace {

using kv::add;
using kv::call_method;
using kv::mul;
using kv::sub;

// Prices the commission of one trade through three Python classes over an abstract base that keeps
// a defaultdict of styles by symbol. Building a decider runs the base initialiser, which creates
// that dict; a style may then be set, and get_commission reads it back. The stock class looks
// under "default" and charges a rate with a minimum, the futures class looks under the
// instrument's variety and charges by money or by quantity, and the option class charges a flat
// cost per unit. Module names are looked up through globals, so the module init has to bind it
// before a decider is used.
kv::Globals globals;
const kv::Name kEnvironment{"Environment"};
const kv::Name kSIDE{"SIDE"};
const kv::Name kPositionEffect{"POSITION_EFFECT"};
const kv::Name kCommissionType{"COMMISSION_TYPE"};
const kv::Name kDefaultAccountType{"DEFAULT_ACCOUNT_TYPE"};
const kv::Name kPerShare{"PerShare"};
const kv::Name kPerTrade{"PerTrade"};
const kv::Name kCopy{"copy"};
const kv::Name kNp{"np"};
const kv::Name kDefaultdict{"defaultdict"};

const kv::Name kGetInstance{"get_instance"};
const kv::Name kDataProxy{"data_proxy"};
const kv::Name kInstruments{"instruments"};
const kv::Name kPublicFundCommission{"public_fund_commission"};
const kv::Name kGetInstrument{"get_instrument"};
const kv::Name kDeepcopy{"deepcopy"};
const kv::Name kFloat64{"float64"};
const kv::Name kType{"type"};
const kv::Name kPublicFund{"PublicFund"};
const kv::Name kBuy{"BUY"};
const kv::Name kSell{"SELL"};
const kv::Name kOpen{"OPEN"};
const kv::Name kCloseOnlyToday{"CLOSE_ONLY_TODAY"};
const kv::Name kByMoney{"BY_MONEY"};
// Text counterpart of COMMISSION_TYPE.BY_MONEY: future_commission accepts either as the account
// type, and an instrument with neither is charged by quantity instead of by money.
const kv::Name kByTurnover{"按成交额"};
const kv::Name kFuture{"FUTURE"};
const kv::Name kName{"name"};
const kv::Name kUpper{"upper"};
const kv::Name kGet{"get"};
const kv::Name kUpdate{"update"};
const kv::Name kInit{"__init__"};
const kv::Name kModuleName{"__name__"};

const kv::Name kCalStyles{"cal_styles"};
const kv::Name kRate{"rate"};
const kv::Name kMultiplier{"multiplier"};
const kv::Name kCommissionMap{"commission_map"};
const kv::Name kMinCommission{"min_commission"};
const kv::Name kHedgeType{"hedge_type"};
const kv::Name kCost{"cost"};
const kv::Name kMinTradeCost{"min_trade_cost"};
const kv::Name kSymbol{"symbol"};
const kv::Name kValues{"values"};
const kv::Name kDefault{"default"};
// Stands in for the symbol of a style whose setting has none, so that the comparison with the
// variety in override_instrument fails and the instrument copy keeps its own fees.
const kv::Name kIgnoreSymbol{"IGNORESYMBOLE"};
const kv::Name kGetSymbolCalStyle{"get_symbol_cal_style"};
const kv::Name kGetPerTradeCost{"get_per_trade_cost"};
const kv::Name kGetRate{"get_rate"};
const kv::Name kGetMinCommission{"get_min_commission"};

const kv::Name kOrderBookId{"order_book_id"};
const kv::Name kSide{"side"};
const kv::Name kPositionEffectAttr{"position_effect"};
const kv::Name kLastPrice{"last_price"};
const kv::Name kLastQuantity{"last_quantity"};
const kv::Name kCloseTodayAmount{"close_today_amount"};

const kv::Name kVarietyCode{"futures_variety_code"};
const kv::Name kAccountType{"account_type"};
const kv::Name kContractMultiplier{"contract_multiplier"};
const kv::Name kOpenFee{"open_position_fee"};
const kv::Name kCloseFee{"close_position_fee"};
const kv::Name kCloseTodayFee{"close_today_position_fee"};
// Short setting names. copy_fee_keys repeats their values under the three position_fee names
// above, which are the names read from the instrument.
const kv::Name kOpenCost{"open_cost"};
const kv::Name kCloseCost{"close_cost"};
const kv::Name kCloseTodayCost{"close_today_cost"};

const kv::GlobalMember kSideBuy{kSIDE, kBuy};
const kv::GlobalMember kSideSell{kSIDE, kSell};
const kv::GlobalMember kEffectOpen{kPositionEffect, kOpen};
const kv::GlobalMember kEffectCloseOnlyToday{kPositionEffect, kCloseOnlyToday};
const kv::GlobalMember kByMoneyMember{kCommissionType, kByMoney};
const kv::GlobalMember kFutureMember{kDefaultAccountType, kFuture};

// Hot reads and calls, each cached per type version.
const kv::Attr aOrderBookId{kOrderBookId};
const kv::Attr aSide{kSide};
const kv::Attr aPositionEffect{kPositionEffectAttr};
const kv::Attr aLastPrice{kLastPrice};
const kv::Attr aLastQuantity{kLastQuantity};
const kv::Attr aCloseTodayAmount{kCloseTodayAmount};
const kv::Attr aCalStyles{kCalStyles};
const kv::Attr aRate{kRate};
const kv::Attr aMultiplier{kMultiplier};
const kv::Attr aMinCommission{kMinCommission};
const kv::Attr aCost{kCost};
const kv::Attr aValues{kValues};
const kv::Attr aDataProxy{kDataProxy};
// The same attribute name is read at two cache sites because instruments and styles are objects of
// different types; one shared site would have to switch between them within a trade.
const kv::Attr aInstrumentType{kType};
const kv::Attr aStyleType{kType};
const kv::Attr aVarietyCode{kVarietyCode};
const kv::Attr aAccountType{kAccountType};
const kv::Attr aContractMultiplier{kContractMultiplier};
// Reads open_position_fee, the fee of opening trades; the two sites below read the fees of closing
// ones.
const kv::Attr aFee{kOpenFee};
const kv::Attr aCloseFee{kCloseFee};
const kv::Attr aCloseTodayFee{kCloseTodayFee};
const kv::Method mGetInstance{kGetInstance};
const kv::Method mInstruments{kInstruments};
const kv::Method mGetInstrument{kGetInstrument};
const kv::Method mGetSymbolCalStyle{kGetSymbolCalStyle};
const kv::Method mGetRate{kGetRate};
const kv::Method mGetMinCommission{kGetMinCommission};
const kv::Method mGetPerTradeCost{kGetPerTradeCost};

// The methods as built, to run them directly where no subclass replaced them.
PyObject* own_get_symbol_cal_style = nullptr;
PyObject* own_get_rate = nullptr;
PyObject* own_get_min_commission = nullptr;

// The classes, for super(); set when they are built.
PyObject* stock_cls = nullptr;
PyObject* future_cls = nullptr;
PyObject* option_cls = nullptr;

const kv::Global gPerShare{kPerShare};
const kv::Global gPerTrade{kPerTrade};

py::object to_float(py::handle a) { return kv::steal(PyNumber_Float(a.ptr())); }
// The class is looked up at call time, so the module init must have set it on the module. An error
// inside isinstance is raised here and is not taken for a "no".
bool is_instance(py::handle obj, const kv::Global& cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls(globals).ptr());
    kv::check(r >= 0);
    return r == 1;
}
// The value of an exact float, or of an exact int that converts to one;
// false for anything else (the generic arithmetic then decides, and raises).
bool as_double(py::handle v, double& out) {
    // Exact type checks keep float and int subclasses, bool and numpy scalars out: those may
    // define their own arithmetic, which a plain C product would bypass.
    if (PyFloat_CheckExact(v.ptr())) {
        out = PyFloat_AS_DOUBLE(v.ptr());
        return true;
    }
    if (!PyLong_CheckExact(v.ptr())) return false;
    if (kv::num::exact_int(v.ptr(), out)) return true;
    out = PyLong_AsDouble(v.ptr());
    // -1.0 is both a valid result and the error mark, so the error indicator decides. An int too
    // large for a double, such as 10**400, has its OverflowError cleared here and is reported as
    // not convertible.
    if (out == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

const kv::Global gEnvironment{kEnvironment};
// Calls Environment.get_instance() anew for each commission, so a decider holds no context of its
// own.
py::object run_context() { return mGetInstance(gEnvironment(globals)); }

using kv::equals;

void super_init(PyObject* cls, py::handle self) {
    // Same as super(cls, self).__init__() in Python. Naming the class that defines the
    // initialiser, and not type(self), keeps a further subclass from calling itself without end.
    py::object parent = kv::lib::builtins().super()(py::handle(cls), self);
    call_method(parent, kInit);
}

// ------------------------------------------------------------ base

py::object base_init(py::handle self) {
    // A symbol without a style gets PerShare() from the factory on first lookup, and the
    // defaultdict stores it. The style lookups below therefore need no missing-key branch, but
    // this must have run before them.
    kv::setattr(self, kCalStyles, globals[kDefaultdict](globals[kPerShare]));
    return py::none();
}

py::object set_symbol_cal_style(py::handle self, py::handle style) {
    // The style names its own key: its symbol attribute decides where it is stored, and a second
    // style with the same symbol replaces the first. Stock deciders read just the one under
    // "default".
    py::object key = kv::getattr(style, kSymbol);
    kv::check(PyObject_SetItem(kv::getattr(self, kCalStyles).ptr(), key.ptr(), style.ptr()) == 0);
    return py::none();
}

const kv::Item iStyle;
// Subscripts the defaultdict, so a lookup of an unknown symbol also adds an entry for it.
py::object get_symbol_cal_style(py::handle self, py::handle symbol) { return iStyle(aCalStyles(self), symbol); }

// `self.get_symbol_cal_style(symbol)`, run directly where nothing replaced it.
py::object symbol_style(py::handle self, py::handle symbol) {
    if (mGetSymbolCalStyle.runs(self, own_get_symbol_cal_style)) return get_symbol_cal_style(self, symbol);
    return mGetSymbolCalStyle(self, symbol);
}

// The style under "default", through the decider's own lookup.
py::object default_style(py::handle self) {
    if (mGetSymbolCalStyle.runs(self, own_get_symbol_cal_style)) return get_symbol_cal_style(self, kDefault());
    // An overriding method is called without a symbol, so its own default argument decides what it
    // returns.
    return mGetSymbolCalStyle(self);
}

// `values.get(key, fallback)` of a style's setting dict.
py::object setting(py::handle values, const kv::Name& key, py::handle fallback) {
    // The fast path is for exact dicts; a dict subclass or another mapping answers through its own
    // get. A key stored with None yields None, not the fallback. The caller has evaluated the
    // fallback beforehand, so the attribute behind it must exist even when the key is present.
    if (PyDict_CheckExact(values.ptr())) {
        PyObject* v = PyDict_GetItemWithError(values.ptr(), key().ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        // A null result means either a missing key or a failed lookup; the error indicator tells
        // them apart.
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::reinterpret_borrow<py::object>(fallback);
    }
    return kv::call_method(values, kGet, key(), fallback);
}

// ------------------------------------------------------------ stocks and funds

py::object stock_init(kv::Args& a) {
    py::handle self = a[0];
    // The base part comes first, since it creates the cal_styles dict that the getters below read.
    super_init(stock_cls, self);
    // Starting rate of 2.5 per 10,000 of turnover; a PerShare default style with a "cost" entry
    // replaces it on the instance during get_commission.
    kv::setattr(self, kRate, py::float_(0.00025));
    kv::setattr(self, kMultiplier, a[1]);
    // The lambda keeps its own reference to the minimum given at construction. Missing keys of
    // commission_map go on yielding that object even after get_commission has assigned another
    // min_commission.
    py::object minimum = py::reinterpret_borrow<py::object>(a[2]);
    py::object factory = kv::function(
        kv::FunctionInfo{"<lambda>", nullptr, "StockCommission.__init__.<locals>.<lambda>", globals[kModuleName]}, {},
        [minimum](kv::Args&) { return minimum; });
    kv::setattr(self, kCommissionMap, globals[kDefaultdict](factory));
    kv::setattr(self, kMinCommission, a[2]);
    return py::none();
}

py::object get_per_trade_cost(py::handle self) {
    // Under a PerTrade default style the result is the style's "cost", or min_commission if it has
    // none, times the multiplier: a cost of 5 with a multiplier of 2 gives 10.0. Under another
    // style it is min_commission without the multiplier.
    py::object style = default_style(self);
    if (is_instance(style, gPerTrade)) {
        py::object cost = setting(aValues(style), kCost, aMinCommission(self));
        // The cost becomes a numpy float64 before the product, so the result follows numpy's
        // arithmetic and is not a plain int when both inputs are ints.
        py::object as_float = kv::vcall(kv::getattr(globals[kNp], kFloat64), cost);
        return mul(as_float, aMultiplier(self));
    }
    return aMinCommission(self);
}

py::object get_rate(py::handle self) {
    // The fallback is the instance's current rate, which stock_commission overwrites with this
    // method's result. A style's rate therefore stays in force after a later default style that
    // has no "cost".
    py::object style = default_style(self);
    if (is_instance(style, gPerShare)) return setting(aValues(style), kCost, aRate(self));
    return aRate(self);
}

py::object get_min_commission(py::handle self) {
    // Works as get_rate does, with "min_trade_cost" as the key and min_commission as the current
    // value. A setting that holds just "cost" changes the rate and leaves the minimum alone.
    py::object style = default_style(self);
    if (is_instance(style, gPerShare)) return setting(aValues(style), kMinTradeCost, aMinCommission(self));
    return aMinCommission(self);
}

py::object stock_commission(py::handle self, py::handle trade) {
    // Three ways lead out of this method: funds are priced by their own rate, a PerTrade style
    // returns its flat cost, and the rest pay price * quantity * rate * multiplier, raised to the
    // minimum. The minimum is not applied in the first two.
    py::object order_book_id = aOrderBookId(trade);
    py::object env = run_context();
    py::object style = default_style(self);
    py::object instrument = mInstruments(aDataProxy(env), order_book_id);
    if (equals(aInstrumentType(instrument), kPublicFund())) {
        py::object rate;
        if (kv::eq(aSide(trade), kSideBuy.get(globals))) {
            // A buyer's amount is taken to include the fee, so the rate r turns into r / (1 + r).
            // With r = 0.015 that is about 0.01478, and a purchase of 1,000 pays about 14.78
            // before the multiplier. Sales use the rate as it comes.
            py::object r = kv::call_method(aDataProxy(env), kPublicFundCommission, order_book_id, py::bool_(true));
            rate = kv::steal(PyNumber_TrueDivide(r.ptr(), add(py::int_(1), r).ptr()));
        } else {
            rate = kv::call_method(aDataProxy(env), kPublicFundCommission, order_book_id, py::bool_(false));
        }
        py::object amount = mul(aLastPrice(trade), aLastQuantity(trade));
        return mul(mul(amount, rate), aMultiplier(self));
    }
    // A default style with an empty setting skips the whole block, so the instance's current rate
    // and minimum apply.
    Py_ssize_t held = PyObject_Length(aValues(style).ptr());
    kv::check(held >= 0);
    if (held > 0) {
        if (is_instance(style, gPerTrade)) return mGetPerTradeCost(self);
        if (is_instance(style, gPerShare)) {
            // Both results are written to the instance, since the calculation below reads the
            // attributes. This must come before those reads, or the trade would be priced with the
            // previous style.
            aMinCommission.set(self, mGetMinCommission.runs(self, own_get_min_commission) ? get_min_commission(self)
                                                                                           : mGetMinCommission(self));
            aRate.set(self, mGetRate.runs(self, own_get_rate) ? get_rate(self) : mGetRate(self));
        }
    }
    py::object price = aLastPrice(trade);
    py::object quantity = aLastQuantity(trade);
    py::object rate = aRate(self);
    py::object multiplier = aMultiplier(self);
    py::object minimum = aMinCommission(self);
    double p, q, r, k;
    // Price or quantity has to be a float for this shortcut. With two ints Python would first
    // build an exact int product, which can differ from the double product when large, so that
    // case goes to the generic arithmetic at the end.
    if ((PyFloat_CheckExact(price.ptr()) || PyFloat_CheckExact(quantity.ptr())) && as_double(price, p) &&
        as_double(quantity, q) && as_double(rate, r) && as_double(multiplier, k)) {
        // Float products, as Python computes them, left to right.
        double cost = p * q * r * k;
        // The minimum is returned as the object it is, so an int 5 stays an int. For 10.0 * 1000 *
        // 0.00025 * 1 the cost is 2.5 and the result 5; with 10,000 units the cost is 25.0 and is
        // returned. A cost equal to the minimum is returned as the cost.
        if (PyFloat_CheckExact(minimum.ptr())) return cost < PyFloat_AS_DOUBLE(minimum.ptr()) ? minimum : py::float_(cost);
        double m;
        if (PyLong_CheckExact(minimum.ptr()) && kv::num::exact_int(minimum.ptr(), m))
            return cost < m ? minimum : py::float_(cost);
        if (PyLong_CheckExact(minimum.ptr())) {
            // float < int as Python compares them: exactly, also beyond 2**53.
            py::object boxed = py::float_(cost);
            // Both operands have known types here, so float's comparison answers True or False and
            // not NotImplemented.
            PyObject* lt = PyFloat_Type.tp_richcompare(boxed.ptr(), minimum.ptr(), Py_LT);
            if (!lt) throw py::error_already_set();
            bool below = lt == Py_True;
            Py_DECREF(lt);
            return below ? minimum : boxed;
        }
        // A minimum of another type, such as a numpy scalar, compares by its own rules.
        py::object boxed = py::float_(cost);
        return kv::compare(boxed, minimum, Py_LT) ? minimum : boxed;
    }
    // Generic path with the same order of factors. Operands that cannot be multiplied raise here
    // as they would in Python.
    py::object cost = mul(mul(mul(price, quantity), rate), multiplier);
    if (kv::compare(cost, minimum, Py_LT)) return minimum;
    return cost;
}

// ------------------------------------------------------------ futures

py::object future_init(kv::Args& a) {
    super_init(future_cls, a[0]);
    kv::setattr(a[0], kMultiplier, a[1]);
    kv::setattr(a[0], kHedgeType, a[2]);
    return py::none();
}

void copy_fee_keys(py::handle values) {
    // Writes into the style's own setting, so the added names stay there after the trade.
    // {"open_cost": 3} becomes {"open_cost": 3, "open_position_fee": 3}; an open_position_fee
    // already present is replaced by the short name's value. Running it again changes nothing
    // more.
    const std::pair<const kv::Name*, const kv::Name*> pairs[] = {
        {&kOpenCost, &kOpenFee}, {&kCloseCost, &kCloseFee}, {&kCloseTodayCost, &kCloseTodayFee}};
    for (const auto& pair : pairs) {
        int has = PySequence_Contains(values.ptr(), (*pair.first)().ptr());
        kv::check(has >= 0);
        if (!has) continue;
        py::dict update;
        update[(*pair.second)()] = kv::steal(PyObject_GetItem(values.ptr(), (*pair.first)().ptr()));
        call_method(values, kUpdate, update);
    }
}

// The style's entries override the same-named attributes of the instrument copy
// when the style is the variety's own and is a futures style.
void override_instrument(py::handle style, py::handle values, py::handle instrument, py::handle variety) {
    // Without a symbol entry that equals the variety, the instrument copy is left as it is. This
    // covers a style the defaultdict has just made, unless its values carry such an entry.
    if (!equals(setting(values, kSymbol, kIgnoreSymbol()), variety)) return;
    py::object kind = aStyleType(style);
    if (kind.is_none()) {
        kv::raise(PyExc_ValueError, "the commission style of futures variety " + py::str(kv::repr(variety)).cast<std::string>() +
                                        " has no type: give it type='future' for its fees to apply");
    }
    // The type is compared in upper case with the name of DEFAULT_ACCOUNT_TYPE.FUTURE. A type that
    // does not match is passed over without an error, unlike a type of None.
    if (!equals(call_method(kind, kUpper), kv::getattr(kFutureMember.get(globals), kName))) return;
    py::dict fields = kv::instance_dict(instrument);
    // The keys are copied to a list first, so attribute setters run by the loop cannot disturb the
    // iteration.
    py::list keys = kv::steal(PySequence_List(values.ptr()));
    for (py::handle key : keys) {
        int has = PyDict_Contains(fields.ptr(), key.ptr());
        kv::check(has >= 0);
        // Entries such as "symbol" or "open_cost" that are not in the instrument's own instance
        // dict are skipped, so the setting cannot add new attributes to it.
        if (!has) continue;
        py::object value = kv::steal(PyObject_GetItem(values.ptr(), key.ptr()));
        kv::check(PyObject_SetAttr(instrument.ptr(), key.ptr(), value.ptr()) == 0);
    }
}

py::object future_commission(py::handle self, py::handle trade) {
    py::object env = run_context();
    py::object commission = py::int_(0);
    py::object record = mGetInstrument(env, aOrderBookId(trade));
    // The fees of the style are written onto this object, so it has to be a deep copy; otherwise
    // one decider's fees would show up in the record that get_instrument returned.
    py::object instrument = kv::vcall(kv::getattr(globals[kCopy], kDeepcopy), record);
    py::object variety = aVarietyCode(instrument);
    py::object style = symbol_style(self, variety);
    py::object values = aValues(style);
    // Must run before override_instrument, which matches keys by the instrument's attribute names
    // and would pass over the short ones.
    copy_fee_keys(values);
    override_instrument(style, values, instrument, variety);

    py::object kind = aAccountType(instrument);
    bool by_money = equals(kind, kByTurnover()) || kv::eq(kind, kByMoneyMember.get(globals));
    // Reads the fee from the instrument copy when called, hence after the overrides. A fee that
    // the branch taken does not use is not converted, so it may be None without raising.
    auto fee = [&](const kv::Attr& field) { return to_float(field(instrument)); };
    py::object effect = aPositionEffect(trade);
    bool opening = kv::eq(effect, kEffectOpen.get(globals));
    if (by_money) {
        if (opening) {
            // Opening by money: price 3000 * quantity 2 * contract multiplier 10 * fee 0.0001
            // gives 6.
            py::object v = mul(aLastPrice(trade), aLastQuantity(trade));
            v = mul(v, aContractMultiplier(instrument));
            commission = add(commission, mul(v, fee(aFee)));
        } else if (kv::eq(effect, kEffectCloseOnlyToday.get(globals))) {
            py::object v = mul(aLastPrice(trade), aCloseTodayAmount(trade));
            v = mul(v, aContractMultiplier(instrument));
            commission = add(commission, mul(v, fee(aCloseTodayFee)));
        } else {
            // Other closes are split by age. With quantity 5, close_today_amount 2, price 3000 and
            // contract multiplier 10, the 3 older ones cost 90,000 * 0.0001 = 9 and the 2 of today
            // 60,000 * 0.0003 = 18, together 27.
            py::object older = sub(aLastQuantity(trade), aCloseTodayAmount(trade));
            py::object v = mul(mul(aLastPrice(trade), older), aContractMultiplier(instrument));
            commission = add(commission, mul(v, fee(aCloseFee)));
            py::object t = mul(aLastPrice(trade), aCloseTodayAmount(trade));
            t = mul(t, aContractMultiplier(instrument));
            commission = add(commission, mul(t, fee(aCloseTodayFee)));
        }
    } else if (opening) {
        commission = add(commission, mul(aLastQuantity(trade), fee(aFee)));
    } else {
        // By quantity, neither price nor contract multiplier counts: 3 older at a fee of 3 and 2
        // of today at 6 give 21. Closes of today's positions share this branch; when
        // close_today_amount equals the quantity, the older part is 0.
        py::object older = sub(aLastQuantity(trade), aCloseTodayAmount(trade));
        commission = add(commission, mul(older, fee(aCloseFee)));
        commission = add(commission, mul(aCloseTodayAmount(trade), fee(aCloseTodayFee)));
    }
    return commission;
}

// ------------------------------------------------------------ options

py::object option_init(py::handle self) {
    super_init(option_cls, self);
    // An instance attribute, so it can be changed per decider; option_commission reads it for each
    // charged trade.
    kv::setattr(self, kCost, py::int_(5));
    return py::none();
}

py::object option_commission(py::handle self, py::handle trade) {
    // Selling to open is free and gives the int 0. Other combinations pay the flat cost: 3 units
    // at 5 make 15, with no minimum.
    if (kv::eq(aSide(trade), kSideSell.get(globals)) && kv::eq(aPositionEffect(trade), kEffectOpen.get(globals)))
        return py::int_(0);
    return mul(aLastQuantity(trade), aCost(self));
}

}  // namespace

KV_MODULE(commission, m) {
    // Has to come first: the code above finds Environment, PerShare, np and the other names
    // through globals, which reads the attributes this function puts on m.
    globals.bind(m);
    const auto& abc = kv::lib::abc();
    m.attr("abc") = abc.module();
    m.attr("copy") = kv::lib::copy().module();
    m.attr("with_metaclass") = kv::lib::six().module().attr("with_metaclass");
    m.attr("defaultdict") = kv::lib::collections().defaultdict();
    py::object host_const = py::module_::import("vlquant.const");
    m.attr("HEDGE_TYPE") = host_const.attr("HEDGE_TYPE");
    m.attr("COMMISSION_TYPE") = host_const.attr("COMMISSION_TYPE");
    m.attr("SIDE") = host_const.attr("SIDE");
    m.attr("DEFAULT_ACCOUNT_TYPE") = host_const.attr("DEFAULT_ACCOUNT_TYPE");
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    m.attr("POSITION_EFFECT") = py::module_::import("korvane.mod.stock.utils.const").attr("POSITION_EFFECT");
    py::object model = py::module_::import("korvane.mod.stock.model");
    m.attr("PerShare") = model.attr("PerShare");
    m.attr("PerTrade") = model.attr("PerTrade");
    m.attr("np") = kv::lib::numpy().module();

    kv::ClassBuilder base("BaseCommission", m, py::tuple(), abc.ABCMeta());
    base.def("__init__", {kv::arg("self")}, [](kv::Args& a) { return base_init(a[0]); });
    // The body raises NotImplementedError for a subclass that calls it through super(). With the
    // abstractmethod mark, ABCMeta also refuses to instantiate a class that does not define
    // get_commission.
    py::object abstract = kv::function(base.info("get_commission", nullptr), {kv::arg("self"), kv::arg("trade")},
                                       [](kv::Args&) -> py::object { kv::raise_exc(PyExc_NotImplementedError); });
    base.attr("get_commission", abc.abstractmethod()(abstract));
    base.def("set_symbol_cal_style", {kv::arg("self"), kv::arg("cal_style")},
             [](kv::Args& a) { return set_symbol_cal_style(a[0], a[1]); });
    base.def("get_symbol_cal_style", {kv::arg("self"), kv::arg("symbol", py::str("default"))},
             [](kv::Args& a) { return get_symbol_cal_style(a[0], a[1]); });
    py::object BaseCommission = base.build();
    // The reference is given up on purpose of keeping the function for the life of the process:
    // the pointer is later compared with what a type finds, so it must stay valid.
    own_get_symbol_cal_style = py::object(BaseCommission.attr("get_symbol_cal_style")).release().ptr();
    m.attr("BaseCommission") = BaseCommission;

    kv::ClassBuilder stock("StockCommission", m, py::make_tuple(BaseCommission));
    stock.def("__init__", {kv::arg("self"), kv::arg("multiplier"), kv::arg("min_commission", py::int_(5))},
              stock_init);
    stock.def("get_per_trade_cost", {kv::arg("self")}, [](kv::Args& a) { return get_per_trade_cost(a[0]); });
    stock.def("get_rate", {kv::arg("self")}, [](kv::Args& a) { return get_rate(a[0]); });
    stock.def("get_min_commission", {kv::arg("self")}, [](kv::Args& a) { return get_min_commission(a[0]); });
    stock.def_fixed("get_commission", {"self", "trade"},
                    [](PyObject* const* a) { return stock_commission(a[0], a[1]); });
    py::object StockCommission = stock.build();
    // Kept in the same way as the base method. While these pointers are null, before the class is
    // built, there are no instances to call them for.
    own_get_rate = py::object(StockCommission.attr("get_rate")).release().ptr();
    own_get_min_commission = py::object(StockCommission.attr("get_min_commission")).release().ptr();
    // A borrowed pointer: the module attribute set on the next line holds the reference that keeps
    // the class alive for super_init.
    stock_cls = StockCommission.ptr();
    m.attr("StockCommission") = StockCommission;

    kv::ClassBuilder future("FutureCommission", m, py::make_tuple(BaseCommission));
    // The default hedge type is read once, while the class is built.
    future.def("__init__",
               {kv::arg("self"), kv::arg("multiplier"), kv::arg("hedge_type", host_const.attr("HEDGE_TYPE").attr("SPECULATION"))},
               future_init);
    future.def_fixed("get_commission", {"self", "trade"},
                     [](PyObject* const* a) { return future_commission(a[0], a[1]); });
    py::object FutureCommission = future.build();
    future_cls = FutureCommission.ptr();
    m.attr("FutureCommission") = FutureCommission;

    kv::ClassBuilder option("OptionCommission", m, py::make_tuple(BaseCommission));
    option.def("__init__", {kv::arg("self")}, [](kv::Args& a) { return option_init(a[0]); });
    option.def_fixed("get_commission", {"self", "trade"},
                     [](PyObject* const* a) { return option_commission(a[0], a[1]); });
    py::object OptionCommission = option.build();
    option_cls = OptionCommission.ptr();
    m.attr("OptionCommission") = OptionCommission;
}
