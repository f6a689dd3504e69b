// The XML answers of the stock and option quote services (GB2312 text):
//
//   <root><DataResult>
//     <CodeIndex Code="..."><Record><Item Id="1"><Value>3403150930</Value></Item>...</Record>...</CodeIndex>
//   </DataResult></root>
//
// The document is read in one pass into spans of one text buffer; the
// records are then converted, passed through the fix function and laid out
// as a frame. Only direct children are read at each level, the text of a
// "Value" is the character data before its first child element, and the
// first "DataResult" and the first "Value" of an item count, as with
// ElementTree's find.
#include <cstring>
#include <utility>

#include "kvcore/frame.hpp"
#include "kvcore/xml.hpp"
#include "livequotes.hpp"

namespace livequotes {

namespace {

const kv::Name kTicker{"ticker"};
const kv::Name kLastSymbolDict{"last_symbol_dict"};

// ------------------------------------------------------------ the document

struct Span {
    size_t off = 0, len = 0;
    bool present = false;
};

struct Answer {
    std::string arena;
    bool result = false;           // the root has a "DataResult"
    bool result_children = false;  // and it has child elements
    std::vector<Span> codes;       // "Code" of each "CodeIndex"
    struct Record {
        size_t code, first, count;
    };
    std::vector<Record> records;
    enum ValueState : uint8_t { kNoValue, kNoText, kText };
    struct Item {
        Span id;
        ValueState value = kNoValue;
        Span text;
    };
    std::vector<Item> items;

    const char* at(const Span& s) const { return arena.data() + s.off; }
};

class AnswerReader : public kv::XmlHandler {
public:
    explicit AnswerReader(Answer& a) : a_(a) {}

    void start(const char* name, const char** attrs) override {
        Role role = kOther;
        if (stack_.empty()) {
            role = kRoot;
        } else {
            switch (stack_.back()) {
                case kRoot:
                    if (!a_.result && std::strcmp(name, "DataResult") == 0) {
                        role = kResult;
                        a_.result = true;
                    }
                    break;
                case kResult:
                    a_.result_children = true;
                    if (std::strcmp(name, "CodeIndex") == 0) {
                        role = kCodeIndex;
                        a_.codes.push_back(attribute(attrs, "Code"));
                    }
                    break;
                case kCodeIndex:
                    if (std::strcmp(name, "Record") == 0) {
                        role = kRecord;
                        a_.records.push_back({a_.codes.size() - 1, a_.items.size(), 0});
                    }
                    break;
                case kRecord:
                    if (std::strcmp(name, "Item") == 0) {
                        role = kItem;
                        Answer::Item item;
                        item.id = attribute(attrs, "Id");
                        a_.items.push_back(item);
                        ++a_.records.back().count;
                    }
                    break;
                case kItem:
                    if (a_.items.back().value == Answer::kNoValue && std::strcmp(name, "Value") == 0) {
                        role = kValue;
                        a_.items.back().value = Answer::kNoText;
                        capturing_ = true;
                    }
                    break;
                case kValue:
                    capturing_ = false;  // the text ends at the first child element
                    break;
                default:
                    break;
            }
        }
        stack_.push_back(role);
    }

    void end() override {
        if (stack_.back() == kValue) capturing_ = false;
        stack_.pop_back();
    }

    void text(const char* s, int len) override {
        if (!capturing_) return;
        Answer::Item& item = a_.items.back();
        if (item.value == Answer::kNoText) {
            item.value = Answer::kText;
            item.text.off = a_.arena.size();
            item.text.present = true;
        }
        a_.arena.append(s, static_cast<size_t>(len));
        item.text.len += static_cast<size_t>(len);
    }

private:
    enum Role : uint8_t { kRoot, kResult, kCodeIndex, kRecord, kItem, kValue, kOther };

    Span attribute(const char** attrs, const char* name) {
        Span s;
        for (; attrs[0]; attrs += 2) {
            if (std::strcmp(attrs[0], name) == 0) {
                s.off = a_.arena.size();
                s.len = std::strlen(attrs[1]);
                s.present = true;
                a_.arena.append(attrs[1], s.len);
                break;
            }
        }
        return s;
    }

