// korvane.mod.velto.utils.factorscrub: cleaning of factor tables, frames whose
// float columns are factor values.
//
// Two families of methods: outlier treatment (clipping each column to bounds
// from its median, mean or the frame's quartiles) and scaling to
// dimensionless values (standardisation, range scaling, percentage ranks).
// `factor_clean` applies a chain of them, named in a text joined by "-", to
// the float columns of a frame and puts the other columns back in front.
//
// The numbers are computed here, column by column on contiguous float64
// buffers, with the statistics pandas uses by default: missing values are
// skipped (except by the pooled quartiles), the standard deviation is the
// sample one, a median of an even count is the mean of the two middle values,
// ranks of ties are averaged.
#include <pybind11/numpy.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "kvcore/kvcore.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ------------------------------------------------------------------ column statistics

// Pairwise summation (as numpy sums), over the values that `f` gives.
template <class F>
double pairwise(const double* a, size_t n, F f) {
    if (n < 8) {
        double s = 0.0;
        for (size_t i = 0; i < n; ++i) s += f(a[i]);
        return s;
    }
    if (n <= 128) {
        double r[8];
        for (int j = 0; j < 8; ++j) r[j] = f(a[j]);
        size_t i = 8;
        for (; i + 8 <= n; i += 8)
            for (int j = 0; j < 8; ++j) r[j] += f(a[i + j]);
        double s = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
        for (; i < n; ++i) s += f(a[i]);
        return s;
    }
    size_t half = n / 2;
    half -= half % 8;
    return pairwise(a, half, f) + pairwise(a + half, n - half, f);
}

struct OrZero {
    double operator()(double x) const { return std::isnan(x) ? 0.0 : x; }
};
const OrZero or_zero{};

size_t count_valid(const double* x, size_t n) {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i) c += !std::isnan(x[i]);
    return c;
}

// The mean of the non-missing values, refined by one pass over the
// residuals: a constant column's mean is the constant itself.
double mean_of(const double* x, size_t n, size_t count) {
    if (count == 0) return kNaN;
    double c = static_cast<double>(count);
    double m = pairwise(x, n, or_zero) / c;
    if (!std::isfinite(m)) return m;
    double r = pairwise(x, n, [m](double v) { return std::isnan(v) ? 0.0 : v - m; }) / c;
    return m + r;
}

// The sample standard deviation (divisor count - 1) about `mean`.
double std_of(const double* x, size_t n, size_t count, double mean) {
    if (count < 2) return kNaN;
    double ss = pairwise(x, n, [mean](double v) {
        if (std::isnan(v)) return 0.0;
        double d = mean - v;
        return d * d;
    });
    return std::sqrt(ss / static_cast<double>(count - 1));
}

struct Range {
    double min = kNaN, max = kNaN;
};

Range range_of(const double* x, size_t n) {
    Range r;
    bool any = false;
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (std::isnan(v)) continue;
        if (!any) {
            r.min = r.max = v;
            any = true;
        } else {
            if (v < r.min) r.min = v;
            if (v > r.max) r.max = v;
        }
    }
    return r;
}

// The k-th and (k+1)-th smallest (from 0) of f(x[i]) for i < n, where f
// gives no NaN; the second is the k-th again when k is the last rank.
//
// Large inputs are not partitioned whole: a sorted, evenly spaced sample
// gives two pivots that bracket the wanted ranks, one pass counts the values
// below them and keeps the few in between, and only those are partitioned.
// When the bracket misses (unusual orders of values), the whole input is.
const size_t kSampledSelect = 2048;

