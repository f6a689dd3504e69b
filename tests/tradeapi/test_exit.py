"""A script that only queries ends with its main code: the shared link, made
on first use, does not keep the process waiting."""
import time

import pytest

from fakes.tradedesk import ACCOUNTS


@pytest.fixture
def program():
    from fakes.tradedesk import CREDIT_CODES, FakeDesk, STOCK_CODES, position_row
    fake = FakeDesk(accounts=ACCOUNTS)
    fake.rows(STOCK_CODES["positions"], [position_row("000001"), position_row("600000")])
    fake.rows(CREDIT_CODES["stocks"], [{"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海A股"}])
    try:
        yield fake
    finally:
        fake.close()


SCRIPT = """
import functools
from korvane.mod.tradeapi.api import stockdesk
from korvane.mod.tradeapi.api.margindesk import TradeCredit
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
stockdesk.PellioClient = functools.partial(PellioClient, port=%d)
assert stockdesk.TraderRPC._instance is None
stock = stockdesk.TradeAPI("8800001")
credit = TradeCredit("8800001")
print(sorted(stock.positions))
print([s.symbol for s in credit.get_stocks()])
print(stock._trader_rpc is credit._trader_rpc is stockdesk.TraderRPC._instance)
%s
"""


@pytest.mark.parametrize("tail", ["", "del stock, credit"])
def test_query_script_ends(py, program, tail):
    start = time.monotonic()
    proc = py(SCRIPT % (program.port, tail))
    assert time.monotonic() - start < 30
    assert proc.stdout.splitlines() == ["['000001.SZ', '600000.SH']", "['600000.SH']", "True"]
    assert len(program.connections) == 1
    assert len(program.requests_with(594176)) == 1