    Answer& a_;
    std::vector<Role> stack_;
    bool capturing_ = false;
};

// The answer bytes as UTF-8. GB2312 is ASCII below 0x80 and writes every
// other character as two bytes from 0xA1 up, so the runs of high bytes are
// decoded one by one and the ASCII between them is copied; a run that does
// not decode makes the whole answer go through the codec, which raises its
// own error.
struct Utf8 {
    py::object owner;
    std::string text;
    const char* data = nullptr;
    size_t size = 0;
};

bool high(char c) { return static_cast<unsigned char>(c) >= 0x80; }

Utf8 decode_gb2312(py::handle reply) {
    Utf8 u;
    char* buf = nullptr;
    Py_ssize_t len = 0;
    if (PyBytes_Check(reply.ptr())) {
        kv::check(PyBytes_AsStringAndSize(reply.ptr(), &buf, &len) == 0);
        u.owner = py::reinterpret_borrow<py::object>(reply);
    } else if (PyByteArray_Check(reply.ptr())) {
        u.owner = kv::steal(
            PyBytes_FromStringAndSize(PyByteArray_AS_STRING(reply.ptr()), PyByteArray_GET_SIZE(reply.ptr())));
        kv::check(PyBytes_AsStringAndSize(u.owner.ptr(), &buf, &len) == 0);
    } else {
        kv::raise(PyExc_TypeError,
                  std::string("a quote-service answer must be bytes, not ") + Py_TYPE(reply.ptr())->tp_name);
    }
    const size_t n = static_cast<size_t>(len);
    size_t i = 0;
    while (i < n && !high(buf[i])) ++i;
    if (i == n) {
        u.data = buf;
        u.size = n;
        return u;
    }
    u.text.reserve(n + n / 4);
    u.text.append(buf, i);
    while (i < n) {
        size_t j = i;
        while (j < n && high(buf[j])) ++j;
        PyObject* run = PyUnicode_Decode(buf + i, static_cast<Py_ssize_t>(j - i), "gb2312", "strict");
        if (!run) {
            PyErr_Clear();
            py::object whole = kv::steal(PyUnicode_Decode(buf, len, "gb2312", "strict"));
            Py_ssize_t m = 0;
            const char* w = PyUnicode_AsUTF8AndSize(whole.ptr(), &m);
            if (!w) throw py::error_already_set();
            u.text.assign(w, static_cast<size_t>(m));
            break;
        }
        py::object owned = py::reinterpret_steal<py::object>(run);
        Py_ssize_t m = 0;
        const char* w = PyUnicode_AsUTF8AndSize(run, &m);
        if (!w) throw py::error_already_set();
        u.text.append(w, static_cast<size_t>(m));
        i = j;
        while (j < n && !high(buf[j])) ++j;
        u.text.append(buf + i, j - i);
        i = j;
    }
    u.data = u.text.data();
    u.size = u.text.size();
    return u;
}

// ------------------------------------------------------------- the fields

// Lookups in the request's field ids and names, as fields[fields_id.index(id)].
class FieldTable {
public:
    FieldTable(py::handle fields, py::handle ids) : fields_(py::reinterpret_borrow<py::object>(fields)) {
        py::list id_list = py::list(py::reinterpret_borrow<py::object>(ids));
        nfields_ = PyObject_Length(fields.ptr());
        if (nfields_ < 0) throw py::error_already_set();
        for (size_t i = 0; i < id_list.size(); ++i) {
            py::handle id = id_list[i];
            if (PyUnicode_Check(id.ptr())) {
                std::string text = py::str(id).cast<std::string>();
                bool seen = false;
                for (auto& e : ids_) seen = seen || e.first == text;
                if (!seen) ids_.emplace_back(text, static_cast<Py_ssize_t>(i));
            } else if (id.is_none() && none_pos_ < 0) {
                none_pos_ = static_cast<Py_ssize_t>(i);
            }
        }
        columns_[kTicker()] = py::int_(0);
        names_.push_back(py::reinterpret_borrow<py::object>(kTicker()));
    }

