"""Rows of each query renamed into the system's records, stock and credit."""
import pandas as pd
import pytest

from fakes.tradedesk import OTHER_TOKEN, STOCK_TOKEN
from fakes.tradedesk import CREDIT_CODES, INSTRUCTIONS, STOCK_CODES, position_row
from korvane.mod.tradeapi.api.margindesk import TradeCredit
from korvane.mod.tradeapi.api.stockdesk import TradeAPI
from korvane.mod.tradeapi.sdk.utils import NameDict
from korvane.utils.exception import TradeException

TS = pd.Timestamp


def test_stock_portfolio(desk, stock):
    desk.rows(STOCK_CODES["portfolio"], [
        {"FrozenValue": 5.5, "TotalAssets": 1000.25, "MarketValue": 900, "AvailableValue": 94.75, "Extra": 1},
        {"FrozenValue": 0, "TotalAssets": 0, "MarketValue": 0, "AvailableValue": 0},
    ])
    p = stock.portfolio
    assert type(p) is NameDict
    assert list(p.items()) == [("available_cash", 94.75), ("market_value", 900), ("total_value", 1000.25),
                               ("frozen_cash", 5.5)]
    assert p.available_cash == 94.75


@pytest.mark.parametrize("result", [{"Array": []}, {"other": 1}, {"Array": [{"AvailableValue": 1}]}])
def test_stock_portfolio_without_a_full_row(desk, stock, logs, result):
    desk.answer(STOCK_CODES["portfolio"], reply={"result": result})
    with pytest.raises(TradeException, match="^账号资金查询失败: "):
        stock.portfolio
    assert logs.messages() == ["portfolio_success", "portfolio_fail"]


def test_stock_positions(desk, stock):
    rows = [
        position_row("600000", amount=100, cost=10, price=10.5, name="浦发银行"),
        dict(position_row("000001", amount=300, cost=12.0, price=11.0), NetMoney=12.345678),
        dict(position_row("700001", amount=10, cost=0, price=3.3), NetMoney=0),
        position_row("430047", amount=7, cost=2.5, price=2.5),
        dict(position_row("600000", amount=200, cost=10, price=11), SecurityName="浦发银行2"),
    ]
    desk.rows(STOCK_CODES["positions"], rows)
    positions = stock.positions
    assert type(positions) is dict
    assert list(positions) == ["600000.SH", "000001.SZ", "700001", "430047.BJ"]
    first = positions["600000.SH"]
    assert type(first) is NameDict
    # the later row with the same code replaces the earlier one, in its place
    assert list(first.items()) == [
        ("symbol", "600000.SH"), ("name", "浦发银行2"), ("amount", 200), ("frozen_amount", 0),
        ("available_amount", 200), ("market_value", 2200), ("cost_basis", 10), ("last_price", 11),
        ("pnl", 200), ("profit_rate", 0.1)]
    assert positions["000001.SZ"].pnl == 12.3457
    assert positions["000001.SZ"].profit_rate == round((11.0 - 12.0) / 12.0, 4)
    assert positions["700001"].pnl == 33.0 and positions["700001"].profit_rate is None
    assert positions["430047.BJ"].pnl == 0.0 and positions["430047.BJ"].profit_rate == 0.0


@pytest.mark.parametrize("row, pnl, rate", [
    (dict(position_row("600000", 100, 10, 10.5)), 50.0, 0.05),
    (dict(position_row("600000", 100, 10, 10.5), NetMoney=0), 50.0, 0.05),
    (dict(position_row("600000", 100, 10, 10.5), NetMoney=None), 50.0, 0.05),
    (dict(position_row("600000", 100, 10, 10.5), NetMoney=12.345678), 12.3457, 0.05),
    (dict(position_row("600000", 3, 3, 3.00005)), round((3.00005 - 3) * 3, 4), round(0.00005 / 3, 4)),
    (dict(position_row("600000", 1, 1, 1.00005)), round(1.00005 - 1, 4), round(0.00005, 4)),  # exact binary value
    (dict(position_row("600000", 100, 0, 2.5)), 250.0, None),
    (dict(position_row("600000", 100, 10, 12), NetMoney=7), 7, 0.2),  # integers stay integers
])
def test_position_figures(desk, stock, row, pnl, rate):
    desk.rows(STOCK_CODES["positions"], [row])
    (record,) = stock.positions.values()
    assert record.pnl == pnl and type(record.pnl) is type(pnl)
    assert record.profit_rate == rate


