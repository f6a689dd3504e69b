"""Benchmark of korvane.mod.stock.position_model.derivbook.

1. 10**5 trade bookings (alternating buy openings and sell closings, so the
   position keeps a few holdings) through OptionPosition.apply_trade.
2. Reads of pnl, margin and market_value on positions of 1, 10 and 100
   holdings (half long, half short where there are two or more).

Both run against PyOptionPosition, a pure-Python version of the same class
written for this benchmark, over the same host stand-in (tests/host), in the
same process; the bookings also against PySameCallsPosition, the Python
version booking with the host calls that korvane makes. The script prints
the times and the ratios.
With --earlier PATH, the bookings and figures are also timed against the
OptionPosition of another build of the module (the shared library at PATH,
for instance an earlier commit's), in the same run.
Run: python bench/derivbook.py [--quick] [--earlier PATH]
"""
import datetime
import os
import sys
import timeit
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host")]

from korvane.mod.stock.position_model import derivbook  # noqa: E402
from korvane.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from vlquant.const import DEFAULT_ACCOUNT_TYPE, SIDE  # noqa: E402
from vlquant.environment import Environment  # noqa: E402
from vlquant.model.base_position import BasePosition  # noqa: E402
from vlquant.utils.repr import property_repr  # noqa: E402


# ------------------------------------------------------------------ the Python baseline

