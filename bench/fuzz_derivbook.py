"""Fuzz run of korvane.mod.stock.position_model.derivbook (not part of CI).

Hypothesis drives random days of trades, price updates, phase hooks and
settlements, and random restored states (holding lists of any shape and
type), through OptionPosition and through the pure-Python version of the
benchmark, and checks that both answer the same values and raise the same
exception types; also through subclasses of both that redefine a few of the
figures and helper methods the operations use. Meant for a build under AddressSanitizer:

    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \\
    ASAN_OPTIONS=detect_leaks=0 \\
        python bench/fuzz_derivbook.py [seconds]
"""
import copy
import os
import sys
import time
from types import SimpleNamespace

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "host")]

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from derivbook import PyOptionPosition, make_env  # noqa: E402
from korvane.mod.stock.position_model.derivbook import OptionPosition  # noqa: E402
from korvane.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from vlquant.const import SIDE  # noqa: E402
from vlquant.environment import Environment  # noqa: E402

CODE = "10006000.SH"
STATE_KEYS = ["buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list", "sell_today_holding_list",
              "buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost", "sell_transaction_cost",
              "history_buy_holding_list", "history_sell_holding_list", "is_settled", "is_pre_before_trading",
              "is_before_trading", "buy_realized_pnl_before_settle", "sell_realized_pnl_before_settle",
              "buy_realized_pnl", "sell_realized_pnl", "buy_avg_holding_price_before_settle",
              "sell_avg_holding_price_before_settle", "old_buy_pnl", "old_sell_pnl"]
FIGURES = ["buy_old_quantity", "sell_old_quantity", "buy_today_quantity", "sell_today_quantity", "buy_quantity",
           "sell_quantity", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost",
           "margin", "buy_avg_holding_price", "sell_avg_holding_price", "buy_realized_pnl", "sell_realized_pnl",
           "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "buy_holding_pnl",
           "sell_holding_pnl", "buy_daily_pnl", "sell_daily_pnl", "buy_pnl", "sell_pnl", "pnl", "market_value",
           "realtime_daily_pnl", "last_price", "markup"]


class Reference(PyOptionPosition):
    """The benchmark's Python version, completed with the day-end and
    snapshot members."""

    @property
    def prev_settle_price(self):
        env = Environment.get_instance()
        return env.data_source.get_pre_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)

    @property
    def markup(self):
        return (self.last_price - self.prev_settle_price) / self.prev_settle_price

    @property
    def realtime_daily_pnl(self):
        m = self.contract_multiplier
        return ((self.last_price - self.buy_avg_holding_price) * self.buy_quantity * m +
                (self.sell_avg_holding_price - self.last_price) * self.sell_quantity * m +
                self._buy_realized_pnl + self._sell_realized_pnl)

    def cal_close_today_amount(self, trade_amount, trade_side):
        if trade_side == SIDE.SELL:
            amount = trade_amount - self.buy_old_quantity
        else:
            amount = trade_amount - self.sell_old_quantity
        return 0 if 0 > amount else amount

    def start_settlement(self):
        self._is_settled = True

    def end_settlement(self):
        self._is_settled = False

    def start_pre_before_trading(self):
        self._is_pre_before_trading = True

    def end_pre_before_trading(self):
        self._is_pre_before_trading = False

    def start_before_trading(self):
        self._is_before_trading = True

    def end_before_trading(self):
        self._is_before_trading = False

    def record_holding_price(self):
        self._buy_avg_holding_price_before_settle = self.buy_avg_holding_price
        self._sell_avg_holding_price_before_settle = self.sell_avg_holding_price

    def apply_settlement(self):
        self._buy_realized_pnl_before_settle = self._buy_realized_pnl
        self._sell_realized_pnl_before_settle = self._sell_realized_pnl
        self._old_buy_pnl += self.buy_daily_pnl
        self._old_sell_pnl += self.sell_daily_pnl
        env = Environment.get_instance()
        settle = env.data_proxy.get_settle_price(self.order_book_id, env.calendar_dt)
        self._buy_old_holding_list = [(settle, self.buy_quantity)]
        self._sell_old_holding_list = [(settle, self.sell_quantity)]
        self._buy_today_holding_list = []
        self._sell_today_holding_list = []
        self._buy_realized_pnl = 0.0
        self._sell_realized_pnl = 0.0

    def update_last_price(self):
        price = Environment.get_instance().price_board.get_open_price(self._order_book_id)
        if price == price:
            self._last_price = price

    def update_settle_price(self):
        env = Environment.get_instance()
        price = env.data_source.get_settle_price(env.get_instrument(self._order_book_id), env.calendar_dt)
        if price == price:
            self._settle_price = price

    def get_state(self):
        state = {"order_book_id": self._order_book_id, "last_price": self.last_price}
        for key in STATE_KEYS:
            state[key] = getattr(self, "_" + key)
        return state

    def set_state(self, state):
        if not self._order_book_id == state["order_book_id"]:
            raise AssertionError()
        self._last_price = state["last_price"]
        for key in STATE_KEYS:
            setattr(self, "_" + key, state[key])


class Market(object):
    """The run context's changing prices."""

    def __init__(self):
        self.open = float("nan")
        self.settle = 0.5
        self.pre_settle = 0.4

    def get_open_price(self, order_book_id):
        return self.open

    def get_settle_price(self, instrument_or_id, dt):
        return self.settle

    def get_pre_settle_price(self, instrument, dt):
        return self.pre_settle

    def get_pre_trade_date(self, dt):
        return dt


def outcome(fn):
    try:
        return ("ok", repr(fn()))
    except Exception as e:  # the exception type is what must agree
        return ("raised", type(e).__name__)