NET = [0.00005, 0.00015, 0.00025, 0.00035, 1.00005, 2.67505, -0.00005, -1.23455, -0.00001, 1e-300, 5e-324,
       123456789.12345, 9.99995, 0.5, 1e20, 4503599627370495.5, 912345678901.23456, 1.7976931348623157e308,
       -1.7976931348623157e308, float("inf"), float("-inf"), 0.1 + 0.2, 12.345678, 7, -3, 2 ** 70, True]


def test_rounding_as_python_rounds(desk, stock):
    """pnl is the row's NetMoney rounded to 4 places: exactly what round() gives."""
    import math
    desk.rows(STOCK_CODES["positions"], [dict(position_row("%06d" % i), NetMoney=v) for i, v in enumerate(NET)])
    got = [r.pnl for r in stock.positions.values()]
    want = [round(v, 4) for v in NET]
    assert [(type(g), g) for g in got] == [(type(w), w) for w in want]
    assert [math.copysign(1, g) for g in got] == [math.copysign(1, w) for w in want]


def test_positions_without_rows(desk, stock):
    desk.answer(STOCK_CODES["positions"], reply={"result": {"Rows": [1]}})
    assert stock.positions == {}


def test_positions_with_bad_values(desk, stock, logs):
    desk.rows(STOCK_CODES["positions"], [position_row("600000", cost="10", price=10.5)])
    with pytest.raises(TradeException, match="^账号持仓查询失败: (.|\n)*TypeError"):
        stock.positions
    assert logs.messages() == ["positions_success", "positions_fail"]


TRADE_ROW = {"SecurityID": "000001", "SecurityName": "平安银行", "OrderID": "O-1", "TradeVolume": 300,
             "Side": 1, "AvgPx": 11.02, "SettleDate": "20240105", "TransactTime": "10:31:02", "Commission": 5.0}


@pytest.mark.parametrize("changes, side, when", [
    ({}, "SALE", TS("2024-01-05 10:31:02")),
    ({"Side": 99, "SettleDate": "2024-01-05"}, 99, TS("2024-01-05 10:31:02")),
    ({"Side": 16, "SettleDate": "", "TransactTime": "2024-01-08 09:30:00"}, "IPO", TS("2024-01-08 09:30:00")),
    ({"Side": 0, "SettleDate": None, "TransactTime": "2024-01-08 09:30:00"}, "BUY", TS("2024-01-08 09:30:00")),
    ({"SettleDate": 20240105}, "SALE", TS("2024-01-05 10:31:02")),
])
def test_stock_tradelogs(desk, stock, changes, side, when):
    row = dict(TRADE_ROW, **changes)
    desk.rows(STOCK_CODES["tradelogs"], [row, dict(row, OrderID="O-2")])
    logs_ = stock.get_tradelogs()
    assert [type(r) for r in logs_] == [NameDict, NameDict]
    assert list(logs_[0].items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "O-1"), ("amount", 300),
        ("side", side), ("trade_price", 11.02), ("datetime", when), ("commission", 5.0)]
    assert [r.secondary_order_id for r in logs_] == ["O-1", "O-2"]


def test_trade_row_without_date_uses_the_time_alone(desk, stock):
    row = dict(TRADE_ROW)
    del row["SettleDate"]
    desk.rows(STOCK_CODES["tradelogs"], [row])
    (record,) = stock.get_tradelogs()
    assert record.datetime == TS("10:31:02")


@pytest.mark.parametrize("missing, query", [("Commission", "tradelogs"), ("TransactTime", "tradelogs"),
                                            ("OrderQty", "orders"), ("SecurityID", "orders")])
def test_missing_required_fields(desk, stock, logs, missing, query):
    row = dict(TRADE_ROW) if query == "tradelogs" else dict(ORDER_ROW)
    del row[missing]
    desk.rows(STOCK_CODES[query], [row])
    call = stock.get_tradelogs if query == "tradelogs" else stock.secondary_orders
    prefix = "账号成交查询失败: " if query == "tradelogs" else "账号委托查询失败: "
    with pytest.raises(TradeException) as info:
        call()
    assert str(info.value).startswith(prefix) and repr(missing) in str(info.value)
    assert logs.messages() == [query + "_success", query + "_fail"]