    // Position of an id (a missing one is None) in the ids, or -1.
    Py_ssize_t position(const Answer& a, const Span& id) const {
        if (!id.present) return none_pos_;
        for (auto& e : ids_)
            if (e.first.size() == id.len && std::memcmp(e.first.data(), a.at(id), id.len) == 0) return e.second;
        return -1;
    }

    // The column of the name at `pos`; -1 when the names are fewer.
    long column(Py_ssize_t pos) {
        if (pos >= nfields_) return -1;
        if (static_cast<size_t>(pos) < by_pos_.size() && by_pos_[pos] >= 0) return by_pos_[pos];
        py::object name = fields_[py::int_(pos)];
        if (!PyUnicode_CheckExact(name.ptr())) plain_names_ = false;
        long col;
        PyObject* found = PyDict_GetItemWithError(columns_.ptr(), name.ptr());
        if (found) {
            col = PyLong_AsLong(found);
        } else {
            if (PyErr_Occurred()) throw py::error_already_set();
            col = static_cast<long>(names_.size());
            columns_[name] = py::int_(col);
            names_.push_back(name);
        }
        if (by_pos_.size() <= static_cast<size_t>(pos)) by_pos_.resize(pos + 1, -1);
        by_pos_[pos] = col;
        return col;
    }

    size_t ncolumns() const { return names_.size(); }
    py::handle name(size_t col) const { return names_[col]; }
    bool plain_names() const { return plain_names_; }

private:
    py::object fields_;
    Py_ssize_t nfields_ = 0;
    std::vector<std::pair<std::string, Py_ssize_t>> ids_;
    Py_ssize_t none_pos_ = -1;
    py::dict columns_;
    std::vector<py::object> names_;
    std::vector<long> by_pos_;  // column of each position met so far, -1 unknown
    bool plain_names_ = true;
};

// ------------------------------------------------------------- the values

struct Cell {
    enum Kind : uint8_t { kNone, kFloat, kStamp, kObject };
    Kind kind = kNone;
    double f = 0;
    int64_t seconds = 0;
    py::object obj;

