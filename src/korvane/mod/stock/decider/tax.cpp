// korvane.mod.stock.decider.tax: the tax (stamp duty) of one trade; only
// sales of stocks are taxed.
#include "kvcore/fastattr.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {


// Computes the tax of a trade as price * quantity * rate for sales of stocks, and 0 otherwise.
// get_tax of the stock class takes the trade apart and hands the pieces to cal_tax, which asks the
// run context for the instrument and needs the rate set by the initialiser. The futures and option
// classes share one builder and answer 0 without looking at the trade.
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

const kv::Global gEnvironment{kEnvironment};
const kv::GlobalMember kSideSell{kSIDE, kSell};
const kv::Attr aOrderBookId{kOrderBookId};
const kv::Attr aLastPrice{kLastPrice};
const kv::Attr aSide{kSide};
const kv::Attr aLastQuantity{kLastQuantity};
const kv::Attr aType{kType};
const kv::Attr aRate{kRate};
const kv::Method mGetInstance{kGetInstance};
const kv::Method mGetInstrument{kGetInstrument};
const kv::Method mCalTax{kCalTax};
PyObject* own_cal_tax = nullptr;  // the method as built, run directly where nothing replaced it

// Declared ahead because stock_get_tax calls the body directly.
py::object cal_tax(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side);

py::object stock_get_tax(py::handle self, py::handle trade) {
    // The four values are read from the trade before the dispatch, so a subclass that replaces
    // cal_tax receives plain arguments and does not need the trade object.
    py::object order_book_id = aOrderBookId(trade);
    py::object price = aLastPrice(trade);
    py::object side = aSide(trade);
    py::object amount = aLastQuantity(trade);
    if (mCalTax.runs(self, own_cal_tax)) return cal_tax(self, order_book_id, price, amount, side);
    return mCalTax(self, order_book_id, price, amount, side);
}

py::object cal_tax(py::handle self, py::handle symbol, py::handle price, py::handle amount, py::handle side) {
    py::object env = mGetInstance(gEnvironment(globals));
    py::object instrument = mGetInstrument(env, symbol);
    // Instruments of another type leave here with the int 0, before price and amount are
    // multiplied.
    if (kv::compare(aType(instrument), kStock(), Py_NE)) return py::int_(0);
    // The product is formed for purchases too, so a price and amount that cannot be multiplied
    // raise on either side. A sale of 1,000 at 10.0 with the rate 0.001 pays 10.0; a purchase
    // gives the int 0.
    py::object cost_money = kv::steal(PyNumber_Multiply(price.ptr(), amount.ptr()));
    if (kv::eq(side, kSideSell.get(globals))) return kv::steal(PyNumber_Multiply(cost_money.ptr(), aRate(self).ptr()));
    return py::int_(0);
}

// A decider that charges nothing, whatever the trade.
py::object untaxed(py::module_& m, const char* name, py::handle base) {
    kv::ClassBuilder cls(name, m, py::make_tuple(base));
    // The rate is accepted and stored so that construction matches StockTax, but get_tax below
    // does not read it.
    cls.def("__init__", {kv::arg("self"), kv::arg("rate", py::int_(0))}, [](kv::Args& a) {
        kv::setattr(a[0], kRate, a[1]);
        return py::none();
    });
    cls.def_fixed("get_tax", {"self", "trade"}, [](PyObject* const*) { return py::object(py::int_(0)); });
    return cls.build();
}

}  // namespace

KV_MODULE(tax, m) {
    // Needed before the first tax is computed, because cal_tax finds Environment and SIDE through
    // it.
    globals.bind(m);
    const auto& abc = kv::lib::abc();
    m.attr("abc") = abc.module();
    m.attr("with_metaclass") = kv::lib::six().module().attr("with_metaclass");
    m.attr("SIDE") = py::module_::import("vlquant.const").attr("SIDE");
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");

    kv::ClassBuilder base("BaseTax", m, py::tuple(), abc.ABCMeta());
    // Marked abstract below, so ABCMeta refuses to instantiate a subclass without get_tax; a call
    // through super() raises NotImplementedError.
    py::object abstract = kv::function(base.info("get_tax", nullptr), {kv::arg("self"), kv::arg("trade")},
                                       [](kv::Args&) -> py::object { kv::raise_exc(PyExc_NotImplementedError); });
    base.attr("get_tax", abc.abstractmethod()(abstract));
    py::object BaseTax = base.build();
    m.attr("BaseTax") = BaseTax;

    kv::ClassBuilder stock("StockTax", m, py::make_tuple(BaseTax));
    stock.def("__init__", {kv::arg("self"), kv::arg("rate", py::none())}, [](kv::Args& a) {
        // None selects the rate 0.001. An explicit 0 is not None, so it is kept and makes sales
        // free of tax.
        kv::setattr(a[0], kRate, a[1].is_none() ? py::object(py::float_(0.001)) : py::reinterpret_borrow<py::object>(a[1]));
        return py::none();
    });
    stock.def_fixed("get_tax", {"self", "trade"}, [](PyObject* const* a) { return stock_get_tax(a[0], a[1]); });
    stock.def_fixed("cal_tax", {"self", "symbol", "price", "amount", "side"},
                    [](PyObject* const* a) { return cal_tax(a[0], a[1], a[2], a[3], a[4]); });
    py::object StockTax = stock.build();
    // The released reference keeps the function alive for the process, as stock_get_tax compares
    // this pointer with what the instance's type finds.
    own_cal_tax = py::object(StockTax.attr("cal_tax")).release().ptr();
    m.attr("StockTax") = StockTax;
    m.attr("FutureTax") = untaxed(m, "FutureTax", BaseTax);
    m.attr("OptionTax") = untaxed(m, "OptionTax", BaseTax);
}
