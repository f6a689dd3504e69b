"""The account mirror over real futures accounts (the gateway client
stand-in): orders forwarded to one and to several accounts, `OrderPolicy` as
the futures order hook, and futures records refused by the copy."""
import datetime

import pytest

from korvane.mod.realtime.livemirror import OrderPolicy, TradeProxy
from korvane.mod.tradeapi.sdk.client_tavo import ok

ASSET = {"available": 1000, "curr_margin": 500, "market_value": 8000, "commission": 12.5,
         "frozen_cash": 30, "position_profit": -7, "close_profit": 44}
POSITION = {"instrument_id": "ag2412", "posi_direction": 2, "position": 2, "open_volume": 1, "close_volume": 0,
            "today_position": 1, "use_margin": 10.0, "frozen_margin": 0.5, "average_position_cost": 3500.0,
            "position_profit": 2.0}


def order_numbers(*numbers):
    """An insert_order answer handing out the numbers in turn."""
    left = list(numbers)
    return lambda params: ok({"order": {"order_no": left.pop(0)}})


def sent_orders(account):
    return [c[2] for c in account._trader_rpc.calls if c[0] == "call_rpc" and c[1] == "insert_order"]


def shape(params):
    return (params["direction"], params["order_price_type"], params["volume_total_original"],
            params.get("limit_price"))


def test_orders_forwarded_to_one_and_to_several_accounts(dd, logs, instruments):
    one = dd.TradeFutures("9999", "81001", "pw-1")
    one._trader_rpc.script("insert_order", order_numbers("A-1"))
    assert TradeProxy(one).order("ag2412", 2, 3500) == "A-1"
    assert [shape(p) for p in sent_orders(one)] == [(1, 1, 2, 3500.0)]

    first, second = dd.TradeFutures("9999", "81002", "pw-2"), dd.TradeFutures("9999", "81003", "pw-3")
    first._trader_rpc.script("insert_order", order_numbers("B-1"))
    second._trader_rpc.script("insert_order", order_numbers("C-1"))
    assert TradeProxy([first, second]).order("rb2410", -3) == ["B-1", "C-1"]
    assert [shape(p) for p in sent_orders(first) + sent_orders(second)] == [(2, 4, 3, None)] * 2


def test_dry_run_reaches_every_account_and_sends_nothing(dd, logs, instruments):
    first, second = dd.TradeFutures("9999", "81004", "pw"), dd.TradeFutures("9999", "81005", "pw")
    answers = TradeProxy([first, second]).order("ag2412", 1, 3500, dry_run=True)
    assert [shape(a) for a in answers] == [(1, 1, 1, 3500.0)] * 2
    assert sent_orders(first) == sent_orders(second) == []


@pytest.mark.parametrize("amount, price, expected", [
    (-2, None, (2, 4, 2, None)), (5, 3500, (1, 1, 5, 3500.0)), (-1, 10.5, (2, 1, 1, 10.5))])
def test_order_policy_as_the_hook_keeps_amount_and_price(dd, logs, instruments, amount, price, expected):
    account = dd.TradeFutures("9999", "81006", "pw", order_policy=OrderPolicy)
    account._trader_rpc.script("insert_order", order_numbers("P-1"))
    assert account.order("ag2412", amount, price) == "P-1"
    assert [shape(p) for p in sent_orders(account)] == [expected]


def test_futures_records_are_refused_by_the_copy(dd, logs, instruments):
    """Futures position records hold no cost price nor frozen amount: the copy
    stops before writing anything."""
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.portfolio import Portfolio
    from vlquant.model.base_position import Positions
    account = dd.TradeFutures("9999", "81007", "pw")
    account._trader_rpc.script("query_asset", ok(ASSET))
    account._trader_rpc.script("query_position", [ok(POSITION)])
    stock = StockAccount(10, Positions(StockPosition))
    stock._positions.get_or_create("000001.SZ")._quantity = 100
    portfolio = Portfolio(datetime.date(2024, 1, 2), 1.0, 1, {"STOCK": stock}, False)
    with pytest.raises(AttributeError):
        TradeProxy(account).sync_to_portfolio(portfolio)
    assert (stock._frozen_cash, stock._total_cash, list(stock._positions)) == (0, 10, ["000001.SZ"])
    assert stock._positions["000001.SZ"]._quantity == 100
