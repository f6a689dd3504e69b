// The account token hidden in the link's log records of frame bodies.
//
// A body is first read as JSON (GBK text, as the receiver decodes it): every
// member named fund_token has its whole value replaced. A body that does not
// read as JSON is searched for every spelling of the name instead (in double
// or single quotes, or bare, followed by a colon), and what follows each is
// hidden to the end of its value, or to the end of the body when the value
// has no clear end; a damaged body hides too much rather than too little.
#include "korvane/mod/tradeapi/sdk/tokenmask.hpp"

#include <cstring>
#include <vector>

namespace gatelink {
namespace {

const char kName[] = "fund_token";
const size_t kNameLen = sizeof(kName) - 1;
const char kText[] = "\"***\"";      // a text value
const char kOpenText[] = "\"***";    // a text value without its end
const char kOther[] = "***";         // any other value, or the rest of the body

struct Hidden {
    size_t start, end;  // bytes replaced
    const char* by;
};

bool is_ws(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_lead(unsigned char c) { return c >= 0x81 && c <= 0xfe; }
bool is_trail(unsigned char c) { return c >= 0x40 && c <= 0xfe && c != 0x7f; }
bool is_word(unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
}
bool ends_value(unsigned char c) { return c == ',' || c == '}' || c == ']'; }

int hex(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One character of a name at p (a byte, a GBK pair or an escape): its code
// (-1 when it is not ASCII) and the bytes it takes; 0 when none is there.
size_t name_char(const char* s, size_t n, size_t p, int& code) {
    if (p >= n) return 0;
    unsigned char c = static_cast<unsigned char>(s[p]);
    if (c == '\\') {
        if (p + 1 >= n) return 0;
        char e = s[p + 1];
        if (e == 'u') {
            if (p + 6 > n) return 0;
            int v = 0;
            for (size_t i = p + 2; i < p + 6; ++i) {
                int h = hex(static_cast<unsigned char>(s[i]));
                if (h < 0) return 0;
                v = v * 16 + h;
            }
            code = v < 0x80 ? v : -1;
            return 6;
        }
        static const char from[] = "\"\\/bfnrt", to[] = "\"\\/\b\f\n\r\t";
        const char* hit = std::strchr(from, e);
        if (!hit || !*hit) return 0;
        code = to[hit - from];
        return 2;
    }
    if (is_lead(c) && p + 1 < n) {
        code = -1;
        return 2;
    }
    code = c;
    return 1;
}

// Whether the characters from p spell fund_token; `end` is then the byte
// after the last of them.
bool spells_name(const char* s, size_t n, size_t p, size_t& end) {
    for (size_t i = 0; i < kNameLen; ++i) {
        int code = -1;
        size_t used = name_char(s, n, p, code);
        if (!used || code != kName[i]) return false;
        p += used;
    }
    end = p;
    return true;
}

// ------------------------------------------------------------------ JSON bodies

// A JSON string from the quote at p; `end` after its closing quote.
bool json_string(const char* s, size_t n, size_t p, size_t& end) {
    ++p;
    while (p < n) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        if (c == '"') {
            end = p + 1;
            return true;
        }
        if (c < 0x20) return false;
        if (c == '\\') {
            if (p + 1 >= n) return false;
            char e = s[p + 1];
            if (e == 'u') {
                if (p + 6 > n) return false;
                for (size_t i = p + 2; i < p + 6; ++i)
                    if (hex(static_cast<unsigned char>(s[i])) < 0) return false;
                p += 6;
            } else if (e && std::strchr("\"\\/bfnrt", e)) {
                p += 2;
            } else {
                return false;
            }
        } else if (c >= 0x80) {
            if (!is_lead(c) || p + 1 >= n || !is_trail(static_cast<unsigned char>(s[p + 1]))) return false;
            p += 2;
        } else {
            ++p;
        }
    }
    return false;
}

// A JSON number or one of the words json.loads reads, from p.
bool json_scalar(const char* s, size_t n, size_t p, size_t& end) {
    static const char* const words[] = {"true", "false", "null", "NaN", "Infinity", "-Infinity"};
    for (const char* w : words) {
        size_t k = std::strlen(w);
        if (n - p >= k && std::memcmp(s + p, w, k) == 0) {
            end = p + k;
            return true;
        }
    }
    auto digits = [&](size_t& q) {
        size_t from = q;
        while (q < n && s[q] >= '0' && s[q] <= '9') ++q;
        return q > from;
    };
    size_t q = p;
    if (q < n && s[q] == '-') ++q;
    if (q < n && s[q] == '0') {
        ++q;
    } else if (!digits(q)) {
        return false;
    }
    if (q < n && s[q] == '.') {
        ++q;
        if (!digits(q)) return false;
    }
    if (q < n && (s[q] == 'e' || s[q] == 'E')) {
        ++q;
        if (q < n && (s[q] == '+' || s[q] == '-')) ++q;
        if (!digits(q)) return false;
    }
    end = q;
    return true;
}

// Reads [s, s + n) as one JSON value, noting the values of fund_token
// members; false when it is not JSON.
bool hide_in_json(const char* s, size_t n, std::vector<Hidden>& hidden) {
    struct Open {
        char kind;  // '{' or '['
        bool hidden;
        size_t start;
    };
    std::vector<Open> stack;
    enum State { Value, ValueOrClose, AfterValue, Key, KeyOrClose } state = Value;
    size_t p = 0;
    int open_hidden = 0;  // containers being hidden, inner members then need no mark of their own
    bool hide_next = false;
    auto close = [&] {
        Open o = stack.back();
        stack.pop_back();
        if (o.hidden) {
            --open_hidden;
            hidden.push_back({o.start, p, kOther});
        }
        state = AfterValue;
    };
    while (true) {
        while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
        switch (state) {
        case ValueOrClose:
            if (p < n && s[p] == ']') {
                ++p;
                close();
                break;
            }
            // fall through
        case Value: {
            if (p >= n) return false;
            char c = s[p];
            bool hide = hide_next;
            hide_next = false;
            if (c == '{' || c == '[') {
                stack.push_back({c, hide, p});
                if (hide) ++open_hidden;
                ++p;
                state = c == '{' ? KeyOrClose : ValueOrClose;
                break;
            }
            size_t end = 0;
            if (!(c == '"' ? json_string(s, n, p, end) : json_scalar(s, n, p, end))) return false;
            if (hide) hidden.push_back({p, end, c == '"' ? kText : kOther});
            p = end;
            state = AfterValue;
            break;
        }
        case AfterValue:
            if (stack.empty()) return p == n;
            if (p >= n) return false;
            if (s[p] == ',') {
                ++p;
                state = stack.back().kind == '{' ? Key : Value;
            } else if (s[p] == (stack.back().kind == '{' ? '}' : ']')) {
                ++p;
                close();
            } else {
                return false;
            }
            break;
        case KeyOrClose:
            if (p < n && s[p] == '}') {
                ++p;
                close();
                break;
            }
            // fall through
        case Key: {
            size_t end = 0, name_end = 0;
            if (p >= n || s[p] != '"' || !json_string(s, n, p, end)) return false;
            bool named = open_hidden == 0 && spells_name(s, end - 1, p + 1, name_end) && name_end == end - 1;
            p = end;
            while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
            if (p >= n || s[p] != ':') return false;
            ++p;
            hide_next = named;
            state = Value;
            break;
        }
        }
    }
}

// ------------------------------------------------------------------ damaged bodies

// The end of a value from v, read leniently; false when it has no end in
// the body or something other than a separator follows it.
bool value_end(const char* s, size_t n, size_t v, size_t& end) {
    size_t p = v;
    char c = s[p];
    auto skip_text = [&](size_t& q) {  // from an opening quote to after its closing quote
        ++q;
        while (q < n && s[q] != '"') q += (s[q] == '\\' || is_lead(static_cast<unsigned char>(s[q]))) ? 2 : 1;
        if (q >= n) return false;
        ++q;
        return true;
    };
    if (c == '"') {
        if (!skip_text(p)) return false;
    } else if (c == '{' || c == '[') {
        int depth = 0;
        do {
            if (p >= n) return false;
            char d = s[p];
            if (d == '"') {
                if (!skip_text(p)) return false;
                continue;
            }
            if (d == '{' || d == '[') ++depth;
            if (d == '}' || d == ']') --depth;
            p += is_lead(static_cast<unsigned char>(d)) ? 2 : 1;
        } while (depth > 0);
        if (p > n) return false;
    } else {
        while (p < n && !is_ws(static_cast<unsigned char>(s[p])) && !ends_value(static_cast<unsigned char>(s[p]))) ++p;
    }
    end = p;
    while (p < n && is_ws(static_cast<unsigned char>(s[p]))) ++p;
    return p >= n || ends_value(static_cast<unsigned char>(s[p]));
}

void hide_in_damaged(const char* s, size_t n, std::vector<Hidden>& hidden) {
    size_t p = 0;
    while (p < n) {
        unsigned char c = static_cast<unsigned char>(s[p]);
        size_t name_end = 0;
        bool quoted = false;
        if ((c == '"' || c == '\'') && spells_name(s, n, p + 1, name_end) && name_end < n &&
            (s[name_end] == '"' || s[name_end] == '\'')) {
            quoted = true;
            ++name_end;
        } else if ((c == 'f' || c == '\\') && (p == 0 || !is_word(static_cast<unsigned char>(s[p - 1]))) &&
                   spells_name(s, n, p, name_end) && (name_end >= n || !is_word(static_cast<unsigned char>(s[name_end])))) {
        } else {
            ++p;  // byte by byte: no spelling begins inside a GBK pair (see is_word)
            continue;
        }
        size_t q = name_end;
        while (q < n && is_ws(static_cast<unsigned char>(s[q]))) ++q;
        if (q < n && s[q] == ':') {
            ++q;
            while (q < n && is_ws(static_cast<unsigned char>(s[q]))) ++q;
            if (q >= n) return;
            size_t end = 0;
            if (value_end(s, n, q, end)) {
                if (end > q) hidden.push_back({q, end, s[q] == '"' && end - q >= 2 ? kText : kOther});
                p = end > q ? end : q;
                continue;
            }
            hidden.push_back({q, n, s[q] == '"' ? kOpenText : kOther});
            return;
        }
        // the name as a value, or a name whose colon is missing
        if (!quoted || q >= n || ends_value(static_cast<unsigned char>(s[q]))) {
            p = name_end;
            continue;
        }
        hidden.push_back({name_end, n, kOther});
        return;
    }
}

}  // namespace

bool mask_tokens(const char* s, size_t n, std::string& out) {
    size_t m = n;
    while (m > 0 && s[m - 1] == '\0') --m;
    // Every spelling of the name holds the name itself or an escape.
    if (!memmem(s, m, kName, kNameLen) && !memmem(s, m, "\\u", 2)) return false;
    std::vector<Hidden> hidden;
    if (!hide_in_json(s, m, hidden)) {
        hidden.clear();
        hide_in_damaged(s, m, hidden);
    }
    if (hidden.empty()) return false;
    out.clear();
    out.reserve(n);
    size_t copied = 0;
    for (const Hidden& h : hidden) {
        out.append(s + copied, h.start - copied);
        out.append(h.by);
        copied = h.end;
    }
    out.append(s + copied, n - copied);
    return true;
}

}  // namespace gatelink
