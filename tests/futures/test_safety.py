"""The account password never reaches a log record, a repr, an exception text or a locals dump."""
import logging
import traceback

import pytest

from korvane.mod.tradeapi.sdk.client_tavo import GatewayClient, fail, ok

PASSWORD = "Zq9-secret-Xw7"


def dumps(exc):
    text = "".join(traceback.TracebackException.from_exception(exc, capture_locals=True).format())
    return text + str(exc) + repr(exc)


def test_password_stays_out_of_logs_reprs_and_tracebacks(dd, instruments, caplog):
    caplog.set_level(logging.DEBUG)
    seen = []
    acct = dd.TradeFutures("9999", "81001", PASSWORD)
    client = acct._trader_rpc
    seen += [repr(acct), str(acct), repr(client)]

    client.script("insert_order", ok({"order": {"order_no": 1}}))
    acct.order("ag2412", 1, 3500)
    acct.order("ag2412", 0)
    seen.append(repr(acct.order("ag2412", 1, dry_run=True)))
    for answer in (fail("拒绝"), ConnectionError("gone"), [0, "", {}]):
        client.script("insert_order", answer)
        with pytest.raises(Exception) as info:
            acct.order("ag2412", 1, 3500)
        seen.append(dumps(info.value))
    with pytest.raises(Exception) as info:
        acct.order("ag2412", 1, float("nan"))
    seen.append(dumps(info.value))
    acct.ignore_order_exception = True
    acct.order("ag2412", 1, float("inf"))
    client.script("insert_order", ConnectionError("gone"))
    acct.order("ag2412", 1)

    for method, read in (("query_asset", lambda: acct.portfolio), ("query_position", lambda: acct.positions),
                         ("query_order", acct.get_orders), ("query_trade", acct.get_tradelogs),
                         ("query_transfer_serial", acct.get_transfers), ("cancel_order", lambda: acct.cancel_order(5))):
        client.script(method, RuntimeError("broken"))
        with pytest.raises(Exception) as info:
            read()
        seen.append(dumps(info.value))
    client.script("cancel_order", ok({"order": {"order_no": 5}}))
    acct.cancel_order(5)

    GatewayClient.refuse = ConnectionError("login refused")
    with pytest.raises(ConnectionError) as info:
        dd.TradeFutures("9999", "81001", PASSWORD)
    # The client's own frame holds its arguments; what the account adds must not.
    seen.append("".join(traceback.format_exception(type(info.value), info.value, info.value.__traceback__)))
    seen.append(str(info.value) + repr(info.value))

    assert len(caplog.records) >= 10  # the trading loggers did write
    for record in caplog.records:
        seen += [record.getMessage(), repr(record.args), repr(getattr(record, "fields", None)),
                 repr(vars(record))]
    seen.append(caplog.text)
    leaks = [s for s in seen if PASSWORD in s]
    assert leaks == []