def test_unparsable_time_fails_the_query(desk, stock):
    desk.rows(STOCK_CODES["tradelogs"], [dict(TRADE_ROW, TransactTime="later")])
    with pytest.raises(TradeException, match="^账号成交查询失败: "):
        stock.get_tradelogs()


ORDER_ROW = {"SecurityID": "600000", "SecurityName": "浦发银行", "OrderID": "9001", "OrderQty": 500, "Side": 0,
             "OrderPrice": 10.01, "OrderTypeMsg": "限价委托", "OrderDate": "2024-01-05", "OrderTime": "09:30:01",
             "OrderStatusMsg": "已成", "TradeVolume": 500, "AvgPx": 10.0}


def test_stock_secondary_orders(desk, stock):
    row2 = dict(ORDER_ROW, OrderID="9002", Side=7)
    del row2["OrderStatusMsg"]
    del row2["OrderDate"]
    desk.rows(STOCK_CODES["orders"], [ORDER_ROW, row2])
    orders = stock.secondary_orders()
    assert list(orders[0].items()) == [
        ("symbol", "600000.SH"), ("name", "浦发银行"), ("secondary_order_id", "9001"), ("amount", 500),
        ("side", "BUY"), ("price", 10.01), ("price_type", "限价委托"), ("datetime", TS("2024-01-05 09:30:01")),
        ("status", "已成"), ("trade_amount", 500), ("trade_price", 10.0)]
    assert (orders[1].side, orders[1].status, orders[1].datetime) == ("STOCK_SALE", None, TS("09:30:01"))


# ----------------------------------------------------------------- credit

def test_credit_portfolio(desk, credit):
    desk.rows(CREDIT_CODES["portfolio"], [{
        "EnableBalance": 100, "MarketValue": 50, "FundAsset": 250, "FrozenBalance": 1, "FinCompactalance": 2,
        "SloCompactBalance": 3, "TotalDebit": 4, "WT_ZJ_JZC": 5, "FinEnableQuota": 6, "AvailableMargin": 7}])
    assert list(credit.portfolio.items()) == [
        ("available_cash", 100), ("market_value", 50), ("total_value", 250), ("frozen_cash", 1),
        ("finance_debt", 2), ("stock_debt", 3), ("total_debt", 4), ("net_assets", 5), ("finance_available", 6),
        ("available_margin", 7)]


def test_credit_portfolio_defaults(desk, credit, logs):
    desk.rows(CREDIT_CODES["portfolio"], [{"EnableBalance": 100, "FundAsset": 250, "FinCompactBalance": 9}])
    p = credit.portfolio
    assert (p.available_cash, p.total_value) == (100, 250)
    assert [p[k] for k in list(p)[1:] if k != "total_value"] == [0] * 8  # the debt under another key is not read
    desk.rows(CREDIT_CODES["portfolio"], [{"EnableBalance": 100}])
    with pytest.raises(TradeException, match="^账号资金查询失败: (.|\n)*FundAsset"):
        credit.portfolio
    assert logs.messages()[-2:] == ["portfolio_success", "portfolio_fail"]


CREDIT_POSITION = {"SecurityID": "600000", "Symbol": "浦发银行", "ActualAmt": 100, "FrozenAmt": 10,
                   "AvailableAmt": 90, "OutMainCntryUIndex": 1050.0, "AvgPx": 10, "LastPx": 10.5}


def test_credit_positions(desk, credit):
    desk.rows(CREDIT_CODES["positions"], [
        CREDIT_POSITION, dict(CREDIT_POSITION, SecurityID="430047", AvgPx=0, NetMoney=None),
        dict(CREDIT_POSITION, SecurityID="000001", NetMoney=-3.141592)])
    positions = credit.positions
    assert list(positions) == ["600000.SH", "430047.BJ", "000001.SZ"]
    assert list(positions["600000.SH"].items()) == [
        ("symbol", "600000.SH"), ("name", "浦发银行"), ("amount", 100), ("frozen_amount", 10),
        ("available_amount", 90), ("market_value", 1050.0), ("cost_basis", 10), ("last_price", 10.5),
        ("pnl", 50.0), ("profit_rate", 0.05)]
    assert (positions["430047.BJ"].pnl, positions["430047.BJ"].profit_rate) == (1050.0, None)
    assert positions["000001.SZ"].pnl == -3.1416
    desk.answer(CREDIT_CODES["positions"], reply={"result": {"x": 1}})
    assert credit.positions == {}


