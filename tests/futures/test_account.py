"""The futures account: side codes, construction, gateway link, the order-exception switch."""
import pytest

from korvane.mod.tradeapi.sdk.client_tavo import GatewayClient
from korvane.utils.exception import OrderException, TradeException


@pytest.mark.parametrize("code, name", [(1, "BUY"), (2, "SALE"), (4, "PURCHASE"), (5, "REDEEM"),
                                        (3, 3), (0, 0), ("1", "1"), (None, None)])
def test_side_revert(dd, code, name):
    assert dd.SIDE.revert(code) == name


def test_side_is_its_own_enumeration(dd):
    from korvane.mod.tradeapi.api import stockdesk
    assert [(m.name, m.value) for m in dd.SIDE] == [("BUY", 1), ("SALE", 2), ("PURCHASE", 4), ("REDEEM", 5)]
    assert issubclass(dd.SIDE, stockdesk.SideMixin)
    assert dd.SIDE is not stockdesk.SIDE
    assert dd.TradeFutures.SIDE is dd.SIDE
    assert issubclass(dd.TradeFutures, stockdesk.TradeAPI)
    assert dd.__all__ == ["TradeFutures"]


def test_construction_keeps_texts_and_defaults(dd, logs, monkeypatch):
    monkeypatch.setenv("KORVANE_USER_ID", "researcher-7")
    acct = dd.TradeFutures(9999, 81001, 123456)
    assert list(vars(acct)) == ["broker_id", "account_id", "password", "encoding", "user_id", "order_policy",
                                "ignore_order_exception", "_trader_rpc"]
    assert (acct.broker_id, acct.account_id, acct.encoding, acct.user_id) == ("9999", "81001", "utf-8", "researcher-7")
    assert acct.order_policy is None and acct.ignore_order_exception is False
    client = acct._trader_rpc
    assert isinstance(client, GatewayClient)
    assert (client.broker_id, client.account_id) == ("9999", "81001")
    assert client.password_is("123456")
    assert not hasattr(acct, "_account_token") and not hasattr(acct, "_trade_type")


def test_construction_by_keyword_and_position(dd, logs):
    hook = lambda *a: None
    by_kw = dd.TradeFutures(password="p", account_id="a", broker_id="b", order_policy=hook,
                            ignore_order_exception=1, encoding="gbk")
    by_pos = dd.TradeFutures("b", "a", "p", "gbk", 1, hook)
    for acct in (by_kw, by_pos):
        assert (acct.broker_id, acct.account_id, acct.encoding) == ("b", "a", "gbk")
        assert acct.order_policy is hook and acct.ignore_order_exception == 1
    assert by_kw._trader_rpc is not by_pos._trader_rpc


def test_two_accounts_hold_two_clients_and_reconnect_replaces(dd, logs):
    a = dd.TradeFutures("b", "a", "p")
    b = dd.TradeFutures("b", "a", "p")
    assert a._trader_rpc is not b._trader_rpc
    first = a._trader_rpc
    assert a._connect_rpc() is None
    assert a._trader_rpc is not first and isinstance(a._trader_rpc, GatewayClient)


def test_constructor_passes_client_failure_and_destroys_cleanly(dd, logs, monkeypatch):
    import gc
    import sys
    unraisable = []
    monkeypatch.setattr(sys, "unraisablehook", unraisable.append)
    GatewayClient.refuse = ConnectionError("gateway down")
    with pytest.raises(ConnectionError, match="gateway down"):
        dd.TradeFutures("b", "a", "p")
    gc.collect()
    assert unraisable == []


def test_constructor_passes_user_id_failure(dd, logs, monkeypatch):
    made = len(GatewayClient.made)

    def broken():
        raise LookupError("no user")
    monkeypatch.setattr(dd, "get_user_id", broken)
    with pytest.raises(LookupError):
        dd.TradeFutures("b", "a", "p")
    assert len(GatewayClient.made) == made


def test_del_releases_client(account):
    account.__del__()
    assert not hasattr(account, "_trader_rpc")
    account.__del__()  # a second time (or after a failed construction): nothing to release


def test_register_push_fails_before_anything_is_sent(account, client):
    with pytest.raises(AttributeError):
        account.register_push(lambda *a: None)
    assert client.calls == []


@pytest.mark.parametrize("switch, exc, raised", [
    (False, OrderException("refused A"), True),
    (False, TradeException("refused B"), True),
    (True, TradeException("not an order"), True),
    (True, ValueError("plain"), True),
    (True, OrderException("refused C"), False),
    ("yes", OrderException("refused D"), False),
    (0, OrderException("refused E"), True),
])
def test_handle_exception_switch(account, logs, switch, exc, raised):
    account.ignore_order_exception = switch
    if raised:
        with pytest.raises(type(exc)) as info:
            account._handle_exception(exc)
        assert info.value is exc
        assert logs.records == []
    else:
        assert account._handle_exception(exc) is None
        assert logs.of("user") == [("error", str(exc), None)]


def test_handle_exception_counts_subclasses(account, logs):
    class Refused(OrderException):
        pass
    account.ignore_order_exception = True
    assert account._handle_exception(Refused("sub")) is None
    assert logs.of("user") == [("error", "sub", None)]


def test_import_builds_research_proxy_and_opens_nothing(py):
    out = py("""
        import sys
        import korvane.mod.tradeapi.api.derivdesk as dd
        from korvane.mod.tradeapi.sdk.client_tavo import GatewayClient
        labcalls = sys.modules["korvane.mod.velto.research.labcalls"]
        print(labcalls.default_data_proxy is not None, dd.get_security_info is labcalls.get_security_info,
              len(GatewayClient.made))
    """)
    assert out.stdout.split() == ["True", "True", "0"]
