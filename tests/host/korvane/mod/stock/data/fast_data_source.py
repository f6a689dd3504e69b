"""Stand-in for ``korvane.mod.stock.data.fast_data_source``: the platform's
fast data source, over small data that tests provide.

Every ``FastDataSource`` reads the module-level ``STORE``, so importing the
research module works with no data, and a test fills the store (``load``) and
empties it again (``reset``):

- ``STORE["trade_days"]``: the trading calendar, a ``DatetimeIndex`` of
  midnight days, ascending, unique (the same object until it is replaced);
- ``STORE["instruments"]``: instrument dicts with the host's field names
  (``order_book_id``, ``type``, ``listed_date``, ``de_listed_date``, ...);
- ``STORE["bars"]``: ``(order_book_id, unit)`` -> frame indexed by bar time,
  unit "d", "m" or "t";
- ``STORE["dividends"]``: ``order_book_id`` -> list of dividend records
  ``(dt, amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
  consideration_cash, consideration_num, share_split_num)`` with ``dt`` in
  int64 nanoseconds since the epoch.
"""
import collections

import pandas

STORE = {}


def reset():
    """Empty the store."""
    STORE.clear()
    STORE.update(trade_days=pandas.DatetimeIndex([]), instruments=[], bars={}, dividends={})


def load(trade_days=None, instruments=None, bars=None, dividends=None):
    """Fill parts of the store; the calendar is normalised into an ascending,
    unique ``DatetimeIndex`` of midnight days."""
    if trade_days is not None:
        days = pandas.DatetimeIndex(pandas.to_datetime(list(trade_days))).normalize().unique().sort_values()
        STORE["trade_days"] = days.as_unit("ns")
    if instruments is not None:
        STORE["instruments"] = list(instruments)
    if bars is not None:
        STORE["bars"] = dict(bars)
    if dividends is not None:
        STORE["dividends"] = dict(dividends)


reset()

# The columns of the "symbol_industry" extra table.
SYMBOL_INDUSTRY_FIELDS = (
    "date", "industryid1", "industryid2", "industryid3", "s_industryid1", "s_industryid2", "s_industryid3",
    "c_industryid", "c_industryid2", "ci_industryid1", "ci_industryid2", "ci_industryid3", "gi_industryid1",
    "gi_industryid2", "gi_industryid3", "gi_industryid4",
)

ExtraTable = collections.namedtuple("ExtraTable", ["kind", "fields"])


class _Dividends(object):
    def get_pre_with_symbol(self, symbol, start, end):
        """The dividend records of `symbol` whose time lies in [start, end]."""
        return [record for record in STORE["dividends"].get(symbol, ()) if start <= record[0] <= end]


class FastDataSource(object):
    """The fast data source: instruments, calendar, bars and dividends of ``STORE``."""

    def __init__(self):
        self._dividends = _Dividends()

    _extra_reader = {"symbol_industry": ExtraTable("symbol_industry", list(SYMBOL_INDUSTRY_FIELDS))}

    # -- instruments and calendar

    def get_all_instruments(self):
        from korvane.mod.stock.model import Instrument
        return [Instrument(dict(d)) for d in STORE["instruments"]]

    @property
    def instruments_df(self):
        frame = pandas.DataFrame([dict(d) for d in STORE["instruments"]])
        for column in ("type", "order_book_id"):
            if column not in frame.columns:
                frame[column] = pandas.Series([], dtype=object)
        return frame

    def get_trading_calendar(self):
        return STORE["trade_days"]

    # -- bars

    def history_window(self, order_book_id, end_ns, bar_count, fre_step, fields, skip_paused, fq, start_ns):
        """Bars of `order_book_id` of unit ``fre_step[-1]`` up to `end_ns`:
        from `start_ns` when it is truthy, else the last `bar_count` (0: all).
        ``fields`` None gives every column; `fq` is not applied here."""
        frame = STORE["bars"].get((order_book_id, fre_step[-1]))
        if frame is None:
            return pandas.DataFrame(columns=list(fields or []))
        times = frame.index.values.astype("datetime64[ns]").astype("int64")
        keep = times <= end_ns
        if start_ns:
            keep &= times >= start_ns
        rows = frame[keep]
        if skip_paused and "is_paused" in rows.columns:
            rows = rows[~rows["is_paused"].astype(bool)]
        if not start_ns and bar_count:
            rows = rows.iloc[-bar_count:]
        if fields is not None:
            rows = rows[list(fields)]
        return rows
