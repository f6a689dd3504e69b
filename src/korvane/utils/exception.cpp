// korvane.utils.exception: the package's exception hierarchy.
#include "kvcore/kvcore.hpp"

namespace {

// VLException.__init__(self, error): keeps the argument as `error`; the base
// initialiser is not run (BaseException.__new__ has already recorded args).
py::object vlexception_init(kv::Args& a) {
    py::setattr(a[0], "error", a[1]);
    return py::none();
}

py::object make_exception(py::module_& m, const char* name, py::handle base, const char* doc) {
    kv::ClassBuilder cls(name, m, py::make_tuple(base));
    if (doc) cls.doc(doc);
    return cls.build();
}

}  // namespace

KV_MODULE(exception, m) {
    kv::ClassBuilder vl("VLException", m, py::make_tuple(py::handle(PyExc_Exception)));
    vl.def("__init__", {kv::arg("self"), kv::arg("error")}, vlexception_init);
    py::object VLException = vl.build();
    m.attr("VLException") = VLException;
    m.attr("APIException") = make_exception(m, "APIException", VLException, nullptr);
    py::object TradeException = make_exception(m, "TradeException", VLException, "交易API通用异常");
    m.attr("TradeException") = TradeException;
    m.attr("OrderException") = make_exception(m, "OrderException", TradeException, nullptr);
}
