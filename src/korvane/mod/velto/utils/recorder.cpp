// korvane.mod.velto.utils.recorder: the user and backtest log front-ends
// `log` and `in_log` over the engine's user log.
//
// Both write only while no backtest key is set; `log` also filters by level
// and passes a limited number of info lines per key.
#include "kvcore/kvcore.hpp"

namespace {

const char* const kLimitNotice = "日志条数超过限制,以下日志省略";
const char* const kKeyEncodeFailed = "回测标示编码失败！";

const kv::Name kEnvironment{"Environment"};
const kv::Name kEnv{"_env"};
const kv::Name kSystemLog{"system_log"};
const kv::Name kUserNormalLog{"user_normal_log"};
const kv::Name kLogToFile{"log_tofile"};

const kv::Name kKey{"key"};
const kv::Name kLimited{"limited"};
const kv::Name kLogNum{"log_num"};
const kv::Name kIsLimit{"is_limit"};
const kv::Name kHasError{"has_error"};
const kv::Name kLimitMsg{"LIMIT_MSG"};
const kv::Name kLogLimitNum{"LOG_LIMIT_NUM"};
const kv::Name kInfo{"info"};
const kv::Name kWarn{"warn"};
const kv::Name kError{"error"};
const kv::Name kDatetime{"datetime"};
const kv::Name kLower{"lower"};
const kv::Name kEncode{"encode"};

// Bound to the module by the init function. The imported names are looked up through it at call
// time, so g.bind must come before anything that reads g.
kv::Globals g;

// LIMIT_MSG is read through the object, so it must be on the class before log_init runs. A name
// missing from it raises KeyError.
py::object level(py::handle self, const char* name) { return self.attr(kLimitMsg())[name]; }

// A message of that level is dropped when `limited` is above its number.
bool filtered(py::handle self, const char* name) {
    // With `limited` at WARN (2), INFO (1) is dropped because 2 > 1, while WARN (2) and ERROR (3)
    // pass. At ALL (0) nothing is dropped.
    return kv::compare(self.attr(kLimited()), level(self, name), Py_GT);
}

// Compares with the value log_init stores, so the two must change together. In Python a str never
// equals a bytes object, which is why log_set_key encodes a key before storing it.
bool has_key(py::handle self) { return !kv::eq(self.attr(kKey()), py::bytes("")); }

// The text forms of the arguments, joined by one space.
py::object message_of(py::handle args) {
    // The size and item macros do not check their argument: `args` must be a real tuple, as a star
    // parameter gives. ("a", 1) becomes "a 1", and no arguments give an empty text.
    Py_ssize_t n = PyTuple_GET_SIZE(args.ptr());
    py::list parts(n);
    for (Py_ssize_t i = 0; i < n; ++i) parts[i] = kv::str(PyTuple_GET_ITEM(args.ptr(), i));
    return kv::steal(PyUnicode_Join(py::str(" ").ptr(), parts.ptr()));
}

void write(const kv::Name& how, py::handle message) { g[kUserNormalLog].attr(how())(message); }

// `error` while a key is set: the first call re-raises the handled
// exception without writing; later calls do nothing.
py::object keyed_error(py::handle self) {
    // The first read finds the False on the class Log; the assignment then puts True on the
    // instance. It has to come before the re-raise, which leaves the function. log_set_key does
    // not reset the flag, so a new key does not bring back the first-call behaviour.
    if (kv::truth(self.attr(kHasError()))) return py::none();
    py::setattr(self, kHasError(), py::bool_(true));
    kv::reraise_handled();
}

// ------------------------------------------------------------------ logtime_support

// Hands every logging call the time of the run as the keyword `datetime`
// (the caller's own, else the named time of the current run context).
py::object logtime_support(py::handle dt_field) {
    // An owned reference, since the closures below outlive this call.
    py::object field = py::reinterpret_borrow<py::object>(dt_field);
    // Three layers, as in a Python decorator with an argument: the field name gives `decorator`,
    // which takes the function and gives `wrapper`, which runs on each logging call.
    return kv::function(kv::FunctionInfo{"decorator", nullptr, "logtime_support.<locals>.decorator", g.dict()["__name__"]},
                        {kv::arg("func")}, [field](kv::Args& a) {
        py::object func = py::reinterpret_borrow<py::object>(a[0]);
        py::object wrapper = kv::function(
            kv::FunctionInfo{"wrapper", nullptr, "logtime_support.<locals>.decorator.<locals>.wrapper", g.dict()["__name__"]},
            {kv::star("args"), kv::starstar("kwargs")}, [func, field](kv::Args& w) {
                py::dict kwargs = w.dict(1);
                if (!kwargs.contains(kDatetime())) {
                    // Read on each call, so a wrapper made at import time follows the current run
                    // context. If `_env` is None or lacks the field, `datetime` is passed as None.
                    py::object env = g[kEnvironment].attr(kEnv());
                    kwargs[kDatetime()] = py::getattr(env, field, py::none());
                }
                kv::check(PyObject_Call(func.ptr(), w[0].ptr(), kwargs.ptr()));
                return py::none();
            });
        // functools.wraps puts the wrapped function's name and doc on the wrapper in place of
        // "wrapper".
        return kv::lib::functools().wraps()(func)(wrapper);
    });
}

// ------------------------------------------------------------------ Log

py::object log_init(kv::Args& a) {
    // The level starts at ALL, so nothing is filtered until set_limited is called, and the info
    // count starts at 0 with its limit on.
    py::handle self = a[0];
    py::setattr(self, kKey(), py::bytes(""));
    py::setattr(self, kLimited(), level(self, "ALL"));
    py::setattr(self, kLogNum(), py::int_(0));
    py::setattr(self, kIsLimit(), py::bool_(true));
    return py::none();
}

py::object log_set_key(kv::Args& a) {
    py::handle self = a[0];
    py::object key = py::reinterpret_borrow<py::object>(a[1]);
    // The count restarts and the limit is switched on again even if encoding then fails. An
    // is_limit of False given to set_limited is lost here, so it has to be given after the key.
    py::setattr(self, kLogNum(), py::int_(0));
    py::setattr(self, kIsLimit(), py::bool_(true));
    if (!PyBytes_Check(key.ptr())) {
        try {
            key = key.attr(kEncode())("utf-8");
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            g[kSystemLog].attr(kError())(kKeyEncodeFailed);
            // Leaves before the assignment below, so the previous key stays in force.
            kv::raise_while_handling(e, py::handle(PyExc_Exception)(kKeyEncodeFailed));
        }
    }
    py::setattr(self, kKey(), key);
    return py::none();
}

py::object log_set_limited(kv::Args& a) {
    py::handle self = a[0];
    // Makes "INFO" and "info" alike. A value without `lower` raises here, before any setting has
    // changed.
    py::object values = a[1].attr(kLower())();
    // Set whatever the level text is. A text that matches none of the three, "all" included,
    // leaves the level as it was.
    py::setattr(self, kIsLimit(), a[2]);
    if (kv::eq(values, py::str("info"))) {
        py::setattr(self, kLimited(), level(self, "INFO"));
    } else if (kv::eq(values, py::str("warn"))) {
        py::setattr(self, kLimited(), level(self, "WARN"));
    } else if (kv::eq(values, py::str("error"))) {
        py::setattr(self, kLimited(), level(self, "ERROR"));
    }
    return py::none();
}

py::object log_set_tofile(kv::Args& a) {
    if (has_key(a[0])) return py::bool_(false);
    return g[kLogToFile](g[kUserNormalLog], a[1]);
}

// The base class only reserves these names; BacktestLog and ShowLog define their own.
py::object log_info(kv::Args&) { kv::raise(kv::lib::builtins().NotImplementedError(), "log.info"); }
py::object log_error(kv::Args&) { kv::raise(kv::lib::builtins().NotImplementedError(), "log.error"); }

// ------------------------------------------------------------------ BacktestLog

py::object backtest_info(kv::Args& a) {
    // The message goes on as given, without text conversion, level filter or line count.
    if (!has_key(a[0])) write(kInfo, a[1]);
    return py::none();
}

py::object backtest_error(kv::Args& a) {
    py::handle self = a[0];
    // With a key the error surfaces as an exception once. Without one it is written and the call
    // returns normally, unlike show_error.
    if (has_key(self)) return keyed_error(self);
    write(kError, a[1]);
    return py::none();
}

// ------------------------------------------------------------------ ShowLog

py::object show_info(kv::Args& a) {
    py::handle self = a[0];
    if (filtered(self, "INFO")) return py::none();
    py::object message = message_of(a[1]);
    if (kv::truth(self.attr(kIsLimit()))) {
        py::object count = self.attr(kLogNum());
        py::object limit = self.attr(kLogLimitNum());
        // With a limit of 10000, counts 0 to 9999 pass 10000 messages. At count 10000 the notice
        // replaces the message and the count becomes 10001, so later calls stop here.
        if (kv::compare(count, limit, Py_GT)) return py::none();
        py::object next = kv::steal(PyNumber_Add(count.ptr(), py::int_(1).ptr()));
        if (kv::eq(count, limit)) message = py::str(kLimitNotice);
        py::setattr(self, kLogNum(), next);
    }
    // Tested after counting, so messages use up the limit even while a key keeps them from being
    // written.
    if (!has_key(self)) write(kInfo, message);
    return py::none();
}

py::object show_error(kv::Args& a) {
    py::handle self = a[0];
    if (filtered(self, "ERROR")) return py::none();
    // Built before the key is tested, so an argument whose text conversion fails raises here and
    // leaves has_error unset.
    py::object message = message_of(a[1]);
    if (has_key(self)) return keyed_error(self);
    write(kError, message);
    // Without a key every call that passes the filter writes and then re-raises; has_error plays
    // no part.
    kv::reraise_handled();
}

py::object show_warn(kv::Args& a) {
    py::handle self = a[0];
    if (filtered(self, "WARN")) return py::none();
    py::object message = message_of(a[1]);
    // Warnings neither advance log_num nor stop at the limit.
    if (!has_key(self)) write(kWarn, message);
    return py::none();
}

// ------------------------------------------------------------------ LogEncoder

py::object encoder_default(kv::Args& a) {
    try {
        // The standard `default` raises TypeError for whatever it is given, so the fallback below
        // supplies the text form: Decimal("1.5") is encoded as the string "1.5".
        return kv::lib::json().JSONEncoder().attr("default")(a[0], a[1]);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        return kv::str(a[1]);
    }
}

// The order fixes the indices the bodies use: here a[1] is the message itself, while with
// any_params a[1] is the tuple of all positional arguments. Both need the kwargs entry to accept
// the `datetime` the wrapper adds.
std::vector<kv::Param> message_params() {
    return {kv::arg("self"), kv::arg("message"), kv::star("args"), kv::starstar("kwargs")};
}
std::vector<kv::Param> any_params() { return {kv::arg("self"), kv::star("args"), kv::starstar("kwargs")}; }

// One logging operation, installed through logtime_support(dt_field).
void def_logged(kv::ClassBuilder& cls, py::handle support, const char* name, std::vector<kv::Param> params,
                kv::Body body) {
    py::object inner = kv::function(cls.info(name, nullptr), std::move(params), std::move(body));
    cls.attr(name, support(inner));
}

}  // namespace

