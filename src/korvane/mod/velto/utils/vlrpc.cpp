// korvane.mod.velto.utils.vlrpc: the client of the platform's web API and its
// process-wide instance `vl_api`.
//
// A login hands out a token, kept in memory and in the passport file; a
// refresh exchanges it for a bearer token, cached for two hours; each remote
// call is one POST of the pickled keyword arguments, answered with a pickled
// zlib stream of MessagePack (or, failing that, of a pickle).
#include "kvcore/context.hpp"
#include "kvcore/files.hpp"
#include "kvcore/kvcore.hpp"
#include "kvcore/safepickle.hpp"

namespace {

// Ends in a slash because _compose_url joins by plain concatenation; a replacement given by
// KORVANE_URL or the constructor needs one too.
const char* const kDefaultBaseUrl = "https://api.korvane.cn/sdk/";
// requests applies this to the connection and to each wait for data separately, so a slow but
// steady answer can take longer in total.
const int kAuthTimeout = 10;      // seconds a login or refresh may take
const int kTokenTtl = 7200;       // seconds a bearer token stays cached
const int kPassportMode = 0600;   // the passport file: its owner only

const kv::Name kApiException{"APIException"};
const kv::Name kSetting{"setting"};
const kv::Name kVersion{"__version__"};
const kv::Name kClock{"_clock"};
const kv::Name kRootPath{"ROOT_PATH"};

const kv::Name kEncoding{"encoding"};
const kv::Name kBaseUrl{"base_url"};
const kv::Name kTokenFile{"_token_file"};
const kv::Name kRefreshToken{"_refresh_token"};
const kv::Name kNoticeFile{"_notice_file"};
const kv::Name kRequestMethods{"request_methods"};
const kv::Name kComposeUrl{"_compose_url"};
const kv::Name kHandleResponse{"_handle_response"};
const kv::Name kGetToken{"_get_token"};
const kv::Name kRequest{"_request"};

const kv::Name kMeta{"meta"};
const kv::Name kCode{"code"};
const kv::Name kMessage{"message"};
const kv::Name kData{"data"};
const kv::Name kToken{"token"};
const kv::Name kNotice{"notice"};

kv::Globals g;
PyObject* token_cache = nullptr;  // the cached _get_token, for dropping a client's entry

[[noreturn]] void api_error(py::handle message) { kv::raise_exc(g[kApiException](message)); }
[[noreturn]] void api_error(const char* message) { api_error(py::str(message)); }

// container[key] with Python's own errors: a missing key raises KeyError, so an answer without
// "meta" or "data" fails here.
py::object item(py::handle container, const kv::Name& key) {
    return kv::steal(PyObject_GetItem(container.ptr(), key().ptr()));
}

// Success of a login or refresh is judged by the code inside the JSON body, not by the HTTP status
// of the response.
bool meta_ok(py::handle result) { return kv::eq(item(item(result, kMeta), kCode), py::int_(200)); }

// POST {"passport": ..., "action": ...} to the login URL; the answer as JSON.
py::object auth_post(py::handle self, py::handle passport, const char* action) {
    // Login and refresh share this URL and differ in the action and in what the passport holds:
    // encoded credentials for a login, the current token for a refresh.
    py::object url = self.attr(kComposeUrl())("login");
    py::dict body;
    body["passport"] = passport;
    body["action"] = action;
    py::object response = kv::lib::requests().post()(url, py::arg("json") = body, py::arg("timeout") = kAuthTimeout);
    return response.attr("json")();
}

// The notice of a login or refresh answer's data, or None.
py::object notice_of(py::handle data) { return data.attr("get")(kNotice()); }

void write_notice(py::handle self, py::handle notice) {
    kv::write_text_atomically(self.attr(kNoticeFile()), notice, py::none());
}

// Forget the bearer token cached for this client (none cached: nothing to do).
void drop_cached_token(py::handle self) {
    py::handle wrapper(token_cache);
    // Depending on its version, the cachetools wrapper exposes its cache and key function or just
    // cache_clear. The first way removes this client's entry alone; the second empties the cache,
    // which holds one entry at most.
    if (py::hasattr(wrapper, "cache") && py::hasattr(wrapper, "cache_key")) {
        py::object key = wrapper.attr("cache_key")(self);
        wrapper.attr("cache").attr("pop")(key, py::none());
    } else {
        wrapper.attr("cache_clear")();
    }
}

// ------------------------------------------------------------------ APIClient

py::object client_init(kv::Args& a) {
    py::handle self = a[0], encoding = a[1], base_url = a[2];
    const auto& os = kv::lib::os();
    py::setattr(self, kEncoding(), encoding);
    py::object url = kv::truth(base_url) ? py::reinterpret_borrow<py::object>(base_url) : self.attr(kBaseUrl());
    py::setattr(self, kBaseUrl(), url);
    py::object root = g[kSetting].attr(kRootPath());
    py::object token_file = os.path_join()(root, "auth");
    py::setattr(self, kTokenFile(), token_file);
    py::object token = py::none();
    if (kv::truth(os.path_exists()(token_file))) {
        token = kv::with_context(kv::lib::io().open()(token_file, "r"),
                                 [](py::handle f) -> py::object { return f.attr("read")(); });
    }
    py::setattr(self, kRefreshToken(), token);
    py::setattr(self, kNoticeFile(), os.path_join()(root, "notice"));
    return py::none();
}

// The body behind the cached _get_token: it runs when no live entry exists for the client. An
// exception is not cached, so after a failed refresh the next call tries again.
py::object client_get_token(kv::Args& a) {
    py::handle self = a[0];
    py::object passport = self.attr(kRefreshToken());
    if (passport.is_none()) api_error("账号未登录, 请先登录!");
    py::object result = auth_post(self, passport, "refresh");
    if (!meta_ok(result)) api_error("账号认证失败, 请重新登录!");
    py::object data = item(result, kData);
    py::object token = item(data, kToken);
    // The returned token serves as bearer token and also as the passport of the next refresh. It
    // is replaced in memory only; the passport file keeps what the login wrote.
    py::setattr(self, kRefreshToken(), token);
    py::object notice = notice_of(data);
    if (!notice.is_none()) {
        // The refresh has succeeded: a notice that cannot be stored costs a
        // log line, not the token.
        try {
            write_notice(self, notice);
        } catch (py::error_already_set& e) {
            // Errors that kv::is_ordinary does not accept go on to the caller instead of ending in
            // the log.
            if (!kv::is_ordinary(e)) throw;
            py::object logger = kv::lib::logging().getLogger()(g.dict()["__name__"]);
            logger.attr("warning")("notice_write_fail: %s", kv::str(e.value()));
        }
    }
    return token;
}

py::object client_login(kv::Args& a) {
    py::handle self = a[0], username = a[1], password = a[2];
    // The passport is the pair (username, password), pickled and then base64-encoded; the decode
    // turns the bytes into str, which a JSON body needs.
    py::object pickled = kv::lib::pickle().dumps()(py::make_tuple(username, password));
    py::object passport = kv::lib::base64().b64encode()(pickled).attr("decode")("ascii");
    py::object result = auth_post(self, passport, "login");
    if (meta_ok(result)) {
        py::object data = item(result, kData);
        py::object token = item(data, kToken);
        py::setattr(self, kRefreshToken(), token);
        // Without this, a token cached 60 seconds ago would go on being sent for another 7140
        // seconds, even after a login under a different account.
        drop_cached_token(self);  // the next call refreshes with the new token
        // Memory is updated before the file, so if this write fails the caller sees the error
        // while the client already holds the new token.
        kv::write_text_atomically(self.attr(kTokenFile()), token, py::none(), kPassportMode);
        py::object notice = notice_of(data);
        if (!notice.is_none()) write_notice(self, notice);
        return py::bool_(true);
    }
    // A refused login may carry its reason in data; when that is empty or null, the message in
    // meta is used. Either way an APIException leaves the function.
    py::object data = item(result, kData);
    if (kv::truth(data)) api_error(data);
    api_error(item(item(result, kMeta), kMessage));
}

py::object client_logout(kv::Args& a) {
    py::handle self = a[0];
    const auto& os = kv::lib::os();
    // The session ends in memory first: whatever happens to the file, this
    // client sends nothing more until the next login.
    py::setattr(self, kRefreshToken(), py::none());
    // Clearing the passport is not enough: a cached _get_token answers without looking at it, so
    // the old bearer token would stay in use until it expired.
    drop_cached_token(self);
    py::object token_file = self.attr(kTokenFile());
    // Returns None after removing the file and False when there was none to remove; the session in
    // memory is over in both cases.
    if (kv::truth(os.path_exists()(token_file))) {
        os.remove()(token_file);
        return py::none();
    }
    return py::bool_(false);
}

py::object client_compose_url(kv::Args& a) {
    // A base ending in "/sdk/" plus "login" gives "/sdk/login"; no slash is added or removed.
    return kv::steal(PyNumber_Add(a[0].attr(kBaseUrl()).ptr(), a[1].ptr()));
}

// The most bytes an answer may inflate to: 1 GiB, or KORVANE_MAX_ANSWER_BYTES as read at import.
long long max_answer_bytes = 1LL << 30;

long long answer_cap_from_environment() {
    py::object text = kv::lib::os().getenv()("KORVANE_MAX_ANSWER_BYTES");
    if (text.is_none()) return 1LL << 30;
    std::string s = text.cast<std::string>();
    long long value = 0;
    // Digits alone pass, so "", "-1", " 5" and "1e9" are refused. Eighteen digits stay below the
    // long long limit of about 9.2e18, so stoll cannot overflow, nor can the cap + 1 in inflate.
    bool ok = !s.empty() && s.size() <= 18 && s.find_first_not_of("0123456789") == std::string::npos;
    if (ok) value = std::stoll(s);
    if (!ok || value <= 0)
        kv::raise(PyExc_ValueError, "KORVANE_MAX_ANSWER_BYTES must be a positive number of bytes, not " +
                                        kv::repr(text).cast<std::string>());
    return value;
}

// zlib.decompress of the answer, refused once it inflates beyond the cap; a
// corrupt or truncated stream raises zlib.error as zlib.decompress does.
py::object inflate(py::handle compressed) {
    py::object d = kv::lib::zlib().decompressobj()();
    // Asks for one byte more than allowed so that an overrun shows: with a cap of 100, an answer
    // of 100 bytes passes and a longer one yields 101 and is refused. The cap is at least 1, so
    // the argument is never 0, which zlib takes as unlimited.
    py::object out = d.attr("decompress")(compressed, max_answer_bytes + 1);
    if (static_cast<long long>(PyObject_Length(out.ptr())) > max_answer_bytes)
        kv::raise(kv::lib::pickle().UnpicklingError(),
                  "refused an answer that inflates beyond " + std::to_string(max_answer_bytes) +
                      " bytes (KORVANE_MAX_ANSWER_BYTES)");
    // A decompressobj returns what it has for a truncated stream without complaint, so the end of
    // the stream must be checked separately. The spare byte in the limit lets an answer of exactly
    // the cap reach that end.
    if (!kv::truth(d.attr("eof")))
        kv::raise(kv::lib::zlib().error(), "Error -5 while decompressing data: incomplete or truncated stream");
    return out;
}

py::object client_handle_response(kv::Args& a) {
    py::handle self = a[0], response = a[1];
    py::object content = response.attr("content");
    // Any other status counts as failure, and the body, decoded with the client's encoding,
    // becomes the message of the APIException.
    if (!kv::eq(response.attr("status_code"), py::int_(200))) {
        py::object encoding = self.attr(kEncoding());
        api_error(content.attr("decode")(encoding));
    }
    // Undoes the layers from outside in: the pickle yields the compressed bytes, inflate yields
    // the packed value, and that is read as MessagePack or else as a pickle. raw=False makes
    // MessagePack strings arrive as str.
    py::object compressed = kv::safe_loads(content);
    py::object packed = inflate(compressed);
    try {
        return kv::lib::msgpack().unpackb()(packed, py::arg("raw") = false);
    } catch (py::error_already_set& not_msgpack) {
        if (!kv::is_ordinary(not_msgpack)) throw;
        try {
            return kv::safe_loads(packed);
        } catch (py::error_already_set& e) {
            // As `except: <load the pickle>` would: the MessagePack error is the context.
            if (e.value().ptr() != not_msgpack.value().ptr())
                PyException_SetContext(e.value().ptr(), py::object(not_msgpack.value()).release().ptr());
            throw;
        }
    }
}

py::object client_request(kv::Args& a) {
    py::handle self = a[0], method = a[1], path = a[2], extra_headers = a[3], timeout = a[4];
    py::object retry = py::reinterpret_borrow<py::object>(a[5]);
    py::dict payload = a.dict(6);
    py::object url = self.attr(kComposeUrl())(path);
    py::dict headers;
    headers["serialize-type"] = "0";
    headers["x-consumer-sdk-version"] = g[kVersion];
    // The token is fetched once per call, before the first send, so a missing login or a failed
    // refresh raises here and nothing is posted. Repeated sends reuse the same headers and body.
    headers["Authorization"] = py::str("Bearer {}").format(self.attr(kGetToken())());
    // Applied last, so a caller's header replaces one of the same name above. The caller's dict is
    // only read, which matters because the default for it is one shared dict.
    headers.attr("update")(extra_headers);
    py::object body = kv::lib::pickle().dumps()(payload);
    const auto& requests = kv::lib::requests();
    auto send = [&]() {
        return requests.request()(method.attr("upper")(), url, py::arg("headers") = headers,
                                  py::arg("timeout") = timeout, py::arg("data") = body);
    };
    py::object zero = py::int_(0), one = py::int_(1);
    // The count is of extra attempts: 1 allows two sends, 0 a single one. After the last caught
    // timeout the loop ends, and the send below runs outside the try, so its timeout reaches the
    // caller.
    while (kv::compare(retry, zero, Py_GT)) {
        py::object response;
        try {
            response = send();
        } catch (py::error_already_set& e) {
            // Only a read timeout is retried; a failed connection or other error leaves at once.
            // The answer is handled outside the try, so an error raised there never causes a
            // second send.
            if (!e.matches(requests.ReadTimeout().ptr())) throw;
            retry = kv::steal(PyNumber_Subtract(retry.ptr(), one.ptr()));
            continue;
        }
        return self.attr(kHandleResponse())(response);
    }
    return self.attr(kHandleResponse())(send());
}

// Python calls this when normal lookup finds nothing, so real attributes and methods are not
// affected. A name in request_methods becomes a callable: client.run_api(x=1) ends in _request
// with x=1 as its payload.
py::object client_getattr(kv::Args& a) {
    py::handle self = a[0], func = a[1];
    py::object methods = self.attr(kRequestMethods());
    int found = PySequence_Contains(methods.ptr(), func.ptr());
    if (found < 0) throw py::error_already_set();
    if (!found) {
        api_error(kv::steal(PyUnicode_Format(py::str("该方法(%s)暂不支持.").ptr(), py::make_tuple(func).ptr())));
    }
    // Copies the entry into a dict for use as keyword arguments. They are defaults of the partial,
    // so a caller can still override one, for example with _timeout=60.
    py::dict entry = kv::lib::builtins().dict()(methods[func]);
    py::object call = self.attr(kRequest());
    return kv::steal(PyObject_Call(kv::lib::functools().partial().ptr(), py::make_tuple(call).ptr(), entry.ptr()));
}

// request_methods: call name -> the keyword defaults of its _request.
py::dict request_methods() {
    struct Entry {
        const char* name;
        int timeout;  // 0: the default of _request
    };
    static const Entry entries[] = {
        {"api_usage", 0},   {"instruments", 0}, {"trading_dates", 0}, {"extra_hdf_store", 0},
        {"ordnax_request", 0}, {"data_array", 0}, {"all_api", 30},    {"run_api", 30},
        {"trade_api", 30},  {"upload_file", 30}, {"download_file", 30}, {"get_fundamentals", 60},
    };
    py::dict methods;
    for (const Entry& e : entries) {
        py::dict entry;
        entry["_method"] = "POST";
        entry["_path"] = py::str("api/sdk_") + py::str(e.name);
        // An entry of 0 leaves the key out, so the 10 seconds of _request apply; passing 0 on
        // would hand requests a timeout of zero.
        if (e.timeout) entry["_timeout"] = e.timeout;
        methods[e.name] = entry;
    }
    return methods;
}

}  // namespace

