"""Orders, trades and transfers as records; cancels."""
import datetime
import re

import pandas as pd
import pytest

from korvane.mod.tradeapi.sdk.client_tavo import fail, ok
from korvane.mod.tradeapi.sdk.utils import NameDict
from korvane.utils.exception import TradeException

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


def order_rec(no, **kw):
    rec = {"instrument_id": "ag2412", "order_no": no, "volume_total_original": 3, "direction": 1,
           "limit_price": 3500.0, "order_price_type": 1, "insert_date": "20240105", "insert_time": "09:31:02",
           "order_status": "a", "volume_traded": 1, "message": "已报"}
    rec.update(kw)
    return rec


def trade_rec(**kw):
    rec = {"instrument_id": "cu2402", "order_no": 17, "volume": 2, "offset_flag": "0", "direction": 2,
           "price": 68000.0, "trade_date": "20240105", "trade_time": "10:15:00", "commission": 3.2}
    rec.update(kw)
    return rec


def transfer_rec(**kw):
    rec = {"future_serial": 901, "trade_direction": "1", "results": "0", "trade_amount": 50000.0,
           "bank_name": "某银行", "currency_id": "CNY", "trade_date": "20240105", "trade_time": "14:00:01"}
    rec.update(kw)
    return rec


def today_at(text):
    return pd.Timestamp(text)


def test_order_records(account, client, logs):
    client.script("query_order", [ok(order_rec(41)), ok(order_rec(42, direction=2, instrument_id="Rb2405"))])
    out = account.get_orders()
    assert [type(r) for r in out] == [NameDict, NameDict]
    assert list(out[0].items()) == [
        ("symbol", "AG2412"), ("secondary_order_id", 41), ("amount", 3), ("side", "BUY"), ("price", 3500.0),
        ("price_type", 1), ("datetime", pd.Timestamp("2024-01-05 09:31:02")), ("status", "a"),
        ("trade_amount", 1), ("message", "已报")]
    assert (out[1].symbol, out[1].side) == ("RB2405", "SALE")
    assert client.calls[0] == ("call_rpc", "query_order", {}, {"stream": True})
    assert logs.of("system") == [("info", "orders_success", {"status": "success"})]


@pytest.mark.parametrize("order_id, expected", [
    (None, [41, 42, 43]), (0, [41, 42, 43]), ("", [41, 42, 43]),
    (42, [42]), ("42", []), (99, []),
])
def test_order_filter(account, client, logs, order_id, expected):
    client.script("query_order", [ok(order_rec(41)), ok(order_rec(42)), ok(order_rec(43))])
    assert [r.secondary_order_id for r in account.get_orders(order_id)] == expected


def test_order_placed_then_selected(account, client, logs):
    client.script("insert_order", ok({"order": {"order_no": 4242}}))
    number = account.order("ag2412", 1, 3500)
    client.script("query_order", [ok(order_rec(1)), ok(order_rec(4242))])
    assert [r.secondary_order_id for r in account.get_orders(order_id=number)] == [4242]


def test_order_optional_fields(account, client, logs):
    rec = order_rec(5)
    for key in ("order_price_type", "message", "insert_date"):
        del rec[key]
    client.script("query_order", [ok(rec)])
    [out] = account.get_orders()
    assert out.price_type is None and out.message is None
    assert out.datetime == pd.Timestamp("09:31:02")
    assert out.datetime.date() == datetime.date.today()


@pytest.mark.parametrize("direction, side", [(1, "BUY"), (2, "SALE"), (4, "PURCHASE"), (5, "REDEEM"),
                                             (3, 3), ("1", "1"), (0, 0)])
def test_sides(account, client, logs, direction, side):
    client.script("query_trade", [ok(trade_rec(direction=direction))])
    client.script("query_order", [ok(order_rec(1, direction=direction))])
    assert account.get_tradelogs()[0].side == side
    assert account.get_orders()[0].side == side


def test_side_read_through_the_object(dd, account, client, logs, monkeypatch):
    class Other(object):
        @classmethod
        def revert(cls, code):
            return "side-%s" % code
    monkeypatch.setattr(account, "SIDE", Other, raising=False)
    client.script("query_trade", [ok(trade_rec())])
    assert account.get_tradelogs()[0].side == "side-2"


def test_trade_records(account, client, logs):
    client.script("query_trade", [ok(trade_rec()), fail("结果为空"), ok(trade_rec(trade_date=""))])
    out = account.get_tradelogs()
    assert list(out[0].items()) == [
        ("symbol", "CU2402"), ("secondary_order_id", 17), ("amount", 2), ("offset_flag", "0"), ("side", "SALE"),
        ("trade_price", 68000.0), ("datetime", pd.Timestamp("2024-01-05 10:15:00")), ("commission", 3.2)]
    assert out[1].datetime == pd.Timestamp("10:15:00")
    assert client.calls[0] == ("call_rpc", "query_trade", {}, {"stream": True})
    assert logs.keys() == ["tradelogs_success"]