class PyOptionPosition(BasePosition):
    __abandon_properties__ = []
    __repr__ = property_repr

    def __init__(self, order_book_id):
        super(PyOptionPosition, self).__init__(order_book_id)
        self._buy_old_holding_list = []
        self._sell_old_holding_list = []
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_avg_open_price = 0.0
        self._sell_avg_open_price = 0.0
        self._buy_transaction_cost = 0.0
        self._sell_transaction_cost = 0.0
        self._history_buy_holding_list = []
        self._history_sell_holding_list = []
        self._is_settled = False
        self._is_pre_before_trading = False
        self._is_before_trading = False
        self._settle_price = self.NaN
        self._buy_realized_pnl_before_settle = 0.0
        self._sell_realized_pnl_before_settle = 0.0
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0
        self._buy_avg_holding_price_before_settle = 0.0
        self._sell_avg_holding_price_before_settle = 0.0
        self._old_buy_pnl = 0.0
        self._old_sell_pnl = 0.0

    @property
    def contract_multiplier(self):
        return Environment.get_instance().get_instrument(self._order_book_id).contract_multiplier

    @property
    def buy_holding_list(self):
        return self._buy_old_holding_list + self._buy_today_holding_list

    @property
    def sell_holding_list(self):
        return self._sell_old_holding_list + self._sell_today_holding_list

    @property
    def _buy_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.buy_holding_list)

    @property
    def _sell_holding_cost(self):
        return sum(p * q * self.contract_multiplier for p, q in self.sell_holding_list)

    @property
    def buy_margin(self):
        return self._buy_holding_cost

    @property
    def sell_margin(self):
        return self._sell_holding_cost

    @property
    def margin(self):
        return self.buy_margin + self.sell_margin

    @property
    def buy_old_quantity(self):
        return sum(q for p, q in self._buy_old_holding_list)

    @property
    def sell_old_quantity(self):
        return sum(q for p, q in self._sell_old_holding_list)

    @property
    def buy_today_quantity(self):
        return sum(q for p, q in self._buy_today_holding_list)

    @property
    def sell_today_quantity(self):
        return sum(q for p, q in self._sell_today_holding_list)

    @property
    def buy_quantity(self):
        return self.buy_old_quantity + self.buy_today_quantity

    @property
    def sell_quantity(self):
        return self.sell_old_quantity + self.sell_today_quantity

    @property
    def buy_avg_holding_price(self):
        return 0 if self.buy_quantity == 0 else self._buy_holding_cost / self.contract_multiplier / self.buy_quantity

    @property
    def sell_avg_holding_price(self):
        return 0 if self.sell_quantity == 0 else self._sell_holding_cost / self.contract_multiplier / self.sell_quantity

    @property
    def buy_realized_pnl(self):
        return self._buy_realized_pnl_before_settle if self._is_settled else self._buy_realized_pnl

    @property
    def sell_realized_pnl(self):
        return self._sell_realized_pnl_before_settle if self._is_settled else self._sell_realized_pnl

    @property
    def buy_avg_holding_price_before_settle(self):
        return self._buy_avg_holding_price_before_settle if self._is_settled else self.buy_avg_holding_price

    @property
    def sell_avg_holding_price_before_settle(self):
        return self._sell_avg_holding_price_before_settle if self._is_settled else self.sell_avg_holding_price

    @property
    def buy_holding_pnl(self):
        return ((self.last_price - self.buy_avg_holding_price_before_settle) * self.buy_quantity *
                self.contract_multiplier)

    @property
    def sell_holding_pnl(self):
        return ((self.sell_avg_holding_price_before_settle - self.last_price) * self.sell_quantity *
                self.contract_multiplier)

    @property
    def buy_daily_pnl(self):
        return self.buy_holding_pnl + self.buy_realized_pnl

    @property
    def sell_daily_pnl(self):
        return self.sell_holding_pnl + self.sell_realized_pnl

    @property
    def buy_pnl(self):
        return self._old_buy_pnl if self._is_settled else self._old_buy_pnl + self.buy_daily_pnl

    @property
    def sell_pnl(self):
        return self._old_sell_pnl if self._is_settled else self._old_sell_pnl + self.sell_daily_pnl

    @property
    def pnl(self):
        return self.buy_pnl + self.sell_pnl

    @property
    def market_value(self):
        return (self.buy_quantity - self.sell_quantity) * self.last_price * self.contract_multiplier

    @property
    def last_price(self):
        env = Environment.get_instance()
        instrument = env.get_instrument(self._order_book_id)
        if self._is_settled:
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, env.calendar_dt)
        if self._is_pre_before_trading:
            pre_trade_dt = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._last_price == self._last_price:
                return self._last_price
            return env.data_source.get_settle_price(instrument, pre_trade_dt)
        if self._is_before_trading:
            pre_trade_dt = env.data_source.get_pre_trade_date(env.calendar_dt)
            if self._settle_price == self._settle_price:
                return self._settle_price
            return env.data_source.get_settle_price(instrument, pre_trade_dt)
        if self._last_price == self._last_price:
            return self._last_price
        return env.price_board.get_open_price(self._order_book_id)

    def _margin_of(self, quantity, price):
        return quantity * self.contract_multiplier * price

    def _cal_realized_pnl(self, cost_price, trade_price, side, consumed_quantity):
        if side == SIDE.BUY:
            return (cost_price - trade_price) * consumed_quantity * self.contract_multiplier
        return (trade_price - cost_price) * consumed_quantity * self.contract_multiplier

    def _close_holding(self, trade):
        left_quantity = trade.last_quantity
        delta = 0
        if trade.side == SIDE.BUY:
            old_list, today_list = self._sell_old_holding_list, self._sell_today_holding_list
        else:
            old_list, today_list = self._buy_old_holding_list, self._buy_today_holding_list
        if old_list:
            old_price, old_quantity = old_list.pop()
            if old_quantity > left_quantity:
                consumed = left_quantity
                rest = [(old_price, old_quantity - consumed)]
                if trade.side == SIDE.BUY:
                    self._sell_old_holding_list = rest
                else:
                    self._buy_old_holding_list = rest
            else:
                consumed = old_quantity
            left_quantity -= consumed
            delta += self._cal_realized_pnl(old_price, trade.last_price, trade.side, consumed)
        while True:
            if left_quantity <= 0 or not today_list:
                break
            price, quantity = today_list.pop()
            if quantity > left_quantity:
                consumed = left_quantity
                today_list.append((price, quantity - consumed))
            else:
                consumed = quantity
            left_quantity -= consumed
            delta += self._cal_realized_pnl(price, trade.last_price, trade.side, consumed)
        return delta

    def apply_trade(self, trade):
        env = Environment.get_instance()
        trade_quantity = trade.last_quantity
        avg_commission = trade.commission / trade_quantity
        if trade.side == SIDE.BUY:
            if trade.position_effect == POSITION_EFFECT.OPEN:
                self._buy_avg_open_price = (self._buy_avg_open_price * self.buy_quantity +
                                            trade_quantity * trade.last_price) / (self.buy_quantity + trade_quantity)
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (trade.last_price, trade_quantity))
                self._history_buy_holding_list.insert(
                    0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
                return -1 * self._margin_of(trade_quantity, trade.last_price)
            old_margin = self.margin
            self._sell_transaction_cost += trade.transaction_cost
            delta = self._close_holding(trade)
            self._sell_realized_pnl += delta
            return old_margin - self.margin
        if trade.position_effect == POSITION_EFFECT.OPEN:
            self._sell_avg_open_price = (self._sell_avg_open_price * self.sell_quantity +
                                         trade_quantity * trade.last_price) / (self.sell_quantity + trade_quantity)
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_today_holding_list.insert(0, (trade.last_price, trade_quantity))
            self._history_sell_holding_list.insert(
                0, (trade.last_price, trade_quantity, env.trading_dt, avg_commission))
            return -1 * self._margin_of(trade_quantity, trade.last_price)
        old_margin = self.margin
        self._buy_transaction_cost += trade.transaction_cost
        delta = self._close_holding(trade)
        self._buy_realized_pnl += delta
        return old_margin - self.margin

    @property
    def type(self):
        return DEFAULT_ACCOUNT_TYPE.OPTION.name


class PySameCallsPosition(PyOptionPosition):
    """The Python version's booking making the host calls that korvane makes:
    within one booking the run context, the instrument and its multiplier are
    asked for once, the trade's fill price once."""

    def apply_trade(self, trade):
        env = Environment.get_instance()
        trade_quantity = trade.last_quantity
        avg_commission = trade.commission / trade_quantity
        buy = trade.side == SIDE.BUY
        if trade.position_effect == POSITION_EFFECT.OPEN:
            price = trade.last_price
            if buy:
                held = sum(q for _, q in self._buy_old_holding_list) + sum(q for _, q in self._buy_today_holding_list)
                self._buy_avg_open_price = ((self._buy_avg_open_price * held + trade_quantity * price) /
                                            (held + trade_quantity))
                self._buy_transaction_cost += trade.transaction_cost
                self._buy_today_holding_list.insert(0, (price, trade_quantity))
                self._history_buy_holding_list.insert(0, (price, trade_quantity, env.trading_dt, avg_commission))
            else:
                held = sum(q for _, q in self._sell_old_holding_list) + sum(q for _, q in self._sell_today_holding_list)
                self._sell_avg_open_price = ((self._sell_avg_open_price * held + trade_quantity * price) /
                                             (held + trade_quantity))
                self._sell_transaction_cost += trade.transaction_cost
                self._sell_today_holding_list.insert(0, (price, trade_quantity))
                self._history_sell_holding_list.insert(0, (price, trade_quantity, env.trading_dt, avg_commission))
            multiplier = env.get_instrument(self._order_book_id).contract_multiplier
            return -1 * (trade_quantity * multiplier * price)
        multiplier = env.get_instrument(self._order_book_id).contract_multiplier
        old_margin = self._margin_with(multiplier)
        if buy:
            self._sell_transaction_cost += trade.transaction_cost
            self._sell_realized_pnl += self._close_with(trade, multiplier)
        else:
            self._buy_transaction_cost += trade.transaction_cost
            self._buy_realized_pnl += self._close_with(trade, multiplier)
        return old_margin - self._margin_with(multiplier)

    def _margin_with(self, m):
        buy = sum(p * q * m for p, q in self._buy_old_holding_list + self._buy_today_holding_list)
        return buy + sum(p * q * m for p, q in self._sell_old_holding_list + self._sell_today_holding_list)

    def _close_with(self, trade, m):
        left_quantity = trade.last_quantity
        side = trade.side
        trade_price = trade.last_price
        closes_short = side == SIDE.BUY
        delta = 0
        if closes_short:
            old_list, today_list = self._sell_old_holding_list, self._sell_today_holding_list
        else:
            old_list, today_list = self._buy_old_holding_list, self._buy_today_holding_list
        if old_list:
            old_price, old_quantity = old_list.pop()
            if old_quantity > left_quantity:
                consumed = left_quantity
                rest = [(old_price, old_quantity - consumed)]
                if closes_short:
                    self._sell_old_holding_list = rest
                else:
                    self._buy_old_holding_list = rest
            else:
                consumed = old_quantity
            left_quantity -= consumed
            diff = old_price - trade_price if closes_short else trade_price - old_price
            delta += diff * consumed * m
        while left_quantity > 0 and today_list:
            price, quantity = today_list.pop()
            if quantity > left_quantity:
                consumed = left_quantity
                today_list.append((price, quantity - consumed))
            else:
                consumed = quantity
            left_quantity -= consumed
            diff = price - trade_price if closes_short else trade_price - price
            delta += diff * consumed * m
        return delta


# ------------------------------------------------------------------ the run context

class Instruments(dict):
    """The engine data proxy's instrument lookup."""

    def instruments(self, order_book_id):
        return self[order_book_id]


def make_env():
    env = Environment()
    instrument = SimpleNamespace(contract_multiplier=10000, strike_price=2.5, option_type="C",
                                 expiry_date=datetime.datetime(2024, 6, 26))
    env.data_proxy = Instruments({"10006000.SH": instrument})
    env.price_board = SimpleNamespace(get_open_price=lambda order_book_id: 0.2345)
    env.trading_dt = env.calendar_dt = datetime.datetime(2024, 3, 4, 10, 30)
    return env


def trade(side, effect, quantity, price):
    return SimpleNamespace(side=side, position_effect=effect, last_quantity=quantity, last_price=price,
                           commission=quantity * 1.7, transaction_cost=quantity * 1.7)


def trades(n):
    """n bookings: two standing long holdings, then buy openings of 3 and sell
    closings of 3 in turn, each closing eating the oldest holdings."""
    out = [trade(SIDE.BUY, POSITION_EFFECT.OPEN, 2, 0.21), trade(SIDE.BUY, POSITION_EFFECT.OPEN, 4, 0.22)]
    for i in range(n - 2):
        price = 0.2 + (i % 17) * 0.001
        effect = POSITION_EFFECT.OPEN if i % 2 == 0 else POSITION_EFFECT.CLOSE
        out.append(trade(SIDE.BUY if i % 2 == 0 else SIDE.SELL, effect, 3, price))
    return out


def holding(cls, n):
    """A position of n today's holdings: half long, half short."""
    pos = cls("10006000.SH")
    for i in range(n):
        side = SIDE.BUY if i % 2 == 0 else SIDE.SELL
        pos.apply_trade(trade(side, POSITION_EFFECT.OPEN, 1 + i % 5, 0.2 + i * 0.001))
    return pos


def timed(py_fn, cpp_fn, repeat, *more):
    """The fastest of `repeat` runs of each, all taking turns so that they
    meet the same load on the machine."""
    fns = (py_fn, cpp_fn) + more
    times = [[] for _ in fns]
    for _ in range(repeat):
        for fn, t in zip(fns, times):
            t.append(timeit.timeit(fn, number=1))
    return tuple(min(t) for t in times)


def row(label, times, baseline="python"):
    py_t, cpp_t = times
    print("%-34s %-10s %9.4f s   korvane %9.4f s   ratio %6.2fx" % (label, baseline, py_t, cpp_t, py_t / cpp_t))
    return py_t / cpp_t


def earlier_build(path):
    """The OptionPosition class of another build of the module (an earlier
    commit's shared library), loaded beside this one under its own package
    name, so that both are timed in the same run."""
    import importlib.machinery
    import importlib.util
    loader = importlib.machinery.ExtensionFileLoader("derivbook_earlier.derivbook", path)
    spec = importlib.util.spec_from_file_location("derivbook_earlier.derivbook", path, loader=loader)
    module = importlib.util.module_from_spec(spec)
    loader.exec_module(module)
    return module.OptionPosition


def main():
    quick = "--quick" in sys.argv
    earlier = None
    if "--earlier" in sys.argv:
        earlier = earlier_build(sys.argv[sys.argv.index("--earlier") + 1])
    make_env()
    n = 10 ** 4 if quick else 10 ** 5
    repeat = 3 if quick else 15
    booked = trades(n)

    # A position keeps every opening in its history, newest first; spread
    # over 100 positions, the bookings measure the booking, not the shifting
    # of a history of 10**5 entries.
    chunk = n // 100

    def book(cls):
        def run():
            for start in range(0, n, chunk):
                pos = cls("10006000.SH")
                for t in booked[start:start + chunk]:
                    pos.apply_trade(t)
        return run

    # Every version must book to the same figures before they are timed.
    a, b, c = (PyOptionPosition("10006000.SH"), derivbook.OptionPosition("10006000.SH"),
               PySameCallsPosition("10006000.SH"))
    for t in booked[:2000]:
        assert a.apply_trade(t) == b.apply_trade(t) == c.apply_trade(t)
    assert (a.pnl, a.margin, a.market_value) == (b.pnl, b.margin, b.market_value) == (c.pnl, c.margin, c.market_value)

    more = (book(PySameCallsPosition),) + ((book(earlier),) if earlier else ())
    part, cpp, same, *before = timed(book(PyOptionPosition), book(derivbook.OptionPosition), repeat, *more)
    label = "%d bookings (100 positions)" % n
    ratios = [row(label, (part, cpp), "as written")]
    same_ratio = row(label, (same, cpp), "same calls")
    if earlier:
        row(label, (before[0], cpp), "earlier")
    against_earlier = []
    for size, count in ((1, 50000), (10, 10000), (100, 2000)):
        count = count // 10 if quick else count
        py_pos, cpp_pos = holding(PyOptionPosition, size), holding(derivbook.OptionPosition, size)
        earlier_pos = (holding(earlier, size),) if earlier else ()
        for name in ("pnl", "margin", "market_value"):
            assert getattr(py_pos, name) == getattr(cpp_pos, name)

            def read(pos, name=name):
                def run():
                    for _ in range(count):
                        getattr(pos, name)
                return run
            label = "%d x %s at %d holdings" % (count, name, size)
            py_t, cpp_t, *before = timed(read(py_pos), read(cpp_pos), repeat, *map(read, earlier_pos))
            ratios.append(row(label, (py_t, cpp_t)))
            if earlier:
                against_earlier.append(row(label, (before[0], cpp_t), "earlier"))
    print("lowest ratio %.2fx (target 3x); bookings against the same host calls %.2fx (target 1.5x)"
          % (min(ratios), same_ratio))
    if earlier:
        print("figures against the earlier build: lowest %.2fx (target 1.0x)" % min(against_earlier))


if __name__ == "__main__":
    main()
