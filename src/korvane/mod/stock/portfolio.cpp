// korvane.mod.stock.portfolio: the engine portfolio over a run's stock,
// futures and option accounts, and the positions view over all of them.
#include <string>
#include <vector>

#include "kvcore/fastattr.hpp"
#include "kvcore/iterators.hpp"
#include "kvcore/jsonpickled.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"
#include "kvcore/sorting.hpp"

namespace {

using kv::add;
using kv::call_method;
using kv::div;
using kv::mul;
using kv::sub;

// Presents several accounts as one portfolio: its figures are sums over the accounts, and the
// returns follow from total value divided by units. The accounts mapping is the shared state; the
// portfolio and its positions view hold the same object, so a change made in place shows in both.
// Before each trading day an event stores the current unit net value, against which the daily
// figures are measured. Orders go to the account of the instrument's kind, and the state can be
// written to bytes and read back.
kv::Globals globals;
const kv::Name kEnvironment{"Environment"};
const kv::Name kEVENT{"EVENT"};
const kv::Name kDefaultAccountType{"DEFAULT_ACCOUNT_TYPE"};
const kv::Name kDaysCnt{"DAYS_CNT"};
const kv::Name kPositionsCls{"Positions"};
const kv::Name kMergeDicts{"merge_dicts"};
// Looked up in the module when the first view is made, not bound to the class built below.
const kv::Name kMixedPositionsCls{"MixedPositions"};

const kv::Name kGetInstance{"get_instance"};
const kv::Name kGetAccountType{"get_account_type"};
const kv::Name kGetAccountModel{"get_account_model"};
const kv::Name kGetPositionModel{"get_position_model"};
const kv::Name kEventBus{"event_bus"};
const kv::Name kPrependListener{"prepend_listener"};
const kv::Name kPreBeforeTrading{"PRE_BEFORE_TRADING"};
const kv::Name kTradingDt{"trading_dt"};
const kv::Name kCalendarDt{"calendar_dt"};
const kv::Name kDate{"date"};
const kv::Name kDays{"days"};
const kv::Name kDaysAYear{"DAYS_A_YEAR"};
const kv::Name kName{"name"};
const kv::Name kStock{"STOCK"};
const kv::Name kFuture{"FUTURE"};
const kv::Name kOption{"OPTION"};

// The attributes stored on the instance. copy_from walks the instance dict, so an attribute added
// here is copied as well, whereas get_state and set_state list theirs by hand.
const kv::Name kStartDate{"_start_date"};
const kv::Name kStaticUnv{"_static_unit_net_value"};
const kv::Name kUnitsAttr{"_units"};
const kv::Name kAccountsAttr{"_accounts"};
const kv::Name kMixed{"_mixed_positions"};
const kv::Name kPreBeforeTradingMethod{"_pre_before_trading"};
const kv::Name kRegisterEvent{"register_event"};

const kv::Name kCash{"cash"};
const kv::Name kFrozenCash{"frozen_cash"};
const kv::Name kMarketValue{"market_value"};
const kv::Name kTransactionCost{"transaction_cost"};
const kv::Name kDividendReceivable{"dividend_receivable"};
const kv::Name kTotalValue{"total_value"};
const kv::Name kAvailableCash{"available_cash"};
const kv::Name kTotalReturns{"total_returns"};
const kv::Name kUnits{"units"};
const kv::Name kUnitNetValue{"unit_net_value"};
const kv::Name kStartingValue{"starting_value"};
const kv::Name kPnl{"pnl"};
const kv::Name kStartDateProp{"start_date"};
const kv::Name kPositions{"positions"};
const kv::Name kDatetime{"datetime"};
const kv::Name kOrder{"order"};
const kv::Name kGetState{"get_state"};
const kv::Name kSetState{"set_state"};
const kv::Name kKeys{"keys"};
const kv::Name kItems{"items"};
const kv::Name kValues{"values"};
const kv::Name kDecode{"decode"};
const kv::Name kEncode{"encode"};
const kv::Name kUtf8{"utf-8"};
const kv::Name kEmpty{""};

// Keys of the saved state, written by get_state and read by set_state. Renaming one makes states
// saved earlier fail to load with a KeyError.
const kv::Name kStateStartDate{"start_date"};
const kv::Name kStateStaticUnv{"static_unit_net_value"};
const kv::Name kStateUnits{"units"};
const kv::Name kStateAccounts{"accounts"};

// Hot reads and calls of the positions view, each cached per type version.
const kv::Attr aAccounts{kAccountsAttr};
const kv::Attr aPositions{kPositions};
const kv::Method mGetInstance{kGetInstance};
const kv::Method mGetAccountType{kGetAccountType};
const kv::Method mKeys{kKeys};
const kv::Method mItems{kItems};
const kv::Subscript sPositions;

// The run context, asked at each use.
const kv::Global gEnvironment{kEnvironment};
py::object run_context() { return mGetInstance(gEnvironment(globals)); }

// The values of the accounts mapping in its iteration order.
template <class F>
void each_account(py::handle accounts, F&& f) {
    // For an exact dict the values are first copied to a list that owns them, so the callback may
    // run Python code that changes the mapping without breaking the loop. Other mappings are
    // iterated through their own values().
    if (PyDict_CheckExact(accounts.ptr())) {
        py::list values = kv::steal(PyDict_Values(accounts.ptr()));
        for (py::handle account : values) f(account);
        return;
    }
    for (py::handle account : call_method(accounts, kValues)) f(account);
}

// --------------------------------------------------------------- positions view

// dict's own method of that name (a method descriptor, for the life of the process).
PyObject* dict_method(const kv::Name& name) {
    // The lookup yields a borrowed pointer, which is enough here because the built-in dict type
    // keeps its methods.
    PyObject* m = kv::fast::type_lookup(&PyDict_Type, name().ptr());
    if (!m) {
        PyErr_SetString(PyExc_SystemError, "dict lacks a method");
        throw py::error_already_set();
    }
    return m;
}

// True when `container` is a dict whose `keys()` would run dict's own: its keys
// are then read straight from its storage, in the same order.
bool plain_dict_keys(PyObject* container) {
    // Looked up on the first call and kept. A dict subclass passes the test below as long as it
    // has not replaced keys().
    static PyObject* dict_keys = dict_method(kKeys);
    return PyDict_Check(container) && mKeys.runs(container, dict_keys);
}

// Every key of every account's positions container, accounts in dict order,
// each container in its own order (unsorted).
py::list collected_keys(py::handle view) {
    py::list out;
    // Duplicates are kept: a key held in two accounts appears twice, and so it does in iteration
    // and in keys().
    each_account(aAccounts(view), [&](py::handle account) {
        py::object positions = aPositions(account);
        if (plain_dict_keys(positions.ptr())) {
            // PyDict_Next hands out borrowed keys and needs a dict that does not change size
            // meanwhile. Appending to a list runs no Python code, and the list takes its own
            // reference.
            PyObject *key, *value;
            Py_ssize_t pos = 0;
            while (PyDict_Next(positions.ptr(), &pos, &key, &value)) kv::check(PyList_Append(out.ptr(), key) == 0);
            return;
        }
        py::object keys = mKeys(positions);
        py::object it = kv::steal(PyObject_GetIter(keys.ptr()));
        while (PyObject* key = PyIter_Next(it.ptr())) {
            int rc = PyList_Append(out.ptr(), key);
            // PyIter_Next returned an owned key, so it is released before the append is checked;
            // the other order would leak it when the append fails.
            Py_DECREF(key);
            kv::check(rc == 0);
        }
        // The loop ends with null both at the end and on an error, so the error has to be looked
        // for.
        if (PyErr_Occurred()) throw py::error_already_set();
    });
    return out;
}

py::list sorted_keys(py::handle view) {
    py::list keys = collected_keys(view);
    // Keys that cannot be ordered among themselves, such as a text and an int, make this raise, as
    // sorting does in Python.
    kv::sort_list(keys);
    return keys;
}

bool view_contains(py::handle view, py::handle item) {
    py::list keys = collected_keys(view);
    // Texts compare without side effects and always sort, so the answer needs
    // no sorted list.
    bool texts = PyUnicode_CheckExact(item.ptr());
    Py_ssize_t n = PyList_GET_SIZE(keys.ptr());
    // Stops at the first key that is not an exact str; a str subclass may define its own
    // comparison and takes the slower way below.
    for (Py_ssize_t i = 0; texts && i < n; ++i) texts = PyUnicode_CheckExact(PyList_GET_ITEM(keys.ptr(), i));
    if (texts) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            PyObject* key = PyList_GET_ITEM(keys.ptr(), i);
            if (key == item.ptr()) return true;
            int r = PyUnicode_Compare(key, item.ptr());
            // -1 also means "less than", so it counts as a failure just when an error is set.
            if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (r == 0) return true;
        }
        return false;
    }
    // Other keys may run their own comparison code or fail to sort, so the list is sorted first
    // and searched afterwards, and errors from either step reach the caller.
    kv::sort_list(keys);
    int r = PySequence_Contains(keys.ptr(), item.ptr());
    kv::check(r >= 0);
    return r == 1;
}

