"""Stock account conversions against a pure-Python version of the same code.

Two measurements, in one run, over the fake trading client program on
127.0.0.1 (tests/fakes/tradedesk.py):

- positions: `TradeAPI.positions` of an account with 2 000 holdings, end to
  end (request, reply over TCP, renaming), against the same read written in
  Python over the same link; and the conversion of the reply's rows alone;
- pushes: 10^4 order-push conversions (`_trans_order`), against the Python
  version of the conversion.

Both sides use the same code tables (the module's SIDE and MARKET patterns),
NameDict and pandas. Prints each time and the ratio Python / compiled.

    python bench/bench_stockdesk.py [--holdings 2000] [--pushes 10000] [--repeat 5]
"""
import argparse
import functools
import os
import re
import sys
import time
import traceback

# Idle BLAS worker threads spinning beside the timed loops only add noise.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "host"))

import pandas as pd  # noqa: E402

from fakes.tradedesk import FakeDesk, STOCK_CODES, position_row, pushed_order  # noqa: E402
from korvane.mod.tradeapi.api import stockdesk  # noqa: E402
from korvane.mod.tradeapi.sdk.gateclient import PellioClient  # noqa: E402
from korvane.mod.tradeapi.sdk.utils import NameDict  # noqa: E402
from korvane.utils.exception import TradeException  # noqa: E402
from korvane.utils.logger import system_log  # noqa: E402

TOKEN = "bench-token"


# ------------------------------------------------------------ the Python version

class PyMarket(object):
    re_revert = dict(stockdesk.MARKET.re_revert)

    @classmethod
    def revert(cls, symbol):
        for pattern, value in cls.re_revert.items():
            if re.match(pattern, symbol):
                return value
        return None


def py_side_revert(num):
    try:
        return stockdesk.SIDE(num).name
    except ValueError:
        return num


def py_symbol(code):
    suffix = PyMarket.revert(code)
    return "%s.%s" % (code, suffix) if suffix else str(code)


def py_stamp(date, time_):
    return pd.Timestamp("%s %s" % (date, time_) if date else "%s" % time_)


def py_position_rows(rows):
    out = {}
    for row in rows:
        symbol = py_symbol(row["SecurityID"])
        net = row.get("NetMoney", None)
        pnl = net if net else (row["MarketPrice"] - row["CostPrice"]) * row["ActualAmt"]
        cost = row["CostPrice"]
        out[symbol] = NameDict({
            "symbol": symbol, "name": row["SecurityName"], "amount": row["ActualAmt"],
            "frozen_amount": row["FrozenQty"], "available_amount": row["AvailableStockBalance"],
            "market_value": row["MarketValue"], "cost_basis": cost, "last_price": row["MarketPrice"],
            "pnl": round(pnl, 4),
            "profit_rate": round((row["MarketPrice"] - cost) / cost, 4) if cost else None,
        })
    return out


def py_positions(client, token):
    request = {"ReqType": 1202, "method": "stockzel", "params": {"FunID": 500015, "fund_token": token}}
    record = {"status": "success", "ReqType": 1202, "method": "stockzel", "params": {"FunID": 500015}}
    try:
        reply = client.call_rpc_json(request)
        result = reply.get("result", None)
        if not result:
            raise TradeException("账号持仓查询失败(%s): %s" % (reply.get("id"), "参数输入有误"))
        system_log.info("positions_success", extra=record)
        return py_position_rows(result.get("Array", []))
    except Exception:
        system_log.error("positions_fail", extra=dict(record, status="fail"))
        raise TradeException("账号持仓查询失败: " + traceback.format_exc())


def py_trans_order(item):
    date = item["OrderDate"]
    return NameDict({
        "symbol": py_symbol(item["SecurityID"]), "name": item["SecurityName"],
        "secondary_order_id": item["OrderID"], "amount": item["OrderQty"], "side": py_side_revert(item["Side"]),
        "price": item["OrderPrice"], "price_type": item["OrderType"],
        "datetime": py_stamp(date, item["OrderEntryTime"]),
        "status": item.get("OrderStatusMsg", None), "trade_amount": item["TradeVolume"], "trade_price": item["AvgPx"],
    })


# ------------------------------------------------------------ timing

def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def holdings(n):
    codes = ["60%04d" % i for i in range(n // 2)] + ["00%04d" % i for i in range(n - n // 2)]
    rows = []
    for i, code in enumerate(codes):
        row = position_row(code, amount=100 * (i % 7 + 1), cost=10.0 + i % 13 / 10.0, price=10.5 + i % 17 / 10.0)
        if i % 3 == 0:
            row["NetMoney"] = 12.345678 + i
        rows.append(row)
    return rows


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--holdings", type=int, default=2000)
    parser.add_argument("--pushes", type=int, default=10000)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    fake = FakeDesk(accounts=[{"AccountID": "bench", "TradeType": "0", "fund_token": TOKEN}])
    rows = holdings(args.holdings)
    fake.rows(STOCK_CODES["positions"], rows)
    stockdesk.PellioClient = functools.partial(PellioClient, port=fake.port)
    account = stockdesk.TradeAPI("bench")
    client = account._trader_rpc
    account._get_account_token()

    assert account.positions == py_positions(client, TOKEN)
    items = [pushed_order(n, code=("600%03d" if n % 2 else "000%03d") % (n % 1000)) for n in range(args.pushes)]
    assert [account._trans_order(i) for i in items[:200]] == [py_trans_order(i) for i in items[:200]]

    # the rows as the compiled query receives them: through a stand-in link
    reply = client.call_rpc_json({"ReqType": 1202, "method": "stockzel", "params": {"FunID": 500015,
                                                                                      "fund_token": TOKEN}})

    class Canned(object):
        def call_rpc_json(self, request):
            return reply

    canned = stockdesk.TradeAPI("bench")
    canned._account_token = TOKEN
    canned._trader_rpc = Canned()
    array = reply["result"]["Array"]

    results = [
        ("positions over TCP (%d holdings)" % len(rows), lambda: py_positions(client, TOKEN),
         lambda: account.positions),
        ("positions conversion (%d rows)" % len(rows), lambda: py_position_rows(array), lambda: canned.positions),
        ("order-push conversion (%d pushes)" % len(items), lambda: [py_trans_order(i) for i in items],
         lambda: [account._trans_order(i) for i in items]),
    ]
    print("%-40s %12s %12s %8s" % ("", "python s", "compiled s", "ratio"))
    for name, py_fn, cc_fn in results:
        tp = best(py_fn, args.repeat)
        tc = best(cc_fn, args.repeat)
        print("%-40s %12.5f %12.5f %7.2fx" % (name, tp, tc, tp / tc))
    client.close()
    fake.close()


if __name__ == "__main__":
    main()
