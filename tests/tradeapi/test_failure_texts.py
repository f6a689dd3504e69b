"""The converted failure texts of the stock and credit queries: a traceback
report, call by call from the query that caught the failure to where it arose,
ending with the failure's class and text."""
import re

import pytest

from fakes.tradedesk import STOCK_CODES, CREDIT_CODES, position_row
from korvane.mod.tradeapi.api.margindesk import TradeCredit
from korvane.mod.tradeapi.api.stockdesk import MARKET, TradeAPI
from korvane.utils.exception import TradeException

ENTRY = re.compile(r'^  File "([^"]+)", line (\d+), in (\S+)$')


def report(text, prefix):
    """(entries, last line) of `text`: the prefix, the heading, then the
    entries as (file, function), each with its source line when it has one."""
    assert text.startswith(prefix + ": Traceback (most recent call last):\n")
    lines = text[len(prefix) + 2:].rstrip("\n").split("\n")
    entries = []
    for line in lines[1:-1]:
        m = ENTRY.match(line)
        if m:
            entries.append((m.group(1), m.group(3)))
        else:
            assert line.startswith("    ") and entries and not entries[-1][0].endswith(".cpp"), line
    return entries, lines[-1]


DESKCORE = "korvane/mod/tradeapi/api/deskcore.cpp"


@pytest.mark.parametrize("cls, code, name", [(TradeAPI, STOCK_CODES["positions"], "SecurityName"),
                                             (TradeCredit, CREDIT_CODES["positions"], "Symbol")])
def test_a_missing_field_is_reported_where_it_was_read(desk, cls, code, name):
    desk.rows(code, [{"SecurityID": "600000"}])
    with pytest.raises(TradeException) as info:
        cls("8800001").positions
    entries, last = report(str(info.value), "账号持仓查询失败")
    assert entries == [(DESKCORE, "account_query"), (DESKCORE, "convert_row"), (DESKCORE, "required")]
    assert last == "KeyError: %r" % name


@pytest.mark.parametrize("cls, code", [(TradeAPI, STOCK_CODES["portfolio"]), (TradeCredit, CREDIT_CODES["portfolio"])])
def test_a_refusal_is_reported_where_it_was_raised(desk, cls, code):
    desk.refuse(code, "柜台忙")
    with pytest.raises(TradeException) as info:
        cls("8800001").portfolio
    rid = desk.requests_with(code)[-1]["id"]
    entries, last = report(str(info.value), "账号资金查询失败")
    assert entries == [(DESKCORE, "account_query")]
    assert last == "korvane.utils.exception.TradeException: 账号资金查询失败(%s): 柜台忙" % rid


def test_a_lost_link_names_the_link_functions(desk):
    a = TradeAPI("8800001")
    a._get_account_token()
    desk.on(STOCK_CODES["positions"], lambda conn, request: conn.drop())
    with pytest.raises(TradeException) as info:
        a.positions
    entries, last = report(str(info.value), "账号持仓查询失败")
    assert entries[0] == (DESKCORE, "account_query")
    assert ("korvane/mod/tradeapi/sdk/gateclient.cpp", "call_rpc_json") in entries
    assert last == "RuntimeError: 服务端连接断开。"


def test_python_frames_of_the_account_tables_are_part_of_the_report(desk):
    class LOUD(MARKET):
        @classmethod
        def revert(cls, symbol):
            raise ValueError("no market for " + symbol)

    class Loud(TradeCredit):
        MARKET = LOUD

    desk.rows(CREDIT_CODES["positions"], [position_row("600000")])
    with pytest.raises(TradeException) as info:
        Loud("8800001").positions
    entries, last = report(str(info.value), "账号持仓查询失败")
    assert entries == [(DESKCORE, "account_query"), (DESKCORE, "convert_row"), (DESKCORE, "symbol"),
                       (__file__, "revert")]
    assert 'raise ValueError("no market for " + symbol)' in str(info.value)
    assert last == "ValueError: no market for 600000"


def test_instruction_query_is_reported_from_its_own_module(desk, stock):
    desk.refuse_instructions("指令不存在")
    with pytest.raises(TradeException) as info:
        stock.get_orders()
    entries, last = report(str(info.value), "委托查询失败")
    assert entries == [("korvane/mod/tradeapi/api/stockdesk.cpp", "get_orders")]
    assert last == "korvane.utils.exception.TradeException: 委托查询失败: 指令不存在"


def test_the_converted_failure_leaves_with_its_own_entries(desk, stock):
    desk.refuse(STOCK_CODES["positions"], "柜台忙")
    with pytest.raises(TradeException) as info:
        stock.positions
    import traceback
    outer = [(f.filename, f.name) for f in traceback.extract_tb(info.value.__traceback__)][1:]
    assert outer == [("korvane/mod/tradeapi/api/stockdesk.cpp", "positions"), (DESKCORE, "account_query")]
    inner = [(f.filename, f.name) for f in traceback.extract_tb(info.value.__context__.__traceback__)]
    assert inner == [(DESKCORE, "account_query")]