// The host's merge of every account's items view (accounts in dict order) and
// the merged mapping's keys, sorted.
kv::KeyedItems merged_items(py::handle view) {
    kv::ObjectStack views;  // one items view per account
    // The stack lays the items views side by side, in the form that the vectorcall takes its
    // positional arguments: merge_dicts(items1, items2, ...). With no accounts it is called
    // without arguments.
    each_account(aAccounts(view), [&](py::handle account) { views.push(mItems(aPositions(account))); });
    py::object merge = globals[kMergeDicts];
    py::object merged = kv::steal(PyObject_Vectorcall(merge.ptr(), views.data(), views.size(), nullptr));
    // A reference count of 1 shows that merge_dicts kept no reference to its result. If it is
    // shared, someone else could still change it, and the mapping is passed on instead of a copy
    // of its values.
    if (PyDict_CheckExact(merged.ptr()) && Py_REFCNT(merged.ptr()) == 1) {
        // A new dict that only this view holds: its values cannot change any
        // more, so they are taken beside their keys now.
        py::object keys = kv::steal(PyDict_Keys(merged.ptr()));
        py::object values = kv::steal(PyDict_Values(merged.ptr()));
        // When the keys are texts, both lists are put in key order together and the mapping is no
        // longer needed. Otherwise the keys are sorted alone and the mapping goes along, to supply
        // the values.
        if (kv::sort_texts_along(keys, values)) return kv::KeyedItems{py::object(), std::move(keys), std::move(values)};
        kv::sort_list(keys);
        return kv::KeyedItems{std::move(merged), std::move(keys), py::object()};
    }
    // A result that is not an exact dict supplies its keys through its own keys() method.
    py::object keys = PyDict_CheckExact(merged.ptr()) ? kv::steal(PyDict_Keys(merged.ptr()))
                                                      : kv::steal(PySequence_List(mKeys(merged).ptr()));
    kv::sort_list(keys);
    return kv::KeyedItems{std::move(merged), std::move(keys), py::object()};
}

