"""The account mirror over the real stock and credit accounts, over the fake
trading client program, copied into a real engine portfolio."""
import datetime

import pytest

from fakes.tradedesk import CREDIT_CODES, STOCK_CODES, position_row
from korvane.mod.realtime.livemirror import TradeProxy

FIELDS = ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")
STOCK_CASH = {"FrozenValue": 200, "TotalAssets": 9000, "MarketValue": 7799.5, "AvailableValue": 1000.5}
CREDIT_CASH = {"EnableBalance": 300.25, "MarketValue": 50, "FundAsset": 250, "FrozenBalance": 49.75}
CREDIT_ROW = {"SecurityID": "600000", "Symbol": "浦发银行", "ActualAmt": 100, "FrozenAmt": 10, "AvailableAmt": 90,
              "OutMainCntryUIndex": 1050.0, "AvgPx": 10, "LastPx": 10.5}


@pytest.fixture
def engine():
    """A real engine portfolio over a stand-in stock account holding 000001.SZ and 300001.SZ."""
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.portfolio import Portfolio
    from vlquant.model.base_position import Positions
    account = StockAccount(1.0, Positions(StockPosition))
    for symbol in ("000001.SZ", "300001.SZ"):
        position = account._positions.get_or_create(symbol)
        position._quantity, position._avg_price, position._non_closable, position._transaction_cost = 5, 1.0, 5, 0.3
    return Portfolio(datetime.date(2024, 1, 2), 1.0, 1, {"STOCK": account}, False)


def held(portfolio):
    account = portfolio.stock_account
    return {k: tuple(getattr(p, f) for f in FIELDS) for k, p in account._positions.items()}


def cash_of(portfolio):
    return portfolio.stock_account._frozen_cash, portfolio.stock_account._total_cash


def test_stock_account_mirrored(desk, stock, engine):
    desk.rows(STOCK_CODES["portfolio"], [STOCK_CASH])
    desk.rows(STOCK_CODES["positions"], [dict(position_row("600000", amount=300, cost=10.25, price=11.0), FrozenQty=100),
                                         position_row("000001", amount=200, cost=12.0, price=11.5)])
    assert TradeProxy(stock).sync_to_portfolio(engine) is engine
    assert cash_of(engine) == (200, 1200.5)
    assert held(engine) == {"000001.SZ": (200, 12.0, 0, 0, 0), "600000.SH": (300, 10.25, 0, 100, 0)}
    assert engine.stock_account.cash == 1000.5


def test_credit_account_mirrored_through_a_proxy_of_a_list(desk, credit, engine):
    from korvane.mod.tradeapi.api.stockdesk import TradeAPI
    desk.rows(CREDIT_CODES["portfolio"], [CREDIT_CASH])
    desk.rows(CREDIT_CODES["positions"], [CREDIT_ROW])
    proxy = TradeProxy(TradeProxy([credit, TradeAPI("8800002")]))
    proxy.sync_to_portfolio(engine)
    assert cash_of(engine) == (49.75, 350.0)
    assert held(engine) == {"600000.SH": (100, 10, 0, 10, 0)}


def test_no_live_positions_empty_the_engine_account(desk, stock, engine):
    desk.rows(STOCK_CODES["portfolio"], [STOCK_CASH])
    desk.rows(STOCK_CODES["positions"], [])
    TradeProxy(stock).sync_to_portfolio(engine)
    assert held(engine) == {} and cash_of(engine) == (200, 1200.5)


def test_a_failed_live_query_writes_nothing(desk, stock, engine):
    from korvane.utils.exception import TradeException
    desk.rows(STOCK_CODES["portfolio"], [STOCK_CASH])
    desk.refuse(STOCK_CODES["positions"], "账户令牌无效")
    before = (cash_of(engine), held(engine))
    with pytest.raises(TradeException):
        TradeProxy(stock).sync_to_portfolio(engine)
    assert (cash_of(engine), held(engine)) == before


def test_stock_and_credit_accounts_take_no_orders(desk, stock, credit):
    for account in (stock, credit, [stock]):
        with pytest.raises(AttributeError):
            TradeProxy(account).order("600000.SH", 100)
