"""Stand-in for the platform's base of stores over extra local column tables.

``ExtraBcolzStore(bar_type)`` reads the table of kind ``bar_type`` and symbol
``order_book_id`` from the local store (``VlBcolz``): a float64 array, a row
per record in time order, its columns as the kind's ``fields``, the record
time (integer nanoseconds held as float64) first. Reads give a dict of column
arrays with "trade_date" as int64 nanoseconds; bounds are inclusive; a symbol
without a table gives empty columns. For tests only.
"""
import numpy as np

from korvane.mod.velto.data.bar_bcolz_store import LocalTableReader


class ExtraBcolzStore(LocalTableReader):
    def _columns(self, rows, fields):
        out = {}
        for name in fields:
            column = rows[:, self.fields.index(name)]
            out[name] = column.astype(np.int64) if name == "trade_date" else column
        return out

    def history_bars(self, order_book_id, fields, bar_count, end):
        rows = self._read_rows(order_book_id)
        rows = rows[rows[:, 0] <= end]
        return self._columns(rows[len(rows) - min(len(rows), bar_count):], fields)

    def date_range_bars(self, order_book_id, fields, start, end):
        rows = self._read_rows(order_book_id)
        times = rows[:, 0]
        return self._columns(rows[(times >= start) & (times <= end)], fields)
