"""The query rate limit: rate_limit and the limiters of secondary_orders."""
import threading

import pytest

from fakes.tradedesk import CREDIT_CODES, STOCK_CODES
from korvane.mod.velto.utils.ratelimit import RateLimitExceeded

MESSAGE = "该查询函数使用最小间隔为3秒，请稍后重试。"


# ----------------------------------------------------------------- rate_limit

def test_rate_limit_decorator(clock):
    from korvane.mod.tradeapi.api.stockdesk import rate_limit
    seen = []

    class Thing(object):
        @rate_limit(calls=1, period=3, raise_message="wait")
        def query(self, x=0):
            """the query"""
            seen.append((self, x))
            return x

    assert Thing.query.__name__ == "query" and Thing.query.__doc__ == "the query"
    a, b = Thing(), Thing()
    assert a.query(5) == 5
    with pytest.raises(RateLimitExceeded, match="^wait$"):
        b.query(6, raise_on_limit=True, sleep_on_limit=False)
    assert b.query(7, raise_on_limit=False) is None
    assert b.query(x=8, sleep_on_limit=1) == 8
    assert clock.slept == [3]
    clock.now += 3
    with pytest.raises(TypeError):
        a.query(unknown=1)
    assert seen == [(a, 5), (b, 8)]


def test_secondary_orders_limited_per_class(desk, logs, clock):
    from korvane.mod.tradeapi.api.margindesk import TradeCredit
    from korvane.mod.tradeapi.api.stockdesk import TradeAPI
    desk.rows(STOCK_CODES["orders"], [])
    s1, s2 = TradeAPI("8800001"), TradeAPI("8800002")
    c1, c2 = TradeCredit("8800001"), TradeCredit("8800001")
    assert s1.secondary_orders() == []
    for account in (s1, s2):
        with pytest.raises(RateLimitExceeded) as info:
            account.secondary_orders()
        assert str(info.value) == MESSAGE
    # the credit class has its own limiter
    assert c1.secondary_orders() == []
    with pytest.raises(RateLimitExceeded, match=MESSAGE):
        c2.secondary_orders()
    # refused calls sent nothing, fetched no token, logged nothing
    assert len(desk.requests_with(1204)) == 2
    assert "_account_token" in vars(s2) and s2._account_token is None
    assert logs.messages() == ["orders_success", "orders_success"]
    # waiting instead of refusing
    assert s2.secondary_orders(sleep_on_limit=True) == []
    assert clock.slept == [3]
    assert len(desk.requests_with(1204)) == 3
    # from another thread: the same limiter
    errors = []

    def other():
        try:
            s1.secondary_orders()
        except RateLimitExceeded as exc:
            errors.append(str(exc))
    t = threading.Thread(target=other)
    t.start()
    t.join()
    assert errors == [MESSAGE]
    clock.now += 3.01
    assert s1.secondary_orders() == []
    assert CREDIT_CODES["orders"] == 1204


def test_secondary_orders_takes_no_arguments(desk, clock):
    from korvane.mod.tradeapi.api.stockdesk import TradeAPI
    with pytest.raises(TypeError):
        TradeAPI("8800001").secondary_orders(1)
