// korvane.mod.tradeapi.sdk.gatelink: PellioSession, one TCP connection to the
// local trading client program.
//
// Every packet is a frame: the header "<4sII" (magic, packet type, body
// length N), N bytes of JSON text in GBK and one zero byte. A receive thread
// reads frames and puts each packet, as (type number, NameDict(packet_type,
// data)), on the queue that the routing table holds for its type, or on the
// default queue; the link's end puts (-1, "服务端连接断开。") there.
//
// Requests from several threads share the session: each caller registers the
// id it waits for, one of them at a time reads the default queue, and a reply
// for another waiting id is handed to its caller instead of being dropped.
#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "korvane/mod/tradeapi/sdk/tokenmask.hpp"
#include "kvcore/gillock.hpp"
#include "kvcore/jsontext.hpp"
#include "kvcore/kvcore.hpp"

namespace {

const char* const kDisconnected = "服务端连接断开。";
const char* const kAuthFailed = "认证失败，请确认客户端是否开启";
const long kHandshakeCode = 594176;
const uint32_t kMaxBody = 64u << 20;  // a longer declared body ends the link
const size_t kHeader = 12;
const double kPoll = 0.2;  // seconds between checks of the link's end while a wait blocks

const kv::Name kNameDict{"NameDict"};
const kv::Name kPacketType{"PacketType"};
const kv::Name kSystemLog{"system_log"};

const kv::Name kIp{"ip"};
const kv::Name kPort{"port"};
const kv::Name kBegin{"begin"};
const kv::Name kIdCounter{"_id_counter"};
const kv::Name kSocket{"_socket"};
const kv::Name kClosed{"_closed"};
const kv::Name kPacketQueue{"packet_queue"};
const kv::Name kLogger{"logger"};
const kv::Name kQueue{"_queue"};
const kv::Name kRecvD{"_recv_d"};
const kv::Name kKey{"_key"};
const kv::Name kLink{"_link"};

const kv::Name kPacketTypeKey{"packet_type"};
const kv::Name kDataKey{"data"};
const kv::Name kLength{"length"};
const kv::Name kReason{"reason"};
const kv::Name kId{"id"};
const kv::Name kResult{"result"};
const kv::Name kPermission{"Permission"};
const kv::Name kRequest{"Request"};
const kv::Name kResponse{"Response"};
const kv::Name kValue{"value"};
const kv::Name kDebug{"debug"};
const kv::Name kError{"error"};
const kv::Name kGet{"get"};
const kv::Name kPut{"put"};
const kv::Name kGetNowait{"get_nowait"};
const kv::Name kUpdate{"update"};
const kv::Name kJoin{"join"};
const kv::Name kClose{"close"};
const kv::Name kStart{"start"};
const kv::Name kFileno{"fileno"};

kv::Globals g;

// ------------------------------------------------------------------ the link

// What a session shares with its receive thread and its waiting callers.
// Fields marked (mu) change under `mu`; Python objects change under the GIL.
struct Link {
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<uint64_t> generation{0};  // raised under mu at every change a waiter may care for
    bool ended = false;       // (mu) the receive thread is done
    int rfd = -1;             // (mu) the receive thread's descriptor; closed by it
    std::atomic<bool> closed{false};

    // The sending descriptor: used under send_mu, closed by close() under
    // send_mu and mu, so that mu alone lets close() shut the socket down
    // while a send blocks.
    std::mutex send_mu;
    int sfd = -1;

    // Held while the receive thread looks a route up and puts a packet on it,
    // and while the routes change: a packet never lands on a queue after the
    // queue has been routed away.
    std::mutex route_mu;

    std::string magic;
    py::object session_ref;    // weak reference to the session
    py::object default_queue;  // the session's _queue when it was built
    py::object thread;         // the receive thread
    std::set<std::string> pending;            // ids that callers wait for
    std::map<std::string, py::object> mailbox;  // replies kept for their callers
    std::vector<py::object> end_queues;       // weak references; get the marker when the link ends
    bool finished = false;                     // end_queues served

    void notify() {
        {
            std::lock_guard<std::mutex> lock(mu);
            ++generation;
        }
        cv.notify_all();
    }
};

std::mutex registry_mu;
std::vector<std::weak_ptr<Link>> registry;  // every link, for the stop at exit
std::atomic<int> waiting_callers{0};         // callers inside request_json

// Counts a caller in request_json for the stop at exit, which lets them leave
// before the interpreter goes away.
struct Waiting {
    Waiting() { ++waiting_callers; }
    ~Waiting() { --waiting_callers; }
};

py::object marker(long code = -1) { return py::make_tuple(py::int_(code), py::str(kDisconnected)); }

std::shared_ptr<Link> link_of(py::handle self) {
    py::dict d = kv::instance_dict(self);
    PyObject* cap = PyDict_GetItemWithError(d.ptr(), kLink().ptr());
    if (!cap) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return nullptr;
    }
    void* p = PyCapsule_GetPointer(cap, "korvane.gatelink.Link");
    if (!p) throw py::error_already_set();
    return *static_cast<std::shared_ptr<Link>*>(p);
}

