"""factor_clean against the same steps written directly with pandas, in one run.

    python bench/factorscrub.py [--quick]

For each frame shape (5 000 x 300 and 1 000 000 x 20 float columns) and each
method, plus one chain, prints the best time of korvane's factor_clean, the
best time of the pandas version, and the ratio pandas / korvane (above 1:
korvane is faster). Target: at least 1 everywhere, at least 2 for
median_extremum (median and median absolute deviation). The pandas results
are compared with korvane's before timing.
"""
import sys
import time

import numpy as np
import pandas as pd

from korvane.mod.velto.utils.factorscrub import factor_clean


def pd_median_extremum(df):
    m = df.median()
    d = (df - m).abs().median()
    return df.clip(m - 5.2 * d, m + 5.2 * d, axis=1)


def pd_triple_deviation(df):
    mu, sigma = df.mean(), df.std()
    return df.clip(mu - 3 * sigma, mu + 3 * sigma, axis=1)


def pd_four_point(df):
    m = df.median()
    q1, q3 = np.percentile(df, [25, 75])
    return df.clip(q1 - 1.5 * (m - q1), q3 + 1.5 * (q3 - m), axis=1)


def pd_standardize(df):
    return (df - df.mean()) / df.std()


def pd_range_standardize(df):
    return (df - df.mean()) / (df.max() - df.min())


def pd_range_normalization(df):
    low = df.min()
    return (df - low) / (df.max() - low)


def pd_percentage_score(df):
    return df.rank(pct=True)


PANDAS = {
    "median_extremum": pd_median_extremum,
    "triple_deviation": pd_triple_deviation,
    "four_point": pd_four_point,
    "standardize": pd_standardize,
    "range_standardize": pd_range_standardize,
    "range_normalization": pd_range_normalization,
    "percentage_score": pd_percentage_score,
}


def pandas_clean(df, clean_ty):
    floats = df.select_dtypes(include="float")
    others = df.select_dtypes(exclude="float")
    for name in clean_ty.split("-"):
        floats = PANDAS[name](floats)
    return others.join(floats)


def best(f, repeat):
    times = []
    for _ in range(repeat):
        began = time.perf_counter()
        f()
        times.append(time.perf_counter() - began)
    return min(times)


def frame(rows, cols, seed):
    rng = np.random.default_rng(seed)
    values = rng.standard_normal((rows, cols))
    values[rng.random((rows, cols)) < 0.001] *= 50  # some outliers
    return pd.DataFrame(values, columns=["f%d" % i for i in range(cols)])


def main():
    quick = "--quick" in sys.argv
    shapes = [(5000, 300, 5), (1000000, 20, 3)] if not quick else [(5000, 300, 2), (200000, 20, 2)]
    cases = list(PANDAS) + ["median_extremum-standardize"]
    print("%-14s %-30s %10s %10s %7s" % ("shape", "clean_ty", "korvane s", "pandas s", "ratio"))
    worst = {}
    for rows, cols, repeat in shapes:
        df = frame(rows, cols, rows + cols)
        for clean_ty in cases:
            ours = factor_clean(df, clean_ty)
            theirs = pandas_clean(df, clean_ty)
            pd.testing.assert_frame_equal(ours, theirs, check_exact=False, rtol=1e-9, atol=1e-12)
            t_ours = best(lambda: factor_clean(df, clean_ty), repeat)
            t_pandas = best(lambda: pandas_clean(df, clean_ty), repeat)
            ratio = t_pandas / t_ours
            worst[clean_ty] = min(worst.get(clean_ty, ratio), ratio)
            print("%-14s %-30s %10.4f %10.4f %7.2f" % ("%dx%d" % (rows, cols), clean_ty, t_ours, t_pandas, ratio))
    print()
    for clean_ty, ratio in worst.items():
        target = 2.0 if clean_ty == "median_extremum" else 1.0
        print("%-30s lowest ratio %5.2f  target %.1f  %s" % (clean_ty, ratio, target, "ok" if ratio >= target else "MISSED"))


if __name__ == "__main__":
    main()