py::object view_len(py::handle view) {
    // The view's own dict storage stays empty, so the length has to come from the accounts. A key
    // held in two accounts counts twice, which agrees with the length of keys(). Truth tests of
    // the view rest on this sum too.
    Py_ssize_t total = 0;
    each_account(aAccounts(view), [&](py::handle account) {
        Py_ssize_t n = PyObject_Length(aPositions(account).ptr());
        kv::check(n >= 0);
        total += n;
    });
    return py::int_(total);
}

// Subscript of an instrument that the (always empty) own storage lacks: the
// container of the account of the instrument's kind, or None.
py::object view_missing(py::handle view, py::handle key) {
    // The run context names the kind of the instrument, and the account under that kind supplies
    // the container. Just this one account is consulted, even if another one holds the key.
    py::object kind = mGetAccountType(run_context(), key);
    py::object accounts = aAccounts(view);
    if (PyDict_CheckExact(accounts.ptr())) {
        PyObject *k, *account;
        Py_ssize_t pos = 0;
        while (PyDict_Next(accounts.ptr(), &pos, &k, &account)) {
            // The dict lends its key and value, and the comparison may run Python code that
            // changes the dict. Own references keep both alive until the container has been read.
            py::object hold_key = py::reinterpret_borrow<py::object>(k);
            py::object hold = py::reinterpret_borrow<py::object>(account);
            // The keys are compared with == and not by hash, so a kind that equals a key but
            // hashes differently is found too. For a key that the container lacks, the container's
            // own subscript decides.
            if (kv::equals(hold_key, kind)) return sPositions(aPositions(hold), key);
        }
        return py::none();
    }
    // The same search for a mapping that is not an exact dict, by iterating its keys and then
    // subscripting it.
    for (py::handle k : accounts) {
        if (kv::eq(k, kind)) {
            py::object account = kv::steal(PyObject_GetItem(accounts.ptr(), k.ptr()));
            return sPositions(aPositions(account), key);
        }
    }
    return py::none();
}

// The view's subscript, as dict's: its own storage first, then the class's
// __missing__. Where the class finds the view's own __missing__, its body
// runs directly (its traceback entry as if called); anything else (a
// subclass that redefines it) goes through dict's own subscript.
const kv::Name kMissing{"__missing__"};
PyObject* own_missing = nullptr;  // the method as built, for the life of the process
kv::fast::TypeEntry missing_site;  // found: own_missing when the type finds it

