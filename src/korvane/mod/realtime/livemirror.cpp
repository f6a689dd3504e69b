// korvane.mod.realtime.livemirror: orders fanned out over live trading
// accounts, and a live stock or credit account's cash and positions copied
// into the stock account of an engine portfolio.
//
// The module imports nothing: it works on the objects it is handed, through
// their attribute and operation names.
#include <utility>
#include <vector>

#include "kvcore/kvcore.hpp"
#include "kvcore/optattr.hpp"
#include "kvcore/pycalls.hpp"
#include "kvcore/pyseq.hpp"

namespace {

const kv::Name kSymbol{"symbol"};
const kv::Name kAmount{"amount"};
const kv::Name kPrice{"price"};
const kv::Name kTradeApi{"trade_api"};
const kv::Name kTradeApis{"trade_apis"};
const kv::Name kSignalMode{"signal_mode"};
const kv::Name kOrder{"order"};
const kv::Name kPortfolio{"portfolio"};
const kv::Name kPositions{"positions"};
const kv::Name kStockAccount{"stock_account"};
const kv::Name kPositionsAttr{"_positions"};
const kv::Name kGetOrCreate{"get_or_create"};
const kv::Name kItems{"items"};
const kv::Name kAvailableCash{"available_cash"};
const kv::Name kFrozenCash{"frozen_cash"};
const kv::Name kCostBasis{"cost_basis"};
const kv::Name kFrozenAmount{"frozen_amount"};
const kv::Name kFrozenCashAttr{"_frozen_cash"};
const kv::Name kTotalCashAttr{"_total_cash"};
const kv::Name kQuantityAttr{"_quantity"};
const kv::Name kAvgPriceAttr{"_avg_price"};
const kv::Name kNonClosableAttr{"_non_closable"};
const kv::Name kFrozenAttr{"_frozen"};
const kv::Name kTransactionCostAttr{"_transaction_cost"};

// ---- copying live records into engine objects
//
// Every live value is read before anything is written, so that a record
// lacking a field leaves the engine objects as they were.

struct LiveCash {
    py::object frozen, total;
};

LiveCash read_cash(py::handle real_account) {
    py::object frozen = kv::getattr(real_account, kFrozenCash);
    py::object available = kv::getattr(real_account, kAvailableCash);
    return {frozen, kv::add(available, frozen)};
}

void write_cash(py::handle account, const LiveCash& cash) {
    kv::setattr(account, kFrozenCashAttr, cash.frozen);
    kv::setattr(account, kTotalCashAttr, cash.total);
}

struct LivePosition {
    py::object amount, cost_basis, frozen_amount;
};

LivePosition read_position(py::handle real_position) {
    LivePosition p;
    p.amount = kv::getattr(real_position, kAmount);
    p.cost_basis = kv::getattr(real_position, kCostBasis);
    p.frozen_amount = kv::getattr(real_position, kFrozenAmount);
    return p;
}

void write_position(py::handle position, const LivePosition& p) {
    py::int_ zero(0);
    kv::setattr(position, kQuantityAttr, p.amount);
    kv::setattr(position, kAvgPriceAttr, p.cost_basis);
    kv::setattr(position, kNonClosableAttr, zero);
    kv::setattr(position, kFrozenAttr, p.frozen_amount);
    kv::setattr(position, kTransactionCostAttr, zero);
}

// The keys of the engine container that the live mapping lacks, in the
// container's order; collected before anything is removed, so the container
// is never changed while walked.
std::vector<py::object> stale_keys(py::handle positions, py::handle real_positions) {
    std::vector<py::object> stale;
    kv::for_each(positions, [&](const py::object& key) {
        int held = PySequence_Contains(real_positions.ptr(), key.ptr());
        kv::check(held >= 0);
        if (!held) stale.push_back(key);
    });
    return stale;
}

void remove_keys(py::handle positions, const std::vector<py::object>& keys) {
    for (const py::object& key : keys) kv::check(PyObject_DelItem(positions.ptr(), key.ptr()) == 0);
}

// ---- TradeProxy

py::object proxy_init(kv::Args& a) {
    py::handle self = a[0], trade_api = a[1];
    if (PyList_Check(trade_api.ptr())) {
        py::object first = kv::steal(PySequence_GetItem(trade_api.ptr(), 0));
        kv::setattr(self, kTradeApi, first);
        kv::setattr(self, kTradeApis, trade_api);
    } else {
        kv::setattr(self, kTradeApi, trade_api);
        kv::setattr(self, kTradeApis, py::none());
    }
    kv::setattr(self, kSignalMode, a[2]);
    return py::none();
}

py::object call_order(py::handle account, py::handle args, py::handle kwargs) {
    py::object order = kv::getattr(account, kOrder);
    return kv::steal(PyObject_Call(order.ptr(), args.ptr(), kwargs.ptr()));
}

py::object proxy_order(kv::Args& a) {
    py::handle self = a[0], args = a[1], kwargs = a[2];
    py::object accounts = kv::getattr(self, kTradeApis);
    if (accounts.is_none()) return call_order(kv::getattr(self, kTradeApi), args, kwargs);
    // The accounts the list holds when the call starts, each with keywords of its own.
    py::object snapshot = kv::steal(PySequence_List(accounts.ptr()));
    py::list results;
    kv::for_each(snapshot, [&](const py::object& account) {
        py::object own = kv::steal(PyDict_Copy(kwargs.ptr()));
        results.append(call_order(account, args, own));
    });
    return std::move(results);
}

// The live account read by `portfolio` and `positions`: the wrapped object's
// own `trade_api` when it has one (a proxy), else the object itself.
py::object read_account(py::handle self) {
    py::object account = kv::getattr(self, kTradeApi);
    py::object inner = kv::attr_or_null(account, kTradeApi);
    return inner ? inner : account;
}

py::object live_portfolio(py::handle self) { return kv::getattr(read_account(self), kPortfolio); }
py::object live_positions(py::handle self) { return kv::getattr(read_account(self), kPositions); }

py::object sync_to_portfolio(py::handle self, py::handle portfolio_obj) {
    py::object account = kv::getattr(portfolio_obj, kStockAccount);
    py::object real_account = live_portfolio(self);
    py::object real_positions = live_positions(self);

    LiveCash cash = read_cash(real_account);
    // Each record is placed under its own symbol, not under its mapping key.
    std::vector<std::pair<py::object, LivePosition>> records;
    py::object items = kv::call_method(real_positions, kItems);
    kv::for_each(items, [&](const py::object& pair) {
        py::object record = kv::unpack2(pair).second;
        py::object symbol = kv::getattr(record, kSymbol);
        records.emplace_back(symbol, read_position(record));
    });

    py::object positions = kv::getattr(account, kPositionsAttr);
    std::vector<py::object> stale = stale_keys(positions, real_positions);
    write_cash(account, cash);
    remove_keys(positions, stale);
    for (const auto& record : records)
        write_position(kv::call_method(positions, kGetOrCreate, record.first), record.second);
    return py::reinterpret_borrow<py::object>(portfolio_obj);
}

// ---- OrderPolicy

py::object policy_init(kv::Args& a) {
    kv::setattr(a[0], kSymbol, a[1]);
    kv::setattr(a[0], kAmount, a[2]);
    kv::setattr(a[0], kPrice, a[3]);
    return py::none();
}

const char* const kCleanPositionsDoc =
    "\n"
    "    清空无效的持仓\n"
    "    :param positions:\n"
    "    :param real_positions:\n"
    "    :return:\n"
    "    ";

}  // namespace