def test_credit_positions_need_text_codes(desk, credit, logs):
    desk.rows(CREDIT_CODES["positions"], [dict(CREDIT_POSITION, SecurityID=600000)])
    with pytest.raises(TradeException, match="^账号持仓查询失败: (.|\n)*TypeError"):
        credit.positions


def test_credit_tradelogs(desk, credit):
    row = {"SecurityID": "510300", "Symbol": "沪深300ETF", "OrderID": "C1", "TradeVolume": 1000, "Side": 6,
           "AvgPx": 3.5, "SettleDate": "20240105", "TransactTime": "14:00:00", "Commission": 1}
    bare = dict(row, Side=98)
    del bare["SettleDate"]
    desk.rows(CREDIT_CODES["tradelogs"], [row, bare])
    first, second = credit.get_tradelogs()
    assert list(first.items()) == [
        ("symbol", "510300.SH"), ("name", "沪深300ETF"), ("secondary_order_id", "C1"), ("amount", 1000),
        ("side", "FINANCE_BUY"), ("trade_price", 3.5), ("datetime", TS("2024-01-05 14:00:00"))]
    assert (second.side, second.datetime) == (98, TS("14:00:00"))


def test_credit_secondary_orders(desk, credit):
    row = {"SecurityID": "000001", "Symbol": "平安银行", "OrderID": "C9", "OrderQty": 200, "Side": 8,
           "Price": 11.0, "OrderTypeMsg": "限价", "TradeDate": "2024-01-05", "OrderEntryTime": "13:01:02",
           "OrderStatusMsg": "部成", "TradeVolume": 100, "AvgPx": 10.99}
    bare = dict(row)
    for k in ("OrderTypeMsg", "OrderStatusMsg", "TradeDate"):
        del bare[k]
    desk.rows(CREDIT_CODES["orders"], [row, bare])
    first, second = credit.secondary_orders()
    assert list(first.items()) == [
        ("symbol", "000001.SZ"), ("name", "平安银行"), ("secondary_order_id", "C9"), ("amount", 200),
        ("side", "SALE_REPAY"), ("price", 11.0), ("price_type", "限价"), ("datetime", TS("2024-01-05 13:01:02")),
        ("status", "部成"), ("trade_amount", 100), ("trade_price", 10.99)]
    assert len(second) == 11 and (second.price_type, second.status) == (None, None)
    assert second.datetime == TS("13:01:02")


def test_credit_stocks(desk, credit):
    desk.rows(CREDIT_CODES["stocks"], [
        {"SecurityID": "600036", "Symbol": "招商银行", "MarketName": "上海A股"},
        {"SecurityID": "000002", "Symbol": "万科A", "MarketName": "深圳A股"},
        {"SecurityID": "000002", "Symbol": "万科A", "MarketName": "深圳A股"}])
    stocks = credit.get_stocks()
    assert [list(s.items()) for s in stocks] == [
        [("symbol", "600036.SH"), ("name", "招商银行"), ("market", "上海A股")],
        [("symbol", "000002.SZ"), ("name", "万科A"), ("market", "深圳A股")],
        [("symbol", "000002.SZ"), ("name", "万科A"), ("market", "深圳A股")]]


def test_credit_inherits_instructions_and_uses_its_token(desk, credit):
    from fakes.tradedesk import CREDIT_TOKEN
    desk.instructions = [dict(INSTRUCTION, fund_token=CREDIT_TOKEN), dict(INSTRUCTION, fund_token=STOCK_TOKEN)]
    (record,) = credit.get_orders()
    assert record.symbol == "600000.SH"
    assert desk.requests_with(INSTRUCTIONS)[0]["params"]["fund_token"] == CREDIT_TOKEN


# ----------------------------------------------------------------- instructions

INSTRUCTION = {"security": "600000", "instructionid": "I-1", "orderid": "9001", "qty": 500, "side": 1,
               "price": 10.5, "pricetype": 0, "date": "2024-01-05", "time": "10:00:00", "statusmsg": "已成",
               "qtycancel": 0, "qtytrade": 500, "avgpx": 10.49, "msg": "ok", "fund_token": STOCK_TOKEN}