PYBIND11_MODULE(recorder, m) {
    g.bind(m);
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    py::module_ host_logger = py::module_::import("vlquant.utils.logger");
    m.attr("system_log") = host_logger.attr("system_log");
    m.attr("user_normal_log") = host_logger.attr("user_normal_log");
    m.attr("log_tofile") = host_logger.attr("log_tofile");

    py::list all;
    all.append("in_log");
    all.append("log");
    m.attr("__all__") = all;

    py::object support = kv::def(m, "logtime_support", {kv::arg("dt_field")},
                                 [](kv::Args& a) { return logtime_support(a[0]); });

    kv::ClassBuilder log_cls("Log", m);
    log_cls.doc("记录数据，送入消息中间件\n    ");
    log_cls.attr("topic", py::str("Log"));
    log_cls.attr("has_error", py::bool_(false));
    // The numbers must rise with severity, since `filtered` compares them.
    py::dict limits;
    limits["ALL"] = 0;
    limits["INFO"] = 1;
    limits["WARN"] = 2;
    limits["ERROR"] = 3;
    log_cls.attr("LIMIT_MSG", limits);
    log_cls.attr("LOG_LIMIT_NUM", py::int_(10000));
    log_cls.def("__init__", {kv::arg("self")}, log_init);
    log_cls.def("set_key", {kv::arg("self"), kv::arg("key")}, log_set_key);
    log_cls.def("set_limited", {kv::arg("self"), kv::arg("values"), kv::arg("is_limit", py::bool_(true))},
                log_set_limited);
    log_cls.def("set_tofile", {kv::arg("self"), kv::arg("filename")}, log_set_tofile, "只有研究平台生效");
    log_cls.def("info", message_params(), log_info);
    log_cls.def("error", message_params(), log_error);
    py::object Log = log_cls.build();
    m.attr("Log") = Log;

    // The text names the attribute read from the run context: calendar_dt for BacktestLog,
    // trading_dt for ShowLog.
    py::object calendar_time = support(py::str("calendar_dt"));
    kv::ClassBuilder backtest("BacktestLog", m, py::make_tuple(Log));
    backtest.doc("记录内部计算用的日志信息");
    def_logged(backtest, calendar_time, "info", message_params(), backtest_info);
    def_logged(backtest, calendar_time, "error", message_params(), backtest_error);
    py::object BacktestLog = backtest.build();
    m.attr("BacktestLog") = BacktestLog;

    py::object trading_time = support(py::str("trading_dt"));
    kv::ClassBuilder show("ShowLog", m, py::make_tuple(Log));
    show.doc("记录外部展示用的日志信息");
    def_logged(show, trading_time, "info", any_params(), show_info);
    def_logged(show, trading_time, "error", any_params(), show_error);
    def_logged(show, trading_time, "warn", any_params(), show_warn);
    py::object ShowLog = show.build();
    m.attr("ShowLog") = ShowLog;

    kv::ClassBuilder encoder("LogEncoder", m, py::make_tuple(kv::lib::json().JSONEncoder()));
    encoder.def("default", {kv::arg("self"), kv::arg("obj")}, encoder_default);
    m.attr("LogEncoder") = encoder.build();

    // Two separate instances, each with its own key, level and count: log.set_key does not silence
    // in_log.
    m.attr("in_log") = BacktestLog();
    m.attr("log") = ShowLog();
}
