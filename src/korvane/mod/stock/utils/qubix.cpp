// korvane.mod.stock.utils.qubix: Qubix, the client of the natural-language
// stock question service. A question and a date range go out as one HTTP
// GET to the address `setting.QUBIX_URL`; the JSON answer comes back as a
// stock pool, a mapping from the keys of its `result` to lists of texts.
#include "kvcore/kvcore.hpp"

namespace {

const char* const kFailed = "初始化qubix股票池失败.";
const char* const kFailedWith = "初始化qubix股票池失败: %s.";
const char* const kDateFormat = "%Y%m%d";
const int kTimeoutSeconds = 8;

kv::Globals g;
const kv::Name kJson{"json"};
const kv::Name kRequests{"requests"};
const kv::Name kSetting{"setting"};
const kv::Name kLog{"log"};
const kv::Name kContactServerError{"ContactServerError"};

const kv::Name kQubixUrl{"QUBIX_URL"};
const kv::Name kVersion{"version"};
const kv::Name kGet{"get"};
const kv::Name kLoads{"loads"};
const kv::Name kWarn{"warn"};
const kv::Name kStrftime{"strftime"};
const kv::Name kStatusCode{"status_code"};
const kv::Name kContent{"content"};
const kv::Name kDecode{"decode"};
const kv::Name kStrip{"strip"};
const kv::Name kSplit{"split"};
const kv::Name kItems{"items"};
const kv::Name kResult{"result"};
const kv::Name kStatusMsg{"status_msg"};

// The pool of a successful answer: each value of `result` split at its
// inner commas (commas at either end dropped, items kept as they are), a
// falsy value as an empty list.
py::object pool_of(py::handle answer) {
    py::dict pool;
    py::object result = answer.attr(kGet())(kResult(), py::dict());
    py::object items = result.attr(kItems())();
    py::str comma(",");
    for (py::handle item : items) {
        py::object pair = kv::steal(PySequence_Tuple(item.ptr()));
        if (PyTuple_GET_SIZE(pair.ptr()) != 2) kv::raise(PyExc_ValueError, "result item is not a pair");
        py::handle key = PyTuple_GET_ITEM(pair.ptr(), 0), value = PyTuple_GET_ITEM(pair.ptr(), 1);
        py::object entry = kv::truth(value) ? py::object(value.attr(kStrip())(comma).attr(kSplit())(comma))
                                            : py::object(py::list());
        kv::check(PyObject_SetItem(pool.ptr(), key.ptr(), entry.ptr()) == 0);
    }
    return std::move(pool);
}

// One try of a question: the pool, or None after a warning.
py::object question_once(py::handle self, py::handle question_str, py::handle start_dt, py::handle end_dt) {
    try {
        py::object url = g[kSetting].attr(kQubixUrl());
        py::dict params;
        params["query"] = question_str;
        params["startDate"] = start_dt.attr(kStrftime())(kDateFormat);
        params["endDate"] = end_dt.attr(kStrftime())(kDateFormat);
        params["parserVersion"] = self.attr(kVersion());
        py::object response = g[kRequests].attr(kGet())(url, py::arg("params") = params,
                                                         py::arg("timeout") = kTimeoutSeconds);
        py::object status = response.attr(kStatusCode());
        if (!kv::eq(status, py::int_(200))) kv::raise_exc(g[kContactServerError](py::arg("code") = status));
        py::object text = response.attr(kContent()).attr(kDecode())("utf-8").attr(kStrip())();
        py::object answer = g[kJson].attr(kLoads())(text);
        if (kv::eq(answer.attr(kGet())(kStatusCode(), py::int_(-1)), py::int_(0))) return pool_of(answer);
        py::object message = answer.attr(kGet())(kStatusMsg());
        py::object warning = kv::steal(PyUnicode_Format(py::str(kFailedWith).ptr(), py::make_tuple(message).ptr()));
        g[kLog].attr(kWarn())(warning);
        return py::none();
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
    }
    g[kLog].attr(kWarn())(kFailed);
    return py::none();
}

py::object qubix_init(kv::Args& a) {
    py::handle version = a[1];
    py::setattr(a[0], kVersion(), kv::truth(version) ? py::object(py::reinterpret_borrow<py::object>(version))
                                                      : py::object(py::str("")));
    return py::none();
}

}  // namespace

KV_MODULE(qubix, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("json") = kv::lib::json().module();
    m.attr("requests") = kv::lib::requests().module();
    m.attr("setting") = py::module_::import("korvane.mod.velto.setting");
    py::object retry_on_result = py::module_::import("korvane.mod.velto.utils.wrap_utils").attr("retry_on_result");
    m.attr("retry_on_result") = retry_on_result;
    m.attr("ContactServerError") = py::module_::import("korvane.mod.velto.errors").attr("ContactServerError");
    py::object log = py::module_::import("korvane.mod.velto.utils.recorder").attr("log");
    m.attr("log") = log;

    kv::ClassBuilder cls("Qubix", m);
    cls.def("__init__", {kv::arg("self"), kv::arg("version", py::none())}, qubix_init,
            "params str version: 使用的解析版本,默认None或者'stable'为稳定版，其他'online'为正式版");
    py::object question = kv::function(
        cls.info("question", "查询问句，筛选股票"),
        {kv::arg("self"), kv::arg("question_str"), kv::arg("start_dt"), kv::arg("end_dt")},
        [](kv::Args& a) { return question_once(a[0], a[1], a[2], a[3]); });
    // Two tries; after two failures the caller gets an empty mapping.
    py::object retry = retry_on_result(py::arg("except_result") = py::none(), py::arg("except_return") = py::dict(),
                                       py::arg("tries") = 2, py::arg("logger") = log);
    cls.def_object("question", retry(question));
    m.attr("Qubix") = cls.build();
}