py::object capsule_of(std::shared_ptr<Link> link) {
    auto* holder = new std::shared_ptr<Link>(std::move(link));
    PyObject* cap = PyCapsule_New(holder, "korvane.gatelink.Link", [](PyObject* c) {
        delete static_cast<std::shared_ptr<Link>*>(PyCapsule_GetPointer(c, "korvane.gatelink.Link"));
    });
    if (!cap) {
        delete holder;
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(cap);
}

void report_unraisable() {
    if (PyErr_Occurred()) PyErr_WriteUnraisable(nullptr);
}

// The queue behind an end queue's reference; None once it is gone.
py::object end_queue(py::handle ref) {
    if (!PyWeakref_CheckRef(ref.ptr())) return py::reinterpret_borrow<py::object>(ref);
    return kv::steal(PyObject_CallNoArgs(ref.ptr()));
}

// Marks the link's end once: waiting callers wake, end queues get the marker.
void finish(Link& link) {
    {
        std::lock_guard<std::mutex> lock(link.mu);
        link.ended = true;
        ++link.generation;
    }
    link.cv.notify_all();
    if (link.finished) return;
    link.finished = true;
    std::vector<py::object> queues;
    queues.swap(link.end_queues);
    for (py::object& ref : queues) {
        try {
            py::object q = end_queue(ref);
            if (!q.is_none()) q.attr(kPut())(marker());
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
            e.restore();
            report_unraisable();
        }
    }
}

// Shuts the socket down, which wakes a blocked read and a blocked send; takes
// no lock that a blocked call holds.
void shutdown_socket(Link& link) {
    std::lock_guard<std::mutex> lock(link.mu);
    if (link.sfd >= 0) ::shutdown(link.sfd, SHUT_RDWR);
    else if (link.rfd >= 0) ::shutdown(link.rfd, SHUT_RDWR);
}

bool interpreter_finalizing() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsFinalizing();
#else
    return _Py_IsFinalizing();
#endif
}

// Called without the GIL: a thread must not take it again once the
// interpreter is going away (it would be ended in the middle of C++ code).
void park_if_finalizing() {
    while (interpreter_finalizing()) std::this_thread::sleep_for(std::chrono::seconds(1));
}

// ------------------------------------------------------------------ bodies

// The body bytes of a request mapping: compact JSON, ASCII only (so its GBK
// form is itself).
py::bytes encode_body(py::handle data) {
    std::string out;
    kv::json_dumps_compact(data, out);
    return py::bytes(out);
}

// The value of a received body: empty bytes as they are, otherwise GBK text
// parsed as JSON.
py::object decode_body(py::handle d) {
    if (!PyBytes_Check(d.ptr())) {
        Py_ssize_t n = PyObject_Length(d.ptr());
        if (n < 0) throw py::error_already_set();
        if (n == 0) return py::reinterpret_borrow<py::object>(d);
        py::object text = d.attr("decode")("gbk");
        return kv::lib::json().loads()(text);
    }
    const char* s = PyBytes_AS_STRING(d.ptr());
    Py_ssize_t n = PyBytes_GET_SIZE(d.ptr());
    if (n == 0) return py::reinterpret_borrow<py::object>(d);
    return kv::json_loads_gbk(s, static_cast<size_t>(n));
}

// Body bytes for the logs, the account token hidden (tokenmask.hpp).
py::bytes masked(const char* s, size_t n) {
    std::string shown;
    if (!gatelink::mask_tokens(s, n, shown)) return py::bytes(s, n);
    return py::bytes(shown);
}

void log_record(py::handle logger, const kv::Name& level, const char* message, py::dict extra) {
    logger.attr(level())(py::str(message), py::arg("extra") = extra);
}

// The session's logger; the module's system_log when the session is gone.
py::object logger_of(py::handle session) {
    if (session && !session.is_none()) {
        PyObject* v = PyObject_GetAttr(session.ptr(), kLogger().ptr());
        if (v) return py::reinterpret_steal<py::object>(v);
        PyErr_Clear();
    }
    return g[kSystemLog];
}

