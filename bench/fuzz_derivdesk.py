"""Fuzz run of the live futures account (not part of CI).

Hypothesis drives the C++ of korvane.mod.tradeapi.api.derivdesk with
arbitrary gateway replies (records with any keys and values: numbers, NaN,
huge integers, texts, None, nested values, mapping subclasses with their own
lookups, replies that are no sequences) and arbitrary order arguments
(symbols, amounts, prices, keywords, hook results). Invariants: every call
answers or raises an ordinary Python error; positions over well-formed
numeric records equal the pure-Python steps of bench/derivdesk.py; a dry run
never reaches the gateway. Meant for a build under AddressSanitizer:

    LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \\
        ASAN_OPTIONS=detect_leaks=0 \\
        python bench/fuzz_derivdesk.py [seconds]
"""
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [HERE, os.path.join(HERE, "..", "tests", "host")]

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

import derivdesk as reference  # noqa: E402  (bench/derivdesk.py)
from korvane.mod.tradeapi.api import derivdesk as dd  # noqa: E402

dd.system_log = dd.user_log = reference.Silent()
dd.get_security_info = reference.lookup
dd.GatewayClient = reference.LightClient

SECONDS = float(sys.argv[1]) if len(sys.argv) > 1 else 60.0


class Odd(dict):
    """A mapping whose lookups are its own."""

    def __getitem__(self, key):
        if key == "position":
            raise LookupError("odd")
        return dict.__getitem__(self, key)

    def get(self, key, default=None):
        return dict.get(self, key, default)


class Missing(dict):
    def __missing__(self, key):
        return 1


scalars = st.one_of(st.none(), st.booleans(), st.integers(), st.integers(min_value=-2**70, max_value=2**70),
                    st.floats(allow_nan=True, allow_infinity=True), st.text(max_size=8),
                    st.binary(max_size=4), st.lists(st.integers(), max_size=2))
FIELDS = ["instrument_id", "posi_direction", "position", "open_volume", "close_volume", "today_position",
          "use_margin", "frozen_margin", "average_position_cost", "position_profit", "order_no",
          "volume_total_original", "direction", "limit_price", "order_price_type", "insert_date", "insert_time",
          "order_status", "volume_traded", "message", "volume", "offset_flag", "price", "trade_date",
          "trade_time", "commission", "future_serial", "trade_direction", "results", "trade_amount",
          "bank_name", "currency_id", "available", "curr_margin", "market_value", "frozen_cash",
          "close_profit", "order"]
records = st.dictionaries(st.sampled_from(FIELDS), scalars, max_size=len(FIELDS))
wrapped = st.one_of(records, records.map(Odd), records.map(Missing))
replies = st.one_of(
    st.tuples(st.sampled_from([0, 0, 0, 1]), st.one_of(st.none(), st.text(max_size=6), st.just("结果为空")),
              st.one_of(wrapped, scalars)).map(list),
    scalars,
    st.lists(scalars, max_size=4),
)


class Client(object):
    def __init__(self, answers):
        self.answers = answers
        self.sent = []

    def call_rpc(self, method, params, stream=False):
        self.sent.append(method)
        return self.answers if stream else (self.answers[0] if self.answers else None)

    def make_return(self, *reply):
        code, msg, result = reply
        return {"success": code == 0, "msg": msg, "result": result}


def account(answers):
    acct = dd.TradeFutures("b", "a", "p")
    acct._trader_rpc = Client(answers)
    return acct


def calls(acct):
    return [lambda: acct.positions, lambda: acct.portfolio, acct.get_orders, lambda: acct.get_orders(1),
            acct.get_tradelogs, acct.get_transfers, lambda: acct.cancel_order(7),
            lambda: acct.order("ag2412", 1, 10)]


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck), database=None)
@given(st.lists(replies, max_size=6))
def fuzz_replies(answers):
    acct = account(answers)
    for call in calls(acct):
        try:
            call()
        except Exception:
            pass


numbers = st.one_of(st.integers(-50, 50), st.floats(-1e6, 1e6, allow_nan=False))


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck), database=None)
@given(st.lists(st.tuples(st.sampled_from(["ab1", "AB1", "cd2", "Ef3"]), st.sampled_from([1, 2, 3, 2.0]),
                          numbers, numbers, numbers), max_size=30))
def fuzz_positions_match(rows):
    recs = [[0, "", {"instrument_id": c, "posi_direction": d, "position": p, "open_volume": 1,
                     "close_volume": 0, "today_position": p, "use_margin": x, "frozen_margin": 0,
                     "average_position_cost": cost, "position_profit": x}] for c, d, p, x, cost in rows]
    acct = account(recs)
    ref = reference.PyFutures(Client(recs))
    try:
        want = ref.positions()
    except ZeroDivisionError:
        return
    assert acct.positions == want


@settings(max_examples=300, deadline=None, suppress_health_check=list(HealthCheck), database=None)
@given(st.one_of(st.text(max_size=6), scalars), scalars, scalars,
       st.dictionaries(st.sampled_from(["dry_run", "direction", "user", "comb_hedge_flag", "price"]), scalars,
                       max_size=3),
       st.one_of(st.none(), st.tuples(scalars, scalars)))
def fuzz_orders(symbol, amount, price, kwargs, vary):
    hook = None
    if vary is not None:
        class Vary(object):
            def get_vary_amount(self):
                return vary[0]

            def get_vary_price(self):
                return vary[1]
        hook = lambda *a: Vary()  # noqa: E731
    acct = dd.TradeFutures("b", "a", "p", order_policy=hook)
    acct._trader_rpc = Client([[0, "", {"order": {"order_no": 1}}]])
    kwargs = dict(kwargs)
    kwargs["dry_run"] = True
    try:
        acct.order(symbol, amount, price, **kwargs)
    except Exception:
        pass
    assert acct._trader_rpc.sent == []


if __name__ == "__main__":
    share = SECONDS / 3
    for fuzz in (fuzz_replies, fuzz_positions_match, fuzz_orders):
        end, rounds = time.monotonic() + share, 0
        while time.monotonic() < end:
            fuzz()
            rounds += 1
        print(fuzz.__name__, rounds * 300, "examples")
