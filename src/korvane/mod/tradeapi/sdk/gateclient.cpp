// korvane.mod.tradeapi.sdk.gateclient: PellioClient, the trading APIs' way to
// the local trading client program: one authenticated PellioSession, JSON
// requests through it, and pushes handed to a callback on a thread of its own.
//
// A push thread is an ordinary thread: while a callback is registered and the
// link lives, it keeps the script running to receive pushes. It ends when the
// link ends, when the session is closed, or (after delivering what its queue
// already holds) when a later registration takes the pushes over. An ended
// thread leaves the client's list, so its queue and its thread object go.
//
// Registrations follow one another; close() waits for a thread being started
// to be listed, so it sees every thread that was started, and none starts
// after it. The list itself changes under a short lock of its own.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "kvcore/gillock.hpp"
#include "kvcore/kvcore.hpp"

namespace {

const kv::Name kPellioSession{"PellioSession"};
const kv::Name kPacketType{"PacketType"};
const kv::Name kSystemLog{"system_log"};

const kv::Name kIp{"ip"};
const kv::Name kPort{"port"};
const kv::Name kLogger{"logger"};
const kv::Name kSession{"session"};
const kv::Name kPushers{"_pushers"};
const kv::Name kGuard{"_push_guard"};
const kv::Name kMakeSession{"_make_session"};
const kv::Name kGetCallback{"_get_callback"};
const kv::Name kClientAuth{"client_auth"};
const kv::Name kRequestJson{"request_json"};
const kv::Name kRecvPacket{"recv_packet"};
const kv::Name kUpdatePacketQueue{"update_packet_queue"};
const kv::Name kAddEndQueue{"_add_end_queue"};
const kv::Name kPush{"Push"};
const kv::Name kPut{"put"};
const kv::Name kStart{"start"};
const kv::Name kJoin{"join"};
const kv::Name kClose{"close"};

kv::Globals g;

// ------------------------------------------------------------------ bookkeeping

struct Pushers {
    std::mutex registering;            // held through a whole registration
    std::mutex mu;                     // held for short steps, never across a blocking call
    std::condition_variable cv;
    bool closed = false;               // (mu) close() has begun: no thread starts any more
    int starting = 0;                  // (mu) threads being started, not yet listed
    std::vector<py::object> leaving;   // (mu) weak references to threads that left the list
};

std::shared_ptr<Pushers> pushers_state(py::handle self) {
    py::dict d = kv::instance_dict(self);
    PyObject* cap = PyDict_GetItemWithError(d.ptr(), kGuard().ptr());
    if (!cap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        auto* holder = new std::shared_ptr<Pushers>(std::make_shared<Pushers>());
        PyObject* made = PyCapsule_New(holder, "korvane.gateclient.Pushers", [](PyObject* c) {
            delete static_cast<std::shared_ptr<Pushers>*>(PyCapsule_GetPointer(c, "korvane.gateclient.Pushers"));
        });
        if (!made) {
            delete holder;
            throw py::error_already_set();
        }
        py::object owned = kv::steal(made);
        if (PyDict_SetItem(d.ptr(), kGuard().ptr(), made) < 0) throw py::error_already_set();
        return *holder;
    }
    void* p = PyCapsule_GetPointer(cap, "korvane.gateclient.Pushers");
    if (!p) throw py::error_already_set();
    return *static_cast<std::shared_ptr<Pushers>*>(p);
}

// The client's list of (queue, thread) of the registrations whose threads run.
py::list pushers_of(py::handle self) {
    py::dict d = kv::instance_dict(self);
    PyObject* v = PyDict_GetItemWithError(d.ptr(), kPushers().ptr());
    if (v) return py::reinterpret_borrow<py::list>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    py::list fresh;
    py::setattr(self, kPushers(), fresh);
    return fresh;
}

// A push thread at its end: its entry leaves the list (with its queue), and
// a weak reference lets close() wait for what is left of the thread.
void leave(py::handle client, py::handle queue) {
    std::shared_ptr<Pushers> state = pushers_state(client);
    py::object current = kv::lib::threading().current_thread()();
    py::object ref = kv::steal(PyWeakref_NewRef(current.ptr(), nullptr));
    kv::GilSafeLock lock(state->mu);
    py::list pushers = pushers_of(client);
    py::list kept;
    for (py::handle entry : pushers)
        if (py::reinterpret_borrow<py::tuple>(entry)[0].ptr() != queue.ptr()) kept.append(entry);
    py::setattr(client, kPushers(), kept);
    std::vector<py::object> leaving;
    for (py::object& r : state->leaving)
        if (!kv::steal(PyObject_CallNoArgs(r.ptr())).is_none()) leaving.push_back(r);
    leaving.push_back(ref);
    state->leaving.swap(leaving);
}

void leave_quietly(py::handle client, py::handle queue) {
    try {
        leave(client, queue);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        e.restore();
        PyErr_WriteUnraisable(nullptr);
    }
}

// ------------------------------------------------------------------ push loop

// One push thread's loop: each push goes to the callback; a failing callback
// is logged and the next push follows; the disconnection marker (the link's
// end, the session's close, or a later registration) ends the loop.
void run_pushes(py::handle client, py::handle func, py::handle queue) {
    while (true) {
        py::object got;
        try {
            got = client.attr(kSession()).attr(kRecvPacket())(py::arg("queue") = queue);
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            if (Py_TYPE(e.value().ptr()) == reinterpret_cast<PyTypeObject*>(PyExc_RuntimeError)) break;
            continue;  // a body that does not decode: already logged
        }
        py::tuple pair = py::reinterpret_borrow<py::tuple>(got);
        try {
            func(pair[0], pair[1]);
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            py::dict extra;
            extra["error"] = py::type::handle_of(e.value()).attr("__name__");
            extra["reason"] = kv::str(e.value());
            try {
                client.attr(kLogger()).attr("error")(py::str("push_callback_fail"), py::arg("extra") = extra);
            } catch (py::error_already_set& le) {
                if (!kv::is_ordinary(le)) throw;
                le.restore();
                PyErr_WriteUnraisable(nullptr);
            }
        }
    }
}

py::object push_loop(py::handle client, py::handle func, py::handle queue) {
    try {
        run_pushes(client, func, queue);
    } catch (...) {
        leave_quietly(client, queue);
        throw;
    }
    leave_quietly(client, queue);
    return py::none();
}

// ------------------------------------------------------------------ client

py::object client_init(kv::Args& a) {
    py::handle self = a[0];
    py::setattr(self, kIp(), a[1]);
    py::setattr(self, kPort(), a[2]);
    py::setattr(self, kLogger(), g[kSystemLog]);
    py::setattr(self, kSession(), self.attr(kMakeSession())());
    pushers_state(self);
    return py::none();
}

py::object client_make_session(kv::Args& a) {
    py::handle self = a[0];
    py::dict kwargs = a.dict(1);
    py::object args = py::make_tuple(self.attr(kIp()), self.attr(kPort()));
    py::object session = kv::steal(PyObject_Call(g[kPellioSession].ptr(), args.ptr(), kwargs.ptr()));
    // A failed handshake closes the session before the error comes here.
    session.attr(kClientAuth())();
    return session;
}

py::object client_call_rpc_json(kv::Args& a) {
    return a[0].attr(kSession()).attr(kRequestJson())(py::arg("args") = a[1]);
}

py::object client_get_callback(kv::Args& a) {
    py::object self = py::reinterpret_borrow<py::object>(a[0]);
    py::object func = py::reinterpret_borrow<py::object>(a[1]);
    py::object queue = py::reinterpret_borrow<py::object>(a[2]);
    std::string qual = std::string(py::str(py::type::handle_of(self).attr("__qualname__"))) + "._get_callback.<locals>.loop";
    return kv::function(kv::FunctionInfo{"loop", nullptr, qual, g.dict()["__name__"]}, {},
                        [self, func, queue](kv::Args&) { return push_loop(self, func, queue); });
}

// The new thread starts first; only then are the pushes routed to its queue
// and the earlier threads told to end after what their queues hold (the
// session routes no push behind that mark).
py::object client_register_callback(kv::Args& a) {
    py::handle self = a[0], fncpush = a[1];
    std::shared_ptr<Pushers> state = pushers_state(self);
    kv::GilSafeLock one_at_a_time(state->registering);
    {
        kv::GilSafeLock lock(state->mu);
        if (state->closed) return py::none();  // a closed client delivers nothing
        ++state->starting;
    }
    struct Started {
        Pushers& p;
        ~Started() {
            {
                kv::GilSafeLock lock(p.mu);
                --p.starting;
            }
            p.cv.notify_all();
        }
    };
    py::list earlier;
    py::object queue;
    {
        Started started{*state};
        py::object session = self.attr(kSession());
        queue = kv::lib::queue().Queue()();
        py::object loop = self.attr(kGetCallback())(fncpush, queue);
        py::object thread = kv::lib::threading().Thread()(py::arg("target") = loop, py::arg("name") = "pellio-push",
                                                           py::arg("daemon") = false);
        thread.attr(kStart())();
        kv::GilSafeLock lock(state->mu);
        earlier = pushers_of(self);
        py::list live;
        for (py::handle entry : earlier) live.append(entry);
        live.append(py::make_tuple(queue, thread));
        py::setattr(self, kPushers(), live);
    }
    try {
        py::object session = self.attr(kSession());
        session.attr(kAddEndQueue())(queue);
        py::dict route;
        route[g[kPacketType].attr(kPush())] = queue;
        session.attr(kUpdatePacketQueue())(route);
    } catch (py::error_already_set&) {
        queue.attr(kPut())(py::make_tuple(py::int_(-2), py::str("推送回调未注册。")));
        throw;
    }
    py::object replaced = py::make_tuple(py::int_(-2), py::str("推送回调已更换。"));
    for (py::handle entry : earlier) py::reinterpret_borrow<py::tuple>(entry)[0].attr(kPut())(replaced);
    return py::none();
}

py::object client_close(kv::Args& a) {
    py::handle self = a[0];
    PyObject* s = PyObject_GetAttr(self.ptr(), kSession().ptr());
    if (!s) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    py::object session = py::reinterpret_steal<py::object>(s);
    std::shared_ptr<Pushers> state = pushers_state(self);
    std::vector<py::object> threads;
    {
        std::unique_lock<std::mutex> lock(state->mu, std::defer_lock);
        {
            py::gil_scoped_release nogil;
            lock.lock();
            state->closed = true;
            state->cv.wait(lock, [&] { return state->starting == 0; });
        }
        for (py::handle entry : pushers_of(self))
            threads.push_back(py::reinterpret_borrow<py::object>(py::reinterpret_borrow<py::tuple>(entry)[1]));
        for (py::object& r : state->leaving) {
            py::object t = kv::steal(PyObject_CallNoArgs(r.ptr()));
            if (!t.is_none()) threads.push_back(t);
        }
    }
    // The session's end reaches every push queue; each thread delivers what
    // its queue holds and ends.
    session.attr(kClose())();
    py::object current = kv::lib::threading().current_thread()();
    for (py::object& t : threads) {
        if (t.ptr() == current.ptr()) continue;  // closed from a callback
        t.attr(kJoin())(py::float_(5.0));
    }
    return py::none();
}

py::object client_del(kv::Args& a) {
    try {
        client_close(a);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
    }
    return py::none();
}

}  // namespace

KV_MODULE(gateclient, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("PellioSession") = py::module_::import("korvane.mod.tradeapi.sdk.gatelink").attr("PellioSession");
    m.attr("PacketType") = py::module_::import("korvane.mod.tradeapi.sdk.common.enums_pl").attr("PacketType");
    m.attr("system_log") = py::module_::import("korvane.utils.logger").attr("system_log");

    kv::ClassBuilder cls("PellioClient", m);
    cls.def("__init__", {kv::arg("self"), kv::arg("ip", py::str("127.0.0.1")), kv::arg("port", py::int_(9999))},
            client_init);
    cls.def("_make_session", {kv::arg("self"), kv::starstar("kwargs")}, client_make_session);
    cls.def("call_rpc_json", {kv::arg("self"), kv::arg("args")}, client_call_rpc_json);
    cls.def("register_callback", {kv::arg("self"), kv::arg("fncpush")}, client_register_callback);
    cls.def("_get_callback", {kv::arg("self"), kv::arg("func"), kv::arg("queue")}, client_get_callback);
    cls.def("close", {kv::arg("self")}, client_close);
    cls.def("__del__", {kv::arg("self")}, client_del);
    m.attr("PellioClient") = cls.build();
}