// ------------------------------------------------------------------ receiving


// Reads until `buf` holds `need` bytes from `off`; false at the link's end
// (an empty read or a socket error).
bool fill(Link& link, std::string& buf, size_t off, size_t need) {
    while (buf.size() - off < need) {
        size_t missing = need - (buf.size() - off);
        size_t want = missing < 65536 ? 65536 : missing;
        if (want > (1u << 20)) want = 1u << 20;
        size_t have = buf.size();
        buf.resize(have + want);
        ssize_t got;
        {
            py::gil_scoped_release nogil;
            do {
                got = ::recv(link.rfd, &buf[have], want, 0);
            } while (got < 0 && errno == EINTR);
            park_if_finalizing();
        }
        buf.resize(have + (got > 0 ? static_cast<size_t>(got) : 0));
        if (got <= 0) return false;
    }
    return true;
}

uint32_t le32(const char* p) {
    const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// The ids a session sends are ASCII text, so a reply's id can only be one of
// them when it is ASCII text: its characters then are its bytes. Any other
// value (a number, a list, text with other characters, lone surrogates
// included) is never encoded and never matches.
bool id_text(PyObject* rid, std::string& out) {
    if (!PyUnicode_CheckExact(rid)) return false;
#if PY_VERSION_HEX < 0x030C0000
    if (PyUnicode_READY(rid) < 0) throw py::error_already_set();
#endif
    if (!PyUnicode_IS_ASCII(rid)) return false;
    out.assign(reinterpret_cast<const char*>(PyUnicode_1BYTE_DATA(rid)), static_cast<size_t>(PyUnicode_GET_LENGTH(rid)));
    return true;
}

// A reply whose id a caller waits for goes straight to that caller; false
// when none waits for it, or it does not decode (the default queue then takes
// it, and the waiting caller meets the error there).
bool hand_over(Link& link, py::handle payload) {
    {
        std::lock_guard<std::mutex> lock(link.mu);
        if (link.pending.empty()) return false;
    }
    py::object body;
    try {
        body = decode_body(payload.attr(kDataKey()));
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        return false;
    }
    if (!PyDict_Check(body.ptr())) return false;
    PyObject* rid = PyDict_GetItemWithError(body.ptr(), kId().ptr());
    if (!rid) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return false;
    }
    std::string key;
    if (!id_text(rid, key)) return false;
    {
        std::lock_guard<std::mutex> lock(link.mu);
        if (!link.pending.count(key)) return false;
        link.mailbox[key] = body;
        ++link.generation;
    }
    link.cv.notify_all();
    return true;
}

// One received packet: built, routed, logged.
void deliver(Link& link, uint32_t type_number, const char* body, size_t n_with_trailer) {
    py::object session = kv::steal(PyObject_CallNoArgs(link.session_ref.ptr()));
    py::object logger = logger_of(session);
    size_t n = n_with_trailer;
    while (n > 0 && body[n - 1] == '\0') --n;
    py::int_ code(type_number);
    py::object member;
    try {
        member = g[kPacketType](code);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        py::dict extra;
        extra[kReason()] = kv::str(e.value());
        extra[kPacketTypeKey()] = code;
        log_record(logger, kError, "recv_data_fail", extra);
        return;
    }
    py::dict fields;
    fields[kPacketTypeKey()] = member;
    fields[kDataKey()] = py::bytes(body, n);
    py::object payload = g[kNameDict](fields);

    py::object item = py::make_tuple(code, payload);
    py::object queue = link.default_queue;
    if (!session.is_none()) {
        queue = session.attr(kQueue());
        kv::GilSafeLock routing(link.route_mu);
        py::object table = session.attr(kPacketQueue());
        py::object route;
        if (PyDict_Check(table.ptr())) {
            PyObject* r = PyDict_GetItemWithError(table.ptr(), member.ptr());
            if (r) route = py::reinterpret_borrow<py::object>(r);
            else if (PyErr_Occurred()) throw py::error_already_set();
        } else {
            route = table.attr(kGet())(member);
        }
        if (route && !route.is_none()) {
            route.attr(kPut())(item);
            queue = py::object();
        }
    }
    // Straight to its caller only when nothing waits before it on the default
    // queue: a caller meets the packets in the order they came.
    if (!queue) {
        // routed
    } else if (member.ptr() == g[kPacketType].attr(kResponse()).ptr() && kv::truth(queue.attr("empty")()) &&
               hand_over(link, payload)) {
        // given to the caller that waits for it
    } else {
        queue.attr(kPut())(item);
        link.notify();
    }

    py::dict extra;
    extra[kLength()] = py::int_(n_with_trailer - 1);
    extra[kDataKey()] = masked(body, n_with_trailer);
    log_record(logger, kDebug, "recv_data", extra);
}