PyObject* view_subscript(PyObject* self, PyObject* key) {
    PyTypeObject* tp = Py_TYPE(self);
    // The cached entry holds one type. Another type, or a change to the cached one that gives it a
    // new version tag, leads to a fresh lookup.
    if (!missing_site.fresh(tp)) {
        // Cleared first, so a type that cannot be versioned leaves an empty entry and not the
        // findings of an earlier type.
        missing_site = kv::fast::TypeEntry();
        PyObject* found = _PyType_Lookup(tp, kMissing().ptr());
        if (kv::fast::versioned(tp)) {
            missing_site.type = tp;
            missing_site.tag = tp->tp_version_tag;
            missing_site.found = found;
        }
    }
    // The second test of freshness catches types without a usable version tag. They take dict's
    // own subscript, which finds __missing__ by the normal rules and gives the same answer more
    // slowly.
    if (!missing_site.fresh(tp) || missing_site.found != own_missing || !own_missing)
        return PyDict_Type.tp_as_mapping->mp_subscript(self, key);
    PyObject* v = PyDict_GetItemWithError(self, key);
    if (v) {
        // The dict lends the value, whereas a subscript slot has to return a reference that the
        // caller owns.
        Py_INCREF(v);
        return v;
    }
    if (PyErr_Occurred()) return nullptr;
    // The interpreter calls this slot as a C function, so a C++ exception must not leave it; it is
    // turned into a Python error here.
    try {
        return view_missing(self, key).release().ptr();
    } catch (...) {
        return kv::fail_as(own_missing);
    }
}

py::object view_init(py::handle self, py::handle accounts) {
    // Calls dict's initialiser with no arguments, so the own storage stays empty and subscripts
    // reach __missing__. The accounts are stored by reference and not copied, which lets the view
    // follow accounts added later.
    py::tuple no_args;
    kv::check(PyDict_Type.tp_init(self.ptr(), no_args.ptr(), nullptr) == 0);
    kv::setattr(self, kAccountsAttr, accounts);
    return py::none();
}

py::object view_get(py::handle self, py::handle key, py::handle dflt) {
    // The membership test comes first because a subscript alone cannot tell that a key is absent:
    // it may return None or whatever the container gives. It searches the keys of the accounts, so
    // get("X", 0) gives 0 if no container holds "X".
    int r = PySequence_Contains(self.ptr(), key.ptr());
    kv::check(r >= 0);
    if (r) return kv::steal(PyObject_GetItem(self.ptr(), key.ptr()));
    return py::reinterpret_borrow<py::object>(dflt);
}

py::object view_values(py::handle self) {
    py::list out;
    // Goes through items(), so the values come merged and in sorted key order, and a subclass that
    // replaces items() changes this result as well.
    for (py::handle pair : call_method(self, kItems)) {
        out.append(kv::steal(PySequence_GetItem(pair.ptr(), 1)));
    }
    return std::move(out);
}

// --------------------------------------------------------------- portfolio

py::object accounts_of(py::handle self) { return kv::getattr(self, kAccountsAttr); }

// Sum from the integer 0 of one attribute over the accounts, in order.
py::object account_sum(py::handle self, const kv::Name& name) {
    // With no accounts the result is the int 0. Otherwise its type follows from the attribute
    // values, as with Python's sum().
    py::object total = py::int_(0);
    each_account(accounts_of(self), [&](py::handle account) { total = add(total, kv::getattr(account, name)); });
    return total;
}

py::object dividend_sum(py::handle self) {
    py::object total = py::int_(0);
    each_account(accounts_of(self), [&](py::handle account) {
        PyObject* v = PyObject_GetAttr(account.ptr(), kDividendReceivable().ptr());
        if (!v) {
            // An account without this attribute counts as 0, so kinds of account that do not have
            // it can stand in the same mapping. Other errors are passed on.
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
            PyErr_Clear();
            total = add(total, py::int_(0));
            return;
        }
        total = add(total, kv::steal(v));
    });
    return total;
}

// Total value is read through the public property, so a subclass that replaces it changes the
// returns as well. 1,050,000 over 1,000,000 units gives 1.05; units of 0 raise ZeroDivisionError.
py::object unit_net_value(py::handle self) { return div(kv::getattr(self, kTotalValue), kv::getattr(self, kUnitsAttr)); }

py::object daily_returns(py::handle self) {
    py::object base = kv::getattr(self, kStaticUnv);
    // A stored net value of 0 would be a zero divisor, so the return is then given as the int 0.
    // From 1.05 stored to 1.071 now it is 1.071 / 1.05 - 1, about 0.02.
    if (kv::eq(base, py::int_(0))) return py::int_(0);
    return sub(div(kv::getattr(self, kUnitNetValue), base), py::int_(1));
}

