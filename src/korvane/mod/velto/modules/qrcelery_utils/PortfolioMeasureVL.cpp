// korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasureVL: the stock
// market's portfolio measure, giving the measure base its index close prices
// and the stock market's trade days.
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {

// Supplies the stock market's data to the base measure: the constructor stores a price function
// and an adjustment mode on the instance, and get_index_price reads both back at each call. The
// trade days come from the shared calendar function under a fixed market name.
kv::Globals g;
const kv::Name kBase{"PortfolioMeasure"};
const kv::Name kGetAllTradeDays{"getAllTradeDays"};
const kv::Name kGetPriceStock{"get_price_stock"};
const kv::Name kHqApi{"hq_api"};
const kv::Name kFq{"fq"};
const kv::Name kInit{"__init__"};
const kv::Name kEmpty{"empty"};
const kv::Name kClose{"close"};
const kv::Name kStock{"STOCK"};

PyObject* measure_cls = nullptr;  // set when built, for super()

py::object measure_init(py::handle self) {
    // A native function has no class cell for a bare super(), so both arguments are given. Using
    // this class rather than the type of self keeps a subclass from calling back into this
    // constructor endlessly.
    py::object parent = kv::lib::builtins().super()(py::handle(measure_cls), self);
    kv::getattr(parent, kInit)();
    // Set after the base constructor, so these values win over any it assigned. As an instance
    // attribute, a plain Python function is not bound and gets no self.
    kv::setattr(self, kHqApi, g[kGetPriceStock]);
    kv::setattr(self, kFq, py::str("pre"));
    return py::none();
}

// Close prices of `symbol` between the two dates, as the price source indexes
// them; a new empty series when it has no rows.
py::object get_index_price(py::handle self, py::handle symbol, py::handle start_date, py::handle end_date) {
    py::object hq_api = kv::getattr(self, kHqApi);
    py::list symbols;
    symbols.append(symbol);
    py::list fields;
    fields.append(kClose());
    // For symbol S with the initial mode, this calls hq_api([S], start_date=..., end_date=...,
    // fields=["close"], fq="pre"), and the result is answer[S]["close"].
    py::object answer = hq_api(symbols, py::arg("start_date") = start_date, py::arg("end_date") = end_date,
                               py::arg("fields") = fields, py::arg("fq") = kv::getattr(self, kFq));
    py::object table = kv::steal(PyObject_GetItem(answer.ptr(), symbol.ptr()));
    // Tested before the column is read, so an empty table need not have a close column.
    if (kv::truth(kv::getattr(table, kEmpty))) return kv::lib::pandas().Series()();
    return kv::steal(PyObject_GetItem(table.ptr(), kClose().ptr()));
}

}  // namespace

KV_MODULE(PortfolioMeasureVL, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    // Must be set before the class is built, because g[kBase] reads it for the base tuple.
    m.attr("PortfolioMeasure") =
        py::module_::import("korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasure").attr("PortfolioMeasure");
    m.attr("getAllTradeDays") =
        py::module_::import("korvane.mod.velto.modules.qrcelery_utils.dayroster").attr("getAllTradeDays");
    m.attr("get_price_stock") = py::module_::import("korvane.mod.stock.labcalls").attr("get_price_stock");

    kv::ClassBuilder cls("PortfolioMeasureSTOCK", m, py::make_tuple(g[kBase]));
    cls.doc("初始化");
    cls.def("__init__", {kv::arg("self")}, [](kv::Args& a) { return measure_init(a[0]); });
    cls.def("get_index_price", {kv::arg("self"), kv::arg("symbol"), kv::arg("start_date"), kv::arg("end_date")},
            [](kv::Args& a) { return get_index_price(a[0], a[1], a[2], a[3]); });
    cls.def("get_all_trade_days", {kv::arg("self")},
            [](kv::Args&) { return py::object(g[kGetAllTradeDays](kStock())); });
    py::object built = cls.build();
    measure_cls = built.ptr();
    // The pointer owns this extra reference, so the class outlives the removal of its module
    // attribute.
    Py_INCREF(measure_cls);
    m.attr("PortfolioMeasureSTOCK") = built;
}