template <class F>
std::pair<double, double> select_pair(const double* x, size_t n, size_t k, F f, std::vector<double>& work) {
    auto whole = [&]() -> std::pair<double, double> {
        work.resize(n);
        for (size_t i = 0; i < n; ++i) work[i] = f(x[i]);
        double* w = work.data();
        std::nth_element(w, w + k, w + n);
        double a = w[k];
        return {a, k + 1 < n ? *std::min_element(w + k + 1, w + n) : a};
    };
    if (n < kSampledSelect) return whole();

    size_t s = static_cast<size_t>(std::pow(static_cast<double>(n), 2.0 / 3.0));
    std::vector<double> sample(s);
    double step = static_cast<double>(n) / static_cast<double>(s);
    for (size_t i = 0; i < s; ++i) sample[i] = f(x[static_cast<size_t>(static_cast<double>(i) * step)]);
    std::sort(sample.begin(), sample.end());
    size_t pos = static_cast<size_t>(static_cast<double>(k) * static_cast<double>(s) / static_cast<double>(n));
    size_t gap = static_cast<size_t>(2.5 * std::sqrt(static_cast<double>(s))) + 1;
    const double inf = std::numeric_limits<double>::infinity();
    double lo = pos >= gap ? sample[pos - gap] : -inf;
    double hi = pos + 1 + gap < s ? sample[pos + 1 + gap] : inf;

    work.resize(n);
    double* keep = work.data();
    size_t below = 0, m = 0;
    for (size_t i = 0; i < n; ++i) {
        double v = f(x[i]);
        below += v < lo;
        keep[m] = v;
        m += (v >= lo) & (v <= hi);
    }
    bool covers = below <= k && k < below + m && (k + 1 >= n || k + 1 < below + m);
    if (!covers) return whole();
    size_t kk = k - below;
    double* w = work.data();
    std::nth_element(w, w + kk, w + m);
    double a = w[kk];
    return {a, k + 1 < n ? *std::min_element(w + kk + 1, w + m) : a};
}

// The median of f(x[i]) for i < n (no NaN among them); NaN when n is 0.
template <class F>
double median_of(const double* x, size_t n, F f, std::vector<double>& work) {
    if (n == 0) return kNaN;
    if (n % 2) return select_pair(x, n, n / 2, f, work).first;
    auto [lo, hi] = select_pair(x, n, n / 2 - 1, f, work);
    return (lo + hi) / 2.0;
}

struct Same {
    double operator()(double v) const { return v; }
};
const Same same{};

// Copies the non-missing values of x into buf; their number.
size_t gather_valid(const double* x, size_t n, double* buf) {
    size_t c = 0;
    for (size_t i = 0; i < n; ++i)
        if (!std::isnan(x[i])) buf[c++] = x[i];
    return c;
}

// Below `lower` becomes `lower`, then above `upper` becomes `upper`; missing
// values and missing bounds change nothing.
void clip(const double* x, size_t n, double lower, double upper, double* out) {
    for (size_t i = 0; i < n; ++i) {
        double v = x[i];
        if (v < lower) v = lower;
        if (v > upper) v = upper;
        out[i] = v;
    }
}

// numpy's linear interpolation between neighbours a and b.
double lerp(double a, double b, double t) {
    double diff = b - a;
    return t >= 0.5 ? b - diff * (1.0 - t) : a + diff * t;
}

// ------------------------------------------------------------------ methods

// A float64 table held column by column: column j is data[j*rows .. (j+1)*rows).
struct Table {
    size_t rows = 0, cols = 0;
    const double* data = nullptr;
    const double* col(size_t j) const { return data + j * rows; }
};

using Method = void (*)(const Table&, double* out);

void median_extremum(const Table& t, double* out) {
    std::vector<double> buf(t.rows), work;
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        size_t c = gather_valid(x, t.rows, buf.data());
        double m = median_of(buf.data(), c, same, work);
        double mad;
        if (std::isfinite(m)) {
            mad = median_of(buf.data(), c, [m](double v) { return std::fabs(v - m); }, work);
        } else {
            // An infinite median makes some deviations missing: they are skipped.
            size_t d = 0;
            for (size_t i = 0; i < c; ++i) {
                double dev = std::fabs(buf[i] - m);
                if (!std::isnan(dev)) buf[d++] = dev;
            }
            mad = median_of(buf.data(), d, same, work);
        }
        clip(x, t.rows, m - 5.2 * mad, m + 5.2 * mad, out + j * t.rows);
    }
}

