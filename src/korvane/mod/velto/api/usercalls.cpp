// korvane.mod.velto.api.usercalls: the strategy calls that the velto mod adds
// to the engine's API (record, record_json, set_benchmark, enable_profile) and
// the decorators that shape them.
#include "kvcore/kvcore.hpp"
#include "kvcore/pycalls.hpp"

namespace {

// Builds the Python-level strategy calls at import and wraps them in decorators that decide, on
// each call, whether the body runs. The bodies write to the run configuration or to the
// environment's record dictionary. Collaborators such as Environment and the loggers are looked up
// through g at call time, so g must be bound, and the module attributes set, before anything uses
// them. record_json goes through the exported record, so both end in the same dictionary.
kv::Globals g;

const kv::Name kAll{"__all__"};
const kv::Name kName{"__name__"};
const kv::Name kAppend{"append"};
const kv::Name kEnvironment{"Environment"};
const kv::Name kGetInstance{"get_instance"};
const kv::Name kEnv{"_env"};
const kv::Name kConfig{"config"};
const kv::Name kBase{"base"};
const kv::Name kExtra{"extra"};
const kv::Name kResumeMode{"resume_mode"};
const kv::Name kBenchmark{"benchmark"};
const kv::Name kEnableProfiler{"enable_profiler"};
const kv::Name kProfilerFunctions{"profiler_functions"};
const kv::Name kRecordDict{"record_dict"};
const kv::Name kUpdate{"update"};
const kv::Name kDecorateApiExc{"decorate_api_exc"};
const kv::Name kVerifyThat{"verify_that"};
const kv::Name kIsValidInstrument{"_is_valid_instrument"};
const kv::Name kLog{"log"};
const kv::Name kInLog{"in_log"};
const kv::Name kInfo{"info"};
const kv::Name kError{"error"};
const kv::Name kNoop{"noop"};
const kv::Name kRecord{"record"};
const kv::Name kWraps{"wraps"};

// The configuration of the run context current at the time of the call.
py::object run_config() { return g[kEnvironment].attr(kGetInstance())().attr(kConfig()); }

// Read afresh on each call, so a wrapper follows the mode of the current run and not the one in
// force when the function was decorated.
bool resume_mode() { return kv::truth(run_config().attr(kBase()).attr(kResumeMode())); }

// export_as_api(func): list the function in __all__, hand it to the engine's
// API decorator.
py::object export_as_api(py::handle func) {
    // The name is read from func itself, so a wrapped function must already carry its public name
    // when it gets here.
    g[kAll].attr(kAppend())(func.attr(kName()));
    return g[kDecorateApiExc](func);
}

// The run-mode wrappers: the function runs when the resume mode is `runs_in`,
// otherwise noop takes the call.
py::object mode_wrapper(py::module_& m, const char* wrapper_name, py::handle func, bool runs_in) {
    // Takes a reference of its own, because the lambda below outlives this call and the borrowed
    // handle.
    py::object wrapped = py::reinterpret_borrow<py::object>(func);
    py::object wrapper = kv::function(kv::FunctionInfo{wrapper_name, nullptr, std::string(), m.attr("__name__")},
                                      {kv::star("args"), kv::starstar("kwargs")}, [wrapped, runs_in](kv::Args& a) {
                                          // With runs_in false, a call in resume mode goes to noop
                                          // and one outside it reaches the function; with runs_in
                                          // true it is the other way round.
                                          if (resume_mode() == runs_in) return kv::call(wrapped, a[0], a[1]);
                                          kv::call(g[kNoop], a[0], a[1]);
                                          // Whatever noop returns is dropped, so a suppressed call
                                          // gives None.
                                          return py::object(py::none());
                                      });
    // functools.wraps copies __name__ onto the wrapper, so export_as_api sees the wrapped
    // function's name and not "resume_func" or "handle_func".
    return g[kWraps](wrapped)(wrapper);
}

py::object enable_profile(py::handle func_list) {
    // Subclasses of list pass; a tuple or a single function is refused and leaves the
    // configuration unchanged.
    if (!PyList_Check(func_list.ptr())) {
        // log.error re-raises the exception being handled, or fails when there
        // is none: the call has nothing more to do either way.
        try {
            g[kLog].attr(kError())("enable_profile 参数不是 list() 类型");
        } catch (py::error_already_set& e) {
            // Exceptions that kv::is_ordinary does not accept still leave the call.
            if (!kv::is_ordinary(e)) throw;
        }
        return py::none();
    }
    run_config().attr(kExtra()).attr(kEnableProfiler()) = py::bool_(true);
    run_config().attr(kExtra()).attr(kProfilerFunctions()) = func_list;
    return py::none();
}

py::object set_benchmark(py::handle order_book_id) {
    // Runs before anything is stored, so an exception raised here leaves the benchmark as it was
    // and logs nothing.
    g[kVerifyThat]("order_book_id").attr(kIsValidInstrument())("set_benchmark", order_book_id);
    run_config().attr(kBase()).attr(kBenchmark()) = order_book_id;
    g[kInLog].attr(kInfo())(order_book_id, py::arg("type") = "BENCHMARK");
    return py::none();
}

py::object record(py::dict kwargs) {
    py::object env = g[kEnvironment].attr(kEnv());
    // With no environment set there is nowhere to keep the values, and the call is silently
    // dropped.
    if (!kv::truth(env)) return py::none();
    py::object held = env.attr(kRecordDict());
    // A filled dictionary is updated in place, so later values win: record(a=1) then record(a=2,
    // b=3) leaves a=2, b=3. An empty or None one is replaced by kwargs itself.
    if (kv::truth(held))
        held.attr(kUpdate())(kwargs);
    else
        env.attr(kRecordDict()) = kwargs;
    return py::none();
}

py::object record_json(py::dict kwargs) {
    py::handle dumps = kv::lib::json().dumps();
    // Only values of existing keys are replaced, which is permitted while iterating a dict; adding
    // or removing keys here would not be. If a value cannot be serialized, the exception leaves
    // before anything is recorded.
    for (auto item : kwargs) kv::check(PyDict_SetItem(kwargs.ptr(), item.first.ptr(), dumps(item.second).ptr()) == 0);
    // Looks up the module's record, which is the decorated one, and not the C++ function above.
    // For x=[1, 2] it receives the string "[1, 2]".
    kv::call(g[kRecord], py::tuple(), kwargs);
    return py::none();
}

}  // namespace

