// korvane.mod.stock.data.livequotes: quote-service requests for stock,
// futures and option bars, and the runner that retries them.
//
// Pieces shared by the module's sources: its globals, the time codec, and
// the reader of the XML answers of the stock and option services.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "kvcore/kvcore.hpp"
#include "kvcore/pdtime.hpp"

namespace livequotes {

// The module's globals: collaborators (`vl_api`, `system_log`) and tables are
// read from them at each use.
extern kv::Globals g;

extern const kv::Name kVlApi, kSystemLog, kFixedYear, kFixedYearOld;
extern const kv::Name kStockFields, kStockIds, kFutureFields, kFutureIds, kFutureDaily, kFutureDailyIds,
    kOptionFields, kOptionIds;

// ---------------------------------------------------------------- time codec

// A decoded time: a plain calendar time (`seconds` since the epoch, whole
// minutes) or, for the texts that only pandas' parser can judge, its answer.
struct Time {
    bool plain = false;
    int64_t seconds = 0;
    py::object obj;
    py::object timestamp() const { return plain ? kv::timestamp_s(seconds) : obj; }
};

// _convert_dt(date_obj, binary=0)
py::object convert_dt(py::handle date_obj, py::handle binary);
// A text's packed minute time.
py::object encode_packed(py::handle text);
// An integer read as a packed minute time.
Time decode_packed(py::handle value);
// An object read as a decimal minute time (through its text form).
Time decode_decimal(py::handle value);
// `_convert_dt(int(text))` for a time text of an answer; `plain` false with a
// null `obj` never happens: failures raise.
Time decode_decimal_text(const char* s, size_t n);
// pandas.Timestamp(text).strftime("%Y%m%d") for a range text.
py::object day_text(py::handle text);
// pandas.Timestamp(text), with the fast path for compact digit texts.
Time parse_time_text(const char* s, size_t n);

// Python's float(text) for an answer value; false when the text is not a
// plain decimal number (the caller then asks the interpreter).
bool plain_float(const char* s, size_t n, double& out);

// ------------------------------------------------------------- XML answers

// How the time item (id "1") of an answer is read.
enum class TimeRule {
    Decimal,   // stock minute bars: a decimal minute time
    Parse,     // stock daily bars: pandas' parser
    ByLength,  // option bars: 8 characters a date, else a decimal minute time
};

// The frame of an XML answer of the stock or option service, each record
// passed through `fix` (called with last_symbol_dict=) when it is truthy.
py::object read_xml_answer(py::handle reply, py::handle fields, py::handle fields_id, TimeRule rule,
                           py::handle fix);

}  // namespace livequotes

namespace livequotes {

// ---------------------------------------------------------------- requests

// trans_velto_code(instrument, with_market=False)
py::object trans_velto_code(py::handle instrument, py::handle with_market);
// is_valid_stock_date(now), is_valid_future_date(now)
bool is_valid_stock_date(py::handle now);
bool is_valid_future_date(py::handle now);

// BaseDataRequest
void base_init(py::handle self, py::handle instrument, py::handle extra_params, py::handle data_fix_fn);
// StockBaseDataRequest (after the base initialiser), and its handle_minute(freq)
void stock_init(py::handle self);
py::object stock_handle_minute(py::handle self, py::handle freq);
// FutureBaseDataRequest
void future_init(py::handle self);
py::object future_handle(py::handle self, const char* freq);
py::object future_ordnax_quota(py::handle self, py::handle freq, py::dict params);
// OptionBaseDataRequest
void option_init(py::handle self);
py::object option_gen_params(py::handle self, py::handle fre_type);
py::object option_base(py::handle self, py::dict params);
py::object option_parse_result(py::handle self, py::handle return_data);

// ------------------------------------------------------------------ runner

void real_init(py::handle self, py::handle logger, py::handle request);
py::object real_get_livequotes(py::handle self, py::handle start, py::handle end, py::handle date_type);
py::object real_request_data(py::handle self, py::handle type);
py::object real_get_cache_data(py::handle self, py::handle key);
void real_set_cache_data(py::handle self, py::handle key, py::handle data);
py::object real_transfer_data(py::handle self, py::handle raw_data);

}  // namespace livequotes
