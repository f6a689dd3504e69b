"""Stand-in for ``korvane.mod.stock.data.fast_data_source``: the platform's
fast data source (tests only, never shipped).

Every ``FastDataSource()`` reads the module-level ``STORE`` that tests fill:
``STORE["dividends"][symbol]`` is a list of dividend records
``(dt, amount, dividend_ratio, split_ratio, allotment_price, allotment_num,
consideration_cash, consideration_num, share_split_num)`` with ``dt`` in
int64 nanoseconds since the epoch.
"""

STORE = {"dividends": {}}


class _Dividends(object):
    def get_pre_with_symbol(self, symbol, start, end):
        """The dividend records of `symbol` whose time lies in [start, end]."""
        return [record for record in STORE["dividends"].get(symbol, ()) if start <= record[0] <= end]


class FastDataSource(object):
    def __init__(self):
        self._dividends = _Dividends()
