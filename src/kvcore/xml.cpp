/*
 * Feeds a UTF-8 document to the expat inside the interpreter and passes its elements and text to
 * an XmlHandler. The function table comes from a capsule that is looked up once and cached. During
 * a parse, a Session on the stack travels through expat as user data; the callbacks use it to
 * reach the handler and to record the first failure, after which they deliver nothing more. Once
 * expat has returned, parse_xml turns what was recorded, or expat's own error, into an exception.
 */
#include "kvcore/xml.hpp"

#include <climits>
#include <cstring>
#include <exception>
#include <string>

#include "kvcore/errors.hpp"
#include "kvcore/pylib.hpp"

// The few expat types that pyexpat's function table is written in (expat's
// public C interface; the functions themselves come from the interpreter).
extern "C" {
typedef char XML_Char;
typedef char XML_LChar;
typedef unsigned long XML_Size;
typedef struct XML_ParserStruct* XML_Parser;
typedef struct XML_Encoding XML_Encoding;
enum XML_Status { XML_STATUS_ERROR = 0, XML_STATUS_OK = 1, XML_STATUS_SUSPENDED = 2 };
// The INT_MAX member widens the range of the enum: with 11 as the largest value only 0 to 15 would
// be valid, and expat returns codes beyond that.
enum XML_Error { XML_ERROR_NONE = 0, XML_ERROR_UNDEFINED_ENTITY = 11, XML_ERROR_MAX_ = INT_MAX };
typedef struct {
    void* (*malloc_fcn)(size_t size);
    void* (*realloc_fcn)(void* ptr, size_t size);
    void (*free_fcn)(void* ptr);
} XML_Memory_Handling_Suite;
typedef void (*XML_StartElementHandler)(void* userData, const XML_Char* name, const XML_Char** atts);
typedef void (*XML_EndElementHandler)(void* userData, const XML_Char* name);
typedef void (*XML_CharacterDataHandler)(void* userData, const XML_Char* s, int len);
typedef void (*XML_ProcessingInstructionHandler)(void* userData, const XML_Char* target, const XML_Char* data);
typedef void (*XML_CommentHandler)(void* userData, const XML_Char* data);
typedef void (*XML_DefaultHandler)(void* userData, const XML_Char* s, int len);
typedef void (*XML_StartNamespaceDeclHandler)(void* userData, const XML_Char* prefix, const XML_Char* uri);
typedef void (*XML_EndNamespaceDeclHandler)(void* userData, const XML_Char* prefix);
typedef int (*XML_UnknownEncodingHandler)(void* encodingHandlerData, const XML_Char* name, XML_Encoding* info);
typedef void (*XML_StartDoctypeDeclHandler)(void* userData, const XML_Char* doctypeName, const XML_Char* sysid,
                                            const XML_Char* pubid, int has_internal_subset);
}
#include <pyexpat.h>

namespace kv {

namespace {

const PyExpat_CAPI& capi() {
    // Set under the GIL on first use; not a guarded static, since importing
    // pyexpat runs Python code during which another thread may take the GIL
    // and then wait on the guard while holding it.
    static const PyExpat_CAPI* api = nullptr;
    if (!api) {
        py::handle capsule = lib::pyexpat().expat_CAPI();
        auto* p = static_cast<const PyExpat_CAPI*>(PyCapsule_GetPointer(capsule.ptr(), PyExpat_CAPSULE_NAME));
        if (!p) throw py::error_already_set();
        // A larger table is accepted, since fields added at its end do not move the ones used
        // here; a smaller one would be read past its end.
        if (std::strcmp(p->magic, PyExpat_CAPI_MAGIC) != 0 || p->size < static_cast<int>(sizeof(PyExpat_CAPI)))
            raise(PyExc_ImportError, "pyexpat.expat_CAPI is not the expected interface");
        // Stored only after the checks, so a failed lookup is tried again on the next call.
        api = p;
    }
    return *api;
}

struct Session {
    Session(XmlHandler* h, XML_Parser p) : handler(h), parser(p) {}
    XmlHandler* handler;
    XML_Parser parser;
    bool stopped = false;
    std::exception_ptr failure;
    // An entity that the document refers to but does not define, reported as
    // ElementTree reports it (the first one counts).
    std::string undefined;
    XML_Size line = 0, column = 0;

