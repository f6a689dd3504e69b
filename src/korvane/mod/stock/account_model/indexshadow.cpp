// korvane.mod.stock.account_model.indexshadow: a stock account that spends
// all its cash on the run's benchmark at its first usable price, then holds.
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {


// Registers listeners on the environment's event bus and turns the account's cash into a benchmark
// position on a bar or tick. Both price handlers first check whether `_positions` is empty; if it
// is, they take the benchmark's price from the event and pass it to buy, which writes the
// quantity, the average price and the remaining cash. An entry in `_positions` makes later price
// events return early. The constructor has to run before such an event arrives, because it stores
// the benchmark that the handlers read.
kv::Globals globals;
const kv::Name kEnvironment{"Environment"};
const kv::Name kEVENT{"EVENT"};
const kv::Name kIsValidPrice{"is_valid_price"};
const kv::Name kGetInstance{"get_instance"};
const kv::Name kConfig{"config"};
const kv::Name kBase{"base"};
const kv::Name kBenchmark{"benchmark"};
const kv::Name kEventBus{"event_bus"};
const kv::Name kPrependListener{"prepend_listener"};
const kv::Name kSettlement{"SETTLEMENT"};
const kv::Name kPreBeforeTrading{"PRE_BEFORE_TRADING"};
const kv::Name kPreBar{"PRE_BAR"};
const kv::Name kTick{"TICK"};
const kv::Name kOnSettlement{"_on_settlement"};
const kv::Name kBeforeTrading{"_before_trading"};
const kv::Name kOnBar{"_on_bar"};
const kv::Name kOnTick{"_on_tick"};
const kv::Name kPositions{"_positions"};
const kv::Name kTotalCash{"_total_cash"};
const kv::Name kQuantity{"_quantity"};
const kv::Name kAvgPrice{"_avg_price"};
const kv::Name kGetOrCreate{"get_or_create"};
const kv::Name kBarDict{"bar_dict"};
const kv::Name kTickAttr{"tick"};
const kv::Name kClose{"close"};
const kv::Name kLast{"last"};
const kv::Name kOrderBookId{"order_book_id"};
const kv::Name kInit{"__init__"};

PyObject* account_cls = nullptr;  // set when built, for super()

py::object run_context() { return kv::steal(PyObject_CallMethodNoArgs(globals[kEnvironment].ptr(), kGetInstance().ptr())); }

py::object account_init(kv::Args& a) {
    py::handle self = a[0];
    // The class and the instance are passed explicitly, since a C++ function has no enclosing
    // class body from which a bare super() could find them.
    py::object parent = kv::lib::builtins().super()(py::handle(account_cls), self);
    kv::getattr(parent, kInit)(a[1], a[2], a[3], a[4]);
    py::object benchmark = kv::getattr(kv::getattr(kv::getattr(run_context(), kConfig), kBase), kBenchmark);
    kv::setattr(self, kBenchmark, benchmark);
    return py::none();
}

py::object register_event(py::handle self) {
    py::object bus = kv::getattr(run_context(), kEventBus);
    // Pairs of event name and method name. The class built below defines only the bar and tick
    // handlers, so the settlement and before-trading ones have to be inherited.
    const std::pair<const kv::Name*, const kv::Name*> listeners[] = {
        {&kSettlement, &kOnSettlement}, {&kPreBeforeTrading, &kBeforeTrading}, {&kPreBar, &kOnBar}, {&kTick, &kOnTick}};
    for (const auto& entry : listeners) {
        py::object event = kv::getattr(globals[kEVENT], *entry.first);
        py::object handler = kv::getattr(self, *entry.second);
        kv::steal(PyObject_CallMethodObjArgs(bus.ptr(), kPrependListener().ptr(), event.ptr(), handler.ptr(), nullptr));
    }
    return py::none();
}

// Counts entries and not their quantities, so an entry with quantity zero also counts as a
// holding.
bool holding(py::handle self) {
    Py_ssize_t n = PyObject_Length(kv::getattr(self, kPositions).ptr());
    kv::check(n >= 0);
    return n != 0;
}

// Spends the cash on the benchmark at `price`, when the price is usable.
void buy(py::handle self, py::handle benchmark, py::handle price) {
    // Returning before get_or_create leaves `_positions` untouched, so the next bar or tick tries
    // again.
    if (!kv::truth(globals[kIsValidPrice](price))) return;
    py::object position = kv::getattr(self, kPositions).attr(kGetOrCreate())(benchmark);
    py::object cash = kv::getattr(self, kTotalCash);
    py::object ratio = kv::steal(PyNumber_TrueDivide(cash.ptr(), price.ptr()));
    // Truncation keeps the cost within the cash: 1000 at a price of 3 gives 333.33, hence 333
    // units, 999 spent and 1 left.
    py::object quantity = kv::steal(PyNumber_Long(ratio.ptr()));
    kv::setattr(position, kQuantity, quantity);
    kv::setattr(position, kAvgPrice, price);
    py::object spent = kv::steal(PyNumber_Multiply(quantity.ptr(), price.ptr()));
    // The result has to be stored back: for an immutable number such as a float, the in-place
    // operator returns a new object and leaves the attribute as it was.
    py::object left = kv::steal(PyNumber_InPlaceSubtract(kv::getattr(self, kTotalCash).ptr(), spent.ptr()));
    kv::setattr(self, kTotalCash, left);
}

py::object on_bar(py::handle self, py::handle event) {
    if (holding(self)) return py::none();
    py::object benchmark = kv::getattr(self, kBenchmark);
    py::object bar = kv::steal(PyObject_GetItem(kv::getattr(event, kBarDict).ptr(), benchmark.ptr()));
    buy(self, benchmark, kv::getattr(bar, kClose));
    return py::none();
}

py::object on_tick(py::handle self, py::handle event) {
    if (holding(self)) return py::none();
    py::object tick = kv::getattr(event, kTickAttr);
    py::object benchmark = kv::getattr(self, kBenchmark);
    // A tick event carries a single instrument, so ticks of others are passed over; a bar event
    // carries a mapping, from which on_bar picks the benchmark by key.
    if (kv::compare(kv::getattr(tick, kOrderBookId), benchmark, Py_NE)) return py::none();
    buy(self, benchmark, kv::getattr(tick, kLast));
    return py::none();
}

}  // namespace