py::object annualized_returns(py::handle self) {
    // The trading time is reduced to a date, so the stored start has to be something that can be
    // subtracted from a date, and the difference must have days.
    py::object today = call_method(kv::getattr(run_context(), kTradingDt), kDate);
    py::object days = kv::getattr(sub(today, kv::getattr(self, kStartDate)), kDays);
    // The first day counts, which keeps the divisor at 1 on the start day instead of 0. With
    // DAYS_A_YEAR at 365 and a start 72 days ago the span is 73 and the exponent 5, so a net value
    // of 1.02 gives 1.02 ** 5 - 1, about 0.104.
    py::object span = kv::steal(PyNumber_Float(add(days, py::int_(1)).ptr()));
    py::object exponent = div(kv::getattr(globals[kDaysCnt], kDaysAYear), span);
    py::object grown = kv::steal(PyNumber_Power(kv::getattr(self, kUnitNetValue).ptr(), exponent.ptr(), Py_None));
    return sub(grown, py::int_(1));
}

// The account under the name of a DEFAULT_ACCOUNT_TYPE member, or None.
py::object account_of_kind(py::handle self, const kv::Name& member) {
    // The mapping is searched by the member's name and not by the member itself. A portfolio
    // without such an account yields None, and the error check keeps a failed lookup from passing
    // as that.
    py::object key = kv::getattr(kv::getattr(globals[kDefaultAccountType], member), kName);
    py::object accounts = accounts_of(self);
    if (PyDict_CheckExact(accounts.ptr())) {
        PyObject* v = PyDict_GetItemWithError(accounts.ptr(), key.ptr());
        if (v) return py::reinterpret_borrow<py::object>(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return py::none();
    }
    return accounts.attr("get")(key);
}

py::object positions_view(py::handle self) {
    // Made on first use and then reused. The view keeps the accounts mapping it was given, so
    // accounts have to be added to that mapping in place; putting a new mapping on the portfolio
    // would leave an existing view on the old one.
    py::object view = kv::getattr(self, kMixed);
    if (view.is_none()) {
        view = globals[kMixedPositionsCls](accounts_of(self));
        kv::setattr(self, kMixed, view);
    }
    return view;
}

py::object portfolio_init(kv::Args& a) {
    py::handle self = a[0];
    // The attributes are stored before the event is registered, so the listener finds a complete
    // portfolio whenever it is run. A false register_event skips the registration, and the daily
    // base then changes just by a direct call, copy or set_state.
    kv::setattr(self, kStartDate, a[1]);
    kv::setattr(self, kStaticUnv, a[2]);
    kv::setattr(self, kUnitsAttr, a[3]);
    kv::setattr(self, kAccountsAttr, a[4]);
    kv::setattr(self, kMixed, py::none());
    if (kv::truth(a[5])) call_method(self, kRegisterEvent);
    return py::none();
}

py::object register_event(py::handle self) {
    py::object bus = kv::getattr(run_context(), kEventBus);
    py::object event = kv::getattr(globals[kEVENT], kPreBeforeTrading);
    // A bound method found on the instance, so a subclass's own _pre_before_trading is the one
    // registered.
    py::object listener = kv::getattr(self, kPreBeforeTradingMethod);
    kv::steal(PyObject_CallMethodObjArgs(bus.ptr(), kPrependListener().ptr(), event.ptr(), listener.ptr(), nullptr));
    return py::none();
}

py::object route_order(kv::Args& a) {
    // The kind of the instrument selects the account. A portfolio with no account of that kind
    // raises a KeyError from a dict here and does not drop the order.
    py::object kind = call_method(run_context(), kGetAccountType, a[1]);
    py::object account = kv::steal(PyObject_GetItem(accounts_of(a[0]).ptr(), kind.ptr()));
    py::object order = kv::getattr(account, kOrder);
    // Passes order_book_id, quantity, style and target on unchanged and returns what the account's
    // order gives.
    return order(a[1], a[2], a[3], a[4]);
}

py::object copy_from(py::handle self, py::handle target) {
    // Copies from target into self, for the names that self has. The names are listed before the
    // loop assigns to the same dict. Values are not duplicated, so afterwards both portfolios
    // share the accounts mapping and the positions view; a name that target lacks raises after the
    // earlier ones were assigned.
    py::list names = kv::steal(PyDict_Keys(kv::instance_dict(self).ptr()));
    for (py::handle name : names) {
        py::object value = kv::steal(PyObject_GetAttr(target.ptr(), name.ptr()));
        kv::check(PyObject_SetAttr(self.ptr(), name.ptr(), value.ptr()) == 0);
    }
    return py::none();
}

py::object portfolio_repr(py::handle self) {
    py::dict shown;
    const std::pair<const char*, const kv::Name*> entries[] = {
        {"available_cash", &kAvailableCash}, {"frozen_cash", &kFrozenCash},   {"returns", &kTotalReturns},
        {"market_value", &kMarketValue},     {"portfolio_value", &kTotalValue}, {"starting_value", &kStartingValue},
        {"pnl", &kPnl},                      {"start_date", &kStartDateProp}, {"positions", &kPositions},
        {"datetime", &kDatetime}};
    // The entries are read as properties in the order written, which is also the order shown.
    // Reading positions creates the view if there is none yet, and datetime needs a run context.
    for (const auto& entry : entries) shown[entry.first] = kv::getattr(self, *entry.second);
    py::object text = kv::steal(PyObject_Format(shown.ptr(), kEmpty().ptr()));
    return kv::steal(PyUnicode_FromFormat("Portfolio(%U)", text.ptr()));
}

py::object get_state(py::handle self) {
    py::dict state;
    state[kStateStartDate()] = kv::getattr(self, kStartDate);
    state[kStateStaticUnv()] = kv::getattr(self, kStaticUnv);
    state[kStateUnits()] = kv::getattr(self, kUnitsAttr);
    py::dict accounts;
    // The accounts give their own states, which are gathered in a new dict, so saving does not
    // alter the portfolio. The positions view is left out, because positions_view can make it
    // again from the accounts.
    py::object mine = accounts_of(self);
    for (py::handle pair : call_method(mine, kItems)) {
        py::object key = kv::steal(PySequence_GetItem(pair.ptr(), 0));
        py::object account = kv::steal(PySequence_GetItem(pair.ptr(), 1));
        kv::check(PyDict_SetItem(accounts.ptr(), key.ptr(), call_method(account, kGetState).ptr()) == 0);
    }
    state[kStateAccounts()] = accounts;
    py::object text = kv::lib::jsonpickle().dumps()(state);
    // The result is bytes, and set_state begins with the matching decode.
    return call_method(text, kEncode, kUtf8());
}

py::object set_state(py::handle self, py::handle state) {
    py::object text = call_method(state, kDecode, kUtf8());
    py::object value = kv::jsonpickle_loads(text);
    // These values are assigned one after another as they are read, so a state that lacks a later
    // key raises with the earlier ones already replaced.
    kv::setattr(self, kStartDate, kv::steal(PyObject_GetItem(value.ptr(), kStateStartDate().ptr())));
    kv::setattr(self, kStaticUnv, kv::steal(PyObject_GetItem(value.ptr(), kStateStaticUnv().ptr())));
    kv::setattr(self, kUnitsAttr, kv::steal(PyObject_GetItem(value.ptr(), kStateUnits().ptr())));
    py::object saved = kv::steal(PyObject_GetItem(value.ptr(), kStateAccounts().ptr()));
    // The existing mapping is filled in place and not replaced, so a positions view made before
    // the load shows the loaded accounts. Accounts that the saved state does not mention stay as
    // they are.
    py::object accounts = accounts_of(self);
    for (py::handle pair : call_method(saved, kItems)) {
        py::object key = kv::steal(PySequence_GetItem(pair.ptr(), 0));
        py::object account_state = kv::steal(PySequence_GetItem(pair.ptr(), 1));
        int held = PySequence_Contains(accounts.ptr(), key.ptr());
        kv::check(held >= 0);
        // A saved kind that the portfolio lacks is created from the models the run context gives
        // for it. It is built with 0 and a new Positions container, and the set_state call below
        // then supplies its saved content.
        if (!held) {
            py::object position_model = call_method(run_context(), kGetPositionModel, key);
            py::object positions = globals[kPositionsCls](position_model);
            py::object account_model = call_method(run_context(), kGetAccountModel, key);
            py::object account = account_model(py::int_(0), positions);
            kv::check(PyObject_SetItem(accounts.ptr(), key.ptr(), account.ptr()) == 0);
        }
        // Read back from the mapping, so held and newly made accounts take the same path.
        py::object account = kv::steal(PyObject_GetItem(accounts.ptr(), key.ptr()));
        call_method(account, kSetState, account_state);
    }
    return py::none();
}

// Documentation texts stand on a line of their own.
std::string doc_line(const char* text) { return std::string("\n        ") + text + "\n        "; }

}  // namespace