    py::object value() const {
        switch (kind) {
            case kFloat:
                return py::float_(f);
            case kStamp:
                return kv::timestamp_s(seconds);
            case kObject:
                return obj;
            default:
                return py::none();
        }
    }
};

void set_time(Cell& c, Time t) {
    if (t.plain) {
        c.kind = Cell::kStamp;
        c.seconds = t.seconds;
    } else {
        c.kind = Cell::kObject;
        c.obj = std::move(t.obj);
    }
}

// Code points of a UTF-8 text.
size_t chars(const char* s, size_t n) {
    size_t k = 0;
    for (size_t i = 0; i < n; ++i) k += (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80;
    return k;
}

// One item's value; an ordinary failure of the conversion leaves None.
void convert(Cell& c, const Answer& a, const Answer::Item& item, bool time_item, TimeRule rule) {
    try {
        if (item.value == Answer::kNoValue) return;  // no "Value" child
        if (item.value == Answer::kNoText) {
            // float(None), int(None) and len(None) fail; the parser reads None as NaT.
            if (time_item && rule == TimeRule::Parse) {
                c.kind = Cell::kObject;
                c.obj = kv::lib::pandas().Timestamp()(py::none());
            }
            return;
        }
        const char* s = a.at(item.text);
        size_t n = item.text.len;
        if (!time_item) {
            if (plain_float(s, n, c.f)) {
                c.kind = Cell::kFloat;
            } else {
                py::str text(s, n);
                py::object v = kv::steal(PyFloat_FromString(text.ptr()));
                c.f = PyFloat_AS_DOUBLE(v.ptr());
                c.kind = Cell::kFloat;
            }
            return;
        }
        bool parse = rule == TimeRule::Parse || (rule == TimeRule::ByLength && chars(s, n) == 8);
        set_time(c, parse ? parse_time_text(s, n) : decode_decimal_text(s, n));
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        c = Cell();
    }
}

// A lookup that fails when its record is reached: fields_id.index(id) or
// fields[i].
struct Deferred {
    bool set = false;
    size_t record = 0;
    bool index_error = false;
    py::object id;
    [[noreturn]] void raise() const {
        if (index_error) kv::raise(PyExc_IndexError, "list index out of range");
        kv::raise(PyExc_ValueError, kv::repr(id).cast<std::string>() + " is not in list");
    }
};

struct Records {
    struct Entry {
        long col;
        Cell cell;
    };
    std::vector<Entry> cells;
    std::vector<size_t> start;  // of each record in `cells`, plus the end
    std::vector<py::object> tickers;  // per "CodeIndex": its code, or None
};

Records convert_all(const Answer& a, FieldTable& table, TimeRule rule, Deferred& deferred) {
    Records out;
    out.tickers.reserve(a.codes.size());
    for (const Span& code : a.codes)
        out.tickers.push_back(code.present ? py::object(py::str(a.at(code), code.len)) : py::object(py::none()));
    out.cells.reserve(a.items.size());
    for (size_t r = 0; r < a.records.size(); ++r) {
        const auto& rec = a.records[r];
        out.start.push_back(out.cells.size());
        for (size_t i = rec.first; i < rec.first + rec.count; ++i) {
            const Answer::Item& item = a.items[i];
            if (item.id.present && item.id.len == 1 && *a.at(item.id) == '5') continue;
            Py_ssize_t pos = table.position(a, item.id);
            long col = pos < 0 ? -1 : table.column(pos);
            if (col < 0) {
                deferred.set = true;
                deferred.record = r;
                deferred.index_error = pos >= 0;
                deferred.id =
                    item.id.present ? py::object(py::str(a.at(item.id), item.id.len)) : py::object(py::none());
                out.start.push_back(out.cells.size());
                return out;
            }
            bool time_item = item.id.present && item.id.len == 1 && *a.at(item.id) == '1';
            Cell cell;
            convert(cell, a, item, time_item, rule);
            // A repeated field overwrites the value and keeps its place.
            bool replaced = false;
            for (size_t k = out.start.back(); k < out.cells.size(); ++k) {
                if (out.cells[k].col == col) {
                    out.cells[k].cell = std::move(cell);
                    replaced = true;
                    break;
                }
            }
            if (!replaced) out.cells.push_back({col, std::move(cell)});
        }
    }
    out.start.push_back(out.cells.size());
    return out;
}

py::dict record_dict(const Records& recs, const Answer& a, const FieldTable& table, size_t r) {
    py::dict d;
    d[kTicker()] = recs.tickers[a.records[r].code];
    for (size_t k = recs.start[r]; k < recs.start[r + 1]; ++k) {
        const auto& e = recs.cells[k];
        d[table.name(static_cast<size_t>(e.col))] = e.cell.value();
    }
    return d;
}

// The frame of all records without a fix function, built column by column
// when there are records and every column is a plain one; null otherwise.
py::object typed_frame(const Records& recs, const Answer& a, const FieldTable& table, size_t nrec) {
    if (!table.plain_names() || nrec == 0) return py::object();
    const size_t ncols = table.ncolumns();
    // Columns in the order in which they first appear; the ticker leads each record.
    std::vector<size_t> order{0};
    std::vector<bool> seen(ncols, false);
    seen[0] = true;
    for (size_t k = 0; k < recs.start[nrec]; ++k) {
        size_t col = static_cast<size_t>(recs.cells[k].col);
        if (col == 0) return py::object();  // a field named "ticker" overwrites the code
        if (!seen[col]) {
            seen[col] = true;
            order.push_back(col);
        }
    }
    std::vector<std::vector<const Cell*>> by_col(ncols, std::vector<const Cell*>(nrec, nullptr));
    for (size_t r = 0; r < nrec; ++r)
        for (size_t k = recs.start[r]; k < recs.start[r + 1]; ++k)
            if (recs.cells[k].col != 0) by_col[static_cast<size_t>(recs.cells[k].col)][r] = &recs.cells[k].cell;

    kv::Columns out;
    for (size_t col : order) {
        if (col == 0) {
            std::vector<PyObject*> tickers(nrec);
            for (size_t r = 0; r < nrec; ++r) {
                PyObject* t = recs.tickers[a.records[r].code].ptr();
                if (!PyUnicode_CheckExact(t)) return py::object();
                tickers[r] = t;
            }
            if (!kv::texts_stay_objects()) return py::object();
            out.add_objects(table.name(0), tickers);
            continue;
        }
        size_t floats = 0, stamps = 0, nones = 0;
        for (const Cell* c : by_col[col]) {
            if (!c || c->kind == Cell::kNone) {
                ++nones;
            } else if (c->kind == Cell::kFloat) {
                ++floats;
            } else if (c->kind == Cell::kStamp) {
                ++stamps;
            } else {
                return py::object();
            }
        }
        if (stamps == nrec) {
            std::vector<int64_t> ns(nrec);
            for (size_t r = 0; r < nrec; ++r) ns[r] = by_col[col][r]->seconds * 1000000000LL;
            out.add_datetime_ns(table.name(col), ns);
        } else if (stamps == 0 && floats > 0) {
            std::vector<double> v(nrec);
            for (size_t r = 0; r < nrec; ++r) {
                const Cell* c = by_col[col][r];
                v[r] = c && c->kind == Cell::kFloat ? c->f : Py_NAN;
            }
            out.add_float(table.name(col), v);
        } else {
            return py::object();
        }
    }
    return out.frame();
}

}  // namespace

py::object read_xml_answer(py::handle reply, py::handle fields, py::handle fields_id, TimeRule rule, py::handle fix) {
    Utf8 text = decode_gb2312(reply);
    Answer a;
    // Room for a typical answer (an item takes some 35 bytes), so that the
    // buffers do not grow piecemeal.
    a.arena.reserve(text.size / 4);
    a.items.reserve(text.size / 40);
    a.records.reserve(text.size / 320);
    AnswerReader reader(a);
    kv::parse_xml(text.data, text.size, reader);
    py::handle DataFrame = kv::lib::pandas().DataFrame();
    if (!a.result || !a.result_children) return DataFrame(py::list());

    FieldTable table(fields, fields_id);
    Deferred deferred;
    Records recs = convert_all(a, table, rule, deferred);
    const size_t converted = deferred.set ? deferred.record : a.records.size();

    // Is there a fix function? An ordinary failure of the test drops every record.
    bool call_fix = false, drop_all = false;
    try {
        call_fix = kv::truth(fix);
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        drop_all = true;
    }

    if (!call_fix && !drop_all) {
        if (deferred.set) deferred.raise();
        if (py::object f = typed_frame(recs, a, table, converted)) return f;
        py::list rows;
        for (size_t r = 0; r < converted; ++r) rows.append(record_dict(recs, a, table, r));
        return kv::frame_from_records(rows);
    }

    py::list rows;
    py::object previous = py::dict();
    py::object kwnames_owner = kv::steal(PyTuple_Pack(1, kLastSymbolDict().ptr()));
    PyObject* kwnames = kwnames_owner.ptr();
    for (size_t r = 0; r < converted; ++r) {
        py::dict row = record_dict(recs, a, table, r);
        if (drop_all) continue;
        PyObject* argv[2] = {row.ptr(), previous.ptr()};
        PyObject* kept = PyObject_Vectorcall(fix.ptr(), argv, 1, kwnames);
        if (!kept) {
            py::error_already_set e;
            if (!kv::is_ordinary(e)) throw e;
            continue;  // the fix function drops this record
        }
        previous = py::reinterpret_steal<py::object>(kept);
        rows.append(previous);
    }
    if (deferred.set) deferred.raise();
    return kv::frame_from_records(rows);
}

}  // namespace livequotes