    // Runs `f` unless the session has stopped. The callbacks are called from expat's C frames,
    // through which a C++ exception must not unwind, so it is kept here for parse_xml to rethrow.
    template <class F>
    void guard(F&& f) {
        if (stopped) return;
        try {
            f();
        } catch (...) {
            failure = std::current_exception();
            stopped = true;
        }
    }
};

void on_start(void* ud, const XML_Char* name, const XML_Char** atts) {
    auto* s = static_cast<Session*>(ud);
    s->guard([&] { s->handler->start(name, atts); });
}
// The name is dropped: expat has already matched the end tag to its start tag, so the handler can
// track nesting with a stack.
void on_end(void* ud, const XML_Char*) {
    auto* s = static_cast<Session*>(ud);
    s->guard([&] { s->handler->end(); });
}
// One run of text may arrive in several calls, and `text` is not null-terminated, so handlers must
// append exactly `len` bytes.
void on_text(void* ud, const XML_Char* text, int len) {
    auto* s = static_cast<Session*>(ud);
    s->guard([&] { s->handler->text(text, len); });
}
// Receives whatever has no handler of its own, such as comments and the doctype; only entity
// references, which start with '&', matter. Expat passes an undefined one here instead of failing
// when the document has an external DTD that was not read.
void on_default(void* ud, const XML_Char* data, int len) {
    auto* s = static_cast<Session*>(ud);
    if (s->stopped || len < 2 || data[0] != '&') return;
    // At most 100 bytes of the name, cut where a character starts (expat hands UTF-8).
    size_t keep = static_cast<size_t>(len < 100 ? len : 100);
    // Steps back over continuation bytes: if a three-byte character fills bytes 99 to 101, `keep`
    // goes from 100 to 99 and the character is left out whole.
    if (keep < static_cast<size_t>(len))
        while (keep > 0 && (static_cast<unsigned char>(data[keep]) & 0xC0) == 0x80) --keep;
    s->guard([&] { s->undefined.assign(data, keep); });
    // The position has to be read now, while expat is at this reference; parsing goes on after the
    // callback returns.
    s->line = capi().GetErrorLineNumber(s->parser);
    s->column = capi().GetErrorColumnNumber(s->parser);
    // Set after guard(), which would otherwise skip the assignment of the name.
    s->stopped = true;
}

[[noreturn]] void raise_parse_error(int code, const std::string& message, XML_Size line, XML_Size column) {
    std::string text = message + ": line " + std::to_string(line) + ", column " + std::to_string(column);
    py::object err = lib::elementtree().ParseError()(py::str(text));
    err.attr("code") = py::int_(code);
    err.attr("position") = py::make_tuple(py::int_(line), py::int_(column));
    raise_exc(err);
}

// Frees the parser on every way out of parse_xml, including the throws. capi() is already cached
// by then, so the destructor imports nothing.
struct ParserHolder {
    XML_Parser p;
    ~ParserHolder() {
        if (p) capi().ParserFree(p);
    }
};

}  // namespace

void parse_xml(const char* utf8, size_t n, XmlHandler& handler) {
    const PyExpat_CAPI& api = capi();
    // The explicit encoding overrides the document's declaration, and "}" is the separator put
    // between namespace URI and local name.
    ParserHolder holder{api.ParserCreate_MM("utf-8", nullptr, "}")};
    if (!holder.p) throw std::bad_alloc();
    Session session{&handler, holder.p};
    api.SetUserData(holder.p, &session);
    api.SetElementHandler(holder.p, on_start, on_end);
    api.SetCharacterDataHandler(holder.p, on_text);
    // The Expand variant keeps internal entities expanded into text; the plain SetDefaultHandler
    // would turn that off.
    api.SetDefaultHandlerExpand(holder.p, on_default);

    // Parse takes its length as an int, so large input goes in pieces: 2.5 GiB makes calls of 1, 1
    // and 0.5 GiB, the third marked last. Empty input still makes one call, letting expat report
    // the missing root element.
    const size_t kChunk = size_t(1) << 30;
    XML_Status status = XML_STATUS_OK;
    size_t pos = 0;
    do {
        size_t len = n - pos < kChunk ? n - pos : kChunk;
        bool last = pos + len == n;
        status = api.Parse(holder.p, utf8 + pos, static_cast<int>(len), last ? 1 : 0);
        pos += len;
        if (status != XML_STATUS_OK || session.stopped) break;
    } while (pos < n);

    // Recorded failures come before expat's status, because expat parses on to the end of the
    // chunk after a stop and may meet a later error there.
    if (session.failure) std::rethrow_exception(session.failure);
    if (!session.undefined.empty())
        raise_parse_error(XML_ERROR_UNDEFINED_ENTITY, "undefined entity " + session.undefined, session.line,
                          session.column);
    if (status != XML_STATUS_OK) {
        XML_Error code = api.GetErrorCode(holder.p);
        const XML_LChar* what = api.ErrorString(code);
        raise_parse_error(static_cast<int>(code), what ? what : "XML parse error", api.GetErrorLineNumber(holder.p),
                          api.GetErrorColumnNumber(holder.p));
    }
}

}  // namespace kv
