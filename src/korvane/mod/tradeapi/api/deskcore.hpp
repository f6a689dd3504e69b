// The request and reply convention of the stock and credit account queries,
// shared by the stockdesk and margindesk modules (compiled into each).
//
// Records are described by field tables: each entry names the system field,
// the trading client's key(s) and the conversion. The collaborators that the
// convention uses (NameDict, system_log, TradeException) are read from the
// calling module's globals at each call.
#pragma once
#include <cstddef>

#include "kvcore/kvcore.hpp"

namespace desk {

enum class Conv {
    Copy,        // required, unchanged
    OrNone,      // optional, None when absent
    OrZero,      // optional, 0 when absent
    Symbol,      // order book id from the bare code (MARKET.revert)
    Side,        // SIDE.revert of the code
    PriceType,   // PRICETYPE.revert of the code
    Stamp,       // timestamp of date key (optional, "") and time key (required)
    StampBoth,   // the same with the date key required
    Pnl,         // keys: NetMoney, price, cost, amount
    ProfitRate,  // keys: price, cost
};

struct Field {
    kv::Name out;
    Conv conv;
    kv::Name k1, k2 = kv::Name(nullptr), k3 = kv::Name(nullptr), k4 = kv::Name(nullptr);
};

struct Table {
    const Field* fields;
    size_t size;
};

// The code tables' class methods (SideMixin.revert, MARKET.convert and
// revert, PRICETYPE.revert).
py::object side_revert(py::handle cls, py::handle num);
py::object market_convert(py::handle cls, py::handle symbol);
py::object market_revert(py::handle cls, py::handle symbol);
py::object pricetype_revert(py::handle cls, py::handle num);

// The classes whose `revert` class methods are the ones above, so that the
// queries call them directly while an account's tables still use them.
void set_native(py::handle side_mixin, py::handle market, py::handle pricetype);

// The account's code tables, each looked up through the object on first use.
class Tables {
public:
    explicit Tables(py::handle self);
    py::object market(py::handle code) const;  // MARKET.revert
    py::object side(py::handle code) const;    // SIDE.revert
    py::object price(py::handle code) const;   // PRICETYPE.revert

private:
    py::handle self_;
    mutable py::object market_, side_, price_;
    mutable bool market_native_ = false, side_native_ = false, price_native_ = false;
};

// The record type (NameDict) of a query, with whether its records can be
// filled in place: a dict subclass that keeps dict's construction gives the
// same record as record_type(mapping) that way, without the copy.
class RecordType {
public:
    explicit RecordType(py::handle type);
    py::handle type() const { return type_; }
    bool in_place() const { return in_place_; }

private:
    py::object type_;
    bool in_place_;
};

// One record of the row (keys in table order).
py::object convert_row(const Tables& t, const Table& table, py::handle row, const RecordType& rt);

struct QuerySpec {
    long req_type;
    long fun_id;
    const char* stem;    // log keys: stem + "_success" / "_fail"
    const char* prefix;  // failure texts: prefix + "(" ... and prefix + ": " ...
};

enum class Shape { First, BySymbol, List };

// An account-data query: request with FunID and fund_token, guarded exchange,
// log records, and the rows converted with `table` into the result's shape.
py::object account_query(const kv::Globals& g, py::handle self, const QuerySpec& q, const Table& table, Shape shape);

// Text of a caught failure: the traceback report ending with its class and
// text. The entries of the functions it came through and of `own`, the
// function that caught it, are added first.
py::str traceback_text(py::error_already_set& e, const kv::Site& own = kv::Site::here());

// The log record: {"status": status, request entries..., fund_token left out}.
py::dict log_record(const char* status, py::handle request);

// Does `mapping` read like a plain dict (a dict, or a subclass that keeps
// dict's lookup and get and has no __missing__)?
bool plain_lookup(PyObject* mapping);

// `mapping.get(key, dflt)`, with the plain-dict fast path.
py::object get_or(py::handle mapping, py::handle key, py::handle dflt);

// TradeException(text) of the module's globals.
py::object trade_exception(const kv::Globals& g, py::handle text);

// Runs `body`; an ordinary failure in it is logged as stem + "_fail" and raised
// again as TradeException(prefix + traceback text), chained to the failure.
// The traceback text starts at `own`, the function running the block.
template <class F>
py::object guarded(const kv::Globals& g, const char* stem, const char* prefix, py::handle request, F body,
                   const kv::Site& own = kv::Site::here());

void log(const kv::Globals& g, bool ok, const char* stem, py::handle request);
[[noreturn]] void convert_failure(const kv::Globals& g, py::error_already_set& e, const char* stem, const char* prefix,
                                  py::handle request, const kv::Site& own);

template <class F>
py::object guarded(const kv::Globals& g, const char* stem, const char* prefix, py::handle request, F body,
                   const kv::Site& own) {
    try {
        try {
            return body();
        } catch (py::error_already_set&) {
            throw;
        } catch (...) {
            kv::restore_current_exception();
            throw py::error_already_set();
        }
    } catch (py::error_already_set& e) {
        if (!kv::is_ordinary(e)) throw;
        convert_failure(g, e, stem, prefix, request, own);
    }
}

}  // namespace desk
