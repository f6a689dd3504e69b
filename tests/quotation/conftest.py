import importlib

import pandas as pd
import pytest

from marketdata.conftest import extras, lq, syslog  # noqa: F401  (shared fixtures)

from quotation.fields import TODAY


@pytest.fixture(scope="session")
def qg():
    return importlib.import_module("korvane.mod.stock.data.quotegate")


@pytest.fixture
def clock(qg, monkeypatch):
    """clock(text): the module's clock reads that time; it starts at 10:00 today."""
    def set_to(text):
        monkeypatch.setattr(qg, "_now", lambda: pd.Timestamp(text))
    set_to(TODAY + " 10:00")
    return set_to


@pytest.fixture
def fresh_cache(qg, monkeypatch):
    """A new factor cache in place of the module's, as in a fresh process."""
    from cachetools import TTLCache
    cache = TTLCache(maxsize=10240, ttl=72000)
    monkeypatch.setattr(qg, "real_factor_cache", cache)
    return cache


@pytest.fixture
def factor_store(tmp_path, monkeypatch):
    """factor_store({day: [(symbol, factor), ...]}): the extra store's factor
    table holds these rows (an empty list gives an empty table)."""
    from korvane.mod.velto.data import extra_hdf_store
    monkeypatch.setattr(extra_hdf_store, "DB_PATH", str(tmp_path / "extra.sqlite3"))

    def fill(days):
        rows = [(sym, factor, day) for day, pairs in days.items() for (sym, factor) in pairs]
        frame = pd.DataFrame(rows, columns=["symbol", "factor", "trade_date"])
        extra_hdf_store.write_table("last_stock_factor", frame.astype({"factor": float}))
    return fill


@pytest.fixture
def dividends(monkeypatch):
    """dividends(symbol, record, ...): the fast data source's records of a symbol."""
    from korvane.mod.stock.data import fast_data_source
    monkeypatch.setitem(fast_data_source.STORE, "dividends", {})

    def put(symbol, *records):
        fast_data_source.STORE["dividends"][symbol] = list(records)
    return put
