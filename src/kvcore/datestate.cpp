#include "kvcore/datestate.hpp"

#include "kvcore/pylib.hpp"

namespace kv {

py::object datetime_from_state(DateState kind, const unsigned char* b, size_t size, py::handle tz) {
    const lib::Datetime& dt = lib::datetime();
    switch (kind) {
        case DateState::Date:
            if (size != 4) return py::object();
            return dt.date()(b[0] * 256 + b[1], b[2], b[3]);
        case DateState::Datetime:  // the month's high bit is the fold
            if (size != 10) return py::object();
            return dt.datetime()(b[0] * 256 + b[1], b[2] & 0x7F, b[3], b[4], b[5], b[6], (b[7] << 16) | (b[8] << 8) | b[9],
                                 tz, py::arg("fold") = b[2] >> 7);
        case DateState::Time:  // the hour's high bit is the fold
            if (size != 6) return py::object();
            return dt.time()(b[0] & 0x7F, b[1], b[2], (b[3] << 16) | (b[4] << 8) | b[5], tz, py::arg("fold") = b[0] >> 7);
    }
    return py::object();
}

}  // namespace kv