void triple_deviation(const Table& t, double* out) {
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        size_t c = count_valid(x, t.rows);
        double mu = mean_of(x, t.rows, c);
        double sigma = std_of(x, t.rows, c, mu);
        clip(x, t.rows, mu - 3 * sigma, mu + 3 * sigma, out + j * t.rows);
    }
}

// The 25th and 75th percentiles of every value of the table pooled; missing
// when any value is missing or there is none.
std::pair<double, double> pooled_quartiles(const Table& t) {
    size_t n = t.rows * t.cols;
    if (n == 0) return {kNaN, kNaN};
    for (size_t i = 0; i < n; ++i)
        if (std::isnan(t.data[i])) return {kNaN, kNaN};
    std::vector<double> work;
    double idx1 = static_cast<double>(n - 1) * 0.25, idx3 = static_cast<double>(n - 1) * 0.75;
    auto [a1, b1] = select_pair(t.data, n, static_cast<size_t>(std::floor(idx1)), same, work);
    auto [a3, b3] = select_pair(t.data, n, static_cast<size_t>(std::floor(idx3)), same, work);
    return {lerp(a1, b1, idx1 - std::floor(idx1)), lerp(a3, b3, idx3 - std::floor(idx3))};
}

void four_point(const Table& t, double* out) {
    auto [q1, q3] = pooled_quartiles(t);
    if (std::isnan(q1) || std::isnan(q3)) {
        std::copy(t.data, t.data + t.rows * t.cols, out);
        return;
    }
    std::vector<double> buf(t.rows), work;
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        double m = median_of(buf.data(), gather_valid(x, t.rows, buf.data()), same, work);
        clip(x, t.rows, q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), out + j * t.rows);
    }
}

// out = (x - centre) / scale, missing values kept.
void affine(const double* x, size_t n, double centre, double scale, double* out) {
    for (size_t i = 0; i < n; ++i) out[i] = (x[i] - centre) / scale;
}

void standardize(const Table& t, double* out) {
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        size_t c = count_valid(x, t.rows);
        double mu = mean_of(x, t.rows, c);
        affine(x, t.rows, mu, std_of(x, t.rows, c, mu), out + j * t.rows);
    }
}

void range_standardize(const Table& t, double* out) {
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        Range r = range_of(x, t.rows);
        affine(x, t.rows, mean_of(x, t.rows, count_valid(x, t.rows)), r.max - r.min, out + j * t.rows);
    }
}

void range_normalization(const Table& t, double* out) {
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        Range r = range_of(x, t.rows);
        affine(x, t.rows, r.min, r.max - r.min, out + j * t.rows);
    }
}

// Each value's rank among the column's non-missing values (ties averaged),
// divided by their number.
void percentage_score(const Table& t, double* out) {
    struct Entry {
        double value;
        size_t row;
    };
    std::vector<Entry> entries;
    entries.reserve(t.rows);
    for (size_t j = 0; j < t.cols; ++j) {
        const double* x = t.col(j);
        double* o = out + j * t.rows;
        entries.clear();
        for (size_t i = 0; i < t.rows; ++i) {
            if (std::isnan(x[i])) {
                o[i] = kNaN;
            } else {
                entries.push_back({x[i], i});
            }
        }
        std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.value < b.value; });
        double count = static_cast<double>(entries.size());
        for (size_t lo = 0; lo < entries.size();) {
            size_t hi = lo + 1;
            while (hi < entries.size() && entries[hi].value == entries[lo].value) ++hi;
            // ranks lo+1 .. hi, averaged
            double rank = (static_cast<double>(lo + 1) + static_cast<double>(hi)) / 2.0;
            for (size_t k = lo; k < hi; ++k) o[entries[k].row] = rank / count;
            lo = hi;
        }
    }
}

