import datetime
from types import SimpleNamespace

import pytest


class FakeAccount(object):
    """An engine account with fixed figures and a recorded order book."""

    def __init__(self, cash=0, frozen_cash=0, market_value=0, transaction_cost=0, total_value=None,
                 dividend_receivable=None, positions=None, state=None):
        self.cash = cash
        self.frozen_cash = frozen_cash
        self.market_value = market_value
        self.transaction_cost = transaction_cost
        self.total_value = cash + frozen_cash + market_value if total_value is None else total_value
        if dividend_receivable is not None:
            self.dividend_receivable = dividend_receivable
        self.positions = {} if positions is None else positions
        self.state = state
        self.orders = []
        self.order_result = None

    def order(self, *args):
        self.orders.append(args)
        return self.order_result

    def get_state(self):
        return self.state

    def set_state(self, state):
        self.state = state


class Instruments(object):
    """The engine data proxy's instrument lookup, over a dict of records."""

    def __init__(self, records):
        self.records = records
        self.asked = []

    def instruments(self, order_book_id):
        self.asked.append(order_book_id)
        return self.records[order_book_id]


TYPES = {"000001.SZ": "stock", "600000.SH": "stock", "510050.SH": "etf", "RB2010": "futures",
         "IF2009": "futures", "10002000.SH": "option", "000300.SH": "index"}


@pytest.fixture
def env():
    """A fresh engine run context: instruments of TYPES, trading on 2020-01-10."""
    from vlquant.environment import Environment
    context = Environment(SimpleNamespace(base=SimpleNamespace(benchmark="000300.SH", frequency="1d")))
    context.data_proxy = Instruments({k: SimpleNamespace(order_book_id=k, type=v) for k, v in TYPES.items()})
    context.trading_dt = datetime.datetime(2020, 1, 10, 9, 31)
    context.calendar_dt = datetime.datetime(2020, 1, 10, 9, 31, 5)
    yield context
    Environment.del_instance()


@pytest.fixture
def account():
    return FakeAccount