KV_MODULE(usercalls, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("json") = kv::lib::json().module();
    m.attr("wraps") = kv::lib::functools().wraps();
    m.attr("decorate_api_exc") = py::module_::import("vlquant.api.api_base").attr("decorate_api_exc");
    py::object EXECUTION_PHASE = py::module_::import("vlquant.const").attr("EXECUTION_PHASE");
    m.attr("EXECUTION_PHASE") = EXECUTION_PHASE;
    m.attr("Environment") = py::module_::import("vlquant.environment").attr("Environment");
    py::object ExecutionContext = py::module_::import("vlquant.execution_context").attr("ExecutionContext");
    m.attr("ExecutionContext") = ExecutionContext;
    m.attr("verify_that") = py::module_::import("vlquant.utils.arg_checker").attr("verify_that");
    py::module_ recorder = py::module_::import("korvane.mod.velto.utils.recorder");
    m.attr("log") = recorder.attr("log");
    m.attr("in_log") = recorder.attr("in_log");

    // Starts with enable_profile because that call does not pass through export_as_api, which
    // appends the names of the others. The list must be in the module before the first export.
    py::list all;
    all.append("enable_profile");
    m.attr("__all__") = all;

    kv::def(m, "export_as_api", {kv::arg("func")}, [](kv::Args& a) { return export_as_api(a[0]); });
    kv::def(m, "noop", {kv::star("args"), kv::starstar("kwargs")}, [](kv::Args&) { return py::object(py::none()); });
    // m is captured by value for the wrapper's module name; mutable is needed because mode_wrapper
    // takes it by non-const reference.
    kv::def(m, "resume_mode_noeffect", {kv::arg("func")},
            [m](kv::Args& a) mutable { return mode_wrapper(m, "resume_func", a[0], false); });
    kv::def(m, "backtest_mode_noeffect", {kv::arg("func")},
            [m](kv::Args& a) mutable { return mode_wrapper(m, "handle_func", a[0], true); });
    py::object resume = m.attr("resume_mode_noeffect");

    // Called without an argument, it gets the default list, which passes the type check.
    py::object profile = kv::def(m, "enable_profile", {kv::arg("func_list", py::list())},
                                 [](kv::Args& a) { return enable_profile(a[0]); });
    // Replaces the plain function with its wrapped form, so the module attribute has no effect in
    // resume mode.
    m.attr("enable_profile") = resume(profile);

    py::object benchmark = kv::def(m, "set_benchmark", {kv::arg("order_book_id")},
                                   [](kv::Args& a) { return set_benchmark(a[0]); }, "设置基准");
    py::object on_init = ExecutionContext.attr("enforce_phase")(EXECUTION_PHASE.attr("ON_INIT"));
    // Decorators apply from the inside out: the phase decorator encloses the resume wrapper, so it
    // is entered first, even for a call that resume mode would then suppress.
    m.attr("set_benchmark") = export_as_api(on_init(resume(benchmark)));

    py::object rec = kv::def(m, "record", {kv::starstar("kwargs")}, [](kv::Args& a) { return record(a.dict(0)); });
    // No run-mode wrapper here or on record_json, so both record in resume mode too.
    m.attr("record") = export_as_api(rec);
    py::object rec_json =
        kv::def(m, "record_json", {kv::starstar("kwargs")}, [](kv::Args& a) { return record_json(a.dict(0)); });
    m.attr("record_json") = export_as_api(rec_json);
}
