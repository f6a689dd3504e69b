"""Data for the research API: a small calendar, instruments and bars in the
fast data source stand-in's store, emptied again after each test."""
import numpy as np
import pandas as pd
import pytest

# Weekdays from 2019-12-23 to 2020-01-23 without New Year's Day.
TRADE_DAYS = [d for d in pd.bdate_range("2019-12-23", "2020-01-23") if d != pd.Timestamp("2020-01-01")]

FAR = pd.Timestamp("2099-12-31")


def inst(order_book_id, type_, listed, delisted=FAR, **extra):
    d = dict(order_book_id=order_book_id, type=type_, listed_date=pd.Timestamp(listed),
             de_listed_date=pd.Timestamp(delisted), symbol_hq=order_book_id[:6])
    d.update(extra)
    return d


INSTRUMENTS = [
    inst("300001.XSHE", "stock", "2009-10-30"),
    inst("000001.XSHE", "stock", "1991-04-03"),
    inst("600000.XSHG", "stock", "2020-01-06"),             # listed on a day of the tests
    inst("000002.XSHE", "stock", "1991-01-29", "2020-01-03"),  # delisted on one
    inst("000001.OF", "ota", "2001-12-18"),
    inst("000001.XSHG", "index", "1991-07-15"),
    inst("510050.XSHG", "etf", "2005-02-23"),
    inst("160105.XSHE", "lof", "2004-10-25"),
    inst("150001.XSHE", "fja", "2009-06-30"),
    inst("150002.XSHE", "fjb", "2009-06-30"),
    inst("150003.XSHE", "fjb", "2009-06-30"),
    inst("IF2003", "futures", "2020-01-20", "2020-03-20", underlying_symbol="IF"),
    inst("IF2001", "futures", "2019-11-18", "2020-01-17", underlying_symbol="IF"),
    inst("IF2002", "futures", "2019-12-23", "2020-02-21", underlying_symbol="IF"),
    inst("IC2001", "futures", "2019-11-18", "2020-01-17", underlying_symbol="IC"),
]

FIELDS = ["open", "close", "high", "low", "volume", "is_paused"]


def minute_bars(seed, days=2, per_day=240):
    rng = np.random.default_rng(seed)
    times = []
    for day in TRADE_DAYS[-days:]:
        times.extend(day + pd.Timedelta(hours=9, minutes=30) + pd.to_timedelta(np.arange(per_day), unit="min"))
    n = len(times)
    close = 10 + rng.standard_normal(n).cumsum() * 0.01
    frame = pd.DataFrame({"open": close - 0.01, "close": close, "high": close + 0.02, "low": close - 0.02,
                          "volume": rng.integers(100, 1000, n).astype(float), "is_paused": np.zeros(n, bool)},
                         index=pd.DatetimeIndex(times, name="datetime"))
    return frame


def daily_bars(seed):
    rng = np.random.default_rng(seed)
    n = len(TRADE_DAYS)
    close = 10 + rng.standard_normal(n).cumsum() * 0.1
    paused = np.zeros(n, bool)
    paused[5] = True
    return pd.DataFrame({"open": close, "close": close, "high": close + 0.1, "low": close - 0.1,
                         "volume": np.arange(n, dtype=float) * 100, "is_paused": paused},
                        index=pd.DatetimeIndex(TRADE_DAYS, name="datetime"))


def tick_bars():
    times = pd.date_range("2020-01-23 09:30:00", periods=20, freq="3s")
    return pd.DataFrame({"last": np.linspace(10, 11, 20), "volume": np.arange(20.0)}, index=times)


def make_bars():
    bars = {}
    for i, id_ in enumerate(["000001.XSHE", "300001.XSHE", "600000.XSHG"]):
        bars[(id_, "d")] = daily_bars(i)
        bars[(id_, "m")] = minute_bars(i)
    bars[("000001.XSHE", "t")] = tick_bars()
    return bars


@pytest.fixture
def fds():
    import korvane.mod.stock.data.fast_data_source as fds
    fds.reset()
    yield fds
    fds.reset()


@pytest.fixture
def store(fds):
    """The standard data in the store."""
    fds.load(trade_days=TRADE_DAYS, instruments=INSTRUMENTS, bars=make_bars())
    return fds.STORE


@pytest.fixture
def lc():
    import korvane.mod.velto.research.labcalls as lc
    return lc


@pytest.fixture
def run_env():
    """A run context of the engine stand-in; gone again afterwards."""
    from vlquant.environment import Environment
    env = Environment()
    yield env
    Environment.del_instance()


@pytest.fixture
def remote(lc, webapi, api_client, monkeypatch):
    """The research module's vl_api is a logged-in client of the fake web API."""
    monkeypatch.setattr(lc, "vl_api", api_client)
    return webapi
