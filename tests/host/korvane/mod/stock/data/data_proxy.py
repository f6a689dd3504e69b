"""Stand-in for ``korvane.mod.stock.data.data_proxy``: the platform's data
proxy over a fast data source (instruments, trading calendar, contracts)."""
import pandas


class DataProxy(object):
    def __init__(self, data_source):
        self._data_source = data_source

    @property
    def all_execution_days(self):
        """Every trading day at midnight, ascending, unique; the same object at
        each read while the calendar is unchanged."""
        return self._data_source.get_trading_calendar()

    def instruments(self, order_book_id):
        """The instrument of that id, or None when unknown."""
        for inst in self._data_source.get_all_instruments():
            if inst.order_book_id == order_book_id:
                return inst
        return None

    def _before(self, ts):
        """Trading days before the date of `ts` (L) and the calendar."""
        days = self.all_execution_days
        date = pandas.Timestamp(ts).normalize()
        return int(days.searchsorted(date, side="left")), date, days

    def previous_execution_day(self, ts):
        """The last trading day before the date of `ts`; IndexError when none."""
        n, _, days = self._before(ts)
        if n == 0:
            raise IndexError("no trading day before %s" % (ts,))
        return days[n - 1]

    def ensure_execution_day(self, ts, offset, match_offset=None):
        """A trading day counted from the date of `ts`.

        On a trading day at index i: ``days[i + match_offset]``, or the day
        itself when no match offset is given. Otherwise, with L the trading
        days before the date, ``days[L + offset]`` for a negative offset and
        ``days[L - 1 + offset]`` for others. IndexError outside the calendar.
        """
        n, date, days = self._before(ts)
        hit = n < len(days) and days[n] == date
        if hit:
            i = n if match_offset is None else n + match_offset
        elif offset < 0:
            i = n + offset
        else:
            i = n - 1 + offset
        if i < 0 or i >= len(days):
            raise IndexError("trading day %d steps outside the calendar" % offset)
        return days[i]

    def get_future_contracts(self, underlying_symbol, ts):
        """Sorted ids of the variety's contracts listed at `ts`."""
        ts = pandas.Timestamp(ts)
        return sorted(inst.order_book_id for inst in self._data_source.get_all_instruments()
                      if getattr(inst, "underlying_symbol", None) == underlying_symbol
                      and pandas.Timestamp(inst.listed_date) <= ts <= pandas.Timestamp(inst.de_listed_date))
