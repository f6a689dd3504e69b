"""The fake trading client program, grown to answer the stock and credit
account requests (stand-in for the remote peer; tests only, never shipped).

`FakeDesk` is a `FakePellio` that also serves:

- the online-account list (594177, ``action`` "getOnlineAccount"): the
  entries of ``accounts`` (dicts with ``AccountID``, ``TradeType`` and
  ``fund_token``);
- the account-data queries (``method`` "stockzel"), per request code: the
  rows given with ``rows(code, rows)``, answered as ``{"result": {"Array":
  rows}}`` when the request's ``fund_token`` belongs to an online account,
  else refused with ``{"error": {"message": "账户令牌无效"}}``;
  ``refuse(code, message)`` refuses a code with that message (None: an
  ``error`` without ``message``);
- the instruction query (151553): ``{"result": {"orders": instructions}}``,
  or a refusal with ``msg`` (``refuse_instructions``);
- the push subscription (1601): accepted with ``{"result": {"Subkey": ...}}``
  unless ``refuse(1601, ...)``; ``push_order(order)`` then sends
  ``{"params": order}`` as a Push to every connection.

Everything travels as GBK JSON, Chinese text included. Run as a program
(``python -m fakes.tradedesk``) it prints its port and serves one stock and
one credit account with a few positions until killed.
"""
import sys
import time

from fakes.pellio import FakePellio

ACCOUNT_LIST = 594177
INSTRUCTIONS = 151553
SUBSCRIBE = 1601
STOCK_CODES = {"portfolio": 1201, "positions": 1202, "tradelogs": 1203, "orders": 1204}
CREDIT_CODES = {"portfolio": 1205, "positions": 1206, "tradelogs": 1208, "orders": 1204, "stocks": 1435}
BAD_TOKEN = "账户令牌无效"

# Online accounts of the tests: one account id with a credit entry first and a
# stock entry second, and a second stock account.
STOCK_TOKEN = "tok-S-5f1e9a77c2"
CREDIT_TOKEN = "tok-C-0b3d41e8aa"
OTHER_TOKEN = "tok-X-99aa11bb22"
ACCOUNTS = [
    {"AccountID": "8800001", "TradeType": "2", "fund_token": CREDIT_TOKEN},
    {"AccountID": "8800001", "TradeType": "0", "fund_token": STOCK_TOKEN},
    {"AccountID": "8800002", "TradeType": "0", "fund_token": OTHER_TOKEN},
]


class FakeDesk(FakePellio):
    def __init__(self, accounts=(), **kwargs):
        FakePellio.__init__(self, **kwargs)
        self.accounts = [dict(a) for a in accounts]
        self.instructions = []
        self._rows = {}
        self._refusals = {}
        self._instruction_refusal = None
        self.answer(ACCOUNT_LIST, reply=self._account_list)
        self.answer(INSTRUCTIONS, reply=self._instruction_reply)
        self.answer(SUBSCRIBE, reply=self._subscribe_reply)

    # -- scripting
    def rows(self, code, rows):
        self._rows[code] = rows
        self.answer(code, reply=self._data_reply)

    def refuse(self, code, message):
        self._refusals[code] = message
        if code not in (ACCOUNT_LIST, INSTRUCTIONS, SUBSCRIBE):
            self.answer(code, reply=self._data_reply)

    def refuse_instructions(self, msg):
        self._instruction_refusal = msg

    def push_order(self, order):
        self.push({"params": order})

    # -- replies
    def _tokens(self):
        return set(a.get("fund_token") for a in self.accounts)

    def _error(self, code):
        message = self._refusals[code]
        return {"error": {} if message is None else {"message": message}}

    def _account_list(self, request):
        if ACCOUNT_LIST in self._refusals:
            return self._error(ACCOUNT_LIST)
        return {"result": {"Accounts": self.accounts}}

    def _data_reply(self, request):
        code = request.get("ReqType")
        if code in self._refusals:
            return self._error(code)
        params = request.get("params") or {}
        if params.get("fund_token") not in self._tokens():
            return {"error": {"message": BAD_TOKEN}}
        return {"result": {"Array": self._rows.get(code, [])}}

    def _instruction_reply(self, request):
        if self._instruction_refusal is not None:
            return {"msg": self._instruction_refusal}
        return {"result": {"orders": self.instructions}}

    def _subscribe_reply(self, request):
        if SUBSCRIBE in self._refusals:
            return self._error(SUBSCRIBE)
        return {"result": {"Subkey": request.get("params", {}).get("Subkey")}}


class Canned(object):
    """A link that answers every request with one reply (the real link only
    hands back replies that carry the request's id)."""

    def __init__(self, reply):
        self.reply = reply
        self.requests = []

    def call_rpc_json(self, args):
        self.requests.append(args)
        return self.reply


def position_row(code, amount=100, cost=10.0, price=10.5, name="平安银行"):
    """A stock position row as the program writes it."""
    return {
        "SecurityID": code, "SecurityName": name, "ActualAmt": amount, "FrozenQty": 0,
        "AvailableStockBalance": amount, "MarketValue": round(amount * price, 2),
        "CostPrice": cost, "MarketPrice": price,
    }


def clock_of(seconds):
    return seconds // 3600 % 24, seconds // 60 % 60, seconds % 60


def pushed_order(n, code="600000"):
    """The n-th order push of a day as the program writes it (three a second from 09:30:00)."""
    return {
        "SecurityID": code, "SecurityName": "浦发银行", "OrderID": str(100000 + n), "OrderQty": 100 * (n % 9 + 1),
        "Side": n % 2, "OrderPrice": 10.0 + n % 50 / 100.0, "OrderType": 0, "OrderDate": "20240105",
        "OrderEntryTime": "%02d:%02d:%02d" % clock_of(34200 + n // 3), "OrderStatusMsg": "已报",
        "TradeVolume": 0, "AvgPx": 0.0,
    }


def main():
    fake = FakeDesk(accounts=[
        {"AccountID": "8800001", "TradeType": "0", "fund_token": "tok-stock-8800001"},
        {"AccountID": "8800001", "TradeType": "2", "fund_token": "tok-credit-8800001"},
    ])
    fake.rows(STOCK_CODES["positions"], [position_row("000001"), position_row("600000", name="浦发银行")])
    fake.rows(CREDIT_CODES["stocks"], [{"SecurityID": "600000", "Symbol": "浦发银行", "MarketName": "上海A股"}])
    sys.stdout.write("%d\n" % fake.port)
    sys.stdout.flush()
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
