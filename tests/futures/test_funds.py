"""Funds and positions through the gateway query pattern."""
import pytest

from korvane.mod.tradeapi.sdk.client_tavo import fail, ok
from korvane.mod.tradeapi.sdk.utils import NameDict
from korvane.utils.exception import TradeException

ASSET = {"available": 1000, "curr_margin": 500, "market_value": 8000, "commission": 12.5,
         "frozen_cash": 30, "position_profit": -7, "close_profit": 44}


def pos(code, direction, position, cost=100.0, **kw):
    rec = {"instrument_id": code, "posi_direction": direction, "position": position, "open_volume": 1,
           "close_volume": 0, "today_position": 1, "use_margin": 10.0, "frozen_margin": 0.5,
           "average_position_cost": cost, "position_profit": 2.0}
    rec.update(kw)
    return rec


SIDE_FIELDS = ["amount", "today_amount", "margin", "frozen_margin", "avg_price", "pnl"]


def test_portfolio_record(account, client, logs):
    client.script("query_asset", ok(ASSET))
    out = account.portfolio
    assert isinstance(out, NameDict)
    assert list(out.items()) == [("available_cash", 1000), ("margin", 500), ("market_value", 8000),
                                 ("total_value", 1500), ("transaction_cost", 12.5), ("frozen_cash", 30),
                                 ("pnl", -7), ("realized_pnl", 44)]
    assert out.available_cash == 1000 and out.frozen_cash == 30
    assert client.calls == [("call_rpc", "query_asset", {}, {"stream": False}), ("make_return", (0, "", ASSET))]
    assert logs.of("system") == [("info", "portfolio_success", {"status": "success"})]


def test_portfolio_without_close_profit(account, client, logs):
    asset = dict(ASSET)
    del asset["close_profit"]
    client.script("query_asset", ok(asset))
    assert account.portfolio.realized_pnl is None


def test_portfolio_missing_field_logs_success_then_fail(account, client, logs):
    asset = dict(ASSET)
    del asset["commission"]
    client.script("query_asset", ok(asset))
    with pytest.raises(TradeException) as info:
        account.portfolio
    text = str(info.value)
    assert text.startswith("账号资金查询失败: ") and "KeyError" in text and "commission" in text
    assert isinstance(info.value.__context__, KeyError)
    assert logs.keys() == ["portfolio_success", "portfolio_fail"]
    assert logs.of("system")[1] == ("error", "portfolio_fail", {"status": "fail"})


@pytest.mark.parametrize("reply, reason", [(fail("柜台未登录"), "柜台未登录"), (fail(""), "参数输入有误"),
                                           ([1, None, None], "参数输入有误")])
def test_portfolio_refused(account, client, logs, reply, reason):
    client.script("query_asset", reply)
    with pytest.raises(TradeException) as info:
        account.portfolio
    text = str(info.value)
    assert text.startswith("账号资金查询失败: ")
    assert text.rstrip().splitlines()[-1].endswith("账号资金查询失败: " + reason)
    assert isinstance(info.value.__context__, TradeException)
    assert logs.keys() == ["portfolio_fail"]


def test_reads_ask_every_time(account, client, logs):
    client.script("query_asset", ok(ASSET))
    client.script("query_position", [ok(pos("ab2401", 2, 1))])
    account.portfolio, account.portfolio, account.positions, account.positions
    assert client.methods() == ["query_asset", "query_asset", "query_position", "query_position"]
    assert [c[3] for c in client.calls if c[0] == "call_rpc"][2:] == [{"stream": True}] * 2


def test_positions_long_and_short(account, client, logs):
    client.script("query_position", [ok(pos("ab2401", 2, 3, cost=100, position_profit=5)),
                                     ok(pos("ab2401", 3, 2, cost=101, position_profit=-1))])
    out = account.positions
    assert type(out) is dict and list(out) == ["AB2401"]
    rec = out["AB2401"]
    assert isinstance(rec, NameDict)
    assert list(rec) == ["symbol", "amount", "open_amount", "close_amount"] + \
        ["long_" + f for f in SIDE_FIELDS] + ["short_" + f for f in SIDE_FIELDS]
    assert (rec.symbol, rec.amount, rec.open_amount, rec.close_amount) == ("AB2401", 5, 2, 0)
    assert (rec.long_amount, rec.short_amount, rec.long_avg_price, rec.short_avg_price) == (3, 2, 100, 101)
    assert (rec.long_pnl, rec.short_pnl, rec.long_margin, rec.short_frozen_margin) == (5, -1, 10.0, 0.5)
    assert logs.of("system") == [("info", "positions_success", {"status": "success"})]


