"""Today's adjustment factor (the day's cache over the extra store) and the
ex-rights previous close (the fast data source's dividend record)."""
import math

import numpy as np
import pandas as pd
import pytest

from quotation.fields import TODAY, today_ns

QUERY = "select symbol, factor from last_stock_factor where trade_date = '{}';"


class CountingStore(object):
    """An extra store that answers from the stand-in, counts its queries and
    can be told to fail or to answer a given frame."""

    def __init__(self, real):
        self.real = real
        self.queries = []
        self.exits = []
        self.fail = None
        self.frame = None

    def __call__(self):
        outer = self

        class Conn(object):
            def read(self, sql):
                outer.queries.append(sql)
                if outer.fail is not None:
                    raise outer.fail
                if outer.frame is not None:
                    return outer.frame
                with outer.real() as conn:
                    return conn.read(sql)

        class Context(object):
            def __enter__(self):
                return Conn()

            def __exit__(self, *exc):
                outer.exits.append(exc[0])
                return False
        return Context()


@pytest.fixture
def store(qg, monkeypatch, fresh_cache, factor_store, clock):
    counting = CountingStore(qg.ExtraHDFStore)
    monkeypatch.setattr(qg, "ExtraHDFStore", counting)
    counting.fill = factor_store
    return counting


def test_the_cache_is_a_ttl_cache_of_the_day(qg):
    from cachetools import TTLCache
    cache = qg.real_factor_cache
    assert type(cache) is TTLCache and (cache.maxsize, cache.ttl) == (10240, 72000)


def test_first_call_loads_the_day_and_later_calls_reuse_it(qg, store, fresh_cache):
    store.fill({TODAY: [("600000.XSHG", 1.25), ("000001.XSHE", 1)], "2024-03-14": [("600000.XSHG", 9.0)]})
    assert qg._real_factor("600000.XSHG") == 1.25
    assert store.queries == [QUERY.format(TODAY)] and store.exits == [None]
    one = qg._real_factor("000001.XSHE")
    assert type(one) is float and one == 1.0
    assert qg._real_factor("601398.XSHG") is None          # not in today's table
    assert len(store.queries) == 1 and fresh_cache.date == TODAY
    assert dict(fresh_cache) == {TODAY + "-600000.XSHG": 1.25, TODAY + "-000001.XSHE": 1.0}


def test_an_empty_table_is_queried_again(qg, store, fresh_cache):
    store.fill({"2024-03-14": [("600000.XSHG", 9.0)]})
    assert qg._real_factor("600000.XSHG") is None
    assert qg._real_factor("600000.XSHG") is None
    assert len(store.queries) == 2 and not hasattr(fresh_cache, "date")
    store.fill({TODAY: [("600000.XSHG", 2.0)]})
    assert qg._real_factor("600000.XSHG") == 2.0 and len(store.queries) == 3


@pytest.mark.parametrize("failure", [RuntimeError("store down"), KeyError("factor"), OSError("disk")])
def test_a_store_that_raises_gives_none_and_is_not_queried_again_that_day(qg, store, fresh_cache, failure):
    store.fill({TODAY: [("600000.XSHG", 1.5)]})
    store.fail = failure
    assert qg._real_factor("600000.XSHG") is None
    assert store.exits == [type(failure)]               # the context was left with the error
    store.fail = None
    assert qg._real_factor("600000.XSHG") is None
    assert len(store.queries) == 1 and fresh_cache.date == TODAY


def test_a_missing_table_counts_as_a_failed_load(qg, store, fresh_cache):
    assert qg._real_factor("600000.XSHG") is None       # the stand-in's file has no table
    assert fresh_cache.date == TODAY and len(store.queries) == 1


def test_a_new_day_reloads(qg, store, fresh_cache, clock):
    store.fill({TODAY: [("600000.XSHG", 1.5)], "2024-03-16": [("600000.XSHG", 1.75)]})
    assert qg._real_factor("600000.XSHG") == 1.5
    clock("2024-03-15 23:59:59")
    assert qg._real_factor("600000.XSHG") == 1.5 and len(store.queries) == 1
    clock("2024-03-16 00:00:01")
    assert qg._real_factor("600000.XSHG") == 1.75
    assert store.queries[-1] == QUERY.format("2024-03-16") and fresh_cache.date == "2024-03-16"


