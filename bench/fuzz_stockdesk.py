"""Fuzz run of the stock and credit account conversions (not a CI test).

The replies' rows and pushed orders (outside data) get arbitrary values from
hypothesis and go through every conversion of korvane.mod.tradeapi.api
stockdesk and margindesk through a canned link: positions, portfolio, trade
logs, secondary orders, instructions, margin stocks and order pushes, and the
market tables' matching against the re module's on arbitrary texts. Every
ordinary exception is an allowed answer (a query turns it into its
TradeException); a crash, a sanitizer report or a market answer that differs
from re's is not. Build with -fsanitize=address and run with the ASan runtime
(and the C++ runtime, whose exceptions it intercepts) preloaded:

    LD_PRELOAD="$(g++ -print-file-name=libasan.so) $(g++ -print-file-name=libstdc++.so)" \\
        ASAN_OPTIONS=detect_leaks=0 python bench/fuzz_stockdesk.py [seconds]
"""
import os
import re
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.tradeapi.api import margindesk, stockdesk  # noqa: E402
from korvane.utils.exception import TradeException  # noqa: E402

KEYS = ["SecurityID", "SecurityName", "Symbol", "ActualAmt", "FrozenQty", "FrozenAmt", "AvailableStockBalance",
        "AvailableAmt", "MarketValue", "OutMainCntryUIndex", "CostPrice", "AvgPx", "MarketPrice", "LastPx",
        "NetMoney", "OrderID", "TradeVolume", "Side", "SettleDate", "TransactTime", "Commission", "OrderQty",
        "OrderPrice", "Price", "OrderTypeMsg", "OrderType", "OrderDate", "TradeDate", "OrderTime",
        "OrderEntryTime", "OrderStatusMsg", "MarketName", "AvailableValue", "TotalAssets", "FrozenValue",
        "EnableBalance", "FundAsset", "security", "instructionid", "orderid", "qty", "side", "price",
        "pricetype", "date", "time", "statusmsg", "qtycancel", "qtytrade", "avgpx", "msg", "fund_token"]
codes = st.sampled_from(["600000", "000001", "430047", "159915", "700001", "60", "5", "", "600000\n",
                         "6\n00000", "６００", "abc.SZ", "1.OF"])
times = st.sampled_from(["2024-01-05 09:31:05", "20240105 09:31:05", "2024-01-05", "20240105", "09:31:05",
                         "2024-02-30 10:00:00", "9999-99-99 99:99:99", "2024-01-05 09:31", "", "x",
                         "20240105093105", "2024-01-05 09:31:05.5"])
scalars = st.one_of(st.none(), st.booleans(), st.integers(-2 ** 70, 2 ** 70), st.floats(), st.text(max_size=12),
                    codes, times, st.lists(st.integers(), max_size=2), st.dictionaries(st.text(max_size=3),
                                                                                        st.integers(), max_size=2))
rows = st.dictionaries(st.sampled_from(KEYS), scalars, max_size=len(KEYS))
replies = st.one_of(
    st.fixed_dictionaries({"result": st.fixed_dictionaries({"Array": st.lists(rows, max_size=4)})}),
    st.fixed_dictionaries({"result": st.fixed_dictionaries({"orders": st.lists(rows, max_size=4)})}),
    st.dictionaries(st.sampled_from(["result", "error", "id", "msg"]), scalars, max_size=4),
)


class Canned(object):
    def __init__(self):
        self.reply = {}

    def call_rpc_json(self, args):
        return self.reply

    def register_callback(self, fn):
        self.handler = fn


LINK = Canned()
STOCK = stockdesk.TradeAPI.__new__(stockdesk.TradeAPI)
CREDIT = margindesk.TradeCredit.__new__(margindesk.TradeCredit)
for account in (STOCK, CREDIT):
    account.account_id = "1"
    account._trade_type = "0"
    account._account_token = "tok"
    account._trader_rpc = LINK
QUERIES = [lambda a: a.portfolio, lambda a: a.positions, lambda a: a.get_tradelogs(),
           lambda a: a.secondary_orders(sleep_on_limit=True), lambda a: a.get_orders()]
COUNT = [0]


@settings(max_examples=10 ** 9, deadline=None, suppress_health_check=list(HealthCheck), database=None)
@given(reply=replies, row=rows, text=st.one_of(st.text(max_size=12), codes))
def check(reply, row, text):
    COUNT[0] += 1
    if time.monotonic() > STOP:
        raise SystemExit(0)
    LINK.reply = reply
    for account in (STOCK, CREDIT):
        for query in QUERIES + ([lambda a: a.get_stocks()] if account is CREDIT else []):
            try:
                query(account)
            except (TradeException, Exception):
                pass
    for convert in (STOCK._trans_order, STOCK._trans_inst):
        try:
            convert(row)
        except Exception:
            pass
    for cls in (stockdesk.MARKET, margindesk.MARKET):
        for table, op in ((cls.re_convert, cls.convert), (cls.re_revert, cls.revert)):
            want = next((v for p, v in table.items() if re.match(p, text)), None)
            assert op(text) == want, (text, op)
    try:
        STOCK.register_push(None)
        LINK.handler(3, {"params": row})
    except Exception:
        pass


if __name__ == "__main__":
    import itertools
    from korvane.mod.velto.utils import ratelimit
    ratelimit.clock = itertools.count(0, 10).__next__  # every call in a new window
    seconds = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0
    STOP = time.monotonic() + seconds
    try:
        check()
    except SystemExit:
        pass
    print("fuzzed %d cases in %.0f s" % (COUNT[0], seconds))