def test_instructions(desk, stock, logs):
    other = dict(INSTRUCTION, instructionid="I-2", fund_token=OTHER_TOKEN)
    second = dict(INSTRUCTION, instructionid="I-3", pricetype=3, date="", time="2024-01-05 10:05:00")
    third = dict(INSTRUCTION, instructionid="I-4", pricetype=1, side=3)
    del third["statusmsg"]
    del third["msg"]
    desk.instructions = [INSTRUCTION, other, second, third]
    records = stock.get_orders()
    assert [r.order_id for r in records] == ["I-1", "I-3", "I-4"]
    assert list(records[0].items()) == [
        ("symbol", "600000.SH"), ("order_id", "I-1"), ("secondary_order_id", "9001"), ("amount", 500),
        ("side", "SALE"), ("price", 10.5), ("price_type", "限价单"), ("datetime", TS("2024-01-05 10:00:00")),
        ("status", "已成"), ("cancel_amount", 0), ("trade_amount", 500), ("trade_price", 10.49), ("message", "ok")]
    assert (records[1].price_type, records[1].datetime) == ("市价单", TS("2024-01-05 10:05:00"))
    assert (records[2].price_type, records[2].side, records[2].status, records[2].message) == (None, 3, None, None)
    (sent,) = desk.requests_with(INSTRUCTIONS)
    assert list(sent) == ["ReqType", "method", "params", "id"]
    assert sent["method"] == "new_instmanage"
    assert list(sent["params"].items()) == [("action", "query"), ("instructionid", None),
                                            ("fund_token", STOCK_TOKEN), ("type", 1)]
    assert logs.pairs() == [("get_orders_success", {"status": "success", "ReqType": 151553,
                                                    "method": "new_instmanage",
                                                    "params": {"action": "query", "instructionid": None,
                                                               "type": 1}})]


@pytest.mark.parametrize("args, window", [
    ((), None),
    (("I-1", "2024-01-05"), None),
    (("I-1", None, "2024-01-05"), None),
    (("I-1", "", "2024-01-05"), None),
    (("I-1", "2024-01-05", "2024-01-05 15:00:00"), ("2024-01-05 00:00:00", "2024-01-05 15:00:00")),
    ((None, TS("2024-01-02 09:30"), pd.Timestamp("2024-01-03").date()), ("2024-01-02 09:30:00",
                                                                          "2024-01-03 00:00:00")),
])
def test_instruction_window(desk, stock, args, window):
    stock.get_orders(*args)
    params = desk.requests_with(INSTRUCTIONS)[-1]["params"]
    assert params["instructionid"] == (args[0] if args else None)
    if window is None:
        assert "startdate" not in params and "enddate" not in params
    else:
        assert list(params)[-2:] == ["startdate", "enddate"]
        assert (params["startdate"], params["enddate"]) == window


def test_instruction_bad_time_is_not_converted(desk, stock, logs):
    with pytest.raises(ValueError):
        stock.get_orders(None, "not a time", "2024-01-05")
    assert desk.requests_with(INSTRUCTIONS) == [] and logs.pairs() == []


@pytest.mark.parametrize("msg, reason", [("指令不存在", "指令不存在"), ("", "参数输入有误")])
def test_instruction_refusal(desk, stock, logs, msg, reason):
    desk.refuse_instructions(msg)
    with pytest.raises(TradeException) as info:
        stock.get_orders()
    text = str(info.value)
    assert text.startswith("委托查询失败: ")
    assert text.rstrip().endswith("TradeException: 委托查询失败: " + reason)
    assert logs.messages() == ["get_orders_fail"]


def test_instruction_rows(desk, stock, logs):
    desk.answer(INSTRUCTIONS, reply={"result": {"count": 0}})
    assert stock.get_orders() == []
    bad = dict(INSTRUCTION)
    del bad["date"]
    desk.answer(INSTRUCTIONS, reply={"result": {"orders": [bad]}})
    with pytest.raises(TradeException, match="^委托查询失败: (.|\n)*'date'"):
        stock.get_orders()
    assert logs.messages()[-2:] == ["get_orders_success", "get_orders_fail"]