KV_MODULE(indexshadow, m) {
    globals.bind(m);
    py::object StockAccount =
        py::module_::import("korvane.mod.stock.account_model.stock_account").attr("StockAccount");
    // The functions above look up Environment, EVENT and is_valid_price by name through `globals`,
    // so these attributes must be in place before an account is constructed.
    m.attr("StockAccount") = StockAccount;
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    m.attr("EVENT") = py::module_::import("vlquant.events").attr("EVENT");
    m.attr("is_valid_price") = py::module_::import("vlquant.utils").attr("is_valid_price");

    kv::ClassBuilder cls("BenchmarkAccount", m, py::make_tuple(StockAccount));
    py::object no_trades = kv::steal(PySet_New(nullptr));  // the one default set, as a def's default is
    cls.def("__init__",
            {kv::arg("self"), kv::arg("total_cash"), kv::arg("positions"), kv::arg("backward_trade_set", no_trades),
             kv::arg("dividend_receivable", py::none())},
            account_init);
    cls.def("register_event", {kv::arg("self")}, [](kv::Args& a) { return register_event(a[0]); });
    cls.def_fixed("_on_bar", {"self", "event"}, [](PyObject* const* a) { return on_bar(a[0], a[1]); });
    cls.def_fixed("_on_tick", {"self", "event"}, [](PyObject* const* a) { return on_tick(a[0], a[1]); });
    py::object BenchmarkAccount = cls.build();
    // Must be set before the first account is constructed, because account_init hands it to
    // super().
    account_cls = BenchmarkAccount.ptr();
    m.attr("BenchmarkAccount") = BenchmarkAccount;
}
