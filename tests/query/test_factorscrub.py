"""Factor cleaning: outlier treatment and scaling of the float columns of a frame."""
import math

import numpy as np
import pandas as pd
import pytest

from korvane.mod.velto.utils import factorscrub
from korvane.mod.velto.utils.factorscrub import factor_clean

nan = float("nan")
METHODS = ["median_extremum", "triple_deviation", "four_point", "standardize", "range_standardize",
           "range_normalization", "percentage_score"]
DOCS = ["去极值:中位数法", "去极值：3倍标准差法", "去极值：四分位法", "因子无量纲化处理:标准化法",
        "因子无量纲化处理：极差标准化法", "因子无量纲化处理：极差正规化法", "因子无量纲化处理：百分比打分法"]


def column(values):
    return pd.DataFrame({"v": [float(v) for v in values]})


def cleaned(values, method):
    return list(factor_clean(column(values), method)["v"])


def same_numbers(got, expected):
    assert len(got) == len(expected)
    for g, e in zip(got, expected):
        if isinstance(e, float) and math.isnan(e):
            assert math.isnan(g), (got, expected)
        else:
            assert g == pytest.approx(e, rel=1e-12, abs=1e-12), (got, expected)


def test_surface():
    assert factor_clean.__doc__ == "df数据清理，clean_ty清洗方式"
    for name, doc in zip(METHODS, DOCS):
        assert getattr(factorscrub, "_" + name).__doc__ == doc
    assert factorscrub.pd is pd and factorscrub.np is np and factorscrub.sys.modules is __import__("sys").modules


SD5 = math.sqrt(7610 / 4.0)  # sample deviation of 1, 2, 3, 4, 100 (mean 22)

# (method, column, expected): numbers worked out by hand.
CASES = [
    # median 3, absolute deviations 2 1 0 1 97 -> MAD 1: bounds 3 -+ 5.2
    ("median_extremum", [1, 2, 3, 4, 100], [1, 2, 3, 4, 8.2]),
    ("median_extremum", [1, 2, 3, 4, -100], [1, 2, 3, 4, 2 - 5.2]),  # median 2, MAD 1
    # median (20+30)/2 = 25, deviations 15 5 15 5 175 25 -> MAD (15+15)/2: bounds 25 -+ 78
    ("median_extremum", [10, 20, nan, 40, 30, 200, 0], [10, 20, nan, 40, 30, 103, 0]),
    # more than half equal the median: MAD 0, every value becomes the median
    ("median_extremum", [1, 1, 1, 5, -7], [1, 1, 1, 1, 1]),
    ("median_extremum", [nan, 5, nan], [nan, 5, nan]),
    # eleven zeros and a 12: mean 1, sample deviation sqrt(132/11) = 2*sqrt(3)
    ("triple_deviation", [0] * 11 + [12], [0] * 11 + [1 + 6 * math.sqrt(3)]),
    ("triple_deviation", [0] * 11 + [-12], [0] * 11 + [-1 - 6 * math.sqrt(3)]),
    ("triple_deviation", [1, 2, 3, 4, 100], [1, 2, 3, 4, 100]),   # five values never reach 3 deviations
    ("triple_deviation", [nan, 5, nan], [nan, 5, nan]),
    ("standardize", [1, 2, 3, 4, 100], [(v - 22) / SD5 for v in [1, 2, 3, 4, 100]]),
    ("standardize", [1, nan, 3], [-1 / math.sqrt(2), nan, 1 / math.sqrt(2)]),
    ("standardize", [nan, 5, nan], [nan, nan, nan]),
    ("standardize", [2, 2, 2, 2], [nan] * 4),
    ("standardize", [0.1, 0.1, 0.1], [nan] * 3),  # the mean of a constant column is the constant itself
    ("range_standardize", [1, 2, 3, 4, 100], [(v - 22) / 99.0 for v in [1, 2, 3, 4, 100]]),
    ("range_standardize", [nan, 5, nan], [nan, nan, nan]),
    ("range_standardize", [0.1, 0.1, 0.1], [nan] * 3),
    ("range_normalization", [1, 2, 3, 4, 100], [0, 1 / 99.0, 2 / 99.0, 3 / 99.0, 1]),
    ("range_normalization", [3, nan, -1], [1, nan, 0]),
    ("range_normalization", [7, 7], [nan, nan]),
    ("percentage_score", [10, 20, 20, 40], [0.25, 0.625, 0.625, 1]),
    ("percentage_score", [40, nan, 10, 20, 20], [1, nan, 0.25, 0.625, 0.625]),
    ("percentage_score", [nan, 5, nan], [nan, 1, nan]),
    ("percentage_score", [3, 3, 3], [2 / 3.0] * 3),
    ("percentage_score", [-math.inf, 0.0, -0.0, math.inf], [0.25, 0.625, 0.625, 1]),
]


