"""Order placement: the insert-order request, the hook, price checks, dry runs, refusals and failures."""
import re

import pytest

from korvane.mod.tradeapi.sdk.client_tavo import fail, ok
from korvane.utils.exception import OrderException

STAMP = r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?"


def sent(client):
    """(method, params) of every gateway call."""
    return [(c[1], c[2]) for c in client.calls if c[0] == "call_rpc"]


def req(direction, volume, instrument, offset="0", price=None, hedge="0"):
    out = {}
    if price is not None:
        out["limit_price"] = float(price)
    out.update(direction=direction, order_price_type=1 if price is not None else 4, volume_total_original=volume,
               instrument_id=instrument, comb_offset_flag=offset, comb_hedge_flag=hedge)
    return out


@pytest.mark.parametrize("call, expected", [
    (lambda a: a.order("ag2412", 2, 3500), req(1, 2, "ag2412", price=3500)),
    (lambda a: a.order("ag2412", -3), req(2, 3, "ag2412")),
    (lambda a: a.order("ag2412", -3, 0), req(2, 3, "ag2412")),
    (lambda a: a.order("ag2412", 2.7, None), req(1, 2, "ag2412")),
    (lambda a: a.order("ag2412", -2.7, 10), req(2, 2, "ag2412", price=10)),
    (lambda a: a.order("ag2412", 1, -5.5), req(1, 1, "ag2412", price=-5.5)),
    (lambda a: a.buy_open("ag2412", 3, 3500), req(1, 3, "ag2412", price=3500)),
    (lambda a: a.buy_open("ag2412", -3), req(1, 3, "ag2412")),
    (lambda a: a.sell_open("ag2412", 3), req(2, 3, "ag2412")),
    (lambda a: a.buy_close("ag2412", 3), req(1, 3, "ag2412", offset="1")),
    (lambda a: a.buy_close("ag2412", 3, 3500, True), req(1, 3, "ag2412", offset="3", price=3500)),
    (lambda a: a.sell_close("ag2412", 3), req(2, 3, "ag2412", offset="1")),
    (lambda a: a.sell_close("ag2412", 3, close_today=True), req(2, 3, "ag2412", offset="3")),
    (lambda a: a.sell_close("ag2412", 3, close_today=0), req(2, 3, "ag2412", offset="1")),
    (lambda a: a.sell_close("ag2412", 3, direction=1), req(1, 3, "ag2412", offset="1")),
    (lambda a: a.order("ag2412", 1, comb_hedge_flag="1"), req(1, 1, "ag2412", hedge="1")),
])
def test_request_sent(account, client, call, expected):
    client.script("insert_order", ok({"order": {"order_no": 77}}))
    assert call(account) == 77
    [(method, params)] = sent(client)
    assert method == "insert_order"
    assert list(params.items()) == list(expected.items())
    assert type(params["volume_total_original"]) is int
    if "limit_price" in params:
        assert type(params["limit_price"]) is float


def test_caller_keys_added_at_the_end(account, client):
    client.script("insert_order", ok({"order": {"order_no": 1}}))
    account.order("ag2412", 1, 10, comb_offset_flag="1", user_tag="x7", direction=2)
    [(_, params)] = sent(client)
    assert list(params) == ["limit_price", "direction", "order_price_type", "volume_total_original",
                            "instrument_id", "comb_offset_flag", "comb_hedge_flag", "user_tag"]
    assert (params["direction"], params["comb_offset_flag"], params["user_tag"]) == (2, "1", "x7")


@pytest.mark.parametrize("table, symbol, asked, instrument", [
    ({"AG2412": ("hq", "ag2412")}, "ag2412", "AG2412", "ag2412"),
    ({"AG2412": ("hq", "SHFE.ag2412")}, "Ag2412", "AG2412", "SHFE.ag2412"),
    ({"AG2412": ("hq", "")}, "ag2412", "AG2412", "ag2412"),
    ({"AG2412": object()}, "ag2412", "AG2412", "ag2412"),
    ({}, "ag2412", "AG2412", "ag2412"),
])
def test_instrument_lookup(account, instruments, table, symbol, asked, instrument):
    instruments.table.update(table)
    out = account.order(symbol, 1, dry_run=True)
    assert instruments.asked == [asked]
    assert out["instrument_id"] == instrument


def test_dry_run_gives_request_and_sends_nothing(account, client, logs):
    out = account.sell_close("ag2412", 3, 3500, True, dry_run=True, user_tag=5)
    assert list(out.items()) == list(req(2, 3, "ag2412", offset="3", price=3500).items()) + [("user_tag", 5)]
    assert client.calls == [] and logs.records == []