KV_MODULE(livemirror, m) {
    py::options options;
    options.disable_function_signatures();

    kv::ClassBuilder proxy("TradeProxy", m);
    proxy.def("__init__", {kv::arg("self"), kv::arg("trade_api"), kv::arg("signal_mode", py::bool_(true))},
              proxy_init);
    proxy.def("order", {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")}, proxy_order);
    proxy.def_property("portfolio", [](kv::Args& a) { return live_portfolio(a[0]); });
    proxy.def_property("positions", [](kv::Args& a) { return live_positions(a[0]); });
    proxy.def("sync_to_portfolio", {kv::arg("self"), kv::arg("portfolio_obj")},
              [](kv::Args& a) { return sync_to_portfolio(a[0], a[1]); });
    m.attr("TradeProxy") = proxy.build();

    kv::ClassBuilder policy("OrderPolicy", m);
    policy.def("__init__", {kv::arg("self"), kv::arg("symbol"), kv::arg("amount"), kv::arg("price")}, policy_init);
    policy.def("get_vary_amount", {kv::arg("self")}, [](kv::Args& a) { return kv::getattr(a[0], kAmount); });
    policy.def("get_vary_price", {kv::arg("self")}, [](kv::Args& a) { return kv::getattr(a[0], kPrice); });
    m.attr("OrderPolicy") = policy.build();

    kv::def(m, "_async_account", {kv::arg("account"), kv::arg("real_account")}, [](kv::Args& a) {
        write_cash(a[0], read_cash(a[1]));
        return py::none();
    });
    kv::def(m, "_async_position", {kv::arg("position"), kv::arg("real_position")}, [](kv::Args& a) {
        write_position(a[0], read_position(a[1]));
        return py::none();
    });
    kv::def(m, "_clean_positions", {kv::arg("positions"), kv::arg("real_positions")}, [](kv::Args& a) {
        remove_keys(a[0], stale_keys(a[0], a[1]));
        return py::none();
    }, kCleanPositionsDoc);
}