@pytest.mark.parametrize("method, values, expected", CASES)
def test_methods_on_one_column(method, values, expected):
    same_numbers(cleaned(values, method), expected)


@pytest.mark.parametrize("method", METHODS)
def test_all_missing_column_stays_missing(method):
    same_numbers(cleaned([nan, nan], method), [nan, nan])


def test_four_point_pools_the_quartiles_of_the_whole_frame():
    df = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [100.0, 200, 300, 400]})
    # pooled and sorted: 1 2 3 4 100 200 300 400; q1 at position 1.75 = 2.75, q3 at 5.25 = 225
    q1, q3 = 2.75, 225.0
    lower_a, upper_a = q1 - 1.5 * (2.5 - q1), q3 + 1.5 * (q3 - 2.5)      # 3.125, 558.75
    lower_b, upper_b = q1 - 1.5 * (250 - q1), q3 + 1.5 * (q3 - 250)      # -368.125, 187.5
    out = factor_clean(df, "four_point")
    same_numbers(list(out["a"]), [max(lower_a, v) for v in [1, 2, 3, 4]])
    same_numbers(list(out["b"]), [min(upper_b, max(lower_b, v)) for v in [100, 200, 300, 400]])
    assert list(out["a"]) == [3.125, 3.125, 3.125, 4] and list(out["b"]) == [100, 187.5, 187.5, 187.5]
    assert upper_a > 4


def test_four_point_changes_nothing_when_any_value_is_missing():
    df = pd.DataFrame({"a": [1.0, 2, 3, 4], "b": [100.0, nan, 300, 400]})
    pd.testing.assert_frame_equal(factor_clean(df, "four_point"), df)


def test_four_point_on_larger_frames_matches_numpy_percentiles():
    rng = np.random.default_rng(7)
    df = pd.DataFrame(rng.standard_normal((3001, 3)) * [1, 10, 100])
    df.iloc[::97, 1] = 1e6
    q1, q3 = np.percentile(df.to_numpy(), [25, 75])
    m = df.median()
    expected = df.clip(q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), axis=1)
    pd.testing.assert_frame_equal(factor_clean(df, "four_point"), expected, check_exact=True)


