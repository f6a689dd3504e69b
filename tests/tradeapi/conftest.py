import functools
import logging

import pytest


class Records(logging.Handler):
    """Every record of the trading loggers, at every level."""

    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def pairs(self):
        """(message, fields) of each info or error record, in order (the link's
        debug records of every frame left out)."""
        return [(r.args[0] if r.args else r.getMessage(), getattr(r, "fields", None)) for r in self.records
                if r.levelno >= logging.INFO]

    def messages(self):
        return [m for m, _ in self.pairs()]

    def text(self):
        return "\n".join("%s %r" % (r.getMessage(), getattr(r, "fields", None)) for r in self.records)


@pytest.fixture
def logs():
    handlers = []
    for name in ("korvane.system_log", "korvane.user_log"):
        logger = logging.getLogger(name)
        handler = Records()
        handlers.append((logger, handler, logger.level))
        logger.setLevel(logging.DEBUG)
        logger.addHandler(handler)
    try:
        yield handlers[0][1]
    finally:
        for logger, handler, level in handlers:
            logger.removeHandler(handler)
            logger.setLevel(level)


@pytest.fixture(autouse=True)
def clock(limiter_clock):
    """Every test of the account queries runs on the limiter's test clock."""
    return limiter_clock


@pytest.fixture
def desk(monkeypatch):
    """The fake program with three online accounts; TraderRPC's link made anew against it."""
    from fakes.tradedesk import FakeDesk
    from korvane.mod.tradeapi.api import stockdesk
    from korvane.mod.tradeapi.sdk.gateclient import PellioClient
    from fakes.tradedesk import ACCOUNTS
    fake = FakeDesk(accounts=ACCOUNTS)
    monkeypatch.setattr(stockdesk, "PellioClient", functools.partial(PellioClient, port=fake.port))
    stockdesk.TraderRPC._instance = None
    try:
        yield fake
    finally:
        client = stockdesk.TraderRPC._instance
        stockdesk.TraderRPC._instance = None
        if client is not None:
            client.close()
        fake.close()


@pytest.fixture
def stock(desk):
    from korvane.mod.tradeapi.api.stockdesk import TradeAPI
    return TradeAPI("8800001")


@pytest.fixture
def credit(desk):
    from korvane.mod.tradeapi.api.margindesk import TradeCredit
    return TradeCredit("8800001")