def test_bad_rows_keep_the_rows_before_them(qg, store, fresh_cache):
    store.frame = pd.DataFrame({"symbol": ["600000.XSHG", None, "000001.XSHE"], "factor": [1.5, 2.0, 3.0]})
    assert qg._real_factor("600000.XSHG") == 1.5
    assert qg._real_factor("000001.XSHE") is None
    assert fresh_cache.date == TODAY and len(store.queries) == 1


@pytest.mark.parametrize("frame, expected", [
    (pd.DataFrame({"symbol": ["600000.XSHG"]}), None),                       # no factor column
    (pd.DataFrame({"symbol": ["600000.XSHG"], "factor": ["x"]}), None),      # not a number
    (pd.DataFrame({"symbol": ["600000.XSHG"], "factor": ["1.5"]}), 1.5),     # a number's text
    (pd.DataFrame({"symbol": ["600000.XSHG"], "factor": [np.nan]}), "nan"),
])
def test_factor_values(qg, store, frame, expected):
    store.frame = frame
    got = qg._real_factor("600000.XSHG")
    assert (math.isnan(got) if expected == "nan" else got == expected)


def test_a_load_finished_meanwhile_is_not_repeated(qg, store, monkeypatch):
    """The day is checked again before the query: a load that another caller
    finished between the two checks is not repeated."""
    from cachetools import TTLCache

    class Racing(TTLCache):
        reads = 0

        @property
        def date(self):
            Racing.reads += 1
            return None if Racing.reads == 1 else TODAY

        @date.setter
        def date(self, value):
            self.__dict__["written"] = value
    cache = Racing(maxsize=10240, ttl=72000)
    cache[TODAY + "-600000.XSHG"] = 4.0
    monkeypatch.setattr(qg, "real_factor_cache", cache)
    assert qg._real_factor("600000.XSHG") == 4.0
    assert store.queries == [] and cache.__dict__["written"] == TODAY


def test_the_default_clock_is_pandas_now_at_each_call(qg, monkeypatch):
    monkeypatch.setattr(pd.Timestamp, "now", classmethod(lambda cls, tz=None: pd.Timestamp("2001-02-03 04:05")))
    assert qg._now() == pd.Timestamp("2001-02-03 04:05")


# ------------------------------------------------------------------ previous close

def record(day=TODAY, amount=0, dividend_ratio=0, split_ratio=1, allotment_price=0, allotment_num=0,
           consideration_cash=0, consideration_num=0, share_split_num=1):
    return (today_ns(day), amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
            consideration_cash, consideration_num, share_split_num)


@pytest.mark.parametrize("records, x, expected", [
    ([], 10.0, 10.0),                                           # no record: the identity
    ([record(day="2024-03-14", amount=1)], 10.0, 10.0),         # only today's records count
    ([record(amount=0.5)], 10.0, 9.5),
    ([record(dividend_ratio=0.2)], 12.0, 10.0),
    ([record(amount=0.3, split_ratio=0.8, dividend_ratio=0.1)], 10.0, round((10.0 - 0.3) / (0.1 + 1.25) * 100) / 100),
    ([record(allotment_price=5.0, allotment_num=0.1, consideration_cash=0.2, consideration_num=0.05)], 11.0,
     round((11.0 + 0.5 - 0.2) / (1 + 0.1 + 0.05) * 100) / 100),
    ([record(share_split_num=2)], 10.0, 5.0),
    ([record(amount=0.875)], 10.0, 9.12),                       # 912.5 rounds to the even 912
    ([record(amount=0.5), record(amount=5.0)], 10.0, 9.5),      # the first record only
])
def test_ex_rights_previous_close(qg, clock, dividends, records, x, expected):
    dividends("600000.XSHG", *records)
    assert qg._real_pre_field("600000.XSHG")(x) == expected