@pytest.mark.parametrize("kwargs", [{}, {"dry_run": True}])
def test_zero_amount_warns_and_sends_nothing(account, client, logs, instruments, kwargs):
    assert account.order("ag2412", 0, 3500, **kwargs) == "warned"
    assert logs.of("user") == [("warn", "Symbol ag2412 委托失败: 委托数量不能为0", None)]
    assert client.calls == [] and instruments.asked == []


@pytest.mark.parametrize("price, text", [
    (float("nan"), "nan"), (float("inf"), "inf"), (float("-inf"), "-inf"),
])
def test_refused_prices(account, client, logs, price, text):
    with pytest.raises(OrderException) as info:
        account.order("ag2412", 0, price)  # refused before the zero-amount test
    assert str(info.value) == "委托失败: 价格输入格式错误 " + text
    assert client.calls == [] and logs.records == []
    account.ignore_order_exception = True
    assert account.order("ag2412", 1, price) is None
    assert logs.of("user") == [("error", "委托失败: 价格输入格式错误 " + text, None)]
    assert client.calls == []


def test_numpy_prices(account):
    np = pytest.importorskip("numpy")
    assert account.order("ag2412", 1, np.float64(12.5), dry_run=True)["limit_price"] == 12.5
    with pytest.raises(OrderException):
        account.order("ag2412", 1, np.float64("nan"))
    with pytest.raises(OrderException):
        account.order("ag2412", 1, -np.inf)


class Vary(object):
    def __init__(self, amount, price, seen):
        self.amount, self.price, self.seen = amount, price, seen

    def get_vary_amount(self):
        self.seen.append("amount")
        return self.amount

    def get_vary_price(self):
        self.seen.append("price")
        return self.price


def test_hook_changes_amount_and_price(dd, logs, instruments):
    seen = []

    def hook(*args):
        seen.append(args)
        return Vary(-4, 3600, seen)
    acct = dd.TradeFutures("b", "a", "p", order_policy=hook)
    out = acct.order("ag2412", 2, 3500, dry_run=True)
    assert seen == [("ag2412", 2, 3500), "amount", "price"]
    assert (out["direction"], out["volume_total_original"], out["limit_price"]) == (2, 4, 3600.0)


@pytest.mark.parametrize("result", [None, 0, ""])
def test_falsy_hook_result_keeps_values(dd, logs, instruments, result):
    acct = dd.TradeFutures("b", "a", "p", order_policy=lambda *a: result)
    out = acct.order("ag2412", 2, 3500, dry_run=True)
    assert (out["volume_total_original"], out["limit_price"]) == (2, 3500.0)


def test_hook_to_zero_amount_warns(dd, logs, instruments):
    acct = dd.TradeFutures("b", "a", "p", order_policy=lambda *a: Vary(0, 10, []))
    assert acct.order("ag2412", 5, 3500) == "warned"
    assert acct._trader_rpc.calls == []


def test_hook_to_bad_price_is_refused(dd, logs, instruments):
    acct = dd.TradeFutures("b", "a", "p", order_policy=lambda *a: Vary(1, float("inf"), []))
    with pytest.raises(OrderException, match="价格输入格式错误 inf"):
        acct.order("ag2412", 5, 3500)


def test_success_logs(account, client, logs):
    client.script("insert_order", ok({"order": {"order_no": "A-17"}}))
    assert account.order("ag2412", -3, 3500) == "A-17"
    [(level, text, extra)] = logs.of("user")
    assert level == "info"
    assert re.fullmatch("Symbol ag2412 已委托, 委托时间 %s, 委托编号 A-17" % STAMP, text)
    assert logs.of("system") == [("info", "order_success",
                                  dict([("status", "success"), ("order_id", "A-17")] + list(req(2, 3, "ag2412", price=3500).items())))]
    assert list(logs.of("system")[0][2])[:3] == ["status", "order_id", "limit_price"]


def test_success_without_order_no(account, client, logs):
    client.script("insert_order", ok({"order": {}}))
    assert account.order("ag2412", 1) is None
    assert logs.keys("system") == ["order_success"]
    assert logs.of("user")[0][1].endswith("委托编号 None")


@pytest.mark.parametrize("reply, reason", [
    (fail("资金不足"), "资金不足"),
    (fail(""), "参数输入有误"),
    (fail(None), "参数输入有误"),
])
def test_refused_order_raises_with_double_prefix(account, client, logs, reply, reason):
    client.script("insert_order", reply)
    with pytest.raises(OrderException) as info:
        account.order("ag2412", 1, 3500)
    first = "Symbol ag2412 委托失败: " + reason
    assert str(info.value) == "Symbol ag2412 委托失败: " + first
    assert isinstance(info.value.__context__, OrderException) and str(info.value.__context__) == first
    [(level, key, extra)] = logs.of("system")
    assert (level, key, extra["status"]) == ("error", "order_fail", "fail")
    assert list(extra)[:2] == ["status", "reason"]
    assert extra["reason"].rstrip().endswith(first)
    assert logs.of("user") == []