// Reads and delivers frames until the link ends; false when close() ended it
// (no marker then).
bool read_frames(Link& link) {
    std::string buf;
    size_t off = 0;
    while (true) {
        if (link.closed.load()) return false;
        if (off > 0 && off == buf.size()) {
            buf.clear();
            off = 0;
        } else if (off > (1u << 20)) {
            buf.erase(0, off);
            off = 0;
        }
        if (!fill(link, buf, off, kHeader)) return true;
        const char* h = buf.data() + off;
        size_t mlen = link.magic.size();
        if (mlen > 4 || std::memcmp(h, link.magic.data(), mlen) != 0) {
            off += kHeader;
            continue;
        }
        uint32_t type_number = le32(h + 4);
        uint32_t length = le32(h + 8);
        if (length > kMaxBody) {
            py::object session = kv::steal(PyObject_CallNoArgs(link.session_ref.ptr()));
            py::dict extra;
            extra[kLength()] = py::int_(length);
            extra[kReason()] = py::str("declared body length over the limit of 67108864 bytes");
            log_record(logger_of(session), kError, "recv_data_fail", extra);
            return true;
        }
        size_t total = kHeader + size_t(length) + 1;
        if (!fill(link, buf, off, total)) return true;
        deliver(link, type_number, buf.data() + off + kHeader, size_t(length) + 1);
        off += total;
    }
}

// The record of a failure that ends the receive thread; a logger that fails
// in turn is reported as unraisable.
void log_failure(Link& link, py::object error, py::object reason) {
    try {
        py::object session = kv::steal(PyObject_CallNoArgs(link.session_ref.ptr()));
        py::dict extra;
        extra["error"] = error;
        extra[kReason()] = reason;
        log_record(logger_of(session), kError, "recv_data_fail", extra);
    } catch (py::error_already_set& e) {
        e.restore();
        report_unraisable();
    } catch (...) {
    }
}

void log_failure(Link& link, const char* error, const char* reason) {
    try {
        log_failure(link, py::str(error), py::str(reason));
    } catch (...) {
    }
}

// The link's end: the marker on the default queue (unless close() ended it),
// the descriptor closed, waiting callers and push threads woken.
void end_link(Link& link, bool post_marker) {
    if (post_marker) {
        try {
            py::object session = kv::steal(PyObject_CallNoArgs(link.session_ref.ptr()));
            py::object queue = session.is_none() ? link.default_queue : py::object(session.attr(kQueue()));
            queue.attr(kPut())(marker());
        } catch (py::error_already_set& e) {
            e.restore();
            report_unraisable();
        } catch (...) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(link.mu);
        if (link.rfd >= 0) ::close(link.rfd);
        link.rfd = -1;
    }
    try {
        finish(link);
    } catch (py::error_already_set& e) {
        e.restore();
        report_unraisable();
    } catch (...) {
    }
}

// The receive thread's body. Whatever fails in it (a Python error, a C++ one
// such as std::bad_alloc) ends the link as the end of the stream does, so no
// caller waits for a reply that will not come.
void receive(const std::shared_ptr<Link>& holder) {
    Link& link = *holder;
    bool post_marker = true;
    try {
        post_marker = read_frames(link);
    } catch (py::error_already_set& e) {
        py::object reason;
        try {
            reason = kv::str(e.value());
        } catch (...) {
            reason = py::str("");
        }
        log_failure(link, py::type::handle_of(e.value()).attr("__name__"), reason);
        if (!kv::is_ordinary(e)) {
            end_link(link, true);
            throw;
        }
    } catch (const std::bad_alloc& e) {
        log_failure(link, "MemoryError", e.what());
    } catch (const std::exception& e) {
        log_failure(link, "RuntimeError", e.what());
    } catch (...) {
        log_failure(link, "RuntimeError", "unknown failure");
    }
    end_link(link, post_marker);
}

// ------------------------------------------------------------------ queues

[[noreturn]] void raise_disconnected(py::handle payload) { kv::raise_exc(py::handle(PyExc_RuntimeError)(payload)); }

bool link_ended(Link& link) {
    std::lock_guard<std::mutex> lock(link.mu);
    return link.ended;
}