def test_the_rule_keeps_the_values_it_was_made_with(qg, clock, dividends):
    dividends("600000.XSHG", record(amount=0.5))
    rule = qg._real_pre_field("600000.XSHG")
    dividends("600000.XSHG", record(amount=2.0))
    assert rule(10.0) == 9.5 and qg._real_pre_field("600000.XSHG")(10.0) == 8.0


def test_the_source_is_asked_for_todays_midnight(qg, clock, monkeypatch):
    from korvane.mod.stock.data import fast_data_source
    asked = []

    class Source(object):
        def __init__(self):
            self._dividends = self

        def get_pre_with_symbol(self, symbol, start, end):
            asked.append((symbol, start, end))
            return []
    monkeypatch.setattr(fast_data_source, "FastDataSource", Source)
    clock("2024-03-15 14:59:59")
    qg._real_pre_field("600000.XSHG")
    qg._real_pre_field("000001.XSHE")
    assert asked == [("600000.XSHG", today_ns(), today_ns()), ("000001.XSHE", today_ns(), today_ns())]
    assert all(type(a[1]) is int for a in asked)


@pytest.mark.parametrize("bad, error", [
    ((today_ns(), 0.5, 0, 1, 0, 0, 0, 0), ValueError),          # eight values
    ((today_ns(), 0.5, 0, 1, 0, 0, 0, 0, 1, 0), ValueError),    # ten values
    (None, TypeError),
])
def test_a_record_of_another_length_raises(qg, clock, dividends, bad, error, monkeypatch):
    from korvane.mod.stock.data import fast_data_source
    monkeypatch.setattr(fast_data_source._Dividends, "get_pre_with_symbol", lambda self, *a: [bad])
    with pytest.raises(error):
        qg._real_pre_field("600000.XSHG")


@pytest.mark.parametrize("values, x, error", [
    (dict(amount=0.5), None, TypeError),
    (dict(amount=None), 10.0, TypeError),
    (dict(split_ratio=0), 10.0, ZeroDivisionError),             # Python numbers: division by zero raises
])
def test_the_rule_raises_on_unusable_values(qg, clock, dividends, values, x, error):
    dividends("600000.XSHG", record(**values))
    with pytest.raises(error):
        qg._real_pre_field("600000.XSHG")(x)


def test_numpy_values_follow_numpy_arithmetic(qg, clock, dividends):
    dividends("600000.XSHG", record(split_ratio=np.float64(0), share_split_num=np.float64(1)))
    with np.errstate(divide="ignore"):
        assert qg._real_pre_field("600000.XSHG")(10.0) == 0.0     # 10 / inf


def test_a_failing_source_raises(qg, clock, monkeypatch):
    from korvane.mod.stock.data import fast_data_source

    def broken():
        raise RuntimeError("no data")
    monkeypatch.setattr(fast_data_source, "FastDataSource", broken)
    with pytest.raises(RuntimeError, match="no data"):
        qg._real_pre_field("600000.XSHG")


def test_import_builds_an_unloaded_cache_and_touches_no_store(py, tmp_path):
    out = py("""
        import sys
        from korvane.mod.velto.data import extra_hdf_store
        extra_hdf_store.DB_PATH = %r
        from korvane.mod.stock.data import quotegate as qg
        import os
        print(hasattr(qg.real_factor_cache, "date"), len(qg.real_factor_cache), os.path.exists(%r),
              qg.ExtraHDFStore is extra_hdf_store.ExtraHDFStore,
              "korvane.mod.stock.model" in sys.modules, "korvane.mod.stock.data.livequotes" in sys.modules)
        print(qg._real_factor("600000.XSHG"), qg.real_factor_cache.date == qg._now().strftime("%%Y-%%m-%%d"))
    """ % (str(tmp_path / "none.sqlite3"), str(tmp_path / "none.sqlite3")))
    first, second = out.stdout.splitlines()
    assert first.split() == ["False", "0", "False", "True", "True", "True"]
    assert second.split() == ["None", "True"]        # a missing store file is a failed load