def test_transfer_records(account, client, logs):
    client.script("query_transfer_serial", [ok(transfer_rec())])
    [out] = account.get_transfers()
    assert list(out.items()) == [
        ("transfer_id", 901), ("transfer_type", "1"), ("transfer_status", "0"), ("cash", 50000.0),
        ("bank_name", "某银行"), ("currency", "CNY"), ("total_cash", 50000.0),
        ("datetime", pd.Timestamp("2024-01-05 14:00:01"))]
    assert logs.of("system") == [("info", "transfers_success", {"status": "success"})]


@pytest.mark.parametrize("args, params", [
    (("2024-01-02", "2024-02-03"), {"start_date": "20240102", "end_date": "20240203"}),
    ((datetime.date(2024, 1, 2), pd.Timestamp("2024-02-03 15:00")), {"start_date": "20240102", "end_date": "20240203"}),
    (("20240102", None), {}),
    ((None, "20240203"), {}),
    (("", ""), {}),
    ((), {}),
])
def test_transfer_period(account, client, logs, args, params):
    client.script("query_transfer_serial", [])
    assert account.get_transfers(*args) == []
    assert client.calls[0] == ("call_rpc", "query_transfer_serial", params, {"stream": True})
    assert logs.of("system") == [("info", "transfers_success", dict([("status", "success")] + list(params.items())))]


def test_transfer_bad_date_raises_parser_error_before_any_call(account, client, logs):
    with pytest.raises(ValueError):
        account.get_transfers("not a date", "2024-01-02")
    assert client.calls == [] and logs.records == []


@pytest.mark.parametrize("call, key, prefix", [
    (lambda a: a.get_orders(), "orders_fail", "账号委托查询失败: "),
    (lambda a: a.secondary_orders(), "orders_fail", "账号委托查询失败: "),
    (lambda a: a.get_tradelogs(), "tradelogs_fail", "账号成交查询失败: "),
    (lambda a: a.get_transfers(), "transfers_fail", "银证转账查询失败: "),
])
def test_query_refusals(account, client, logs, call, key, prefix):
    for method in ("query_order", "query_trade", "query_transfer_serial"):
        client.script(method, [fail("")])
    with pytest.raises(TradeException) as info:
        call(account)
    text = str(info.value)
    assert text.startswith(prefix + "Traceback (most recent call last):\n")
    assert text.rstrip().splitlines()[-2].startswith('  File "korvane/mod/tradeapi/api/derivdesk.cpp", line ')
    assert text.rstrip().splitlines()[-2].endswith(", in refuse")
    assert text.rstrip().splitlines()[-1].endswith(prefix + "参数输入有误")
    assert logs.keys() == [key]


@pytest.mark.parametrize("method, bad, cause", [
    ("query_order", {"instrument_id": "x"}, "KeyError"),
    ("query_order", dict(order_rec(1), insert_time="25:99:99"), "Error"),
    ("query_trade", dict(trade_rec(), trade_time="not-a-time"), "Error"),
    ("query_transfer_serial", {"future_serial": 1}, "KeyError"),
])
def test_bad_records_fail_the_query(account, client, logs, method, bad, cause):
    client.script(method, [ok(bad)])
    call = {"query_order": account.get_orders, "query_trade": account.get_tradelogs,
            "query_transfer_serial": account.get_transfers}[method]
    with pytest.raises(TradeException) as info:
        call()
    assert cause in str(info.value).rstrip().splitlines()[-1]
    assert [k.endswith("_fail") for k in logs.keys()] == [True]


def test_secondary_orders_is_get_orders(account, client, logs):
    client.script("query_order", [fail("结果为空")])
    assert account.secondary_orders() == []
    assert logs.keys() == ["orders_success"]
    client.script("query_order", [ok(order_rec(3))])
    assert account.secondary_orders() == account.get_orders()


@pytest.mark.parametrize("reply, cancelled", [
    (ok({"order": {"order_no": 42}}), 42),
    (ok({"order": {}}), 42),
    (ok({"order": {"order_no": ""}}), 42),
    (ok({"order": {"order_no": "B-42"}}), "B-42"),
])
def test_cancel(account, client, logs, reply, cancelled):
    client.script("cancel_order", reply)
    out = account.cancel_order(42)
    assert isinstance(out, NameDict) and list(out.items()) == [("order_id", cancelled)]
    assert client.calls[0] == ("call_rpc", "cancel_order", {"order_no": 42}, {"stream": False})
    [(level, text, _)] = logs.of("user")
    assert level == "info" and re.fullmatch("Order %s 撤单成功, 撤单时间 %s" % (re.escape(str(cancelled)), STAMP), text)
    assert logs.of("system") == [("info", "cancel_success", {"status": "success", "order_no": 42})]


@pytest.mark.parametrize("reply, last", [
    (fail("已成交"), "撤单失败: 已成交"),
    (fail(""), "撤单失败: 参数输入有误"),
    (ok({}), "KeyError: 'order'"),
    (ok(None), "TypeError"),
])
def test_cancel_failures(account, client, logs, reply, last):
    client.script("cancel_order", reply)
    with pytest.raises(TradeException) as info:
        account.cancel_order(order_id="42")
    text = str(info.value)
    assert text.startswith("撤单失败: ") and last in text.rstrip().splitlines()[-1]
    assert logs.of("system") == [("error", "cancel_fail", {"status": "fail", "order_no": "42"})]
    assert logs.of("user") == []
