// korvane.mod.velto.modules.qrcelery_utils.perfreport: the portfolio measure
// class of each market name, and the entry that builds one.
#include "kvcore/kvcore.hpp"

namespace {

kv::Globals g;
const kv::Name kTable{"Market_Portfolio_Measure"};

// A new measure of the class the module's table holds for `market` now.
py::object get_portfolio_measure(py::handle market) {
    py::object cls = kv::steal(PyObject_GetItem(g[kTable].ptr(), market.ptr()));
    return cls();
}

}  // namespace

KV_MODULE(perfreport, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    py::object stock = py::module_::import("korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasureVL")
                           .attr("PortfolioMeasureSTOCK");
    m.attr("PortfolioMeasureSTOCK") = stock;

    py::dict table;
    table[py::none()] = stock;
    for (const char* market : {"STOCK", "FUTURES", "STKFUS"}) table[market] = stock;
    m.attr("Market_Portfolio_Measure") = table;

    kv::def(m, "get_portfolio_measure", {kv::arg("market", py::str("STOCK"))},
            [](kv::Args& a) { return get_portfolio_measure(a[0]); });
}
