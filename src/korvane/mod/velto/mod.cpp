// korvane.mod.velto.mod: VeltoMod, the object through which the engine runs
// the system as its `velto` mod.
#include "kvcore/kvcore.hpp"

namespace {

// Connects the system to a run's start and end: start_up publishes the API functions and classes,
// applies the optional parts of the configuration and registers the event handlers, and tear_down
// turns a run's exception into a UserError. Both reach their collaborators through g, by names
// that the module initializer sets as module attributes, so a name looked up there needs its
// attribute set below.
kv::Globals g;

const kv::Name kEnv{"_env"};
const kv::Name kAll{"__all__"};
const kv::Name kExportAsApi{"export_as_api"};
const kv::Name kRegisterApi{"register_api"};
const kv::Name kUsercalls{"usercalls"};
const kv::Name kResearchCls{"research_cls"};
const kv::Name kLabcalls{"labcalls"};
const kv::Name kEventFunc{"EventFunc"};
const kv::Name kUserError{"UserError"};
const kv::Name kGetErrorMessage{"get_error_message"};
const kv::Name kRegisterEvent{"register_event"};
const kv::Name kEnableKafkaOutput{"enable_kafka_output"};
const kv::Name kDailyLastEvent{"daily_last_event"};
const kv::Name kDailyCollectTrade{"daily_collect_trade"};
const kv::Name kStyle{"style"};
const kv::Name kPersistProvider{"persist_provider"};
const kv::Name kSetPersistProvider{"set_persist_provider"};
const kv::Name kError{"error"};

// Each name of a module's __all__, in list order, with the module's attribute.
template <class F>
void each_exported(py::handle module, F&& f) {
    // The attribute is a temporary that lives until f returns, so a callback that keeps the object
    // must take its own reference. A listed name the module lacks raises and ends the loop, with
    // the earlier names already handled.
    for (py::handle name : py::iter(module.attr(kAll()))) f(name, py::getattr(module, name));
}

py::object mod_init(kv::Args& a) {
    py::setattr(a[0], kEnv(), py::none());
    return py::none();
}

py::object start_up(kv::Args& a) {
    py::handle env = a[1], mod_config = a[2];
    // The output module is imported only when the option is truthy, so a run without it needs
    // neither that module nor the three options read below.
    if (kv::truth(mod_config.attr(kEnableKafkaOutput()))) {
        py::object kafka = kv::lib::importlib().import_module()("korvane.mod.velto.kafka_output");
        py::object KafkaOutput = kafka.attr("KafkaOutput");
        py::object last_event = mod_config.attr(kDailyLastEvent());
        py::object collect_trade = mod_config.attr(kDailyCollectTrade());
        py::object style = mod_config.attr(kStyle());
        KafkaOutput(env, last_event, collect_trade, style).attr(kRegisterEvent())();
    }
    each_exported(g[kUsercalls], [](py::handle, py::handle call) { g[kExportAsApi](call); });
    // Here the name from the list is passed along with the object; the calls around it hand over
    // the object alone.
    each_exported(g[kResearchCls], [](py::handle name, py::handle obj) { g[kRegisterApi](name, obj); });
    each_exported(g[kLabcalls], [](py::handle, py::handle call) { g[kExportAsApi](call); });
    py::object provider = mod_config.attr(kPersistProvider());
    // A falsy provider, such as None, leaves the environment's provider as it is.
    if (kv::truth(provider)) env.attr(kSetPersistProvider())(provider);
    // Comes last, so an error in an earlier step leaves these handlers unregistered.
    g[kEventFunc](env).attr(kRegisterEvent())();
    return py::none();
}

// tear_down(self, success, exception=None): a run that ended with an exception
// is reported as UserError. An exception without `error` is rendered itself,
// so a failed run never surfaces as an unrelated AttributeError.
py::object tear_down(kv::Args& a) {
    py::handle exception = a[2];
    // The exception alone decides: without one the method returns None, whatever success says.
    if (!kv::truth(exception)) return py::none();
    py::object error;
    // The C call returns null with a pending Python error when the lookup fails, which lets the
    // fallback be chosen without a C++ throw.
    PyObject* found = PyObject_GetAttr(exception.ptr(), kError().ptr());
    if (found) {
        error = py::reinterpret_steal<py::object>(found);
    } else {
        // Only a missing attribute leads to the fallback; an error of another kind raised by the
        // lookup goes on to the caller.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        // The pending error must be cleared before more Python code is called.
        PyErr_Clear();
        error = py::reinterpret_borrow<py::object>(exception);
    }
    py::object message = g[kGetErrorMessage](error);
    kv::raise_exc(g[kUserError](py::arg("error_type") = "回测运行错误", py::arg("traceback_msg") = message));
}

}  // namespace

KV_MODULE(mod, m) {
    // Bound before the attributes exist, since the lookups through g happen later, when the
    // methods run.
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    py::object AbstractMod = py::module_::import("vlquant.interface").attr("AbstractMod");
    m.attr("AbstractMod") = AbstractMod;
    m.attr("export_as_api") = py::module_::import("vlquant").attr("export_as_api");
    m.attr("register_api") = py::module_::import("vlquant.api.api_base").attr("register_api");
    m.attr("usercalls") = py::module_::import("korvane.mod.velto.api.usercalls");
    m.attr("research_cls") = py::module_::import("korvane.mod.velto.research");
    m.attr("labcalls") = py::module_::import("korvane.mod.velto.research.labcalls");
    m.attr("EventFunc") = py::module_::import("korvane.mod.velto.event_func").attr("EventFunc");
    py::module_ errors = py::module_::import("korvane.mod.velto.errors");
    m.attr("UserError") = errors.attr("UserError");
    m.attr("get_error_message") = errors.attr("get_error_message");

    kv::ClassBuilder cls("VeltoMod", m, py::make_tuple(AbstractMod));
    cls.def("__init__", {kv::arg("self")}, mod_init);
    cls.def("start_up", {kv::arg("self"), kv::arg("env"), kv::arg("mod_config")}, start_up);
    cls.def("tear_down", {kv::arg("self"), kv::arg("success"), kv::arg("exception", py::none())}, tear_down);
    m.attr("VeltoMod") = cls.build();
}