@pytest.mark.parametrize("direction", [1, 3, 0, "2", None])
def test_positions_other_directions_are_short(account, client, logs, direction):
    client.script("query_position", [ok(pos("cu2402", direction, 4))])
    rec = account.positions["CU2402"]
    assert list(rec)[4:] == ["short_" + f for f in SIDE_FIELDS]
    assert rec.short_amount == 4


def test_positions_short_first_keeps_group_order_and_first_occurrence(account, client, logs):
    client.script("query_position", [ok(pos("rb2405", 3, 1)), ok(pos("IF2403", 2, 2)), ok(pos("RB2405", 2, 5)),
                                     ok(pos("rb2405", 3, 0, today_position=0))])
    out = account.positions
    assert list(out) == ["RB2405", "IF2403"]
    rb = out["RB2405"]
    assert list(rb)[4:] == ["short_" + f for f in SIDE_FIELDS] + ["long_" + f for f in SIDE_FIELDS]
    assert (rb.amount, rb.open_amount, rb.short_amount, rb.short_today_amount, rb.long_amount) == (6, 3, 1, 1, 5)


@pytest.mark.parametrize("records, expected", [
    ([(3, 100)], 100),
    ([(0, 100.7)], 100.7),
    ([(3, 100), (1, 104)], 101.0),
    ([(1, 100), (1, 102)], 101.0),
    ([(2, 10), (0, 50)], 10.0),
    ([(0, 100), (0, 102)], 101.0),
    ([(1, 100), (-1, 104), (0, 99)], 101.0),
    ([(3, 100.1), (3, 100.1)], pytest.approx(100.1)),
])
def test_avg_price_weighted_by_position(account, client, logs, records, expected):
    client.script("query_position", [ok(pos("ni2401", 2, p, cost=c)) for p, c in records])
    rec = account.positions["NI2401"]
    assert rec.long_avg_price == expected
    assert rec.long_amount == sum(p for p, _ in records)


def test_avg_price_per_direction_and_contract(account, client, logs):
    client.script("query_position", [ok(pos("a", 2, 1, cost=10)), ok(pos("b", 2, 1, cost=20)),
                                     ok(pos("a", 3, 1, cost=30)), ok(pos("a", 2, 3, cost=14))])
    out = account.positions
    assert (out["A"].long_avg_price, out["A"].short_avg_price, out["B"].long_avg_price) == (13.0, 30, 20)


@pytest.mark.parametrize("replies", [[], [fail("查询结果为空")], [fail("结果为空")],
                                     [fail("结果为空"), fail("暂无: 结果为空!")]])
def test_positions_empty(account, client, logs, replies):
    client.script("query_position", replies)
    assert account.positions == {}
    assert logs.keys() == ["positions_success"]


def test_positions_skips_empty_result_between_records(account, client, logs):
    client.script("query_position", [ok(pos("a", 2, 1)), fail("结果为空"), ok(pos("a", 2, 2))])
    assert account.positions["A"].long_amount == 3


@pytest.mark.parametrize("replies, last", [
    ([fail("")], "账号持仓查询失败: 参数输入有误"),
    ([[2, None, None]], "账号持仓查询失败: 参数输入有误"),
    ([ok(pos("a", 2, 1)), fail("柜台断开"), ok(pos("b", 2, 1))], "账号持仓查询失败: 柜台断开"),
    ([ok({"instrument_id": "a", "position": 1})], "KeyError: 'open_volume'"),
    ([ok(pos("a", 2, 1)), ok(pos("a", 2, "x"))], "TypeError"),
    ([fail(["结果为空"])], "TypeError"),
])
def test_positions_failures(account, client, logs, replies, last):
    client.script("query_position", replies)
    with pytest.raises(TradeException) as info:
        account.positions
    text = str(info.value)
    assert text.startswith("账号持仓查询失败: ")
    assert last in text.rstrip().splitlines()[-1]
    assert logs.of("system") == [("error", "positions_fail", {"status": "fail"})]
    if len(replies) == 3:  # the replies after a failure are not read
        assert len([c for c in client.calls if c[0] == "make_return"]) == 2


@pytest.mark.parametrize("error", [ConnectionError("gateway gone"), RuntimeError("boom")])
def test_client_errors_become_trade_exceptions(account, client, logs, error):
    client.script("query_position", error)
    client.script("query_asset", error)
    for read, prefix in ((lambda: account.positions, "账号持仓查询失败: "), (lambda: account.portfolio, "账号资金查询失败: ")):
        with pytest.raises(TradeException) as info:
            read()
        assert str(info.value).startswith(prefix) and str(error) in str(info.value)
        assert info.value.__context__ is error
    assert logs.keys() == ["positions_fail", "portfolio_fail"]


def test_interrupt_passes_through(account, client, logs):
    client.script("query_position", KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        account.positions
    assert logs.records == []