// The next item of the session's default queue. Once the link has ended and
// the queue is empty, every wait raises the disconnection instead of
// blocking for ever.
py::object take_default(Link* link, py::handle queue) {
    py::handle empty = kv::lib::queue().Empty();
    while (true) {
        if (link && link_ended(*link)) {
            try {
                return queue.attr(kGetNowait())();
            } catch (py::error_already_set& e) {
                if (!e.matches(empty.ptr())) throw;
                raise_disconnected(py::str(kDisconnected));
            }
        }
        if (!link) return queue.attr(kGet())();
        try {
            return queue.attr(kGet())(py::bool_(true), py::float_(kPoll));
        } catch (py::error_already_set& e) {
            if (!e.matches(empty.ptr())) throw;
        }
    }
}

py::object decode_logged(py::handle self, py::handle data) {
    try {
        return decode_body(data);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        py::dict extra;
        extra[kReason()] = kv::str(e.value());
        log_record(self.attr(kLogger()), kError, "recv_packet_fail", extra);
        throw;
    }
}

// recv_packet's steps for one queue: negative codes raise, other packet
// types are dropped when one is asked for.
py::object receive_from(py::handle self, py::handle packet_type, py::handle queue_arg) {
    py::object queue = queue_arg.is_none() ? py::object(self.attr(kQueue())) : py::reinterpret_borrow<py::object>(queue_arg);
    std::shared_ptr<Link> link = link_of(self);
    bool is_default = link && queue.ptr() == self.attr(kQueue()).ptr();
    py::object zero = py::int_(0);
    while (true) {
        py::object item = take_default(is_default ? link.get() : nullptr, queue);
        py::object code = item[py::int_(0)];
        py::object payload = item[py::int_(1)];
        if (kv::compare(code, zero, Py_LT)) raise_disconnected(payload);
        py::object type = payload.attr(kPacketTypeKey());
        if (!packet_type.is_none() && kv::compare(type, packet_type, Py_NE)) continue;
        return py::make_tuple(type, decode_logged(self, payload.attr(kDataKey())));
    }
}

// ------------------------------------------------------------------ sending