struct MethodInfo {
    const char* name;      // as named in clean_ty
    const char* function;  // the module function
    const char* doc;
    Method run;
};

const MethodInfo kMethods[] = {
    {"median_extremum", "_median_extremum", "去极值:中位数法", median_extremum},
    {"triple_deviation", "_triple_deviation", "去极值：3倍标准差法", triple_deviation},
    {"four_point", "_four_point", "去极值：四分位法", four_point},
    {"standardize", "_standardize", "因子无量纲化处理:标准化法", standardize},
    {"range_standardize", "_range_standardize", "因子无量纲化处理：极差标准化法", range_standardize},
    {"range_normalization", "_range_normalization", "因子无量纲化处理：极差正规化法", range_normalization},
    {"percentage_score", "_percentage_score", "因子无量纲化处理：百分比打分法", percentage_score},
};
const size_t kMethodCount = sizeof(kMethods) / sizeof(kMethods[0]);

// The module function object of each method, to know a replaced one.
PyObject* g_functions[kMethodCount] = {};

// ------------------------------------------------------------------ frames and arrays

kv::Globals g;
const kv::Name kDtypes{"dtypes"};
const kv::Name kIndex{"index"};
const kv::Name kColumns{"columns"};
const kv::Name kIloc{"iloc"};
const kv::Name kToNumpy{"to_numpy"};
const kv::Name kType{"type"};
const kv::Name kNumpyDtype{"numpy_dtype"};
const kv::Name kAstype{"astype"};
const kv::Name kIsetitem{"isetitem"};
const kv::Name kSplit{"split"};
const kv::Name kCopy{"copy"};
const kv::Name kTolist{"tolist"};

using Array = py::array_t<double, py::array::c_style>;

// A frame's values as float64, column by column (shape: columns x rows).
struct Block {
    Array values;  // C-contiguous (cols, rows)
    Table table() const {
        Table t;
        t.cols = static_cast<size_t>(values.shape(0));
        t.rows = static_cast<size_t>(values.shape(1));
        t.data = values.data();
        return t;
    }
};

bool is_numpy_dtype(py::handle dtype) {
    return PyObject_TypeCheck(dtype.ptr(), reinterpret_cast<PyTypeObject*>(kv::lib::numpy().dtype().ptr()));
}

bool is_float64(py::handle dtype) {
    return is_numpy_dtype(dtype) && kv::eq(dtype, kv::lib::numpy().float64());
}

// The dtypes of a frame's columns, in order.
std::vector<py::object> dtypes_of(py::handle frame) {
    std::vector<py::object> out;
    py::list dts = frame.attr(kDtypes()).attr(kTolist())();
    for (py::handle d : dts) out.push_back(py::reinterpret_borrow<py::object>(d));
    return out;
}

// What pandas' select_dtypes takes for the float type: float64 and float32,
// numpy's, nullable or Arrow-backed (not float16).
bool is_float_dtype(py::handle dtype) {
    py::object d = py::reinterpret_borrow<py::object>(dtype);
    int arrow = PyObject_IsInstance(d.ptr(), kv::lib::pandas().ArrowDtype().ptr());
    kv::check(arrow >= 0);
    if (arrow) d = d.attr(kNumpyDtype());
    py::object type = d.attr(kType());
    if (!PyType_Check(type.ptr())) return false;
    const auto& np = kv::lib::numpy();
    for (py::handle accepted : {np.float64(), np.float32()}) {
        int sub = PyObject_IsSubclass(type.ptr(), accepted.ptr());
        kv::check(sub >= 0);
        if (sub) return true;
    }
    return false;
}

