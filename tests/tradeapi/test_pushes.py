"""Order pushes: subscription, conversion and delivery on the push thread."""
import queue
import threading

import pandas as pd
import pytest

from fakes.tradedesk import CREDIT_TOKEN, STOCK_TOKEN
from fakes.tradedesk import SUBSCRIBE, Canned, pushed_order
from korvane.mod.tradeapi.api.margindesk import TradeCredit
from korvane.mod.tradeapi.api.stockdesk import TradeAPI
from korvane.mod.tradeapi.sdk.utils import NameDict
from korvane.utils.exception import TradeException

TS = pd.Timestamp


def collector():
    got = queue.Queue()

    def callback(record):
        got.put((threading.current_thread().name, record))
    return callback, got


def test_subscription_and_delivery(desk, stock, logs):
    callback, got = collector()
    assert stock.register_push(callback) is None
    (sent,) = desk.requests_with(SUBSCRIBE)
    assert list(sent) == ["ReqType", "params", "id"]
    assert list(sent["params"].items()) == [("action", "subscribe"), ("Subkey", "entrustret"),
                                            ("fund_token", STOCK_TOKEN)]
    order = pushed_order(3, code="000001")
    desk.push_order(order)
    thread, record = got.get(timeout=5)
    assert thread != threading.current_thread().name
    assert type(record) is NameDict
    assert list(record.items()) == [
        ("symbol", "000001.SZ"), ("name", "浦发银行"), ("secondary_order_id", "100003"), ("amount", 400),
        ("side", "SALE"), ("price", 10.03), ("price_type", 0), ("datetime", TS("2024-01-05 09:30:01")),
        ("status", "已报"), ("trade_amount", 0), ("trade_price", 0.0)]
    assert logs.pairs() == []  # the subscription neither guards nor logs


@pytest.mark.parametrize("changes, field, value", [
    ({"OrderDate": "", "OrderEntryTime": "09:31:05"}, "datetime", TS("09:31:05")),
    ({"OrderDate": "2024-01-05", "OrderEntryTime": "09:31:05"}, "datetime", TS("2024-01-05 09:31:05")),
    ({"OrderDate": 20240105, "OrderEntryTime": "093105"}, "datetime", TS("2024-01-05 09:31:05")),
    ({"OrderType": 3}, "price_type", 3),
    ({"Side": 13}, "side", 13),
    ({"SecurityID": "200002"}, "symbol", "200002"),
    ({"OrderStatusMsg": None}, "status", None),
])
def test_trans_order(stock, changes, field, value):
    item = dict(pushed_order(1), **changes)
    if item["OrderStatusMsg"] is None:
        del item["OrderStatusMsg"]
    assert stock._trans_order(item)[field] == value


@pytest.mark.parametrize("text", [
    "2024-01-05 09:31:05", "20240105 09:31:05", "2024-02-29 23:59:59", "2023-02-29 10:00:00", "2024-01-05",
    "20240105", "20240105093105", "2024-13-01 10:00:00", "2024-01-05 24:00:00", "2024-01-05 9:31:05",
    "2024-01-05T09:31:05", "1899-12-31 10:00:00", "2024-01-05 09:31:05.250", "２０２４-01-05 09:31:05",
])
def test_times_as_pandas_reads_them(stock, text):
    item = dict(pushed_order(1), OrderDate="", OrderEntryTime=text)
    try:
        want = TS(text)
    except ValueError:
        with pytest.raises(ValueError):
            stock._trans_order(item)
        return
    got = stock._trans_order(item)["datetime"]
    assert got == want and got.unit == want.unit and type(got) is type(want)


def test_times_of_a_day_in_order(stock):
    """Every second of a stretch of the day, twice over, read as pandas reads it."""
    for n in list(range(0, 3 * 700, 2)) * 2:
        item = pushed_order(n)
        assert stock._trans_order(item)["datetime"] == TS("2024-01-05 " + item["OrderEntryTime"])


@pytest.mark.parametrize("missing", ["SecurityID", "OrderDate", "OrderEntryTime", "AvgPx"])
def test_trans_order_requires(stock, missing):
    item = pushed_order(1)
    del item[missing]
    with pytest.raises(KeyError):
        stock._trans_order(item)


def test_bad_pushes_skip_the_callback(desk, stock):
    callback, got = collector()
    stock.register_push(callback)
    bad = pushed_order(1)
    del bad["OrderQty"]
    desk.push({"other": 1})
    desk.push_order(bad)
    desk.push_order(pushed_order(2))
    _, record = got.get(timeout=5)
    assert record.secondary_order_id == "100002"
    assert got.empty()


def test_register_without_callback(desk, stock):
    stock.register_push()
    desk.push_order(pushed_order(1))
    assert len(desk.requests_with(SUBSCRIBE)) == 1


@pytest.mark.parametrize("error, reason", [({"message": "订阅失败"}, "订阅失败"), ({"code": 1}, "参数输入有误")])
def test_refused_subscription(desk, stock, error, reason):
    desk.answer(SUBSCRIBE, reply={"error": error})
    with pytest.raises(TradeException) as info:
        stock.register_push(lambda r: None)
    assert str(info.value) == "委托推送注册失败(%s): %s" % (desk.requests_with(SUBSCRIBE)[-1]["id"], reason)
    link = stock._trader_rpc
    stock._trader_rpc = Canned({"id": 5, "error": error})
    with pytest.raises(TradeException) as info:
        stock.register_push(lambda r: None)
    assert str(info.value) == "委托推送注册失败(5): " + reason
    stock._trader_rpc = link


@pytest.mark.parametrize("reply", [{"error": None}, {"error": {}}, {}])
def test_accepted_without_result(desk, stock, reply):
    desk.answer(SUBSCRIBE, reply=reply)
    callback, got = collector()
    stock.register_push(callback)
    desk.push_order(pushed_order(4))
    assert got.get(timeout=5)[1].secondary_order_id == "100004"


def test_error_that_is_not_a_mapping(desk, stock):
    desk.answer(SUBSCRIBE, reply={"error": "denied"})
    with pytest.raises(AttributeError):
        stock.register_push(lambda r: None)


def test_later_registration_takes_the_pushes(desk, stock):
    first, got_first = collector()
    second, got_second = collector()
    stock.register_push(first)
    desk.push_order(pushed_order(1))
    assert got_first.get(timeout=5)[1].secondary_order_id == "100001"
    credit = TradeCredit("8800001")
    credit.register_push(second)
    assert desk.requests_with(SUBSCRIBE)[-1]["params"]["fund_token"] == CREDIT_TOKEN
    for n in (2, 3):
        desk.push_order(pushed_order(n))
    assert [got_second.get(timeout=5)[1].secondary_order_id for _ in range(2)] == ["100002", "100003"]
    assert got_first.empty()
