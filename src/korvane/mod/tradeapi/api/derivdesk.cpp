// korvane.mod.tradeapi.api.derivdesk: the live futures account over the
// futures gateway (TradeFutures).
//
// Every call goes through the account's own GatewayClient: orders with the
// order hook and the price check, funds and positions, orders, trades,
// transfers and cancels. The collaborators (the loggers, NameDict, the
// exceptions, get_security_info, GatewayClient) are read from the module's
// globals at each call, so callers and tests can replace them.
#include <cmath>
#include <string>
#include <unordered_map>

#include "deskcore.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/numops.hpp"

namespace {

using desk::plain_lookup;
using desk::traceback_text;
using kv::Name;

// Orders and account queries take two separate paths through this code. An order is bound, passed
// through the optional policy hook, checked, turned into a request dict and sent; its refusals and
// send errors go to `_handle_exception`, which logs or raises them. Queries and cancels are
// described by a Query row and run inside guarded, which logs a failure and raises TradeException
// whatever the ignore flag says. Both paths share the client in `_trader_rpc`, which `__init__`
// sets through `_connect_rpc`. The module block must bind `g` before a global is looked up.
kv::Globals g;

// Names looked up in `g`; each must match an attribute that the module block sets, or the lookup
// fails when the call is made.
const Name kSystemLog{"system_log"};
const Name kUserLog{"user_log"};
const Name kGetUserId{"get_user_id"};
const Name kTradeException{"TradeException"};
const Name kOrderException{"OrderException"};
const Name kGetSecurityInfo{"get_security_info"};
const Name kNameDict{"NameDict"};
const Name kGatewayClient{"GatewayClient"};
const Name kDatetime{"datetime"};
const Name kPd{"pd"};

// Attributes and methods of the account object, read through Python so that a subclass or a later
// assignment takes effect.
const Name kBrokerId{"broker_id"};
const Name kAccountId{"account_id"};
const Name kPassword{"password"};
const Name kEncoding{"encoding"};
const Name kUserId{"user_id"};
const Name kOrderPolicy{"order_policy"};
const Name kIgnore{"ignore_order_exception"};
const Name kTraderRpc{"_trader_rpc"};
const Name kConnectRpc{"_connect_rpc"};
const Name kHandleException{"_handle_exception"};
// Used twice: as the method that the named forms call, and as the key of the order inside a
// reply's result.
const Name kOrder{"order"};
const Name kGetOrders{"get_orders"};
const Name kSideAttr{"SIDE"};
const Name kRevert{"revert"};

const Name kCallRpc{"call_rpc"};
const Name kMakeReturn{"make_return"};
const Name kStream{"stream"};
const Name kSuccess{"success"};
const Name kResult{"result"};
const Name kMsg{"msg"};
const Name kInfo{"info"};
const Name kWarn{"warn"};
const Name kError{"error"};
const Name kExtra{"extra"};
const Name kStatus{"status"};
const Name kReason{"reason"};
const Name kOrderId{"order_id"};
const Name kOrderNo{"order_no"};
const Name kGetVaryAmount{"get_vary_amount"};
const Name kGetVaryPrice{"get_vary_price"};
const Name kUpper{"upper"};
const Name kSymbolHq{"symbol_hq"};
const Name kNow{"now"};
const Name kTimestamp{"Timestamp"};
const Name kStrftime{"strftime"};
const Name kPop{"pop"};
const Name kDryRun{"dry_run"};

// insert_order request keys
const Name kLimitPrice{"limit_price"};
const Name kDirection{"direction"};
const Name kOrderPriceType{"order_price_type"};
const Name kVolumeTotalOriginal{"volume_total_original"};
const Name kInstrumentId{"instrument_id"};
const Name kCombOffsetFlag{"comb_offset_flag"};
const Name kCombHedgeFlag{"comb_hedge_flag"};

// portfolio
const Name kAvailable{"available"};
const Name kCurrMargin{"curr_margin"};
const Name kMarketValue{"market_value"};
const Name kCommission{"commission"};
const Name kFrozenCash{"frozen_cash"};
const Name kPositionProfit{"position_profit"};
const Name kCloseProfit{"close_profit"};
const Name kAvailableCash{"available_cash"};
const Name kMargin{"margin"};
const Name kTotalValue{"total_value"};
const Name kTransactionCost{"transaction_cost"};
const Name kPnl{"pnl"};
const Name kRealizedPnl{"realized_pnl"};

// positions
const Name kSymbol{"symbol"};
const Name kAmount{"amount"};
const Name kOpenAmount{"open_amount"};
const Name kCloseAmount{"close_amount"};
const Name kPosition{"position"};
const Name kOpenVolume{"open_volume"};
const Name kCloseVolume{"close_volume"};
const Name kPosiDirection{"posi_direction"};
const Name kTodayPosition{"today_position"};
const Name kUseMargin{"use_margin"};
const Name kFrozenMargin{"frozen_margin"};
const Name kAveragePositionCost{"average_position_cost"};

// orders, trades, transfers
const Name kSecondaryOrderId{"secondary_order_id"};
const Name kSide{"side"};
const Name kPrice{"price"};
const Name kPriceType{"price_type"};
// Same text as kDatetime, but used as a key of the output records, while kDatetime finds the
// module global.
const Name kDatetimeKey{"datetime"};
const Name kTradeAmount{"trade_amount"};
const Name kMessage{"message"};
const Name kInsertDate{"insert_date"};
const Name kInsertTime{"insert_time"};
const Name kOrderStatus{"order_status"};
const Name kVolumeTraded{"volume_traded"};
const Name kVolume{"volume"};
const Name kOffsetFlag{"offset_flag"};
const Name kTradePrice{"trade_price"};
const Name kTradeDate{"trade_date"};
const Name kTradeTime{"trade_time"};
const Name kTransferId{"transfer_id"};
const Name kFutureSerial{"future_serial"};
const Name kTransferType{"transfer_type"};
const Name kTradeDirection{"trade_direction"};
const Name kTransferStatus{"transfer_status"};
// A field of a transfer record, not to be confused with kResult, the payload of a whole reply.
const Name kResults{"results"};
const Name kCash{"cash"};
const Name kBankName{"bank_name"};
const Name kCurrency{"currency"};
const Name kCurrencyId{"currency_id"};
const Name kTotalCash{"total_cash"};
const Name kStartDate{"start_date"};
const Name kEndDate{"end_date"};

// Texts of the system.
const char* const kBadInput = "参数输入有误";
// Searched for inside the msg of an unsuccessful streamed reply; a match means "no records" and
// not a failure.
const char* const kEmptyResult = "结果为空";

// ------------------------------------------------------------ small helpers

PyObject* cached_text(const char* text) {
    // Interned so that dict lookups and comparisons can succeed on identity. The caller owns the
    // reference; the callers here keep it in a static for the life of the process.
    PyObject* s = PyUnicode_FromString(text);
    if (!s) throw py::error_already_set();
    PyUnicode_InternInPlace(&s);
    return s;
}

py::handle text_zero() {
    // Made on first use, when the interpreter is running, and handed out as a borrowed handle.
    static PyObject* s = cached_text("0");
    return s;
}

py::handle small_int(long v) {
    // CPython caches small ints; the reference is borrowed for the process.
    static PyObject* ints[6] = {PyLong_FromLong(0), PyLong_FromLong(1), PyLong_FromLong(2),
                                PyLong_FromLong(3), PyLong_FromLong(4), PyLong_FromLong(5)};
    // The index is not checked: v must be 0 to 5. A larger constant needs a longer table above.
    return ints[v];
}

py::handle float_inf(bool negative) {
    // Both infinities are made once and lent out, so a price check allocates nothing for them.
    static PyObject* pos = PyFloat_FromDouble(HUGE_VAL);
    static PyObject* neg = PyFloat_FromDouble(-HUGE_VAL);
    return negative ? neg : pos;
}

py::object call0(py::handle f) { return kv::steal(PyObject_CallNoArgs(f.ptr())); }

py::object call1(py::handle f, py::handle a) {
    // No offset flag is passed here, because the array has no spare slot in front of its first
    // argument.
    PyObject* args[1] = {a.ptr()};
    return kv::steal(PyObject_Vectorcall(f.ptr(), args, 1, nullptr));
}

py::object method0(py::handle obj, const Name& name) {
    // The object itself is counted as the first argument, hence 1 for a call without arguments.
    // The offset flag lets the callee change args[0] for a moment, which is harmless in a local
    // array.
    PyObject* args[1] = {obj.ptr()};
    return kv::steal(PyObject_VectorcallMethod(name().ptr(), args, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object method1(py::handle obj, const Name& name, py::handle a) {
    PyObject* args[2] = {obj.ptr(), a.ptr()};
    return kv::steal(PyObject_VectorcallMethod(name().ptr(), args, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

py::object getattr(py::handle obj, const Name& name) { return kv::steal(PyObject_GetAttr(obj.ptr(), name().ptr())); }

// getattr(obj, name, <nothing>): null when the object lacks the attribute.
py::object getattr_or_none(py::handle obj, const Name& name) {
    // Stays null when the attribute is absent, so the caller gets a null object and not None, and
    // must test it before use.
    PyObject* v = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    // Both variants return -1 on error, 0 when absent and 1 when found, and an absent attribute
    // leaves no AttributeError set. The public function exists from Python 3.13 on.
    int found = PyObject_GetOptionalAttr(obj.ptr(), name().ptr(), &v);
#else
    int found = _PyObject_LookupAttr(obj.ptr(), name().ptr(), &v);
#endif
    // An error other than a missing attribute, for instance one raised inside a property, still
    // reaches the caller.
    if (found < 0) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(v);
}

void setattr(py::handle obj, const Name& name, py::handle value) {
    kv::check(PyObject_SetAttr(obj.ptr(), name().ptr(), value.ptr()) == 0);
}

void setitem(py::handle d, const Name& key, py::handle value) {
    // Goes through the object's own item assignment and not PyDict_SetItem, since positions also
    // uses this on NameDict entries.
    kv::check(PyObject_SetItem(d.ptr(), key().ptr(), value.ptr()) == 0);
}

// mapping[key]: a missing key raises the mapping's own KeyError.
py::object required(py::handle mapping, const Name& key) try {
    if (plain_lookup(mapping.ptr())) {
        PyObject* v = PyDict_GetItemWithError(mapping.ptr(), key().ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (!PyErr_Occurred()) {
            PyObject* k = key().ptr();
            py::object tup = kv::steal(PyTuple_Pack(1, k));
            PyErr_SetObject(PyExc_KeyError, tup.ptr());
        }
        throw py::error_already_set();
    }
    return kv::steal(PyObject_GetItem(mapping.ptr(), key().ptr()));
}
KV_PASS_ON

// mapping.get(key, dflt), with the plain-dict fast path.
py::object get_or(py::handle mapping, const Name& key, py::handle dflt) { return desk::get_or(mapping, key(), dflt); }

// Python's own addition keeps the number type of the gateway's values, so ints stay ints.
py::object add(py::handle a, py::handle b) { return kv::steal(PyNumber_Add(a.ptr(), b.ptr())); }

// Both sides must be str; another type raises TypeError, where format would convert it.
py::object concat(py::handle a, py::handle b) { return kv::steal(PyUnicode_Concat(a.ptr(), b.ptr())); }

py::object concat(const char* a, py::handle b) {
    py::str head(a);
    return concat(head, b);
}

// "{}".format(...) with Python's own formatting of each argument.
template <class... A>
py::object format(const char* pattern, A&&... args) {
    return py::str(pattern).format(std::forward<A>(args)...);
}

// The reason of a refused reply: its msg, or the fixed text when that is empty.
py::object reason_of(py::handle res) {
    // A missing msg, None and an empty text all lead to the fixed text.
    py::object msg = get_or(res, kMsg, py::none());
    if (kv::truth(msg)) return msg;
    return py::str(kBadInput);
}

// Runs a call with `handled` as the exception being handled, so an exception
// raised inside takes it as its context, as inside an `except` block.
class Handling {
public:
    // Must be created inside the catch block and live until the nested call has returned or
    // thrown. The state saved here is put back by the destructor on both ways out.
    explicit Handling(py::error_already_set& handled) {
        PyErr_GetExcInfo(&otype_, &ovalue_, &otb_);
        py::object v = handled.value();
        PyObject* tb = PyException_GetTraceback(v.ptr());
        PyObject* t = reinterpret_cast<PyObject*>(Py_TYPE(v.ptr()));
        // PyErr_SetExcInfo takes over the three references it is given. Value and traceback are
        // already owned here, but the type was only borrowed from the object and needs its own
        // reference.
        Py_INCREF(t);
        PyErr_SetExcInfo(t, v.release().ptr(), tb);
    }
    // Hands back the references that PyErr_GetExcInfo gave out, so they are released exactly once.
    ~Handling() { PyErr_SetExcInfo(otype_, ovalue_, otb_); }
    // A copy would give the same saved references back twice.
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;

private:
    PyObject *otype_ = nullptr, *ovalue_ = nullptr, *otb_ = nullptr;
};

// Turns any C++ exception that is not a Python error into one.
template <class F>
auto python_errors(F body) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set&) {
        // Python errors pass unchanged, keeping their type and traceback.
        throw;
    } catch (...) {
        // Has to run inside the catch block, as it works on the exception being handled. After it,
        // callers need just one catch clause, for error_already_set.
        kv::restore_current_exception();
        throw py::error_already_set();
    }
}

void log_record(const Name& level, const char* key, py::handle extra) {
    py::object logger = g[kSystemLog];
    py::object fn = getattr(logger, level);
    py::str msg(key);
    // The value of a keyword argument follows the positional ones in the same array: one is
    // counted as positional, and kwnames names the second, giving `level(key, extra=extra)`.
    PyObject* args[2] = {msg.ptr(), extra.ptr()};
    py::object kwnames = py::make_tuple(kExtra());
    kv::steal(PyObject_Vectorcall(fn.ptr(), args, 1, kwnames.ptr()));
}

// {"status": status, then the entries of `params`}.
py::dict status_record(const char* status, py::handle params) {
    py::dict rec;
    rec[kStatus()] = status;
    // An entry of `params` named status would replace the value set above, though it would keep
    // first place.
    kv::check(PyDict_Update(rec.ptr(), params.ptr()) == 0);
    return rec;
}

// NameDict is looked up anew for each record, so a replacement takes effect at once.
py::object name_dict(py::handle d) { return call1(g[kNameDict], d); }

// ------------------------------------------------------------ construction

py::object futures_init(kv::Args& a) {
    py::handle self = a[0];
    // Converted to text, so an account given as the number 123 is stored and sent as "123".
    setattr(self, kBrokerId, kv::str(a[1]));
    setattr(self, kAccountId, kv::str(a[2]));
    setattr(self, kPassword, kv::str(a[3]));
    setattr(self, kEncoding, a[4]);
    setattr(self, kUserId, call0(g[kGetUserId]));
    // The indexes follow the argument list in the module block: 5 is the ignore flag and 6 the
    // policy.
    setattr(self, kOrderPolicy, a[6]);
    setattr(self, kIgnore, a[5]);
    // Last, because `_connect_rpc` reads the attributes set above. It is called through the
    // object, so an override is used, and an exception from it makes construction fail.
    method0(self, kConnectRpc);
    return py::none();
}

py::object connect_rpc(py::handle self) {
    // Read from the object and not passed in, so a caller can change the stored login and call
    // `_connect_rpc` again.
    py::object broker = getattr(self, kBrokerId);
    py::object account = getattr(self, kAccountId);
    py::object password = getattr(self, kPassword);
    PyObject* args[3] = {broker.ptr(), account.ptr(), password.ptr()};
    py::object client = kv::steal(PyObject_Vectorcall(g[kGatewayClient].ptr(), args, 3, nullptr));
    // Replaces the earlier client, if there was one; later calls pick the new one up because they
    // read this attribute each time.
    setattr(self, kTraderRpc, client);
    return py::none();
}

py::object handle_exception(py::handle self, py::handle e) {
    // Two conditions must hold to swallow an error: the flag is on, and it is an OrderException.
    // Anything else is raised even with the flag on.
    if (kv::truth(getattr(self, kIgnore))) {
        int is_order = PyObject_IsInstance(e.ptr(), g[kOrderException].ptr());
        // -1 means the type test itself failed, for instance because OrderException was replaced
        // by something that is not a class.
        if (is_order < 0) throw py::error_already_set();
        if (is_order) {
            method1(g[kUserLog], kError, kv::str(e));
            // This None becomes the return value of `order`, so with the flag on a caller sees
            // None in place of an order number.
            return py::none();
        }
    }
    kv::raise_exc(e);
}

// Called through the object so that a subclass can decide differently; what the method returns is
// what `order` returns.
py::object handle(py::handle self, py::handle exc) { return method1(self, kHandleException, exc); }

py::object order_exception(py::handle text) { return call1(g[kOrderException], text); }

// ------------------------------------------------------------ orders

void put(PyObject* d, const Name& key, PyObject* value) { kv::check(PyDict_SetItem(d, key().ptr(), value) == 0); }

// The dict takes its own reference, so a temporary may be passed; it lives until the end of the
// calling expression.
void put(PyObject* d, const Name& key, py::handle value) { put(d, key, value.ptr()); }

// amount < 0, with the exact-int and exact-float fast paths.
bool is_negative(py::handle amount) {
    PyObject* a = amount.ptr();
    if (PyLong_CheckExact(a)) return kv::num::int_sign(a) < 0;
    if (PyFloat_CheckExact(a)) return PyFloat_AS_DOUBLE(a) < 0.0;
    return kv::compare(amount, small_int(0), Py_LT);
}

// int(abs(amount)), cut toward zero.
py::object volume_of(py::handle amount) {
    PyObject* a = amount.ptr();
    if (PyLong_CheckExact(a) && kv::num::int_sign(a) >= 0) return py::reinterpret_borrow<py::object>(a);
    if (PyFloat_CheckExact(a) && std::isfinite(PyFloat_AS_DOUBLE(a)))
        return kv::steal(PyLong_FromDouble(std::fabs(PyFloat_AS_DOUBLE(a))));
    py::object absolute = kv::steal(PyNumber_Absolute(a));
    return kv::steal(PyNumber_Long(absolute.ptr()));
}

// symbol.upper(), done here for ASCII text.
py::object upper_text(py::handle symbol) {
    PyObject* s = symbol.ptr();
    // The byte loop is right for plain ASCII alone. A str subclass may have its own upper, and
    // other letters may change length, so both go to the Python method.
    if (!PyUnicode_CheckExact(s) || !PyUnicode_IS_ASCII(s)) return method0(symbol, kUpper);
    Py_ssize_t n = PyUnicode_GET_LENGTH(s);
    const char* src = reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(s));
    bool lower = false;
    // Stops at the first lower-case letter; text without one, the empty text included, is returned
    // as the same object without a copy.
    for (Py_ssize_t i = 0; i < n && !lower; ++i) lower = src[i] >= 'a' && src[i] <= 'z';
    if (!lower) return py::reinterpret_borrow<py::object>(s);
    // A maximum character of 127 gives one byte per character, the layout the loop below writes.
    // The new string is filled before anyone else can see it.
    py::object out = kv::steal(PyUnicode_New(n, 127));
    char* dst = reinterpret_cast<char*>(PyUnicode_1BYTE_DATA(out.ptr()));
    // In ASCII a capital letter is 32 below its small one, so "if2403" becomes "IF2403"; digits
    // and signs are copied.
    for (Py_ssize_t i = 0; i < n; ++i) dst[i] = (src[i] >= 'a' && src[i] <= 'z') ? static_cast<char>(src[i] - 32) : src[i];
    return out;
}

// The insert-order request in its key order, the caller's keywords last.
py::dict build_request(py::handle symbol, py::handle amount, py::handle price, bool priced, py::handle extra) {
    // Room for the seven keys set below, so the dict need not grow while they are added.
    py::dict req = py::reinterpret_steal<py::dict>(kv::check(_PyDict_NewPresized(8)));
    PyObject* d = req.ptr();
    // A market order has no limit_price key at all, not one set to None or 0.
    if (priced) {
        PyObject* p = price.ptr();
        // An exact float is stored as it is; an int or another number type is converted, so the
        // request holds a float.
        if (PyFloat_CheckExact(p)) put(d, kLimitPrice, p);
        else put(d, kLimitPrice, kv::steal(PyNumber_Float(p)));
    }
    // The sign of the amount sets the direction: 3 gives 1 (buy) and -3 gives 2 (sell). The volume
    // below carries no sign.
    put(d, kDirection, small_int(is_negative(amount) ? 2 : 1));
    // Type 1 goes with a limit price and type 4 with a market order, so this must agree with the
    // presence of limit_price above.
    put(d, kOrderPriceType, small_int(priced ? 1 : 4));
    put(d, kVolumeTotalOriginal, volume_of(amount));
    py::object upper = upper_text(symbol);
    // The lookup takes the upper-case symbol, while the fallback below sends the symbol just as
    // the caller wrote it.
    py::object inst = call1(g[kGetSecurityInfo], upper);
    py::object hq = getattr_or_none(inst, kSymbolHq);
    // The null test comes first because the attribute may be missing; a missing, None or empty
    // symbol_hq falls back to the caller's symbol.
    put(d, kInstrumentId, (hq && kv::truth(hq)) ? hq.ptr() : symbol.ptr());
    // "0" is the opening flag, as used by buy_open and sell_open; the closing forms replace it
    // through `extra`.
    put(d, kCombOffsetFlag, text_zero());
    put(d, kCombHedgeFlag, text_zero());
    // Comes last so that the caller's keywords win. For sell_close with amount 3, the sign first
    // gives direction 1, and this update turns it into 2 and the offset flag into "1" or "3".
    // Replaced keys keep their place. `extra` is null when there were no such keywords.
    if (extra && PyDict_GET_SIZE(extra.ptr())) kv::check(PyDict_Update(d, extra.ptr()) == 0);
    return req;
}

// Sends the request; the order number on success.
py::object send_order(py::handle self, py::handle symbol, py::handle req) try {
    py::object rpc = getattr(self, kTraderRpc);
    py::str method("insert_order");
    PyObject* args[3] = {rpc.ptr(), method.ptr(), req.ptr()};
    py::object reply = kv::steal(
        PyObject_VectorcallMethod(kCallRpc().ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
    py::object res = kv::steal(PyObject_Call(getattr(rpc, kMakeReturn).ptr(),
                                             kv::steal(PySequence_Tuple(reply.ptr())).ptr(), nullptr));
    if (kv::truth(get_or(res, kSuccess, py::none()))) {
        py::object order = required(required(res, kResult), kOrder);
        py::object order_no = get_or(order, kOrderNo, py::none());
        py::object now = method0(g[kDatetime], kNow);
        method1(g[kUserLog], kInfo, format("Symbol {} 已委托, 委托时间 {}, 委托编号 {}", symbol, now, order_no));
        py::dict rec;
        rec[kStatus()] = "success";
        rec[kOrderId()] = order_no;
        kv::check(PyDict_Update(rec.ptr(), req.ptr()) == 0);
        log_record(kInfo, "order_success", rec);
        return order_no;
    }
    py::object text = concat(concat(concat("Symbol ", symbol), py::str(" 委托失败: ")), reason_of(res));
    return handle(self, order_exception(text));
}
KV_PASS_ON

// Python's comparison `lo < x < hi` for a price, with the exact-float and
// exact-int fast paths.
bool finite_price(py::handle price) {
    PyObject* p = price.ptr();
    // Infinity and NaN are refused; a negative price passes.
    if (PyFloat_CheckExact(p)) return std::isfinite(PyFloat_AS_DOUBLE(p));
    if (PyLong_CheckExact(p)) return true;
    // Chained as in Python: the upper bound is tested only when the lower one holds.
    return kv::compare(float_inf(true), price, Py_LT) && kv::compare(price, float_inf(false), Py_LT);
}

bool is_zero(py::handle amount) {
    PyObject* a = amount.ptr();
    if (PyLong_CheckExact(a)) return kv::num::int_sign(a) == 0;
    if (PyFloat_CheckExact(a)) return PyFloat_AS_DOUBLE(a) == 0.0;
    return kv::eq(amount, small_int(0));
}

py::object order(py::handle self, py::handle symbol_in, py::handle amount_in, py::handle price_in, bool dry_run,
                 py::handle extra) {
    py::object symbol = py::reinterpret_borrow<py::object>(symbol_in);
    py::object amount = py::reinterpret_borrow<py::object>(amount_in);
    py::object price = py::reinterpret_borrow<py::object>(price_in);

    py::object policy = getattr(self, kOrderPolicy);
    if (kv::truth(policy)) {
        PyObject* args[3] = {symbol.ptr(), amount.ptr(), price.ptr()};
        py::object vary = kv::steal(PyObject_Vectorcall(policy.ptr(), args, 3, nullptr));
        if (kv::truth(vary)) {
            amount = method0(vary, kGetVaryAmount);
            price = method0(vary, kGetVaryPrice);
        }
    }

    // A usable price is a number strictly between the two infinities; None
    // and 0 mean a market order and are not tested.
    bool priced = kv::truth(price);
    if (priced && !finite_price(price)) {
        return handle(self, order_exception(format("委托失败: 价格输入格式错误 {}", price)));
    }

    if (is_zero(amount)) {
        return method1(g[kUserLog], kWarn, format("Symbol {} 委托失败: 委托数量不能为0", symbol));
    }

    py::dict req = build_request(symbol, amount, price, priced, extra);
    if (dry_run) return std::move(req);

    try {
        return python_errors([&] { return send_order(self, symbol, req); });
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        py::str reason = traceback_text(e);
        Handling scope(e);
        py::dict rec;
        rec[kStatus()] = "fail";
        rec[kReason()] = reason;
        kv::check(PyDict_Update(rec.ptr(), req.ptr()) == 0);
        log_record(kError, "order_fail", rec);
        py::object text = concat(concat(concat("Symbol ", symbol), py::str(" 委托失败: ")), kv::str(e.value()));
        return handle(self, order_exception(text));
    }
}

// order(self, symbol, amount, price=None, **order_params), bound by hand: the
// keyword dry_run is taken out, the others kept in the caller's order.
py::object order_call(PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    // The raw count may carry the offset flag in its top bit, which has to be masked off before
    // use.
    size_t nargs = PyVectorcall_NARGS(nargsf);
    static const char* const names[] = {"self", "symbol", "amount", "price"};
    // The slots borrow from the caller's array. Null marks an argument not yet given; price starts
    // as None because it is optional.
    PyObject* bound[4] = {nullptr, nullptr, nullptr, Py_None};
    // Checked before the copy below, which would otherwise write past the four slots. The count
    // includes self.
    if (nargs > 4) {
        kv::raise(PyExc_TypeError, "order() takes from 3 to 4 positional arguments but " + std::to_string(nargs) +
                                       " were given");
    }
    for (size_t i = 0; i < nargs; ++i) bound[i] = args[i];
    bool dry_run = false;
    py::object extra;  // the other keywords, made when there is one
    // Null when the call has no keywords at all.
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; ++k) {
            PyObject* key = PyTuple_GET_ITEM(kwnames, k);
            // Keyword values follow the positional ones, so value k sits at nargs + k.
            PyObject* value = args[nargs + k];
            // Identity settles the usual case of an interned keyword; the text comparison covers
            // an equal string that is another object.
            if (key == kDryRun().ptr() || PyUnicode_Compare(key, kDryRun().ptr()) == 0) {
                dry_run = kv::truth(value);
                // Taken out here so that dry_run never becomes a key of the gateway request.
                continue;
            }
            // Stays -1 when the keyword is not symbol, amount or price; such a keyword goes into
            // the request unchanged.
            int slot = -1;
            for (int i = 1; i < 4; ++i) {
                if (PyUnicode_CompareWithASCIIString(key, names[i]) == 0) slot = i;
            }
            if (slot < 0) {
                if (!extra) extra = py::dict();
                kv::check(PyDict_SetItem(extra.ptr(), key, value) == 0);
            } else if (static_cast<size_t>(slot) < nargs) {
                // A slot below nargs was filled by position. With self, symbol and amount given by
                // position, nargs is 3 and a keyword amount has slot 2, so it is refused.
                kv::raise(PyExc_TypeError, std::string("order() got multiple values for argument '") + names[slot] + "'");
            } else {
                bound[slot] = value;
            }
        }
    }
    // Covers self, symbol and amount; price has its default. The first gap found is the one
    // reported.
    for (int i = 0; i < 3; ++i) {
        if (!bound[i]) {
            kv::raise(PyExc_TypeError, std::string("order() missing required positional argument: '") + names[i] + "'");
        }
    }
    return order(bound[0], bound[1], bound[2], bound[3], dry_run, extra);
}

// buy_open and the other named forms: direction and offset flag, then the
// caller's keywords, handed to order.
py::object named_order(py::handle self, py::handle symbol, py::handle amount, py::handle price, long direction,
                       py::handle offset, py::handle kwargs) {
    py::dict d;
    // Set explicitly, so in the named forms the sign of the amount does not decide the direction;
    // order only takes the volume from it.
    d[kDirection()] = small_int(direction);
    d[kCombOffsetFlag()] = offset;
    // After the two fixed keys, so a caller who passes direction or comb_offset_flag overrides the
    // named form. A dry_run keyword travels along and is taken out by order.
    kv::check(PyDict_Update(d.ptr(), kwargs.ptr()) == 0);
    // Looked up on the object, so an overridden `order` also serves the named forms.
    py::object fn = getattr(self, kOrder);
    py::object args = py::make_tuple(symbol, amount, price);
    return kv::steal(PyObject_Call(fn.ptr(), args.ptr(), d.ptr()));
}

// "3" closes a position of today and "1" is the general close; the flag replaces the "0" set in
// build_request.
py::object close_flag(py::handle close_today) { return py::str(kv::truth(close_today) ? "3" : "1"); }

// ------------------------------------------------------------ the gateway query pattern

struct Query {
    // Name of the remote method; the two keys after it are the system log entries, and the prefix
    // opens the text of the TradeException.
    const char* method;
    const char* success_key;
    const char* fail_key;
    const char* prefix;
};

// The values stand in the order of the fields of Query. All are plain text, so a swapped pair
// would compile and log under the wrong key.
const Query kPortfolioQ{"query_asset", "portfolio_success", "portfolio_fail", "账号资金查询失败: "};
const Query kPositionsQ{"query_position", "positions_success", "positions_fail", "账号持仓查询失败: "};
const Query kOrdersQ{"query_order", "orders_success", "orders_fail", "账号委托查询失败: "};
const Query kTradesQ{"query_trade", "tradelogs_success", "tradelogs_fail", "账号成交查询失败: "};
const Query kTransfersQ{"query_transfer_serial", "transfers_success", "transfers_fail", "银证转账查询失败: "};
const Query kCancelQ{"cancel_order", "cancel_success", "cancel_fail", "撤单失败: "};

[[noreturn]] void refuse(const Query& q, py::handle res) try {
    // Called inside guarded, so this exception is caught there, logged under the fail key and
    // raised again with its traceback text.
    kv::raise_exc(call1(g[kTradeException], concat(q.prefix, reason_of(res))));
}
KV_PASS_ON

py::object unpack(py::handle rpc_make_return, py::handle reply) try {
    py::object args = kv::steal(PySequence_Tuple(reply.ptr()));
    return kv::steal(PyObject_Call(rpc_make_return.ptr(), args.ptr(), nullptr));
}
KV_PASS_ON

// Runs `body` (steps 3 to 5); an ordinary failure is logged under the fail key
// and raised again as TradeException(prefix + traceback text), whose report
// starts at `own`, the query running the block.
template <class F>
py::object guarded(const Query& q, py::handle params, F body, const kv::Site& own) {
    try {
        return python_errors(body);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        log_record(kError, q.fail_key, status_record("fail", params));
        py::object exc = call1(g[kTradeException], concat(q.prefix, traceback_text(e, own)));
        kv::raise_while_handling(e, exc);
    }
}

// A plain call: the one reply's mapping when it succeeded.
template <class F>
py::object plain_query(py::handle self, const Query& q, py::handle params, F on_success,
                       const kv::Site& own = kv::Site::here()) {
    return guarded(q, params, [&]() -> py::object {
        py::object rpc = getattr(self, kTraderRpc);
        py::str method(q.method);
        PyObject* args[3] = {rpc.ptr(), method.ptr(), params.ptr()};
        py::object reply = kv::steal(
            PyObject_VectorcallMethod(kCallRpc().ptr(), args, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
        py::object res = unpack(getattr(rpc, kMakeReturn), reply);
        if (!kv::truth(get_or(res, kSuccess, py::none()))) refuse(q, res);
        return on_success(res);
    }, own);
}

bool empty_result(py::handle res) {
    py::object msg = get_or(res, kMsg, py::none());
    // A missing or non-text msg cannot announce an empty result, and the substring test below
    // needs a str.
    if (!PyUnicode_Check(msg.ptr())) return false;
    static PyObject* needle = cached_text(kEmptyResult);
    // A substring test, so the text may stand inside a longer message.
    int r = PySequence_Contains(msg.ptr(), needle);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// A streamed call: `take(record)` for the result of every successful reply.
template <class F>
py::object stream_query(py::handle self, const Query& q, py::handle params, py::object result, F take,
                        const kv::Site& own = kv::Site::here()) {
    return guarded(q, params, [&]() -> py::object {
        py::object rpc = getattr(self, kTraderRpc);
        py::object call = getattr(rpc, kCallRpc);
        py::str method(q.method);
        PyObject* args[3] = {method.ptr(), params.ptr(), Py_True};
        py::object kwnames = py::make_tuple(kStream());
        py::object replies = kv::steal(PyObject_Vectorcall(call.ptr(), args, 2, kwnames.ptr()));
        py::object make_return = getattr(rpc, kMakeReturn);
        py::object it = kv::steal(PyObject_GetIter(replies.ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object reply = py::reinterpret_steal<py::object>(raw);
            py::object res = unpack(make_return, reply);
            if (kv::truth(get_or(res, kSuccess, py::none()))) {
                take(required(res, kResult));
            } else if (!empty_result(res)) {
                refuse(q, res);
            }
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        log_record(kInfo, q.success_key, status_record("success", params));
        return result;
    }, own);
}

py::dict no_params() { return py::dict(); }

// ------------------------------------------------------------ funds and positions

py::object portfolio(py::handle self) {
    py::dict params = no_params();
    return plain_query(self, kPortfolioQ, params, [&](py::handle res) -> py::object {
        // Logged as soon as the reply is known to be successful, before its fields are read.
        log_record(kInfo, kPortfolioQ.success_key, status_record("success", params));
        py::object r = required(res, kResult);
        py::dict out;
        py::object available = required(r, kAvailable);
        out[kAvailableCash()] = available;
        py::object margin = required(r, kCurrMargin);
        out[kMargin()] = margin;
        out[kMarketValue()] = required(r, kMarketValue);
        // Available cash plus margin in use: 80000 and 20000 give 100000. Market value and profit
        // are not added in.
        out[kTotalValue()] = add(available, margin);
        out[kTransactionCost()] = required(r, kCommission);
        out[kFrozenCash()] = required(r, kFrozenCash);
        out[kPnl()] = required(r, kPositionProfit);
        // The one optional field here; None when the gateway leaves it out, while the others raise
        // KeyError.
        out[kRealizedPnl()] = get_or(r, kCloseProfit, py::none());
        return name_dict(out);
    });
}

// The average price of one contract and direction over its records: the
// position-weighted mean of their costs; a single record gives its own cost,
// and weights adding up to 0 give the plain mean.
struct AvgPrice {
    // The sums start as the Python int 0 and grow by Python arithmetic, so they follow the number
    // type of the records.
    py::object weighted = py::int_(0);  // sum of position * cost
    py::object weights = py::int_(0);   // sum of position
    py::object costs = py::int_(0);     // sum of cost
    py::object first;                   // the single record's cost
    long count = 0;

    py::object take(py::handle position, py::handle cost) {
        // Costs of 100 for 2 contracts and 110 for 3 give 200 + 330 = 530, divided by a weight of
        // 5: 106.
        weighted = add(weighted, kv::steal(PyNumber_Multiply(position.ptr(), cost.ptr())));
        weights = add(weights, position);
        costs = add(costs, cost);
        if (count++ == 0) first = py::reinterpret_borrow<py::object>(cost);
        // The cost is returned untouched, without multiplying and dividing, so no rounding creeps
        // in, and a first record with position 0 works too.
        if (count == 1) return first;
        if (kv::truth(weights)) return kv::steal(PyNumber_TrueDivide(weighted.ptr(), weights.ptr()));
        py::int_ n(count);
        // Avoids a division by zero: two records with position 0 and costs 100 and 110 give 210 /
        // 2 = 105.
        return kv::steal(PyNumber_TrueDivide(costs.ptr(), n.ptr()));
    }
};

struct SideKeys {
    // Keys of one side of a position entry, so that positions fills long and short with the same
    // code.
    Name amount, today_amount, margin, frozen_margin, avg_price, pnl;
};
// The order must follow the fields of SideKeys; a swap would compile and put sums under the wrong
// key.
const SideKeys kLong{Name("long_amount"),        Name("long_today_amount"), Name("long_margin"),
                     Name("long_frozen_margin"), Name("long_avg_price"),    Name("long_pnl")};
const SideKeys kShort{Name("short_amount"),        Name("short_today_amount"), Name("short_margin"),
                      Name("short_frozen_margin"), Name("short_avg_price"),    Name("short_pnl")};

// entry[key] = entry.get(key, 0) + value
void add_to(py::handle entry, const Name& key, py::handle value) {
    // A missing key starts at 0, so the first record sets the value and later ones add to it.
    setitem(entry, key, add(get_or(entry, key, small_int(0)), value));
}

py::object positions(py::handle self) {
    py::dict result;
    // Average-price accumulators per (entry, direction); entries live in `result`.
    std::unordered_map<PyObject*, AvgPrice> avg[2];
    return stream_query(self, kPositionsQ, no_params(), result, [&](py::handle r) {
        // Upper case before the lookup, so records for "if2403" and "IF2403" end in one entry.
        py::object symbol = method0(required(r, kInstrumentId), kUpper);
        // A borrowed pointer, null both for a new symbol and on an error; the next line separates
        // the two.
        PyObject* known = PyDict_GetItemWithError(result.ptr(), symbol.ptr());
        if (!known && PyErr_Occurred()) throw py::error_already_set();
        py::object entry = known ? py::reinterpret_borrow<py::object>(known) : name_dict(py::dict());
        setitem(entry, kSymbol, symbol);
        // These totals cover both directions: 3 long and 2 short give amount 5, long_amount 3 and
        // short_amount 2.
        add_to(entry, kAmount, required(r, kPosition));
        add_to(entry, kOpenAmount, required(r, kOpenVolume));
        add_to(entry, kCloseAmount, required(r, kCloseVolume));
        // Code 2 is long; whatever else the gateway sends is counted as short.
        bool is_long = kv::eq(required(r, kPosiDirection), small_int(2));
        const SideKeys& k = is_long ? kLong : kShort;
        py::object position = required(r, kPosition);
        add_to(entry, k.amount, position);
        add_to(entry, k.today_amount, required(r, kTodayPosition));
        add_to(entry, k.margin, required(r, kUseMargin));
        add_to(entry, k.frozen_margin, required(r, kFrozenMargin));
        py::object cost = required(r, kAveragePositionCost);
        // Overwrites and does not add, since `take` returns the average over the records so far.
        // The entry's address is a usable key because the entry stays alive in `result`, and
        // indexing creates an empty accumulator for a new one.
        setitem(entry, k.avg_price, avg[is_long ? 0 : 1][entry.ptr()].take(position, cost));
        add_to(entry, k.pnl, required(r, kPositionProfit));
        // Only a new entry is stored, after its fields are complete; a known one was changed in
        // place.
        if (!known) kv::check(PyDict_SetItem(result.ptr(), symbol.ptr(), entry.ptr()) == 0);
    });
}

// ------------------------------------------------------------ orders, trades, transfers, cancels

// The record's moment: date text (when there is one), one space, time text.
py::object stamp(py::handle r, const Name& date_key, const Name& time_key) try {
    py::object date = get_or(r, date_key, py::none());
    py::object time = required(r, time_key);
    py::object text = kv::str(time);
    if (kv::truth(date)) text = concat(concat(kv::str(date), py::str(" ")), text);
    return call1(getattr(g[kPd], kTimestamp), text);
}
KV_PASS_ON

py::object side_of(py::handle self, py::handle code) {
    // SIDE is read from the object, so a subclass with its own codes is respected.
    return method1(getattr(self, kSideAttr), kRevert, code);
}

py::object upper_symbol(py::handle r) { return method0(required(r, kInstrumentId), kUpper); }

py::object get_orders(py::handle self, py::handle order_id) {
    py::list result;
    // None, the default, and an empty id both mean all orders.
    bool filter = kv::truth(order_id);
    return stream_query(self, kOrdersQ, no_params(), result, [&](py::handle r) {
        // The request carries no order id, so the whole list is fetched and filtered here.
        // Python's comparison is used: the number 12 does not match the text "12".
        if (filter && kv::compare(required(r, kOrderNo), order_id, Py_NE)) return;
        py::dict out;
        out[kSymbol()] = upper_symbol(r);
        out[kSecondaryOrderId()] = required(r, kOrderNo);
        out[kAmount()] = required(r, kVolumeTotalOriginal);
        // The direction code is translated through SIDE, while the status below is passed on as
        // the gateway sent it.
        out[kSide()] = side_of(self, required(r, kDirection));
        out[kPrice()] = required(r, kLimitPrice);
        // Optional like message: None when absent, where a missing required field ends the query.
        out[kPriceType()] = get_or(r, kOrderPriceType, py::none());
        out[kDatetimeKey()] = stamp(r, kInsertDate, kInsertTime);
        out[kStatus()] = required(r, kOrderStatus);
        out[kTradeAmount()] = required(r, kVolumeTraded);
        out[kMessage()] = get_or(r, kMessage, py::none());
        result.append(name_dict(out));
    });
}

py::object get_tradelogs(py::handle self) {
    py::list result;
    return stream_query(self, kTradesQ, no_params(), result, [&](py::handle r) {
        py::dict out;
        out[kSymbol()] = upper_symbol(r);
        out[kSecondaryOrderId()] = required(r, kOrderNo);
        // Here the amount is the traded volume, unlike get_orders, where it is the original volume
        // of the order.
        out[kAmount()] = required(r, kVolume);
        // Passed on as the raw code, with no translation like the one for side.
        out[kOffsetFlag()] = required(r, kOffsetFlag);
        out[kSide()] = side_of(self, required(r, kDirection));
        out[kTradePrice()] = required(r, kPrice);
        out[kDatetimeKey()] = stamp(r, kTradeDate, kTradeTime);
        out[kCommission()] = required(r, kCommission);
        result.append(name_dict(out));
    });
}

py::object day_text(py::handle date) {
    // Whatever pandas can read as a moment is accepted, so "2024-01-05" becomes "20240105".
    py::object ts = call1(getattr(g[kPd], kTimestamp), date);
    return method1(ts, kStrftime, py::str("%Y%m%d"));
}

py::object get_transfers(py::handle self, py::handle start_date, py::handle end_date) {
    py::dict params;
    // The range is sent only as a pair; with one date or none, `params` stays empty. The dates are
    // converted before guarded runs, so an unreadable date raises pandas' own error and not a
    // TradeException.
    if (kv::truth(start_date) && kv::truth(end_date)) {
        params[kStartDate()] = day_text(start_date);
        params[kEndDate()] = day_text(end_date);
    }
    py::list result;
    return stream_query(self, kTransfersQ, params, result, [&](py::handle r) {
        py::dict out;
        out[kTransferId()] = required(r, kFutureSerial);
        // Type and status are passed on as the gateway's own codes.
        out[kTransferType()] = required(r, kTradeDirection);
        out[kTransferStatus()] = required(r, kResults);
        out[kCash()] = required(r, kTradeAmount);
        out[kBankName()] = required(r, kBankName);
        out[kCurrency()] = required(r, kCurrencyId);
        out[kTotalCash()] = get_or(r, kTradeAmount, py::none());
        // Built from the same date and time keys as in get_tradelogs.
        out[kDatetimeKey()] = stamp(r, kTradeDate, kTradeTime);
        result.append(name_dict(out));
    });
}

py::object cancel_order(py::handle self, py::handle order_id) {
    py::dict params;
    // The gateway calls it order_no; the caller's value is passed on without conversion.
    params[kOrderNo()] = order_id;
    return plain_query(self, kCancelQ, params, [&](py::handle res) -> py::object {
        py::object order = required(required(res, kResult), kOrder);
        py::object no = get_or(order, kOrderNo, py::none());
        // When the reply has no order number, the id the caller gave is reported, so the logs and
        // the result still name the order.
        py::object cancelled = kv::truth(no) ? no : py::reinterpret_borrow<py::object>(order_id);
        py::object now = method0(g[kDatetime], kNow);
        method1(g[kUserLog], kInfo, format("Order {} 撤单成功, 撤单时间 {}", cancelled, now));
        log_record(kInfo, kCancelQ.success_key, status_record("success", params));
        py::dict out;
        // The answer uses order_id, the caller's word for it, and not order_no.
        out[kOrderId()] = cancelled;
        return name_dict(out);
    });
}

}  // namespace

KV_MODULE(derivdesk, m) {
    // Before everything else, because the functions above find their collaborators through `g`.
    g.bind(m);
    py::options options;
    options.disable_function_signatures();

    // The class, not the module, so that `datetime.now()` works in the order and cancel messages.
    m.attr("datetime") = kv::lib::datetime().datetime();
    m.attr("traceback") = kv::lib::traceback().module();
    m.attr("np") = kv::lib::numpy().module();
    m.attr("pd") = kv::lib::pandas().module();
    py::object Enum = py::reinterpret_borrow<py::object>(kv::lib::enum_().Enum());
    m.attr("Enum") = Enum;
    py::module_ logger = py::module_::import("korvane.utils.logger");
    m.attr("user_log") = logger.attr("user_log");
    m.attr("system_log") = logger.attr("system_log");
    m.attr("get_user_id") = py::module_::import("korvane.mod.velto.utils.paths").attr("get_user_id");
    py::module_ exception = py::module_::import("korvane.utils.exception");
    m.attr("TradeException") = exception.attr("TradeException");
    m.attr("OrderException") = exception.attr("OrderException");
    m.attr("get_security_info") = py::module_::import("korvane.mod.velto.research.labcalls").attr("get_security_info");
    py::module_ stockdesk = py::module_::import("korvane.mod.tradeapi.api.stockdesk");
    py::object TradeAPI = stockdesk.attr("TradeAPI");
    py::object SideMixin = stockdesk.attr("SideMixin");
    m.attr("TradeAPI") = TradeAPI;
    m.attr("SideMixin") = SideMixin;
    m.attr("NameDict") = py::module_::import("korvane.mod.tradeapi.sdk.utils").attr("NameDict");
    m.attr("GatewayClient") = py::module_::import("korvane.mod.tradeapi.sdk.client_tavo").attr("GatewayClient");

    // The metaclass of Enum is passed explicitly, so that the attributes below become enumeration
    // members as in a class statement.
    kv::ClassBuilder side("SIDE", m, py::make_tuple(SideMixin, Enum), py::type::handle_of(Enum));
    // BUY and SALE equal the direction codes 1 and 2 that build_request writes, which lets
    // get_orders translate them back.
    side.attr("BUY", py::int_(1));
    side.attr("SALE", py::int_(2));
    side.attr("PURCHASE", py::int_(4));
    side.attr("REDEEM", py::int_(5));
    py::object SIDE = side.build();
    m.attr("SIDE") = SIDE;

    kv::ClassBuilder api("TradeFutures", m, py::make_tuple(TradeAPI));
    // Also set on the class, because side_of reads SIDE from the account object and not from the
    // module.
    api.attr("SIDE", SIDE);
    // The position in this list is the index into `a` in futures_init, so a new argument in the
    // middle shifts those after it.
    api.def("__init__",
            {kv::arg("self"), kv::arg("broker_id"), kv::arg("account_id"), kv::arg("password"),
             kv::arg("encoding", py::str("utf-8")), kv::arg("ignore_order_exception", py::bool_(false)),
             kv::arg("order_policy", py::none())},
            futures_init);
    api.def("_handle_exception", {kv::arg("self"), kv::arg("e")},
            [](kv::Args& a) { return handle_exception(a[0], a[1]); });
    api.def("_connect_rpc", {kv::arg("self")}, [](kv::Args& a) { return connect_rpc(a[0]); });
    // Registered raw because order_call binds its arguments itself.
    api.def_raw("order", order_call);
    // Buying to open: direction 1 with offset "0". The collected keywords are a[4] here.
    api.def("buy_open",
            {kv::arg("self"), kv::arg("symbol"), kv::arg("amount"), kv::arg("price", py::none()), kv::starstar()},
            [](kv::Args& a) { return named_order(a[0], a[1], a[2], a[3], 1, text_zero(), a[4]); });
    // Selling to close: direction 2. close_today takes a[4], which moves the collected keywords to
    // a[5].
    api.def("sell_close",
            {kv::arg("self"), kv::arg("symbol"), kv::arg("amount"), kv::arg("price", py::none()),
             kv::arg("close_today", py::bool_(false)), kv::starstar()},
            [](kv::Args& a) { return named_order(a[0], a[1], a[2], a[3], 2, close_flag(a[4]), a[5]); });
    // Selling to open: direction 2 with the opening offset, so the amount is given as a positive
    // number.
    api.def("sell_open",
            {kv::arg("self"), kv::arg("symbol"), kv::arg("amount"), kv::arg("price", py::none()), kv::starstar()},
            [](kv::Args& a) { return named_order(a[0], a[1], a[2], a[3], 2, text_zero(), a[4]); });
    // Buying to close a short position: direction 1, with the same argument layout as sell_close.
    api.def("buy_close",
            {kv::arg("self"), kv::arg("symbol"), kv::arg("amount"), kv::arg("price", py::none()),
             kv::arg("close_today", py::bool_(false)), kv::starstar()},
            [](kv::Args& a) { return named_order(a[0], a[1], a[2], a[3], 1, close_flag(a[4]), a[5]); });
    // A property, yet each read sends a query to the gateway; keep the value when several fields
    // of it are needed. The same goes for positions.
    api.def_property("portfolio", [](kv::Args& a) { return portfolio(a[0]); });
    api.def_property("positions", [](kv::Args& a) { return positions(a[0]); });
    api.def("get_tradelogs", {kv::arg("self")}, [](kv::Args& a) { return get_tradelogs(a[0]); });
    // Goes through `get_orders` on the object without an id, so it returns all orders and follows
    // an override.
    api.def("secondary_orders", {kv::arg("self")}, [](kv::Args& a) { return method0(a[0], kGetOrders); });
    api.def("get_transfers", {kv::arg("self"), kv::arg("start_date", py::none()), kv::arg("end_date", py::none())},
            [](kv::Args& a) { return get_transfers(a[0], a[1], a[2]); });
    api.def("get_orders", {kv::arg("self"), kv::arg("order_id", py::none())},
            [](kv::Args& a) { return get_orders(a[0], a[1]); });
    api.def("cancel_order", {kv::arg("self"), kv::arg("order_id")},
            [](kv::Args& a) { return cancel_order(a[0], a[1]); });
    m.attr("TradeFutures") = api.build();

    py::list all;
    all.append("TradeFutures");
    // Limits a star import to the account class and keeps the helper names set above out of it.
    m.attr("__all__") = all;
}
