import logging

import pytest

from fakes.pellio import FakePellio


@pytest.fixture
def fake():
    """A running fake trading client program on 127.0.0.1."""
    program = FakePellio()
    try:
        yield program
    finally:
        program.close()


class Records(logging.Handler):
    """Every record of the trading loggers, at every level."""

    def __init__(self):
        logging.Handler.__init__(self, logging.DEBUG)
        self.records = []

    def emit(self, record):
        self.records.append(record)

    def named(self, message):
        return [r for r in self.records if r.args and r.args[0] == message]

    def text(self):
        """Everything the records hold, as one text (messages and fields)."""
        return "\n".join("%s %r" % (r.getMessage(), getattr(r, "fields", None)) for r in self.records)


@pytest.fixture
def logs():
    logger = logging.getLogger("korvane.system_log")
    handler = Records()
    old = logger.level
    logger.setLevel(logging.DEBUG)
    logger.addHandler(handler)
    try:
        yield handler
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)


@pytest.fixture
def session(fake):
    """A connected session to the fake, handshake not yet run."""
    from korvane.mod.tradeapi.sdk.gatelink import PellioSession
    s = PellioSession("127.0.0.1", fake.port)
    try:
        yield s
    finally:
        s.close()


@pytest.fixture
def client(fake):
    from korvane.mod.tradeapi.sdk.gateclient import PellioClient
    c = PellioClient(port=fake.port)
    try:
        yield c
    finally:
        c.close()
