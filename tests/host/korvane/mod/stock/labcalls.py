"""Stand-in for the platform's stock research module ``korvane.mod.stock.labcalls``
(tests only, never shipped): ``get_price_stock`` over the daily bars of the
fast data source stand-in's ``STORE``.
"""
import pandas

from korvane.mod.stock.data.fast_data_source import STORE


def get_price_stock(symbols, start_date=None, end_date=None, fields=None, fq="pre"):
    """Daily bars of each symbol between the two dates (inclusive; None leaves
    that side open), indexed by date: a mapping symbol -> frame of `fields`
    (every column when None), an empty frame when there are no rows. `fq` is
    not applied here."""
    start = None if start_date is None else pandas.Timestamp(start_date)
    end = None if end_date is None else pandas.Timestamp(end_date)
    answer = {}
    for symbol in symbols:
        frame = STORE.get("bars", {}).get((symbol, "d"))
        if frame is None:
            answer[symbol] = pandas.DataFrame(columns=list(fields or []))
            continue
        keep = pandas.Series(True, index=frame.index)
        if start is not None:
            keep &= frame.index >= start
        if end is not None:
            keep &= frame.index <= end
        rows = frame[keep.values]
        answer[symbol] = rows if fields is None else rows[list(fields)]
    return answer
