/*
 * Rounds a double through 128-bit integers, so no floating-point error enters before the final
 * division. round_to uses this for exact floats and asks Python's round whenever round_double
 * declines.
 */
#include "kvcore/decimals.hpp"

#include <cmath>
#include <cstdint>

#include "kvcore/pylib.hpp"
#include "kvcore/pyops.hpp"

namespace kv {

bool round_double(double x, int ndigits, double& out) {
    if (ndigits < 0 || ndigits > 15 || !std::isfinite(x)) return false;
    if (x == 0.0) {
        out = x;
        return true;
    }
    int exp = 0;
    double frac = std::frexp(std::fabs(x), &exp);  // |x| = frac * 2^exp, frac in [0.5, 1)
    int64_t mant = static_cast<int64_t>(std::ldexp(frac, 53));  // exact: |x| = mant * 2^(exp - 53)
    int shift = 53 - exp;  // |x| = mant / 2^shift
    // Reached once |x| is at least 2^52, where doubles have no fractional bits.
    if (shift <= 0) {  // an integer: nothing below the point
        out = x;
        return true;
    }
    // Keeps the shifts below the 128-bit width; tinier values are left to Python.
    if (shift > 120) return false;
    static const int64_t kPow10[16] = {1,          10,          100,          1000,          10000,          100000,
                                       1000000,    10000000,    100000000,    1000000000,    10000000000LL,  100000000000LL,
                                       1000000000000LL, 10000000000000LL, 100000000000000LL, 1000000000000000LL};
    unsigned __int128 scaled = static_cast<unsigned __int128>(mant) * static_cast<uint64_t>(kPow10[ndigits]);
    unsigned __int128 q = scaled >> shift;
    unsigned __int128 rem = scaled - (q << shift);
    unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
    // Ties go to the even neighbour: 0.125 at 2 digits scales to 12.5, so q is 12 with rem equal
    // to half, and 12 stays, giving 0.12. At 0.375 the scaled value is 37.5, and odd 37 becomes
    // 38.
    if (rem > half || (rem == half && (q & 1))) ++q;
    // Beyond 2^53 q might not convert to a double exactly, and the division would round twice.
    if (q >= (static_cast<unsigned __int128>(1) << 53)) return false;
    // q and the power of ten are exact doubles: one correctly rounded division.
    double r = static_cast<double>(static_cast<uint64_t>(q)) / static_cast<double>(kPow10[ndigits]);
    out = std::signbit(x) ? -r : r;
    return true;
}

py::object round_to(py::handle x, int ndigits) {
    if (PyFloat_CheckExact(x.ptr())) {
        double r;
        if (round_double(PyFloat_AS_DOUBLE(x.ptr()), ndigits, r)) return steal(PyFloat_FromDouble(r));
    }
    py::int_ n(ndigits);
    PyObject* args[2] = {x.ptr(), n.ptr()};
    return steal(PyObject_Vectorcall(lib::builtins().round().ptr(), args, 2, nullptr));
}

}  // namespace kv