@pytest.mark.parametrize("rows", [1, 2, 3, 2047, 2048, 2049, 40000, 40001])
def test_medians_of_large_and_small_columns(rows):
    # sizes around the switch between partitioning whole and by sample, with ties and sorted runs
    rng = np.random.default_rng(rows)
    values = np.concatenate([np.sort(rng.standard_normal(rows // 2)), rng.integers(-3, 3, rows - rows // 2)])
    values = values.astype(float)
    df = pd.DataFrame({"v": values})
    m = float(np.median(values))
    d = float(np.median(np.abs(values - m)))
    same_numbers(list(factor_clean(df, "median_extremum")["v"]), list(np.clip(values, m - 5.2 * d, m + 5.2 * d)))


def test_chains_apply_left_to_right():
    df = column([1, 2, 3, 4, 100])
    clipped = [1, 2, 3, 4, 8.2]
    mu = sum(clipped) / 5
    sd = math.sqrt(sum((v - mu) ** 2 for v in clipped) / 4)
    same_numbers(list(factor_clean(df, "median_extremum-standardize")["v"]), [(v - mu) / sd for v in clipped])
    reverse = factor_clean(df, "standardize-median_extremum")
    assert not reverse.equals(factor_clean(df, "median_extremum-standardize"))
    same_numbers(list(factor_clean(df, "range_normalization-percentage_score")["v"]), [0.2, 0.4, 0.6, 0.8, 1])


@pytest.mark.parametrize("clean_ty", ["", None])
def test_empty_clean_ty_returns_the_frame_itself(clean_ty):
    df = pd.DataFrame({"x": [1.0, 2.0], "code": ["a", "b"]})
    assert factor_clean(df, clean_ty) is df and list(df.columns) == ["x", "code"]


@pytest.mark.parametrize("clean_ty", ["standardize-", "-standardize", "standardize--percentage_score", "Standardize",
                                      " standardize", "standardize ", "median", "_standardize", "name__", "-", "abc"])
def test_unknown_names_fail_with_attribute_error(clean_ty):
    df = pd.DataFrame({"x": [1.0, 2.0, 50.0], "n": [1, 2, 3]})
    before = df.copy()
    with pytest.raises(AttributeError):
        factor_clean(df, clean_ty)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize("clean_ty", [5, b"standardize", ["standardize"]])
def test_clean_ty_that_is_not_text_fails_at_the_split(clean_ty):
    with pytest.raises((AttributeError, TypeError)):
        factor_clean(column([1, 2]), clean_ty)


def mixed_frame(index):
    return pd.DataFrame({
        "x": [1.0, 2.0, 3.0, 4.0, 100.0],
        "code": ["000001.SZ", "000002.SZ", "600000.SH", "600519.SH", "300750.SZ"],
        "n": [1, 2, 3, 4, 10 ** 6],
        "y": np.array([10.0, 20.0, nan, 40.0, 30.0], dtype="float32"),
        "flag": [True, False, True, False, True],
        "day": pd.to_datetime(["2024-01-02"] * 5),
    }, index=index)


@pytest.mark.parametrize("index", [
    pd.Index(["000001.SZ", "000002.SZ", "600000.SH", "600519.SH", "300750.SZ"]),
    pd.Index(["b", "a", "b", "a", "b"]),                 # repeated labels
    pd.date_range("2024-01-01", periods=5)[::-1],
    pd.Index([4, 3, 2, 1, 0]),
])
@pytest.mark.parametrize("method", METHODS + ["median_extremum-standardize"])
def test_other_columns_go_in_front_untouched_and_rows_keep_their_order(index, method):
    df = mixed_frame(index)
    before = df.copy()
    out = factor_clean(df, method)
    assert out is not df
    assert list(out.columns) == ["code", "n", "flag", "day", "x", "y"]
    assert out.index.equals(df.index) and len(out) == 5
    for name in ["code", "n", "flag", "day"]:
        pd.testing.assert_series_equal(out[name], df[name])
    assert out["y"].dtype == np.float32 and out["x"].dtype == np.float64
    alone = factor_clean(df[["x", "y"]].reset_index(drop=True), method)
    np.testing.assert_array_equal(out["x"].to_numpy(), alone["x"].to_numpy())
    pd.testing.assert_frame_equal(df, before)


def test_clipped_values_equal_their_bound_with_security_codes_as_rows():
    df = mixed_frame(pd.Index(["000001.SZ", "000002.SZ", "600000.SH", "600519.SH", "300750.SZ"]))
    out = factor_clean(df, "median_extremum")
    assert out.loc["300750.SZ", "x"] == 3 + 5.2 and out.loc["300750.SZ", "n"] == 10 ** 6


def test_float_columns_are_those_select_dtypes_takes_for_float():
    df = pd.DataFrame({
        "f64": [1.0, 2.0, 3.0, 4.0, 100.0],
        "f16": np.array([1, 2, 3, 4, 100], dtype="float16"),
        "f32": np.array([1, 2, 3, 4, 100], dtype="float32"),
        "F64": pd.array([1.0, None, 3.0, 4.0, 100.0], dtype="Float64"),
    })
    assert list(df.select_dtypes(include="float").columns) == ["f64", "f32", "F64"]
    out = factor_clean(df, "median_extremum")
    assert list(out.columns) == ["f16", "f64", "f32", "F64"]
    assert list(out.dtypes.astype(str)) == ["float16", "float64", "float32", "Float64"]
    assert list(out["f16"]) == [1, 2, 3, 4, 100] and list(out["f32"]) == [1, 2, 3, 4, np.float32(8.2)]
    assert out["F64"].isna().tolist() == [False, True, False, False, False]
    # non-missing 1 3 4 100: median 3.5, deviations 2.5 0.5 0.5 96.5 -> MAD 1.5
    assert out["F64"].iloc[4] == pytest.approx(3.5 + 5.2 * 1.5)


def test_integer_columns_are_never_cleaned():
    df = pd.DataFrame({"factor": [1, 2, 3, 4, 1000]})
    out = factor_clean(df, "median_extremum-standardize")
    assert out is not df
    pd.testing.assert_frame_equal(out, df)
    out = factor_clean(df, "four_point")  # no float value at all: no quartiles, nothing to clip
    pd.testing.assert_frame_equal(out, df)


def test_any_non_empty_clean_ty_gives_a_new_frame_even_without_changes():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0], "code": ["a", "b", "c"]})
    out = factor_clean(df, "triple_deviation")
    assert out is not df and list(out.columns) == ["code", "x"] and list(out["x"]) == [1.0, 2.0, 3.0]
    empty = pd.DataFrame(index=pd.Index(["a", "b"]))
    out = factor_clean(empty, "standardize")
    assert out is not empty and out.shape == (2, 0) and list(out.index) == ["a", "b"]


@pytest.mark.parametrize("method", METHODS)
def test_methods_called_directly(method):
    df = pd.DataFrame({"a": [1.0, 2.0, 3.0, 4.0, 100.0], "b": [5.0, nan, 1.0, 2.0, 3.0]}, index=list("vwxyz"))
    before = df.copy()
    out = getattr(factorscrub, "_" + method)(df)
    assert out is not df and list(out.columns) == ["a", "b"] and list(out.index) == list("vwxyz")
    pd.testing.assert_frame_equal(out, factor_clean(df, method))
    pd.testing.assert_frame_equal(df, before)
    with pytest.raises(TypeError):
        getattr(factorscrub, "_" + method)()


def test_methods_are_looked_up_on_the_module_at_each_call(monkeypatch):
    calls = []

    def doubled(frame):
        calls.append(list(frame.columns))
        return frame * 2
    monkeypatch.setattr(factorscrub, "_standardize", doubled)
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0, 4.0, 100.0], "code": list("abcde")})
    out = factor_clean(df, "median_extremum-standardize-range_normalization")
    assert calls == [["x"]]
    same_numbers(list(out["x"]), [(v - 2) / (16.4 - 2) for v in [2, 4, 6, 8, 16.4]])
    assert list(out.columns) == ["code", "x"]