# Large ints and bools take the sums and products off their C fast paths.
odd_numbers = st.sampled_from([2 ** 53 + 1, -(2 ** 53) - 3, 2 ** 63, -(2 ** 70), True, False, 1e308])
prices = st.one_of(st.floats(allow_nan=True, allow_infinity=True, width=32), st.integers(-5, 50),
                   st.sampled_from([0, 0.0, float("nan")]), odd_numbers)
quantities = st.one_of(st.integers(-2, 40), st.sampled_from([0.0, 1.5, 2.0]), odd_numbers)
sides = st.sampled_from([SIDE.BUY, SIDE.SELL, "x"])
effects = st.sampled_from([POSITION_EFFECT.OPEN, POSITION_EFFECT.CLOSE, POSITION_EFFECT.CLOSE_TODAY, None])
trades = st.builds(lambda side, effect, q, p, c: SimpleNamespace(side=side, position_effect=effect, last_quantity=q,
                                                                 last_price=p, commission=c, transaction_cost=c),
                   sides, effects, quantities, prices, st.floats(0, 10))
steps = st.one_of(
    st.tuples(st.just("trade"), trades),
    st.tuples(st.just("open"), prices),
    st.tuples(st.just("settle"), prices),
    st.tuples(st.sampled_from(["start_settlement", "end_settlement", "start_pre_before_trading",
                               "end_pre_before_trading", "start_before_trading", "end_before_trading",
                               "record_holding_price", "apply_settlement", "update_last_price",
                               "update_settle_price"]), st.none()),
    st.tuples(st.just("close_today"), st.tuples(quantities, sides)),
)
holding = st.one_of(st.tuples(prices, quantities), st.lists(st.one_of(prices, quantities), max_size=3),
                    st.integers(), st.text(max_size=3), st.none())
holding_list = st.one_of(st.lists(holding, max_size=4), st.tuples(holding), st.integers(), st.none(),
                         st.text(max_size=3))
state_values = {k: (holding_list if "list" in k else st.one_of(prices, st.booleans(), st.none()))
                for k in STATE_KEYS}
states = st.fixed_dictionaries(dict(state_values, last_price=prices))


def run_step(pos, market, step):
    kind, arg = step
    if kind == "trade":
        return outcome(lambda: pos.apply_trade(arg))
    if kind == "open":
        market.open = arg
        return None
    if kind == "settle":
        market.settle = arg
        return None
    if kind == "close_today":
        return outcome(lambda: pos.cal_close_today_amount(*arg))
    return outcome(getattr(pos, kind))


def figures(pos):
    return [(name, outcome(lambda: getattr(pos, name))) for name in FIGURES]


# Figures and helpers that the position's own operations use and that both
# versions define: a derived class redefines some of them (the class's own
# value, nudged), and both versions must then use the redefinitions alike.
REDEFINABLE = [name for name in [
    "contract_multiplier", "buy_holding_list", "sell_holding_list", "_buy_holding_cost", "_sell_holding_cost",
    "buy_margin", "sell_margin", "margin", "buy_old_quantity", "sell_old_quantity", "buy_today_quantity",
    "sell_today_quantity", "buy_quantity", "sell_quantity", "buy_avg_holding_price", "sell_avg_holding_price",
    "buy_realized_pnl", "sell_realized_pnl", "buy_avg_holding_price_before_settle",
    "sell_avg_holding_price_before_settle", "buy_holding_pnl", "sell_holding_pnl", "buy_daily_pnl",
    "sell_daily_pnl", "buy_pnl", "sell_pnl", "last_price", "prev_settle_price", "markup", "_margin_of",
    "_close_holding", "_cal_realized_pnl"] if hasattr(Reference, name)]


def nudged(value):
    return value + 1 if type(value) in (int, float) else value


def derived(cls, names):
    attrs = {}
    for name in names:
        own = getattr(cls, name)
        if isinstance(own, property):
            attrs[name] = property(lambda self, get=own.fget: nudged(get(self)))
        else:
            attrs[name] = lambda self, *args, own=own: nudged(own(self, *args))
    return type(cls.__name__ + "Derived", (cls,), attrs)


def compare(steps_, state=None, multiplier=10000, redefined=()):
    results = []
    for cls in (Reference, OptionPosition):
        if redefined:
            cls = derived(cls, sorted(redefined))
        env = make_env()
        env.data_proxy[CODE].contract_multiplier = multiplier
        market = Market()
        env.price_board = market
        env.data_source = market
        env.data_proxy.get_settle_price = market.get_settle_price
        pos = cls(CODE)
        trace = []
        if state is not None:
            own = dict(copy.deepcopy(state), order_book_id=CODE)  # the position keeps the state's lists
            trace.append(outcome(lambda: pos.set_state(own)))
        for step in steps_:
            trace.append(run_step(pos, market, step))
            trace.append(figures(pos))
        trace.append(outcome(lambda: pos.get_state()))
        results.append(trace)
    if results[0] != results[1]:
        for a, b in zip(*results):
            if a != b:
                raise AssertionError("differs:\n%r\n%r" % (a, b))


def main():
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    deadline = time.monotonic() + seconds
    runs = [0]

    @settings(max_examples=200, deadline=None, database=None, suppress_health_check=list(HealthCheck))
    @given(st.lists(steps, max_size=25), st.one_of(st.none(), states),
           st.sampled_from([10000, 10, 0.5, 0, 2 ** 60, True, float("nan")]),
           st.one_of(st.just(()), st.sets(st.sampled_from(REDEFINABLE), min_size=1, max_size=5)))
    def check(steps_, state, multiplier, redefined):
        runs[0] += 1
        compare(steps_, state, multiplier, redefined)

    while time.monotonic() < deadline:
        check()
    print("%d cases in %.0f s, no difference" % (runs[0], seconds))


if __name__ == "__main__":
    main()