KV_MODULE(portfolio, m) {
    // Comes first because the functions above find Environment, Positions, merge_dicts and the
    // view class through globals, whose names are set on m here.
    globals.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    m.attr("EVENT") = py::module_::import("vlquant.events").attr("EVENT");
    py::object host_const = py::module_::import("vlquant.const");
    m.attr("DEFAULT_ACCOUNT_TYPE") = host_const.attr("DEFAULT_ACCOUNT_TYPE");
    m.attr("DAYS_CNT") = host_const.attr("DAYS_CNT");
    m.attr("Positions") = py::module_::import("vlquant.model.base_position").attr("Positions");
    m.attr("merge_dicts") = py::module_::import("vlquant.utils").attr("merge_dicts");

    // ---- Portfolio
    kv::ClassBuilder pf("Portfolio", m);
    pf.def("__init__",
           {kv::arg("self"), kv::arg("start_date"), kv::arg("static_unit_net_value"), kv::arg("units"),
            kv::arg("accounts"), kv::arg("register_event", py::bool_(true))},
           portfolio_init);
    // Static, so that the text behind the pointer given to the builder outlives this function.
    static const std::string register_doc = doc_line("注册事件");
    pf.def("register_event", {kv::arg("self")}, [](kv::Args& a) { return register_event(a[0]); },
           register_doc.c_str());
    pf.def("_pre_before_trading", {kv::arg("self"), kv::arg("event")}, [](kv::Args& a) {
        // The event argument is not read. From here on daily_pnl and daily_returns are measured
        // from this net value: right after the call daily_returns is 0, unless the net value
        // itself is 0.
        kv::setattr(a[0], kStaticUnv, kv::getattr(a[0], kUnitNetValue));
        return py::none();
    });
    pf.def("order",
           {kv::arg("self"), kv::arg("order_book_id"), kv::arg("quantity"), kv::arg("style"),
            kv::arg("target", py::bool_(false))},
           route_order);
    pf.def("copy", {kv::arg("self"), kv::arg("target")}, [](kv::Args& a) { return copy_from(a[0], a[1]); });
    pf.def("get_state", {kv::arg("self")}, [](kv::Args& a) { return get_state(a[0]); });
    pf.def("set_state", {kv::arg("self"), kv::arg("state")}, [](kv::Args& a) { return set_state(a[0], a[1]); });
    pf.def("__repr__", {kv::arg("self")}, [](kv::Args& a) { return portfolio_repr(a[0]); });

    // Properties in their order, with their documentation texts.
    using Getter = py::object (*)(py::handle);
    // One row of the property table. The getters capture nothing, so a plain function pointer can
    // hold them; a null doc means the property has no documentation text.
    struct Prop {
        const char* name;
        Getter get;
        const char* doc;
    };
    // Several getters read other properties by name, so replacing one in a subclass reaches those
    // built on it. Units also serve as the starting value, as a unit counts as 1 at the start.
    // With 1,000,000 units, a total value of 1,050,000 and a stored net value of 1.03, the net
    // value is 1.05, pnl is 50,000 and daily_pnl is 1,050,000 - 1,030,000 = 20,000.
    static const Prop props[] = {
        {"cash", [](py::handle s) { return account_sum(s, kCash); }, "[float] 可用资金"},
        {"frozen_cash", [](py::handle s) { return account_sum(s, kFrozenCash); }, nullptr},
        {"market_value", [](py::handle s) { return account_sum(s, kMarketValue); }, "[float] 市值"},
        {"transaction_cost", [](py::handle s) { return account_sum(s, kTransactionCost); }, nullptr},
        {"dividend_receivable", [](py::handle s) { return dividend_sum(s); }, nullptr},
        {"total_value", [](py::handle s) { return account_sum(s, kTotalValue); }, "[float]总权益"},
        {"available_cash", [](py::handle s) { return kv::getattr(s, kCash); }, nullptr},
        {"portfolio_value", [](py::handle s) { return kv::getattr(s, kTotalValue); }, nullptr},
        {"returns", [](py::handle s) { return kv::getattr(s, kTotalReturns); }, nullptr},
        {"starting_value", [](py::handle s) { return kv::getattr(s, kUnits); }, nullptr},
        {"starting_cash", [](py::handle s) { return kv::getattr(s, kUnits); }, nullptr},
        {"units", [](py::handle s) { return kv::getattr(s, kUnitsAttr); }, "[float] 份额"},
        {"start_date", [](py::handle s) { return kv::getattr(s, kStartDate); }, "[datetime.datetime] 策略投资组合的开始日期"},
        {"static_unit_net_value", [](py::handle s) { return kv::getattr(s, kStaticUnv); }, nullptr},
        {"accounts", [](py::handle s) { return accounts_of(s); }, "[dict] 账户字典"},
        {"unit_net_value", [](py::handle s) { return unit_net_value(s); }, "[float] 实时净值"},
        {"total_returns", [](py::handle s) { return sub(kv::getattr(s, kUnitNetValue), py::int_(1)); }, "[float] 累计收益率"},
        {"pnl", [](py::handle s) { return mul(sub(kv::getattr(s, kUnitNetValue), py::int_(1)), kv::getattr(s, kUnits)); }, nullptr},
        {"daily_pnl",
         [](py::handle s) { return sub(kv::getattr(s, kTotalValue), mul(kv::getattr(s, kStaticUnv), kv::getattr(s, kUnits))); },
         "[float] 当日盈亏"},
        {"daily_returns", [](py::handle s) { return daily_returns(s); }, "[float] 当前最新一天的日收益"},
        {"annualized_returns", [](py::handle s) { return annualized_returns(s); }, "[float] 累计年化收益率"},
        {"stock_account", [](py::handle s) { return account_of_kind(s, kStock); }, "[StockAccount] 股票账户"},
        {"future_account", [](py::handle s) { return account_of_kind(s, kFuture); }, "[FutureAccount] 期货账户"},
        {"option_account", [](py::handle s) { return account_of_kind(s, kOption); }, "[OptionAccount] 期权账户"},
        {"datetime", [](py::handle s) { return kv::getattr(run_context(), kCalendarDt); }, nullptr},
        {"positions", [](py::handle s) { return positions_view(s); }, "[dict] 持仓"},
    };
    static std::vector<std::string> docs;
    // Room for one text per property is set aside before the first is added. If the vector grew
    // during the loop, its strings would move and the pointers already handed to the builder could
    // dangle.
    docs.reserve(sizeof(props) / sizeof(props[0]));
    for (const Prop& p : props) {
        const char* doc = nullptr;
        if (p.doc) {
            docs.push_back(doc_line(p.doc));
            doc = docs.back().c_str();
        }
        Getter get = p.get;
        // The empty body stands in the setter's place, so these properties come without a function
        // that assigns them.
        pf.def_property(p.name, [get](kv::Args& a) { return get(a[0]); }, kv::Body(), doc);
    }
    m.attr("Portfolio") = pf.build();

    // ---- MixedPositions
    kv::ClassBuilder mp("MixedPositions", m, py::make_tuple(kv::lib::builtins().dict()));
    mp.def_fixed("__init__", {"self", "accounts"}, [](PyObject* const* a) { return view_init(a[0], a[1]); });
    // Also callable as a normal method; subscripts reach the same function through view_subscript.
    mp.def_fixed("__missing__", {"self", "key"}, [](PyObject* const* a) { return view_missing(a[0], a[1]); });
    mp.def_fixed("__contains__", {"self", "item"},
                 [](PyObject* const* a) { return py::bool_(view_contains(a[0], a[1])); });
    mp.def_fixed("__len__", {"self"}, [](PyObject* const* a) { return view_len(a[0]); });
    mp.def_fixed("__iter__", {"self"}, [](PyObject* const* a) {
        // The lambda owns a reference to the view, so an iterator still in use keeps the view
        // alive after the caller has dropped it.
        py::object self = py::reinterpret_borrow<py::object>(a[0]);
        return kv::lazy_iterator([self]() -> py::object { return sorted_keys(self); });
    });
    mp.def_fixed("items", {"self"}, [](PyObject* const* a) {
        py::object self = py::reinterpret_borrow<py::object>(a[0]);
        return kv::lazy_items([self]() { return merged_items(self); });
    });
    // Gives a new sorted list and not a live dict view, so later changes to the accounts do not
    // show in it.
    mp.def_fixed("keys", {"self"}, [](PyObject* const* a) { return py::object(sorted_keys(a[0])); });
    mp.def_fixed("__repr__", {"self"}, [](PyObject* const* a) { return py::object(kv::repr(sorted_keys(a[0]))); });
    mp.def("get", {kv::arg("self"), kv::arg("key"), kv::arg("default", py::none())},
           [](kv::Args& a) { return view_get(a[0], a[1], a[2]); });
    mp.def_fixed("values", {"self"}, [](PyObject* const* a) { return view_values(a[0]); });
    py::object view_cls = mp.build();
    // Taken from the class dict, which yields the raw function without binding. That is the object
    // a type lookup finds, so view_subscript can compare the pointers; the released reference
    // keeps it alive.
    own_missing = py::object(view_cls.attr("__dict__")[kMissing()]).release().ptr();
    // Set after the class is built, since the type and its slot table have to exist. Until
    // own_missing is filled on the line above, view_subscript would fall back to dict's subscript.
    reinterpret_cast<PyTypeObject*>(view_cls.ptr())->tp_as_mapping->mp_subscript = view_subscript;
    m.attr("MixedPositions") = view_cls;
}
