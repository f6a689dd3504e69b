// korvane.mod.stock.decider.tax: the tax (stamp duty) of one trade; only
// sales of stocks are taxed.
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {


// Builds the tax deciders: one that charges a rate on the value sold, and two for futures and
// options that return zero. For stocks, get_tax unpacks the trade and passes its parts to cal_tax,
// which looks up the instrument in the current environment and tests its type, then the side. The
// rate lives on the decider, and the module must bind its globals before cal_tax can find
// Environment and SIDE.
kv::Globals globals;
const kv::Name kEnvironment{"Environment"};
const kv::Name kSIDE{"SIDE"};
const kv::Name kGetInstance{"get_instance"};
const kv::Name kGetInstrument{"get_instrument"};
const kv::Name kSell{"SELL"};
const kv::Name kType{"type"};
const kv::Name kStock{"stock"};
const kv::Name kRate{"rate"};
const kv::Name kCalTax{"cal_tax"};
const kv::Name kOrderBookId{"order_book_id"};
const kv::Name kLastPrice{"last_price"};
const kv::Name kSide{"side"};
const kv::Name kLastQuantity{"last_quantity"};


py::object stock_get_tax(py::handle self, py::handle trade) {
    py::object order_book_id = kv::getattr(trade, kOrderBookId);
    py::object price = kv::getattr(trade, kLastPrice);
    py::object side = kv::getattr(trade, kSide);
    py::object amount = kv::getattr(trade, kLastQuantity);
    // Goes through the object's own cal_tax, so a subclass can replace the formula alone. The
    // arguments are positional, in the order id, price, quantity, side.
    return kv::steal(PyObject_CallMethodObjArgs(self.ptr(), kCalTax().ptr(), order_book_id.ptr(), price.ptr(),
                                                amount.ptr(), side.ptr(), nullptr));
}

py::object cal_tax(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side) {
    py::object env = kv::steal(PyObject_CallMethodNoArgs(globals[kEnvironment].ptr(), kGetInstance().ptr()));
    py::object instrument = kv::steal(PyObject_CallMethodOneArg(env.ptr(), kGetInstrument().ptr(), symbol.ptr()));
    // The type is tested before anything is multiplied, so other instruments, funds included,
    // return the int 0 whichever side they are on.
    if (kv::compare(kv::getattr(instrument, kType), kStock(), Py_NE)) return py::int_(0);
    py::object cost_money = kv::steal(PyNumber_Multiply(price.ptr(), amount.ptr()));
    // The tax is value times rate, with no minimum and no rounding: 1000 shares sold at 10.0 with
    // rate 0.001 cost about 10. A purchase falls through to zero.
    if (kv::eq(side, kv::getattr(globals[kSIDE], kSell))) return kv::steal(PyNumber_Multiply(cost_money.ptr(), kv::getattr(self, kRate).ptr()));
    return py::int_(0);
}

// A decider that charges nothing, whatever the trade.
py::object untaxed(py::module_& m, const char* name, py::handle base) {
    kv::ClassBuilder cls(name, m, py::make_tuple(base));
    cls.def("__init__", {kv::arg("self"), kv::arg("rate", py::int_(0))}, [](kv::Args& a) {
        kv::setattr(a[0], kRate, a[1]);
        return py::none();
    });
    // The stored rate is not consulted, so passing a nonzero rate still gives zero.
    cls.def_fixed("get_tax", {"self", "trade"}, [](PyObject* const*) { return py::object(py::int_(0)); });
    return cls.build();
}

}  // namespace

KV_MODULE(tax, m) {
    globals.bind(m);
    const auto& abc = kv::lib::abc();
    m.attr("abc") = abc.module();
    m.attr("with_metaclass") = kv::lib::six().module().attr("with_metaclass");
    m.attr("SIDE") = py::module_::import("vlquant.const").attr("SIDE");
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");

    kv::ClassBuilder base("BaseTax", m, py::tuple(), abc.ABCMeta());
    py::object abstract = kv::function(base.info("get_tax", nullptr), {kv::arg("self"), kv::arg("trade")},
                                       [](kv::Args&) -> py::object { kv::raise_exc(PyExc_NotImplementedError); });
    // An abstract method under ABCMeta: a subclass must define get_tax before it can be
    // instantiated.
    base.attr("get_tax", abc.abstractmethod()(abstract));
    py::object BaseTax = base.build();
    m.attr("BaseTax") = BaseTax;

    kv::ClassBuilder stock("StockTax", m, py::make_tuple(BaseTax));
    stock.def("__init__", {kv::arg("self"), kv::arg("rate", py::none())}, [](kv::Args& a) {
        // Just None selects the default of 0.001, so an explicit rate of 0 is kept and turns the
        // tax off.
        kv::setattr(a[0], kRate, a[1].is_none() ? py::object(py::float_(0.001)) : py::reinterpret_borrow<py::object>(a[1]));
        return py::none();
    });
    stock.def_fixed("get_tax", {"self", "trade"}, [](PyObject* const* a) { return stock_get_tax(a[0], a[1]); });
    stock.def_fixed("cal_tax", {"self", "symbol", "price", "amount", "side"},
                    [](PyObject* const* a) { return cal_tax(a[0], a[1], a[2], a[3], a[4]); });
    m.attr("StockTax") = stock.build();
    // Two calls create two distinct classes with the same behaviour, so isinstance can tell them
    // apart.
    m.attr("FutureTax") = untaxed(m, "FutureTax", BaseTax);
    m.attr("OptionTax") = untaxed(m, "OptionTax", BaseTax);
}