def test_refused_order_with_switch_only_logs(account, client, logs):
    account.ignore_order_exception = True
    client.script("insert_order", fail("超出涨跌停"))
    assert account.order("ag2412", 1, 3500) is None
    assert logs.of("user") == [("error", "Symbol ag2412 委托失败: 超出涨跌停", None)]
    assert logs.keys("system") == []


@pytest.mark.parametrize("answer, cause", [
    (ConnectionError("link lost"), ConnectionError),
    ([0, "", {"no-order": 1}], KeyError),
    ([0, ""], ValueError),
])
def test_send_failure(account, client, logs, answer, cause):
    client.script("insert_order", answer)
    with pytest.raises(OrderException) as info:
        account.order("ag2412", 1, 3500)
    assert str(info.value).startswith("Symbol ag2412 委托失败: ")
    assert isinstance(info.value.__context__, cause)
    assert logs.keys("system") == ["order_fail"]
    reason = logs.of("system")[0][2]["reason"]
    assert cause.__name__ in reason.strip().splitlines()[-1]


def test_send_failure_with_switch(account, client, logs):
    account.ignore_order_exception = True
    client.script("insert_order", ConnectionError("link lost"))
    assert account.order("ag2412", 1, 3500) is None
    assert logs.keys("system") == ["order_fail"]
    assert logs.of("user") == [("error", "Symbol ag2412 委托失败: link lost", None)]


def test_user_log_failure_after_sending_is_a_send_failure(account, client, logs, monkeypatch):
    client.script("insert_order", ok({"order": {"order_no": 9}}))

    def broken(message, extra=None):
        raise RuntimeError("log disk full")
    monkeypatch.setattr(logs.user, "info", broken)
    with pytest.raises(OrderException, match="log disk full"):
        account.order("ag2412", 1)
    assert logs.keys("system") == ["order_fail"]


@pytest.mark.parametrize("symbol, amount, price, error", [
    (12345, 1, None, AttributeError),
    ("ag2412", "3", None, TypeError),
    ("ag2412", 1, "abc", TypeError),
    ("ag2412", None, None, TypeError),
])
def test_errors_before_sending_pass_unchanged(account, client, logs, symbol, amount, price, error):
    with pytest.raises(error):
        account.order(symbol, amount, price)
    assert client.calls == [] and logs.records == []


def test_lookup_error_passes_unchanged(account, client, logs, instruments, monkeypatch):
    def broken(symbol):
        raise KeyError(symbol)
    import korvane.mod.tradeapi.api.derivdesk as dd
    monkeypatch.setattr(dd, "get_security_info", broken)
    with pytest.raises(KeyError):
        account.order("ag2412", 1)
    assert client.calls == [] and logs.records == []


def test_subclass_hooks_are_used(dd, logs, instruments):
    class Mine(dd.TradeFutures):
        handled = []

        def _handle_exception(self, e):
            self.handled.append(str(e))
            return "handled"

        def order(self, symbol, amount, price=None, **kw):
            kw["dry_run"] = True
            return dd.TradeFutures.order(self, symbol, amount, price, **kw)
    acct = Mine("b", "a", "p")
    assert acct.order("ag2412", 1, float("nan")) == "handled"
    assert acct.buy_close("ag2412", 2)["comb_offset_flag"] == "1"
    assert acct._trader_rpc.calls == []


@pytest.fixture
def store():
    from korvane.mod.stock.data import fast_data_source as fds
    fds.reset()
    yield fds
    fds.reset()


def test_lookup_through_the_research_api(dd, logs, store):
    """Without a replaced lookup, the instrument comes from the research module's data proxy."""
    import pandas as pd
    store.load(trade_days=pd.bdate_range("2024-01-02", "2024-01-10"), instruments=[
        dict(order_book_id="AG2412", type="futures", listed_date=pd.Timestamp("2023-12-15"),
             de_listed_date=pd.Timestamp("2024-12-16"), symbol_hq="ag2412", underlying_symbol="AG"),
        dict(order_book_id="CU2402", type="futures", listed_date=pd.Timestamp("2023-02-15"),
             de_listed_date=pd.Timestamp("2024-02-19"), symbol_hq="", underlying_symbol="CU")])
    acct = dd.TradeFutures("b", "a", "p")
    assert acct.order("Ag2412", 1, dry_run=True)["instrument_id"] == "ag2412"
    assert acct.order("cu2402", 1, dry_run=True)["instrument_id"] == "cu2402"
    assert acct.order("zz9999", 1, dry_run=True)["instrument_id"] == "zz9999"