void send_all(Link& link, const std::string& frame) {
    int err = 0;
    {
        py::gil_scoped_release nogil;
        std::lock_guard<std::mutex> lock(link.send_mu);
        if (link.sfd < 0) {
            err = EBADF;
        } else {
            size_t sent = 0;
            while (sent < frame.size()) {
                ssize_t k = ::send(link.sfd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
                if (k < 0) {
                    if (errno == EINTR) continue;
                    err = errno;
                    break;
                }
                sent += static_cast<size_t>(k);
            }
        }
    }
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

void send_packet(py::handle self, py::handle packet_type, py::handle data) {
    std::shared_ptr<Link> link = link_of(self);
    if (!link) kv::raise(PyExc_OSError, "the session is not connected");
    py::object value = packet_type.attr(kValue());
    unsigned long type_number = PyLong_AsUnsignedLong(value.ptr());
    if (type_number == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw py::error_already_set();
    if (type_number > 0xffffffffUL) kv::raise(PyExc_OverflowError, "packet type out of range for a 32-bit field");
    std::string frame(kHeader, '\0');
    kv::json_dumps_compact(data, frame);
    size_t n = frame.size() - kHeader;
    if (n > 0xffffffffUL) kv::raise(PyExc_OverflowError, "body too long for a 32-bit length field");
    std::memcpy(&frame[0], link->magic.data(), link->magic.size() < 4 ? link->magic.size() : 4);
    for (int i = 0; i < 4; ++i) {
        frame[4 + i] = static_cast<char>((type_number >> (8 * i)) & 0xff);
        frame[8 + i] = static_cast<char>((n >> (8 * i)) & 0xff);
    }
    frame.push_back('\0');
    send_all(*link, frame);
    py::dict extra;
    extra[kLength()] = py::int_(n);
    extra[kDataKey()] = masked(frame.data() + kHeader, n);
    log_record(self.attr(kLogger()), kDebug, "send_packet", extra);
}

// ------------------------------------------------------------------ requests

py::str next_id(py::handle self) {
    py::object counter = self.attr(kIdCounter());
    py::object next = kv::steal(PyNumber_Add(counter.ptr(), py::int_(1).ptr()));
    py::setattr(self, kIdCounter(), next);
    return kv::str(next);
}

// One item of the default queue, taken by a waiting caller: the marker
// raises, packets of other types are dropped, a reply that does not decode
// raises (after its log record); the reply for `wanted` is returned, one for
// another waiting caller is kept for it, any other is dropped.
py::object sort_item(py::handle self, Link& link, py::handle item, py::handle wanted) {
    py::object code = item[py::int_(0)];
    py::object payload = item[py::int_(1)];
    if (kv::compare(code, py::int_(0), Py_LT)) raise_disconnected(payload);
    if (kv::compare(payload.attr(kPacketTypeKey()), g[kPacketType].attr(kResponse()), Py_NE)) return py::object();
    py::object body = decode_logged(self, payload.attr(kDataKey()));
    py::object rid = body[kId()];
    if (!kv::compare(rid, wanted, Py_NE)) return body;
    std::string other;
    if (id_text(rid.ptr(), other)) {
        std::lock_guard<std::mutex> lock(link.mu);
        if (link.pending.count(other)) {
            link.mailbox[other] = body;
            ++link.generation;
            link.cv.notify_all();
        }
    }
    return py::object();
}

// Waits for the reply with id `id`, as one of possibly several waiting
// callers: the receive thread hands each reply for a waiting id straight to
// its caller; everything else passes the default queue, which the waiting
// callers read without blocking.
py::object await_reply(py::handle self, Link& link, const std::string& id) {
    py::object queue = self.attr(kQueue());
    py::handle empty = kv::lib::queue().Empty();
    py::str wanted(id);
    while (true) {
        uint64_t seen;
        bool ended;
        {
            std::lock_guard<std::mutex> lock(link.mu);
            auto hit = link.mailbox.find(id);
            if (hit != link.mailbox.end()) {
                py::object body = std::move(hit->second);
                link.mailbox.erase(hit);
                return body;
            }
            seen = link.generation;
            ended = link.ended;
        }
        py::object item;
        try {
            item = queue.attr(kGetNowait())();
        } catch (py::error_already_set& e) {
            if (!e.matches(empty.ptr())) throw;
        }
        if (item) {
            py::object body = sort_item(self, link, item, wanted);
            if (body) return body;
            continue;
        }
        if (ended) raise_disconnected(py::str(kDisconnected));
        bool changed = false;
        {
            py::gil_scoped_release nogil;
            std::unique_lock<std::mutex> lock(link.mu);
            changed = link.cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return link.generation != seen; });
            lock.unlock();
            park_if_finalizing();
        }
        if (!changed && PyErr_CheckSignals() != 0) throw py::error_already_set();
    }
}

py::object request_json(py::handle self, py::handle args) {
    std::shared_ptr<Link> link = link_of(self);
    if (!link) kv::raise(PyExc_OSError, "the session is not connected");
    Waiting counted;
    py::str id = next_id(self);
    py::dict body = kv::lib::builtins().dict()(args);
    body[kId()] = id;
    std::string key = id;
    {
        std::lock_guard<std::mutex> lock(link->mu);
        link->pending.insert(key);
    }

    struct Forget {
        Link& l;
        std::string k;
        ~Forget() {
            py::object left;  // released after the lock, under the caller's GIL
            std::lock_guard<std::mutex> lock(l.mu);
            l.pending.erase(k);
            auto hit = l.mailbox.find(k);
            if (hit != l.mailbox.end()) {
                left = std::move(hit->second);
                l.mailbox.erase(hit);
            }
        }
    } forget{*link, key};
    send_packet(self, g[kPacketType].attr(kRequest()), body);
    return await_reply(self, *link, key);
}

// ------------------------------------------------------------------ session

std::string magic_of(py::handle begin) {
    if (!PyBytes_Check(begin.ptr())) kv::raise(PyExc_TypeError, "begin must be bytes");
    std::string m(PyBytes_AS_STRING(begin.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(begin.ptr())));
    if (m.size() > 4) kv::raise(PyExc_ValueError, "begin holds at most 4 bytes");
    return m;
}

int dup_checked(int fd) {
    int d = ::dup(fd);
    if (d < 0) {
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return d;
}

py::object session_init(kv::Args& a) {
    py::handle self = a[0], ip = a[1], port = a[2], begin = a[3], packet_queue = a[4];
    std::string magic = magic_of(begin);
    py::setattr(self, kIp(), ip);
    py::setattr(self, kPort(), port);
    py::setattr(self, kBegin(), begin);
    py::setattr(self, kIdCounter(), py::int_(5));
    self.attr("connect")();
    py::setattr(self, kPacketQueue(), packet_queue.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(packet_queue));
    py::setattr(self, kLogger(), g[kSystemLog]);
    py::object queue = kv::lib::queue().Queue()();
    py::setattr(self, kQueue(), queue);

    auto link = std::make_shared<Link>();
    link->magic = magic;
    link->session_ref = kv::steal(PyWeakref_NewRef(self.ptr(), nullptr));
    link->default_queue = queue;
    int fd = py::cast<int>(self.attr(kSocket()).attr(kFileno())());
    link->rfd = dup_checked(fd);
    link->sfd = dup_checked(fd);
    py::setattr(self, kLink(), capsule_of(link));

    // The thread's body holds the link, not the session: a session that is
    // collected closes, and its receive thread ends.
    py::object target = kv::function(kv::FunctionInfo{"_recv_data", nullptr, "PellioSession._recv_data", g.dict()["__name__"]},
                                     {}, [link](kv::Args&) -> py::object {
                                         receive(link);
                                         return py::none();
                                     });
    // The receive thread alone never keeps the process alive: a script that
    // is done ends, and the stop at exit closes the link first.
    py::object thread = kv::lib::threading().Thread()(py::arg("target") = target, py::arg("name") = "pellio-recv",
                                                       py::arg("daemon") = true);
    link->thread = thread;
    py::setattr(self, kRecvD(), thread);
    {
        std::lock_guard<std::mutex> lock(registry_mu);
        std::vector<std::weak_ptr<Link>> live;
        for (auto& w : registry)
            if (!w.expired()) live.push_back(w);
        live.push_back(link);
        registry.swap(live);
    }
    thread.attr(kStart())();
    py::setattr(self, kKey(), self.attr("_gen_key")());
    return py::none();
}

py::object session_connect(kv::Args& a) {
    py::handle self = a[0];
    const auto& sock = kv::lib::socket();
    py::object s = sock.socket()(sock.af_inet(), sock.sock_stream());
    py::setattr(self, kSocket(), s);
    s.attr("setsockopt")(sock.sol_socket(), sock.so_keepalive(), 1);
    s.attr("connect")(py::make_tuple(self.attr(kIp()), self.attr(kPort())));
    py::setattr(self, kClosed(), py::bool_(false));
    return py::none();
}

py::object session_close(kv::Args& a) {
    py::handle self = a[0];
    py::setattr(self, kClosed(), py::bool_(true));
    std::shared_ptr<Link> link = link_of(self);
    if (link) {
        link->closed.store(true);
        // First the shutdown, which ends a send blocked on a peer that reads
        // nothing; then the send lock that such a send holds.
        shutdown_socket(*link);
        {
            py::gil_scoped_release nogil;
            std::lock_guard<std::mutex> sending(link->send_mu);
            std::lock_guard<std::mutex> lock(link->mu);
            if (link->sfd >= 0) ::close(link->sfd);
            link->sfd = -1;
        }
    }
    PyObject* sock = PyObject_GetAttr(self.ptr(), kSocket().ptr());
    if (sock) {
        py::object s = py::reinterpret_steal<py::object>(sock);
        s.attr(kClose())();
    } else {
        PyErr_Clear();
    }
    if (link) {
        if (link->thread) {
            // Not from the receive thread itself (a session collected there).
            py::object current = kv::lib::threading().current_thread()();
            if (current.ptr() != link->thread.ptr()) link->thread.attr(kJoin())(py::float_(5.0));
        }
        finish(*link);
    }
    return py::none();
}

py::object session_del(kv::Args& a) {
    try {
        session_close(a);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
    }
    return py::none();
}

py::object session_update_packet_queue(kv::Args& a) {
    std::shared_ptr<Link> link = link_of(a[0]);
    py::object table = a[0].attr(kPacketQueue());
    if (!link) {
        table.attr(kUpdate())(a[1]);
        return py::none();
    }
    kv::GilSafeLock routing(link->route_mu);
    table.attr(kUpdate())(a[1]);
    return py::none();
}

py::object session_send_packet(kv::Args& a) {
    send_packet(a[0], a[1], a[2]);
    return py::none();
}

py::object session_recv_packet(kv::Args& a) { return receive_from(a[0], a[1], a[2]); }

py::object session_request_json(kv::Args& a) { return request_json(a[0], a[1]); }

py::object session_client_auth(kv::Args& a) {
    py::handle self = a[0];
    try {
        py::dict params;
        params["ProgramName"] = "pellio_sdk";
        params["ProgramID"] = py::str("pellio_sdk_{}").format(self.attr(kKey()));
        py::dict body;
        body["ReqType"] = py::int_(kHandshakeCode);
        body["params"] = params;
        py::object reply = request_json(self, body);
        py::object permission = reply[kResult()][kPermission()];
        if (!kv::truth(permission)) kv::raise(PyExc_AssertionError, kAuthFailed);
    } catch (py::error_already_set&) {
        // A refused or broken handshake leaves no connection behind.
        try {
            session_close(a);
        } catch (py::error_already_set&) {
        }
        throw;
    }
    return py::none();
}

py::object session_encode(kv::Args& a) { return encode_body(a[1]); }
py::object session_decode(kv::Args& a) { return decode_body(a[1]); }

py::object session_gen_key(kv::Args&) {
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    py::object rng = kv::lib::random().SystemRandom()();
    py::object chars = rng.attr("sample")(py::str(kAlphabet), 8);
    return py::str("").attr("join")(chars);
}

py::object session_get_context_id(kv::Args& a) { return next_id(a[0]); }

// Registers a queue that gets the disconnection marker when the link ends or
// the session is closed (at once when that has happened). The link keeps a
// weak reference only: a queue whose push thread has ended goes away.
py::object session_add_end_queue(kv::Args& a) {
    std::shared_ptr<Link> link = link_of(a[0]);
    py::object q = py::reinterpret_borrow<py::object>(a[1]);
    if (!link || link->finished) {
        q.attr(kPut())(marker());
        return py::none();
    }
    PyObject* ref = PyWeakref_NewRef(q.ptr(), nullptr);
    if (!ref) {
        if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
        PyErr_Clear();  // no weak references to it: kept as it is
        ref = q.inc_ref().ptr();
    }
    py::object held = kv::steal(ref);
    std::vector<py::object> live;
    for (py::object& r : link->end_queues)
        if (!end_queue(r).is_none()) live.push_back(r);
    live.push_back(held);
    if (link->finished) {  // ended while the references were made
        q.attr(kPut())(marker());
        return py::none();
    }
    link->end_queues.swap(live);
    return py::none();
}

// At exit: every link still open is shut and its receive thread let finish.
py::object stop_all(kv::Args&) {
    std::vector<std::shared_ptr<Link>> live;
    {
        std::lock_guard<std::mutex> lock(registry_mu);
        for (auto& w : registry)
            if (auto l = w.lock()) live.push_back(l);
        registry.clear();
    }
    for (auto& l : live) {
        l->closed.store(true);
        shutdown_socket(*l);
    }
    for (auto& l : live) {
        if (!l->thread) continue;
        try {
            l->thread.attr(kJoin())(py::float_(5.0));
        } catch (py::error_already_set& e) {
            if (!kv::is_ordinary(e)) throw;
        }
    }
    // Callers still waiting (on daemon threads) have been woken by the end of
    // their links: let them leave before the interpreter finalizes.
    for (int i = 0; i < 600 && waiting_callers.load() > 0; ++i) {
        py::gil_scoped_release nogil;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return py::none();
}

}  // namespace

KV_MODULE(gatelink, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("NameDict") = py::module_::import("korvane.mod.tradeapi.sdk.utils").attr("NameDict");
    m.attr("PacketType") = py::module_::import("korvane.mod.tradeapi.sdk.common.enums_pl").attr("PacketType");
    m.attr("system_log") = py::module_::import("korvane.utils.logger").attr("system_log");

    kv::ClassBuilder cls("PellioSession", m);
    cls.def("__init__",
            {kv::arg("self"), kv::arg("ip"), kv::arg("port"), kv::arg("begin", py::bytes("\xaa", 1)),
             kv::arg("packet_queue", py::none())},
            session_init);
    cls.def("connect", {kv::arg("self")}, session_connect);
    cls.def("update_packet_queue", {kv::arg("self"), kv::arg("packet_queue")}, session_update_packet_queue);
    cls.def("_encode_json_data", {kv::arg("self"), kv::arg("d")}, session_encode);
    cls.def("_decode_json_data", {kv::arg("self"), kv::arg("d")}, session_decode);
    cls.def("send_packet", {kv::arg("self"), kv::arg("packet_type"), kv::arg("data")}, session_send_packet);
    cls.def("recv_packet", {kv::arg("self"), kv::arg("packet_type", py::none()), kv::arg("queue", py::none())},
            session_recv_packet);
    cls.def("_gen_key", {kv::arg("self")}, session_gen_key);
    cls.def("_get_context_id", {kv::arg("self")}, session_get_context_id);
    cls.def("request_json", {kv::arg("self"), kv::arg("args")}, session_request_json);
    cls.def("client_auth", {kv::arg("self")}, session_client_auth);
    cls.def("_add_end_queue", {kv::arg("self"), kv::arg("queue")}, session_add_end_queue);
    cls.def("close", {kv::arg("self")}, session_close);
    cls.def("__del__", {kv::arg("self")}, session_del);
    m.attr("PellioSession") = cls.build();

    kv::lib::atexit().register_()(
        kv::function(kv::FunctionInfo{"_stop_links", nullptr, std::string(), m.attr("__name__")}, {}, stop_all));
}
