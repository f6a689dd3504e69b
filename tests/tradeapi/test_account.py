"""The account object, its token, the shared link and the request and reply
convention, over real TCP to the fake trading client program."""
import re

import pytest

from fakes.tradedesk import ACCOUNTS, Canned, CREDIT_TOKEN, OTHER_TOKEN, STOCK_TOKEN
from fakes.tradedesk import ACCOUNT_LIST, BAD_TOKEN, CREDIT_CODES, STOCK_CODES, position_row
from korvane.mod.tradeapi.api import stockdesk
from korvane.mod.tradeapi.api.margindesk import TradeCredit
from korvane.mod.tradeapi.api.stockdesk import TradeAPI, TraderRPC
from korvane.mod.tradeapi.sdk.gateclient import PellioClient
from korvane.utils.exception import TradeException

HANDSHAKE = 594176


def test_construction_sends_nothing(desk):
    a = TradeAPI("8800001")
    c = TradeCredit(account_id="8800001")
    assert list(vars(a)) == ["account_id", "_trader_rpc", "_trade_type", "_account_token"]
    assert (a.account_id, a._trade_type, a._account_token) == ("8800001", "0", None)
    assert (c._trade_type, c._account_token) == ("2", None)
    desk.wait_for(lambda: desk.requests_with(HANDSHAKE))
    assert [r["ReqType"] for r in desk.requests] == [HANDSHAKE]
    with pytest.raises(TypeError):
        TradeCredit()
    with pytest.raises(TypeError):
        TradeCredit("1", "2")


def test_one_link_for_every_account(desk):
    assert TraderRPC._instance is None
    accounts = [TradeAPI("8800001"), TradeCredit("8800001"), TradeAPI("8800002")]
    client = TraderRPC()
    assert isinstance(client, PellioClient) and not isinstance(client, TraderRPC)
    assert all(a._trader_rpc is client for a in accounts)
    assert TraderRPC._instance is client
    for a in accounts:
        a._get_account_token()
    assert len(desk.connections) == 1
    assert len(desk.requests_with(HANDSHAKE)) == 1
    del accounts[0]
    assert accounts[0]._get_account_token(force=True) == CREDIT_TOKEN
    assert TradeAPI("8800002")._trader_rpc is client


def test_failed_link_is_tried_again(monkeypatch):
    from fakes.tradedesk import FakeDesk
    import socket
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()  # nothing listens here
    import functools
    monkeypatch.setattr(stockdesk, "PellioClient", functools.partial(PellioClient, port=port))
    monkeypatch.setattr(TraderRPC, "_instance", None)
    with pytest.raises(OSError):
        TradeAPI("8800001")
    assert TraderRPC._instance is None
    refusing = FakeDesk(permission=False)
    try:
        monkeypatch.setattr(stockdesk, "PellioClient", functools.partial(PellioClient, port=refusing.port))
        with pytest.raises(Exception, match="认证失败，请确认客户端是否开启"):
            TradeAPI("8800001")
        assert TraderRPC._instance is None
    finally:
        refusing.close()
    fake = FakeDesk(accounts=ACCOUNTS)
    try:
        monkeypatch.setattr(stockdesk, "PellioClient", functools.partial(PellioClient, port=fake.port))
        a = TradeAPI("8800001")
        assert a._get_account_token() == STOCK_TOKEN
    finally:
        TraderRPC._instance.close()
        fake.close()


def test_token_fetched_once_and_again_with_force(desk):
    a = TradeAPI("8800001")
    assert a._get_account_token() == STOCK_TOKEN
    assert a._get_account_token() == STOCK_TOKEN
    requests = desk.requests_with(ACCOUNT_LIST)
    assert len(requests) == 1
    body = dict(requests[0])
    assert list(body) == ["ReqType", "params", "id"]  # no method
    assert body["params"] == {"action": "getOnlineAccount"}
    desk.rows(STOCK_CODES["portfolio"], [{"AvailableValue": 1, "MarketValue": 2, "TotalAssets": 3, "FrozenValue": 4}])
    a.portfolio
    a.portfolio
    assert len(desk.requests_with(ACCOUNT_LIST)) == 1
    desk.accounts[1]["fund_token"] = "tok-S-new"
    assert a._get_account_token(force=True) == "tok-S-new"
    assert a._get_account_token(force=True) == "tok-S-new"
    assert len(desk.requests_with(ACCOUNT_LIST)) == 3
    # a forced fetch that finds nothing keeps the earlier token
    desk.accounts[:] = []
    with pytest.raises(TradeException):
        a._get_account_token(force=True)
    assert a._account_token == "tok-S-new"


def test_stock_and_credit_take_their_own_entries(desk):
    assert TradeAPI("8800001")._get_account_token() == STOCK_TOKEN
    assert TradeCredit("8800001")._get_account_token() == CREDIT_TOKEN
    assert TradeAPI("8800002")._get_account_token() == OTHER_TOKEN


