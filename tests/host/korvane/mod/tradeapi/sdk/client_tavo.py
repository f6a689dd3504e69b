"""Stand-in for ``korvane.mod.tradeapi.sdk.client_tavo``: the futures gateway client.

A ``GatewayClient`` answers from a script that tests write per gateway method,
and records every call it is given, in order, in ``calls``:

    client.script("query_asset", ok({"available": 1000, ...}))
    client.script("query_position", [ok(rec1), ok(rec2)])      # streamed
    client.script("insert_order", lambda params: ok({"order": {"order_no": 7}}))
    client.script("query_trade", ConnectionError("gone"))      # call_rpc raises

A reply is the list ``[code, msg, result]``; ``make_return(code, msg, result)``
gives ``{"success": code == 0, "msg": msg, "result": result}``. A streamed
method without a script answers with one empty-result reply; a plain method
without one answers with a failed reply.

Every client made is appended to the class list ``GatewayClient.made``; a
test makes the next construction fail by setting ``GatewayClient.refuse`` to
an exception. The password is not kept: only a salted digest, so a test can
check which password the client was given (``password_is``).
"""
import copy
import hashlib
import os

EMPTY_MSG = "查询结果为空"


def ok(result):
    """A successful reply carrying `result`."""
    return [0, "", result]


def fail(msg, code=-1):
    """A failed reply carrying the reason `msg`."""
    return [code, msg, None]


class GatewayClient(object):
    made = []
    refuse = None

    def __init__(self, broker_id, account_id, password):
        self.broker_id = broker_id
        self.account_id = account_id
        refuse = GatewayClient.refuse
        if refuse is not None:
            GatewayClient.refuse = None
            raise refuse
        self._salt = os.urandom(8)
        self._digest = hashlib.sha256(self._salt + str(password).encode("utf-8")).digest()
        self._password_type = type(password)
        self.scripts = {}
        self.calls = []
        GatewayClient.made.append(self)

    def __repr__(self):
        return "GatewayClient(broker_id=%r, account_id=%r)" % (self.broker_id, self.account_id)

    def password_is(self, text):
        return (self._password_type is type(text)
                and hashlib.sha256(self._salt + str(text).encode("utf-8")).digest() == self._digest)

    def script(self, method, answer):
        """Answer `method` with `answer`: a reply, a list of replies (streamed),
        a callable taking the parameter dict, or an exception to raise."""
        self.scripts[method] = answer

    def methods(self):
        """The names of the gateway methods called so far, in order."""
        return [c[1] for c in self.calls if c[0] == "call_rpc"]

    def call_rpc(self, method, params, stream=False):
        self.calls.append(("call_rpc", method, copy.deepcopy(params), {"stream": stream}))
        answer = self.scripts.get(method)
        if answer is None:
            answer = [fail(EMPTY_MSG)] if stream else fail("未知的方法 %s" % method)
        if isinstance(answer, BaseException):
            raise answer
        if callable(answer):
            answer = answer(params)
        if stream:
            return iter(list(answer))
        return answer

    def make_return(self, *reply):
        self.calls.append(("make_return", reply))
        code, msg, result = reply
        return {"success": code == 0, "msg": msg, "result": result}