// The columns of a (rows, cols) float64 array as one C-contiguous
// (cols, rows) array: the array's own transpose when that is contiguous
// already, else a copy made tile by tile.
Array by_columns(py::array_t<double> values) {
    py::ssize_t rows = values.shape(0), cols = values.shape(1);
    py::ssize_t rs = values.strides(0), cs = values.strides(1);
    const py::ssize_t item = static_cast<py::ssize_t>(sizeof(double));
    if (rs == item && cs == item * rows) return Array::ensure(values.attr("T"));
    Array out({cols, rows});
    const char* src = reinterpret_cast<const char*>(values.data());
    double* dst = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        const py::ssize_t tile = 32;
        for (py::ssize_t r0 = 0; r0 < rows; r0 += tile) {
            py::ssize_t r1 = std::min(rows, r0 + tile);
            for (py::ssize_t c0 = 0; c0 < cols; c0 += tile) {
                py::ssize_t c1 = std::min(cols, c0 + tile);
                for (py::ssize_t r = r0; r < r1; ++r) {
                    const char* row = src + r * rs;
                    for (py::ssize_t c = c0; c < c1; ++c)
                        dst[c * rows + r] = *reinterpret_cast<const double*>(row + c * cs);
                }
            }
        }
    }
    return out;
}

Block block_of(py::handle frame, const std::vector<py::object>& dtypes) {
    bool plain = true;
    for (const py::object& d : dtypes) plain = plain && is_numpy_dtype(d);
    const auto& np = kv::lib::numpy();
    py::object values = plain ? frame.attr(kToNumpy())(py::arg("dtype") = np.float64())
                              : frame.attr(kToNumpy())(py::arg("dtype") = np.float64(), py::arg("na_value") = np.nan());
    return Block{by_columns(py::array_t<double>::ensure(values))};
}

Block run(const MethodInfo& m, const Block& in) {
    Table t = in.table();
    Array out({static_cast<py::ssize_t>(t.cols), static_cast<py::ssize_t>(t.rows)});
    double* o = out.mutable_data();
    {
        py::gil_scoped_release nogil;
        m.run(t, o);
    }
    return Block{std::move(out)};
}

// The frame of a block: float64 columns, then put back to each column's own
// float dtype where that was another one (float32, nullable floats).
py::object frame_of(const Block& b, py::handle index, py::handle columns, const std::vector<py::object>* dtypes) {
    py::object frame = kv::lib::pandas().DataFrame()(b.values.attr("T"), py::arg("index") = index,
                                                     py::arg("columns") = columns, py::arg("copy") = false);
    if (dtypes) {
        for (size_t k = 0; k < dtypes->size(); ++k) {
            py::handle d = (*dtypes)[k];
            if (is_float64(d) || !is_float_dtype(d)) continue;
            py::object column = frame.attr(kIloc())[py::make_tuple(py::slice(py::none(), py::none(), py::none()), k)];
            frame.attr(kIsetitem())(k, column.attr(kAstype())(d));
        }
    }
    return frame;
}

// A method called directly on a frame of numeric columns.
py::object call_method(const MethodInfo& m, py::handle df) {
    std::vector<py::object> dtypes = dtypes_of(df);
    Block out = run(m, block_of(df, dtypes));
    return frame_of(out, df.attr(kIndex()), df.attr(kColumns()), &dtypes);
}

const MethodInfo* method_named(py::handle name) {
    if (PyUnicode_Check(name.ptr())) {
        for (const MethodInfo& m : kMethods)
            if (PyUnicode_CompareWithASCIIString(name.ptr(), m.name) == 0) return &m;
    }
    return nullptr;
}

py::list positions(const std::vector<bool>& keep, bool which) {
    py::list out;
    for (size_t k = 0; k < keep.size(); ++k)
        if (keep[k] == which) out.append(k);
    return out;
}

py::object columns_at(py::handle df, py::handle where) {
    return df.attr(kIloc())[py::make_tuple(py::slice(py::none(), py::none(), py::none()), where)];
}