@pytest.mark.parametrize("account_id, refusal, reason", [
    ("9999999", "no-error", "该账户不存在!"),
    (8800001, "no-error", "该账户不存在!"),  # a number is not the text of its digits
    ("9999999", "客户端未登录", "客户端未登录"),
    ("9999999", None, "该账户不存在!"),  # an error without message
])
def test_no_matching_account(desk, account_id, refusal, reason):
    if refusal != "no-error":
        desk.refuse(ACCOUNT_LIST, refusal)
    a = TradeAPI(account_id)
    with pytest.raises(TradeException) as info:
        a._get_account_token()
    rid = desk.requests_with(ACCOUNT_LIST)[-1]["id"]
    assert str(info.value) == "获取账户(%s)：失败(%s)." % (rid, reason)
    assert info.value.error == str(info.value)
    assert a._account_token is None


def test_credit_account_without_credit_entry(desk):
    c = TradeCredit("8800002")
    with pytest.raises(TradeException, match=r"^获取账户\(.+\)：失败\(该账户不存在!\)\.$"):
        c.positions
    assert desk.requests_with(CREDIT_CODES["positions"]) == []


@pytest.mark.parametrize("reply", [{"result": {"Accounts": []}}, {}, {"result": None}, {"result": [1]},
                                   {"error": "text"}])
def test_reply_without_id(desk, reply):
    a = TradeAPI("8800001")
    a._trader_rpc = Canned(reply)
    with pytest.raises(TradeException) as info:
        a._get_account_token()
    assert str(info.value) == "获取账户(None)：失败(该账户不存在!)."


@pytest.mark.parametrize("entries, error", [
    ([{"TradeType": "0", "fund_token": "t"}], KeyError),
    ([{"AccountID": "8800001", "fund_token": "t"}], KeyError),
    ([{"AccountID": "8800001", "TradeType": "0"}], KeyError),
])
def test_malformed_account_entries(desk, entries, error):
    desk.accounts[:] = entries
    with pytest.raises(error):
        TradeAPI("8800001")._get_account_token()


def test_entry_checks_trade_type_only_after_id(desk):
    desk.accounts[:] = [{"AccountID": "other"}, {"AccountID": "8800001", "TradeType": "0", "fund_token": "t1"},
                        {"AccountID": "8800001", "TradeType": "0", "fund_token": "t2"}]
    assert TradeAPI("8800001")._get_account_token() == "t1"


def test_del_drops_only_the_reference(desk, logs):
    a = TradeAPI("8800001")
    a._get_account_token()
    client = a._trader_rpc
    a.__del__()
    assert "_trader_rpc" not in vars(a)
    a.__del__()  # absent: nothing happens
    with pytest.raises(TradeException, match="^账号持仓查询失败: (.|\n)*AttributeError"):
        a.positions  # a query without its link fails as a query does
    assert logs.messages() == ["positions_fail"]
    b = TradeAPI("8800002")
    assert b._trader_rpc is client
    assert b._get_account_token() == OTHER_TOKEN


# ----------------------------------------------------------------- convention

QUERIES = [
    # (class, operation, ReqType, FunID, stem, prefix)
    (TradeAPI, "portfolio", 1201, 500016, "portfolio", "账号资金查询失败"),
    (TradeAPI, "positions", 1202, 500015, "positions", "账号持仓查询失败"),
    (TradeAPI, "get_tradelogs", 1203, 500014, "tradelogs", "账号成交查询失败"),
    (TradeAPI, "secondary_orders", 1204, 500013, "orders", "账号委托查询失败"),
    (TradeCredit, "portfolio", 1205, 501001, "portfolio", "账号资金查询失败"),
    (TradeCredit, "positions", 1206, 501002, "positions", "账号持仓查询失败"),
    (TradeCredit, "get_tradelogs", 1208, 501004, "tradelogs", "账号成交查询失败"),
    (TradeCredit, "secondary_orders", 1204, 500013, "orders", "账号委托查询失败"),
    (TradeCredit, "get_stocks", 1435, 501005, "stocks", "标的查询失败"),
]


def run(account, op):
    value = getattr(account, op)
    return value() if callable(value) else value


@pytest.mark.parametrize("cls, op, code, funid, stem, prefix", QUERIES)
def test_request_and_success_log(desk, logs, cls, op, code, funid, stem, prefix):
    desk.rows(code, [])
    account = cls("8800001")
    token = account._get_account_token()
    if op == "portfolio":
        desk.rows(code, [{"AvailableValue": 1, "MarketValue": 2, "TotalAssets": 3, "FrozenValue": 4,
                          "EnableBalance": 1, "FundAsset": 3}])
    result = run(account, op)
    assert isinstance(result, {"portfolio": dict, "positions": dict}.get(op, list))
    (sent,) = desk.requests_with(code)
    assert list(sent) == ["ReqType", "method", "params", "id"]
    assert (sent["ReqType"], sent["method"]) == (code, "stockzel")
    assert list(sent["params"].items()) == [("FunID", funid), ("fund_token", token)]
    assert logs.pairs() == [(stem + "_success", {"status": "success", "ReqType": code, "method": "stockzel",
                                                 "params": {"FunID": funid}})]
    assert list(logs.pairs()[0][1]) == ["status", "ReqType", "method", "params"]


