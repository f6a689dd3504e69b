"""A paper market for the paper view: engine mods under the names the
simulation service enables, each giving the run context a data proxy, a data
source, a price board and a broker over one stock and one option contract,
and the account and position models of the stock and option accounts.

`write_state` runs a paper account in a context of its own and persists its
portfolio with the real ``Portfolio.get_state``, as the paper run does.
"""
import datetime
import warnings
from types import SimpleNamespace

NAN = float("nan")
STOCK = "000001.XSHE"
OPTION = "10006000.SH"
DAY = datetime.datetime(2024, 3, 4, 10, 30)
MARKET_MODS = ["stock_paper", "metal_paper", "forex_paper", "fund_paper", "tick"]


class DataProxy(object):
    def __init__(self):
        self.by_id = {
            STOCK: SimpleNamespace(order_book_id=STOCK, type="stock"),
            OPTION: SimpleNamespace(order_book_id=OPTION, type="option", contract_multiplier=10, strike_price=2.5,
                                    option_type="C", expiry_date=datetime.datetime(2024, 3, 27, 15, 0)),
        }

    def instruments(self, order_book_id):
        return self.by_id[order_book_id]

    def get_settle_price(self, order_book_id, dt):
        return 1.2

    def get_bar(self, order_book_id, dt, frequency):
        return SimpleNamespace(order_book_id=order_book_id, datetime=dt)


class DataSource(object):
    def get_settle_price(self, instrument, dt):
        return NAN

    def get_pre_settle_price(self, instrument, dt):
        return 1.0

    def get_pre_trade_date(self, dt):
        return datetime.datetime(2024, 3, 1)


class PriceBoard(object):
    def get_open_price(self, order_book_id):
        return NAN


class Broker(object):
    """The paper broker: its portfolio is made at start-up and handed out as is."""

    def __init__(self, portfolio):
        self.portfolio = portfolio
        self.handed_out = 0

    def get_portfolio(self):
        self.handed_out += 1
        return self.portfolio

    def get_open_orders(self, order_book_id):
        return []


class StatefulBroker(Broker):
    """A broker whose own state is restored too."""

    def __init__(self, portfolio):
        Broker.__init__(self, portfolio)
        self.states = []

    def set_state_conf(self, state):
        self.states.append(state)


def fresh_portfolio():
    from korvane.mod.stock.portfolio import Portfolio
    return Portfolio(DAY.date(), 1.0, 100000, {}, False)


def equip(env, broker_cls=Broker):
    """Give `env` what a paper market's start-up gives a run."""
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    env.data_proxy = DataProxy()
    env.data_source = DataSource()
    env.price_board = PriceBoard()
    env.trading_dt = DAY
    env.account_models = {"STOCK": StockAccount, "OPTION": StockAccount}
    env.position_models = {"STOCK": StockPosition, "OPTION": OptionPosition}
    env.broker = broker_cls(fresh_portfolio())


def make_market_mod(journal, broker_cls):
    from vlquant.interface import AbstractMod

    class PaperMarketMod(AbstractMod):
        def start_up(self, env, mod_config):
            journal.append(("start_up", env))
            equip(env, broker_cls)

        def tear_down(self, success, exception=None):
            journal.append(("tear_down", success))

    return PaperMarketMod


def held_accounts():
    """A paper account's accounts: 300 shares at 10.5, and an option held
    long 4 and short 2."""
    from vlquant.model.base_position import Positions
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    from korvane.mod.stock.utils.const import POSITION_EFFECT
    from vlquant.const import SIDE
    stock = StockAccount(50000.0, Positions(StockPosition))
    position = stock.positions.get_or_create(STOCK)
    position._quantity, position._avg_price, position._last_price = 300, 10.5, 11.0
    stock._frozen_cash = 1000.0
    options = StockAccount(20000.0, Positions(OptionPosition))
    option = options.positions.get_or_create(OPTION)
    for side, quantity, price in ((SIDE.BUY, 3, 1.0), (SIDE.BUY, 1, 1.4), (SIDE.SELL, 2, 1.5)):
        option.apply_trade(SimpleNamespace(order_book_id=OPTION, side=side, position_effect=POSITION_EFFECT.OPEN,
                                           last_quantity=quantity, last_price=price, commission=0.0,
                                           transaction_cost=0.0, close_today_amount=0))
    option._last_price = 1.2
    return {"STOCK": stock, "OPTION": options}


def write_state(path, accounts=None, unit_net_value=1.05, units=100000, broker_state=None):
    """Persist a paper account's portfolio (and broker state) under `path`;
    returns the portfolio that was saved."""
    from korvane.mod.stock.portfolio import Portfolio
    from vlquant.environment import Environment
    from vlquant.utils.disk_persist_provider import DiskPersistProvider
    previous = Environment._env
    env = Environment(None)
    try:
        equip(env)
        saved = Portfolio(datetime.date(2024, 1, 2), unit_net_value, units,
                          held_accounts() if accounts is None else accounts, False)
        provider = DiskPersistProvider(path)
        with warnings.catch_warnings():  # the snapshot library's notice of its next major version
            warnings.simplefilter("ignore", DeprecationWarning)
            provider.store("portfolio", saved.get_state())
        if broker_state is not None:
            provider.store("broker", broker_state)
        return saved
    finally:
        Environment._env = previous