KV_MODULE(vlrpc, m) {
    g.bind(m);
    m.attr("__version__") = py::module_::import("korvane").attr("__version__");
    m.attr("setting") = py::module_::import("korvane.mod.velto.setting");
    m.attr("APIException") = py::module_::import("korvane.utils.exception").attr("APIException");
    // The token cache's clock; tests replace it to move time on.
    m.attr("_clock") = kv::lib::time().monotonic();

    py::object env_url = kv::lib::os().getenv()("KORVANE_URL");
    // Read once, at import, like the URL: a later change of the environment has no effect, and a
    // malformed value makes the import itself fail.
    max_answer_bytes = answer_cap_from_environment();

    kv::ClassBuilder cls("APIClient", m);
    cls.attr("base_url", env_url.is_none() ? py::str(kDefaultBaseUrl) : env_url);
    cls.attr("request_methods", request_methods());
    cls.def("__init__", {kv::arg("self"), kv::arg("encoding", py::str("utf-8")), kv::arg("base_url", py::none())},
            client_init);
    // Looks up _clock on each call. Handing the clock to the cache directly would fix it at
    // import, and replacing the module attribute would then do nothing.
    py::object clock = kv::function(kv::FunctionInfo{"_token_clock", nullptr, std::string(), m.attr("__name__")}, {},
                                    [](kv::Args&) { return g[kClock](); });
    // One entry, keyed by the client: when two clients take turns, each switch evicts the other's
    // token and costs a refresh.
    py::object ttl_cache = kv::lib::cachetools().ttl_cache()(py::arg("maxsize") = 1, py::arg("ttl") = kTokenTtl,
                                                              py::arg("timer") = clock);
    py::object get_token = ttl_cache(kv::function(cls.info("_get_token", nullptr), {kv::arg("self")}, client_get_token));
    // Keeps a reference of its own for the life of the process. It must be set before a login or
    // logout, both of which reach the cache through it.
    token_cache = py::object(get_token).release().ptr();
    cls.attr("_get_token", get_token);
    cls.def("login", {kv::arg("self"), kv::arg("username"), kv::arg("password")}, client_login);
    cls.def("logout", {kv::arg("self")}, client_logout);
    cls.def("_compose_url", {kv::arg("self"), kv::arg("path")}, client_compose_url);
    cls.def("_handle_response", {kv::arg("self"), kv::arg("response")}, client_handle_response);
    // The leading underscores keep these options apart from the remote call's own arguments, which
    // gather in kwargs and form the payload. client_request reads them by position, so the order
    // here must match.
    cls.def("_request",
            {kv::arg("self"), kv::arg("_method", py::str("POST")), kv::arg("_path", py::str("")),
             kv::arg("_headers", py::dict()), kv::arg("_timeout", py::int_(10)), kv::arg("_timeout_retry", py::int_(1)),
             kv::starstar("kwargs")},
            client_request);
    cls.def("__getattr__", {kv::arg("self"), kv::arg("func")}, client_getattr);
    py::object APIClient = cls.build();
    m.attr("APIClient") = APIClient;

    // Built last, since the constructor needs the finished class and the setting module. It reads
    // the passport file if there is one but sends nothing.
    m.attr("vl_api") = APIClient();
}
