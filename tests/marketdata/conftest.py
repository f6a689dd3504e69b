import importlib

import pytest

from vlquant.model.instrument import Instrument
from vlquant.utils.logger import system_log


@pytest.fixture(scope="session")
def lq():
    return importlib.import_module("korvane.mod.stock.data.livequotes")


class StubApi(object):
    """A web API client whose ordnax_request answers from a list (or a
    callable of the keywords) and records every call."""

    def __init__(self, *answers):
        self.answers = list(answers)
        self.calls = []

    def ordnax_request(self, **kwargs):
        self.calls.append(kwargs)
        answer = self.answers.pop(0) if len(self.answers) > 1 else self.answers[0]
        if isinstance(answer, BaseException) or (isinstance(answer, type) and issubclass(answer, BaseException)):
            raise answer
        return answer(kwargs) if callable(answer) else answer


@pytest.fixture
def stub_api(lq, monkeypatch):
    """Install a StubApi as the module's vl_api: stub_api(answer, ...)."""
    def install(*answers):
        api = StubApi(*answers)
        monkeypatch.setattr(lq, "vl_api", api)
        return api
    return install


@pytest.fixture
def make_request(lq, stub_api):
    """make_request(class name, instrument, (start, end), answer, ..., inst=None, **kwargs):
    a request of the module over the range whose vl_api (kept as `.api`)
    answers with the given answers; `inst` replaces the instrument."""
    def make(cls_name, default_inst, span, *answers, inst=None, **kwargs):
        api = stub_api(*answers)
        req = getattr(lq, cls_name)(inst or default_inst, **kwargs)
        req.set_start(span[0])
        req.set_end(span[1])
        req.api = api
        return req
    return make


def make_instrument(order_book_id="600000.XSHG", **fields):
    """An instrument record; pass symbol_hq / market_hq to give it quote codes."""
    record = {"order_book_id": order_book_id, "listed_date": "1999-11-10", "de_listed_date": "0000-00-00"}
    record.update(fields)
    return Instrument(record)


@pytest.fixture
def instrument():
    return make_instrument


@pytest.fixture
def syslog():
    """The host engine's system_log stand-in, emptied."""
    system_log.clear()
    yield system_log
    system_log.clear()


@pytest.fixture
def extras(syslog):
    """extras(message): the `extra` mappings of the system log lines with this message."""
    return lambda message: [extra for (_level, msg, extra) in syslog.records if msg == message]
