import importlib.util

import pytest

MODULE = "korvane.mod.tradeapi.api.derivdesk"

if importlib.util.find_spec(MODULE) is None:  # the extension is not part of this build
    collect_ignore_glob = ["test_*.py"]

PASSWORD = "Tr4de-Pa55-91x"


class Recorder(object):
    """A logger with the trading loggers' calls; keeps (level, text, extra)."""

    def __init__(self, records, name):
        self._records = records
        self._name = name

    def _rec(self, level, message, extra):
        self._records.append((self._name, level, message, extra))

    def debug(self, message, extra=None):
        self._rec("debug", message, extra)

    def info(self, message, extra=None):
        self._rec("info", message, extra)

    def warn(self, message, extra=None):
        self._rec("warn", message, extra)
        return "warned"

    def error(self, message, extra=None):
        self._rec("error", message, extra)


class Logs(object):
    def __init__(self):
        self.records = []
        self.system = Recorder(self.records, "system")
        self.user = Recorder(self.records, "user")

    def keys(self, logger="system"):
        return [r[2] for r in self.records if r[0] == logger]

    def of(self, logger):
        return [(r[1], r[2], r[3]) for r in self.records if r[0] == logger]


@pytest.fixture
def dd():
    import importlib
    return importlib.import_module(MODULE)


@pytest.fixture
def logs(dd, monkeypatch):
    found = Logs()
    monkeypatch.setattr(dd, "system_log", found.system)
    monkeypatch.setattr(dd, "user_log", found.user)
    return found


class Instruments(object):
    """get_security_info over a table symbol -> instrument; records the lookups."""

    def __init__(self):
        self.table = {}
        self.asked = []

    def __call__(self, symbol):
        self.asked.append(symbol)
        found = self.table.get(symbol)
        if isinstance(found, tuple):  # ("hq", text): an instrument with that symbol_hq
            return Inst(found[1])
        return found


class Inst(object):
    def __init__(self, symbol_hq):
        self.symbol_hq = symbol_hq


@pytest.fixture
def instruments(dd, monkeypatch):
    found = Instruments()
    monkeypatch.setattr(dd, "get_security_info", found)
    return found


@pytest.fixture
def account(dd, logs, instruments):
    return dd.TradeFutures("9999", "81001", PASSWORD)


@pytest.fixture
def client(account):
    return account._trader_rpc
