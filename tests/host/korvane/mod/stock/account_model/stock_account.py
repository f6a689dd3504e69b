"""Stand-in for the platform's stock account (``StockAccount``) and stock position.

The least of an engine stock account that the portfolio, the benchmark account
and the account mirror use: cash, frozen cash, positions, figures, state and
orders recorded in ``orders``. Never shipped.
"""
import numbers

from vlquant.environment import Environment
from vlquant.events import EVENT
from vlquant.model.base_position import BasePosition


class StockPosition(BasePosition):
    def __init__(self, order_book_id):
        super(StockPosition, self).__init__(order_book_id)
        self._quantity = 0
        self._avg_price = 0.0
        self._non_closable = 0
        self._frozen = 0
        self._transaction_cost = 0

    @property
    def quantity(self):
        return self._quantity

    @property
    def avg_price(self):
        return self._avg_price

    @property
    def market_value(self):
        price = self._last_price
        if not isinstance(price, numbers.Real) or price != price:
            price = self._avg_price
        return self._quantity * price

    def get_state(self):
        return {"order_book_id": self._order_book_id, "quantity": self._quantity, "avg_price": self._avg_price,
                "non_closable": self._non_closable, "frozen": self._frozen,
                "transaction_cost": self._transaction_cost, "last_price": self._last_price}

    def output_json(self):
        """Display rows: one row while shares are held."""
        if not self._quantity:
            return []
        return [{"symbol_ty": "CUSTOM", "asset_code": self._order_book_id, "avg_price": self._avg_price,
                 "close_price": self._last_price, "pos_amount": self._quantity, "pos_value": self.market_value,
                 "pos_type": "STOCK", "pos_direction": "LONG"}]

    def set_state(self, state):
        self._quantity = state["quantity"]
        self._avg_price = state["avg_price"]
        self._non_closable = state["non_closable"]
        self._frozen = state["frozen"]
        self._transaction_cost = state["transaction_cost"]
        self._last_price = state["last_price"]


class StockAccount(object):
    def __init__(self, total_cash, positions, backward_trade_set=set(), dividend_receivable=None):
        self._total_cash = total_cash
        self._positions = positions
        self._backward_trade_set = backward_trade_set
        self._dividend_receivable = dividend_receivable
        self._frozen_cash = 0
        self.orders = []

    def register_event(self):
        bus = Environment.get_instance().event_bus
        bus.prepend_listener(EVENT.SETTLEMENT, self._on_settlement)
        bus.prepend_listener(EVENT.PRE_BEFORE_TRADING, self._before_trading)

    def _on_settlement(self, event):
        pass

    def _before_trading(self, event):
        pass

    @property
    def cash(self):
        return self._total_cash - self._frozen_cash

    @property
    def frozen_cash(self):
        return self._frozen_cash

    @property
    def market_value(self):
        return sum(p.market_value for p in self._positions.values())

    @property
    def total_value(self):
        return self._total_cash + self.market_value

    @property
    def transaction_cost(self):
        return sum(p._transaction_cost for p in self._positions.values())

    @property
    def dividend_receivable(self):
        return 0 if self._dividend_receivable is None else self._dividend_receivable

    @property
    def positions(self):
        return self._positions

    def order(self, order_book_id, quantity, style, target=False):
        self.orders.append((order_book_id, quantity, style, target))

    def get_state(self):
        return {"total_cash": self._total_cash, "frozen_cash": self._frozen_cash,
                "dividend_receivable": self._dividend_receivable,
                "backward_trade_set": self._backward_trade_set,
                "positions": {k: p.get_state() for k, p in self._positions.items()}}

    def set_state(self, state):
        self._total_cash = state["total_cash"]
        self._frozen_cash = state["frozen_cash"]
        self._dividend_receivable = state["dividend_receivable"]
        self._backward_trade_set = state["backward_trade_set"]
        self._positions.clear()
        for key, position_state in state["positions"].items():
            self._positions.get_or_create(key).set_state(position_state)
