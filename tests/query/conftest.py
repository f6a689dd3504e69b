import pytest


@pytest.fixture
def qubix_service(monkeypatch):
    """A running fake question service, with setting.QUBIX_URL pointed at it."""
    from fakes.qubix import FakeQubix
    from korvane.mod.velto import setting
    fake = FakeQubix()
    monkeypatch.setattr(setting, "QUBIX_URL", fake.url)
    try:
        yield fake
    finally:
        fake.close()


@pytest.fixture
def warnings_out(monkeypatch):
    """The engine's user log, emptied, with the user log front-end writing every level."""
    from korvane.mod.velto.utils.recorder import log
    from vlquant.utils.logger import user_normal_log
    monkeypatch.setattr(log, "key", b"")
    monkeypatch.setattr(log, "limited", 0)
    user_normal_log.clear()
    yield user_normal_log
    user_normal_log.clear()
