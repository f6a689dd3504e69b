"""The converted failure texts of the futures queries: a traceback report,
call by call from the query that caught the failure to where it arose, ending
with the failure's class and text."""
import re

import pytest

from korvane.mod.tradeapi.sdk import client_tavo
from korvane.mod.tradeapi.sdk.client_tavo import fail, ok
from korvane.utils.exception import OrderException, TradeException

DERIVDESK = "korvane/mod/tradeapi/api/derivdesk.cpp"
ENTRY = re.compile(r'^  File "([^"]+)", line (\d+), in (\S+)$')


def entries_and_last(text, prefix):
    assert text.startswith(prefix + "Traceback (most recent call last):\n")
    lines = text[len(prefix):].rstrip("\n").split("\n")
    return [ENTRY.match(line).group(1, 3) for line in lines[1:-1] if ENTRY.match(line)], lines[-1]


ASSET = {"available": 1000, "curr_margin": 500, "market_value": 8000, "commission": 12.5,
         "frozen_cash": 30, "position_profit": -7}
POSITION = {"instrument_id": "ag2412", "posi_direction": 2, "position": 1, "open_volume": 1, "close_volume": 0,
            "today_position": 1, "use_margin": 10.0, "frozen_margin": 0.5, "average_position_cost": 100.0,
            "position_profit": 2.0}


@pytest.mark.parametrize("read, method, answer, prefix, where, last", [
    (lambda a: a.portfolio, "query_asset", ok({"available": 1}), "账号资金查询失败: ",
     [(DERIVDESK, "portfolio"), (DERIVDESK, "required")], "KeyError: 'curr_margin'"),
    (lambda a: a.portfolio, "query_asset", fail("柜台未登录"), "账号资金查询失败: ",
     [(DERIVDESK, "portfolio"), (DERIVDESK, "refuse")],
     "korvane.utils.exception.TradeException: 账号资金查询失败: 柜台未登录"),
    (lambda a: a.positions, "query_position", [ok(dict(POSITION, position_profit=None))], "账号持仓查询失败: ",
     [(DERIVDESK, "positions")], "TypeError: unsupported operand type(s) for +: 'int' and 'NoneType'"),
    (lambda a: a.get_tradelogs(), "query_trade", [ok({"instrument_id": "ag2412"})], "账号成交查询失败: ",
     [(DERIVDESK, "get_tradelogs"), (DERIVDESK, "required")], "KeyError: 'order_no'"),
    (lambda a: a.cancel_order("7"), "cancel_order", fail("已成交"), "撤单失败: ",
     [(DERIVDESK, "cancel_order"), (DERIVDESK, "refuse")], "korvane.utils.exception.TradeException: 撤单失败: 已成交"),
])
def test_a_failure_is_reported_where_it_arose(account, client, read, method, answer, prefix, where, last):
    client.script(method, answer)
    with pytest.raises(TradeException) as info:
        read(account)
    assert entries_and_last(str(info.value), prefix) == (where, last)


def test_the_gateway_client_frames_are_part_of_the_report(account, client):
    client.script("query_asset", ConnectionError("gone"))
    with pytest.raises(TradeException) as info:
        account.portfolio
    entries, last = entries_and_last(str(info.value), "账号资金查询失败: ")
    assert entries == [(DERIVDESK, "portfolio"), (client_tavo.__file__, "call_rpc")]
    assert last == "ConnectionError: gone"


def test_an_order_failure_record_names_the_order(account, client, logs, instruments):
    client.script("insert_order", ok({}))
    with pytest.raises(OrderException):
        account.order("ag2412", 1, 5000.0)
    (level, key, record) = logs.of("system")[-1]
    assert (level, key) == ("error", "order_fail")
    entries, last = entries_and_last(record["reason"], "")
    assert entries == [(DERIVDESK, "order"), (DERIVDESK, "send_order"), (DERIVDESK, "required")]
    assert last == "KeyError: 'order'"
