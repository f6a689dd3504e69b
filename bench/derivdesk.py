"""Benchmark of korvane.mod.tradeapi.api.derivdesk.

Two steps of the live futures account, against a pure-Python version of the
same steps written for this benchmark, in one run:
- positions: the streamed "query_position" call over 500 gateway records
  (100 contracts, both directions, several records per contract and
  direction), each reply unpacked with make_return, summed per contract with
  the position-weighted average price;
- orders: 10^4 order requests built in dry-run mode (hook, price check,
  zero-amount test, instrument lookup, the request in its key order and the
  caller's keywords).

Both sides use the same light gateway client (replies from a list,
make_return building the mapping) and the same instrument lookup, so the
figures are the account's own work. Run: python bench/derivdesk.py [--quick]
"""
import math
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

from korvane.mod.tradeapi.api import derivdesk as dd  # noqa: E402
from korvane.mod.tradeapi.sdk.utils import NameDict  # noqa: E402


class Silent(object):
    def info(self, message, extra=None):
        pass

    warn = error = debug = info


class Inst(object):
    def __init__(self, hq):
        self.symbol_hq = hq


INSTRUMENTS = {"AG%04d" % i: Inst("ag%04d" % i) for i in range(50)}


lookup = INSTRUMENTS.get  # the instrument lookup of both sides: one dict read


class LightClient(object):
    def __init__(self, *args):
        self.replies = []

    def call_rpc(self, method, params, stream=False):
        return self.replies

    def make_return(self, code, msg, result):
        return {"success": code == 0, "msg": msg, "result": result}


def position_records(n=500):
    out = []
    for i in range(n):
        code = "ab%04d" % (i % 100)
        out.append([0, "", {"instrument_id": code, "posi_direction": 2 if i % 3 else 3, "position": i % 7,
                            "open_volume": 1, "close_volume": i % 2, "today_position": i % 4,
                            "use_margin": 1000.0 + i, "frozen_margin": 0.0, "average_position_cost": 3500.0 + i,
                            "position_profit": 10.5 * (i % 5)}])
    return out


# ------------------------------------------------------------ the pure-Python version

class PyFutures(object):
    def __init__(self, client, order_policy=None):
        self._trader_rpc = client
        self.order_policy = order_policy
        self.ignore_order_exception = False

    def positions(self):
        result = {}
        avg = {}
        try:
            for reply in self._trader_rpc.call_rpc("query_position", {}, stream=True):
                res = self._trader_rpc.make_return(*reply)
                if res.get("success"):
                    r = res["result"]
                    symbol = r["instrument_id"].upper()
                    pos = result.get(symbol) or NameDict()
                    pos["symbol"] = symbol
                    pos["amount"] = pos.get("amount", 0) + r["position"]
                    pos["open_amount"] = pos.get("open_amount", 0) + r["open_volume"]
                    pos["close_amount"] = pos.get("close_amount", 0) + r["close_volume"]
                    prefix = "long" if r["posi_direction"] == 2 else "short"
                    for name, field in (("amount", "position"), ("today_amount", "today_position"),
                                        ("margin", "use_margin"), ("frozen_margin", "frozen_margin"),
                                        ("avg_price", "average_position_cost"), ("pnl", "position_profit")):
                        key = prefix + "_" + name
                        if name == "avg_price":
                            acc = avg.setdefault((symbol, prefix), [0, 0, 0, 0, None])
                            cost, weight = r[field], r["position"]
                            acc[0] += weight * cost
                            acc[1] += weight
                            acc[2] += cost
                            acc[3] += 1
                            if acc[3] == 1:
                                acc[4] = cost
                                pos[key] = cost
                            elif acc[1]:
                                pos[key] = acc[0] / acc[1]
                            else:
                                pos[key] = acc[2] / acc[3]
                        else:
                            pos[key] = pos.get(key, 0) + r[field]
                    result[symbol] = pos
                else:
                    msg = res.get("msg")
                    if isinstance(msg, str) and "结果为空" in msg:
                        continue
                    raise RuntimeError("账号持仓查询失败: " + (msg or "参数输入有误"))
            return result
        except Exception:
            raise

    def order(self, symbol, amount, price=None, **order_params):
        if self.order_policy:
            vary = self.order_policy(symbol, amount, price)
            if vary:
                amount = vary.get_vary_amount()
                price = vary.get_vary_price()
        if price and not (-math.inf < price < math.inf):
            raise ValueError("委托失败: 价格输入格式错误 {}".format(price))
        if amount == 0:
            return None
        dry_run = order_params.pop("dry_run", False)
        req = {}
        if price:
            req["limit_price"] = float(price)
        req["direction"] = 2 if amount < 0 else 1
        req["order_price_type"] = 1 if price else 4
        req["volume_total_original"] = int(abs(amount))
        inst = lookup(symbol.upper())
        req["instrument_id"] = getattr(inst, "symbol_hq", "") or symbol
        req["comb_offset_flag"] = "0"
        req["comb_hedge_flag"] = "0"
        req.update(order_params)
        if dry_run:
            return req
        raise NotImplementedError


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def main(quick=False):
    dd.system_log = dd.user_log = Silent()
    dd.get_security_info = lookup
    dd.GatewayClient = LightClient
    repeat = 3 if quick else 15
    records = position_records()

    acct = dd.TradeFutures("9999", "81001", "bench")
    acct._trader_rpc.replies = records
    ref = PyFutures(LightClient())
    ref._trader_rpc.replies = records
    assert acct.positions == ref.positions(), "the two versions disagree"

    orders = [("ag%04d" % (i % 60), (i % 9) - 4 or 1, [None, 3500 + i, 0, 12.5][i % 4]) for i in range(10000)]
    for s, a, p in orders[:200]:
        assert acct.order(s, a, p, dry_run=True, user_tag=1) == ref.order(s, a, p, dry_run=True, user_tag=1)

    t_pos_c = best(lambda: acct.positions, repeat)
    t_pos_p = best(ref.positions, repeat)

    def run_c():
        o = acct.order
        for s, a, p in orders:
            o(s, a, p, dry_run=True)

    def run_p():
        o = ref.order
        for s, a, p in orders:
            o(s, a, p, dry_run=True)
    t_ord_c = best(run_c, repeat)
    t_ord_p = best(run_p, repeat)
    print("positions over 500 records: korvane %.3f ms, pure Python %.3f ms, ratio %.2fx"
          % (t_pos_c * 1e3, t_pos_p * 1e3, t_pos_p / t_pos_c))
    print("10^4 dry-run orders:        korvane %.3f ms, pure Python %.3f ms, ratio %.2fx"
          % (t_ord_c * 1e3, t_ord_p * 1e3, t_ord_p / t_ord_c))


if __name__ == "__main__":
    main(quick="--quick" in sys.argv)