// factor_clean(df, clean_ty)
py::object factor_clean(py::handle df, py::handle clean_ty) {
    if (!kv::truth(clean_ty)) return py::reinterpret_borrow<py::object>(df);
    py::list names = clean_ty.attr(kSplit())("-");

    std::vector<py::object> dtypes = dtypes_of(df);
    std::vector<bool> is_float(dtypes.size());
    bool all_float = true, any_float = false;
    for (size_t k = 0; k < dtypes.size(); ++k) {
        is_float[k] = is_float_dtype(dtypes[k]);
        all_float = all_float && is_float[k];
        any_float = any_float || is_float[k];
    }
    py::object index = df.attr(kIndex());
    py::object floats = all_float ? py::reinterpret_borrow<py::object>(df) : columns_at(df, positions(is_float, true));
    std::vector<py::object> float_dtypes;
    for (size_t k = 0; k < dtypes.size(); ++k)
        if (is_float[k]) float_dtypes.push_back(dtypes[k]);
    py::object float_columns = floats.attr(kColumns());

    // The chain runs on the block; a method replaced on the module gets the
    // frame of the current values and hands back a frame.
    Block block = block_of(floats, float_dtypes);
    bool in_block = true;
    py::object current;  // the frame, while not in the block
    py::object module = g.dict()["__name__"];
    for (py::handle name : names) {
        const MethodInfo* m = method_named(name);
        py::object module_obj = kv::lib::sys().modules()[module];
        py::object attr_name = kv::steal(PyUnicode_FromFormat("_%S", name.ptr()));
        if (!m) {
            PyErr_Format(PyExc_AttributeError, "module '%S' has no attribute '%U'", module.ptr(), attr_name.ptr());
            throw py::error_already_set();
        }
        py::object fn = module_obj.attr(attr_name);
        if (fn.ptr() == g_functions[m - kMethods]) {
            if (!in_block) {
                float_dtypes = dtypes_of(current);
                block = block_of(current, float_dtypes);
                float_columns = current.attr(kColumns());
                index = current.attr(kIndex());
                in_block = true;
            }
            block = run(*m, block);
        } else {
            if (in_block) current = frame_of(block, index, float_columns, &float_dtypes);
            current = fn(current);
            in_block = false;
        }
    }
    py::object cleaned = in_block ? frame_of(block, index, float_columns, &float_dtypes) : current;
    if (all_float && any_float) return cleaned;
    if (dtypes.empty()) return cleaned;

    // Untouched columns first, then the cleaned ones, put together by row
    // position: repeated row labels neither multiply nor reorder rows.
    py::object untouched = columns_at(df, positions(is_float, false));
    py::object rows = untouched.attr(kIndex());
    py::object cleaned_rows = cleaned.attr(kIndex());
    if (!cleaned_rows.is(rows)) {
        if (py::len(cleaned) != py::len(untouched))
            kv::raise(PyExc_ValueError, "the cleaned float columns have " + std::to_string(py::len(cleaned)) +
                                            " rows, the frame has " + std::to_string(py::len(untouched)));
        cleaned = cleaned.attr(kCopy())(py::arg("deep") = false);
        py::setattr(cleaned, kIndex(), rows);
    }
    py::list parts;
    parts.append(untouched);
    parts.append(cleaned);
    return kv::lib::pandas().concat()(parts, py::arg("axis") = 1, py::arg("copy") = false);
}

}  // namespace

KV_MODULE(factorscrub, m) {
    g.bind(m);
    py::options options;
    options.disable_function_signatures();
    m.attr("sys") = py::module_::import("sys");
    m.attr("pd") = kv::lib::pandas().module();
    m.attr("np") = kv::lib::numpy().module();

    kv::def(m, "factor_clean", {kv::arg("df"), kv::arg("clean_ty")},
            [](kv::Args& a) { return factor_clean(a[0], a[1]); }, "df数据清理，clean_ty清洗方式");
    for (size_t i = 0; i < kMethodCount; ++i) {
        const MethodInfo* info = &kMethods[i];
        py::object f = kv::def(m, info->function, {kv::arg("df")},
                               [info](kv::Args& a) { return call_method(*info, a[0]); }, info->doc);
        g_functions[i] = f.ptr();  // kept alive by the module's own reference below
        f.inc_ref();
    }
}