@pytest.mark.parametrize("method", METHODS + ["median_extremum-four_point-percentage_score"])
def test_matches_pandas_on_random_frames(method):
    # the same steps with pandas, on a frame with missing values and outliers
    rng = np.random.default_rng(11)
    values = rng.standard_normal((500, 4)) * [1, 5, 0.01, 1000]
    values[rng.random(values.shape) < 0.05] = nan
    values[rng.random(values.shape) < 0.02] *= 100
    df = pd.DataFrame(values, columns=list("abcd"))

    def pandas(frame, name):
        if name == "median_extremum":
            m = frame.median()
            d = (frame - m).abs().median()
            return frame.clip(m - 5.2 * d, m + 5.2 * d, axis=1)
        if name == "triple_deviation":
            return frame.clip(frame.mean() - 3 * frame.std(), frame.mean() + 3 * frame.std(), axis=1)
        if name == "four_point":
            q1, q3 = np.percentile(frame, [25, 75])
            m = frame.median()
            return frame.clip(q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), axis=1)
        if name == "standardize":
            return (frame - frame.mean()) / frame.std()
        if name == "range_standardize":
            return (frame - frame.mean()) / (frame.max() - frame.min())
        if name == "range_normalization":
            return (frame - frame.min()) / (frame.max() - frame.min())
        return frame.rank(pct=True)

    expected = df
    for name in method.split("-"):
        expected = pandas(expected, name)
    pd.testing.assert_frame_equal(factor_clean(df, method), expected, check_exact=False, rtol=1e-10, atol=1e-13)


def test_repeated_row_labels_keep_the_row_count_and_order():
    # the cleaned float columns are put back by row position: a join on the
    # repeated labels would give 2*2 + 1 rows here
    df = pd.DataFrame({"code": ["p", "q", "r"], "x": [1.0, 2.0, 30.0]}, index=["a", "a", "b"])
    joined = df[["code"]].join(df[["x"]])
    assert len(joined) == 5
    out = factor_clean(df, "range_normalization")
    assert list(out.index) == ["a", "a", "b"] and list(out["code"]) == ["p", "q", "r"]
    same_numbers(list(out["x"]), [0, 1 / 29.0, 1])
