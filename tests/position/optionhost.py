"""The run context of option position tests: one contract, a data source with
settle prices by date, a price board, a broker with open orders."""
import datetime
from types import SimpleNamespace

from korvane.mod.stock.utils.const import POSITION_EFFECT
from vlquant.const import SIDE

NAN = float("nan")
CODE = "10006000.SH"
DAY = datetime.datetime(2024, 3, 4, 10, 30)
PREVIOUS_DAY = datetime.datetime(2024, 3, 1)


class DataProxy(object):
    """The engine data proxy: instruments by id, settle prices by id and date."""

    def __init__(self, instruments):
        self.by_id = instruments
        self.settle = {}
        self.calls = []

    def instruments(self, order_book_id):
        return self.by_id[order_book_id]

    def get_settle_price(self, order_book_id, dt):
        self.calls.append((order_book_id, dt))
        return self.settle[dt.date()]


class DataSource(object):
    """Settle prices by date of the given datetime; records what it is asked."""

    def __init__(self):
        self.settle = {}
        self.pre_settle = NAN
        self.calls = []

    def get_settle_price(self, instrument, dt):
        self.calls.append(("settle", instrument.order_book_id, dt))
        return self.settle.get(dt, NAN)

    def get_pre_settle_price(self, instrument, dt):
        self.calls.append(("pre_settle", instrument.order_book_id, dt))
        return self.pre_settle

    def get_pre_trade_date(self, dt):
        self.calls.append(("pre_trade_date", dt))
        return PREVIOUS_DAY


class PriceBoard(object):
    def __init__(self):
        self.open = NAN
        self.calls = []

    def get_open_price(self, order_book_id):
        self.calls.append(order_book_id)
        return self.open


class Broker(object):
    def __init__(self):
        self.orders = []
        self.asked = []

    def get_open_orders(self, order_book_id):
        self.asked.append(order_book_id)
        return self.orders


def instrument(multiplier=10, **fields):
    record = dict(order_book_id=CODE, contract_multiplier=multiplier, strike_price=2.5, option_type="C",
                  expiry_date=datetime.datetime(2024, 3, 27, 15, 0))
    record.update(fields)
    return SimpleNamespace(**record)


def trade(side, effect, quantity, price, cost=0.0, commission=None):
    return SimpleNamespace(order_book_id=CODE, side=side, position_effect=effect, last_quantity=quantity,
                           last_price=price, commission=cost if commission is None else commission,
                           transaction_cost=cost, close_today_amount=0)


def buy_open(q, p, cost=0.0):
    return trade(SIDE.BUY, POSITION_EFFECT.OPEN, q, p, cost)


def sell_open(q, p, cost=0.0):
    return trade(SIDE.SELL, POSITION_EFFECT.OPEN, q, p, cost)


def buy_close(q, p, cost=0.0, effect=POSITION_EFFECT.CLOSE):
    return trade(SIDE.BUY, effect, q, p, cost)


def sell_close(q, p, cost=0.0, effect=POSITION_EFFECT.CLOSE):
    return trade(SIDE.SELL, effect, q, p, cost)


def order(side, effect, unfilled):
    return SimpleNamespace(side=side, position_effect=effect, unfilled_quantity=unfilled)