@pytest.mark.parametrize("cls, op, code, funid, stem, prefix", QUERIES)
@pytest.mark.parametrize("message, reason", [("资金账号被锁定", "资金账号被锁定"), (None, "参数输入有误"),
                                             ("", "参数输入有误")])
def test_refusal(desk, logs, cls, op, code, funid, stem, prefix, message, reason):
    desk.refuse(code, message)
    account = cls("8800001")
    with pytest.raises(TradeException) as info:
        run(account, op)
    text = str(info.value)
    rid = desk.requests_with(code)[-1]["id"]
    assert text.startswith(prefix + ": Traceback (most recent call last):\n")
    assert re.match(r'  File "korvane/mod/tradeapi/api/deskcore\.cpp", line \d+, in account_query$',
                    text.rstrip("\n").split("\n")[-2])
    assert text.rstrip("\n").endswith("TradeException: %s(%s): %s" % (prefix, rid, reason))
    assert isinstance(info.value.__context__, TradeException)
    assert logs.pairs() == [(stem + "_fail", {"status": "fail", "ReqType": code, "method": "stockzel",
                                              "params": {"FunID": funid}})]


def test_empty_result_without_error(desk, logs):
    desk.answer(STOCK_CODES["positions"], reply=lambda r: {"result": {}})
    with pytest.raises(TradeException) as info:
        TradeAPI("8800001").positions
    rid = desk.requests_with(STOCK_CODES["positions"])[-1]["id"]
    assert str(info.value).rstrip().endswith("账号持仓查询失败(%s): 参数输入有误" % rid)
    assert logs.messages() == ["positions_fail"]
    a = TradeAPI("8800001")
    a._get_account_token()
    a._trader_rpc = Canned({"result": None})
    with pytest.raises(TradeException, match=r"账号持仓查询失败\(None\): 参数输入有误"):
        a.positions


def test_token_refused_by_the_program(desk):
    a = TradeAPI("8800001")
    a._get_account_token()
    desk.accounts[1]["fund_token"] = "tok-rotated"  # the cached token is no longer accepted
    desk.rows(STOCK_CODES["positions"], [])
    with pytest.raises(TradeException, match=BAD_TOKEN):
        a.positions
    a._get_account_token(force=True)
    assert a.positions == {}


def test_token_failure_sends_and_logs_nothing(desk, logs):
    a = TradeAPI("7777777")
    with pytest.raises(TradeException, match="获取账户"):
        a.positions
    assert desk.requests_with(STOCK_CODES["positions"]) == []
    assert logs.pairs() == []


def test_lost_link(desk, logs):
    a = TradeAPI("8800001")
    a._get_account_token()
    desk.on(STOCK_CODES["positions"], lambda conn, request: conn.drop())
    with pytest.raises(TradeException) as info:
        a.positions
    assert str(info.value).startswith("账号持仓查询失败: ")
    assert "服务端连接断开。" in str(info.value)
    assert logs.messages() == ["positions_fail"]


def test_malformed_rows_log_success_then_fail(desk, logs):
    row = position_row("600000")
    del row["CostPrice"]
    desk.rows(STOCK_CODES["positions"], [position_row("000001"), row])
    with pytest.raises(TradeException) as info:
        TradeAPI("8800001").positions
    assert str(info.value).startswith("账号持仓查询失败: ")
    assert "KeyError: 'CostPrice'" in str(info.value)
    assert str(info.value).startswith("账号持仓查询失败: Traceback (most recent call last):\n  File ")
    assert str(info.value).rstrip("\n").split("\n")[-1] == "KeyError: 'CostPrice'"
    assert logs.messages() == ["positions_success", "positions_fail"]


def test_interrupts_are_not_converted(desk, logs):
    a = TradeAPI("8800001")
    a._get_account_token()

    class Stop(object):
        def call_rpc_json(self, args):
            raise KeyboardInterrupt

    a._trader_rpc = Stop()
    with pytest.raises(KeyboardInterrupt):
        a.positions
    assert logs.pairs() == []


def test_token_never_shown(desk, logs):
    """Logs, exception texts and reprs of a run: no account token anywhere."""
    desk.rows(STOCK_CODES["positions"], [position_row("000001")])
    desk.refuse(STOCK_CODES["tradelogs"], "拒绝")
    desk.rows(CREDIT_CODES["stocks"], [{"SecurityID": "600000", "Symbol": "浦发银行"}])  # no MarketName
    texts = []
    s, c = TradeAPI("8800001"), TradeCredit("8800001")
    s.positions
    for call in (lambda: s.get_tradelogs(), lambda: c.get_stocks(), lambda: s.get_orders(order_id="x"),
                 lambda: TradeAPI("nobody").portfolio):
        try:
            call()
        except Exception as exc:
            texts.append(str(exc))
            texts.append(repr(exc))
    texts += [repr(s), repr(c), str(s), repr(TraderRPC())]
    assert len(texts) >= 6
    everything = "\n".join(texts) + logs.text()
    assert s._account_token == STOCK_TOKEN and c._account_token == CREDIT_TOKEN
    for token in (STOCK_TOKEN, CREDIT_TOKEN, OTHER_TOKEN):
        assert token not in everything
