"""The paper account view over a state persisted by the real portfolio."""
import datetime
import gc

import pytest

from paper import papermarket as pm

NOW = datetime.datetime(2024, 3, 4, 14, 5, 9, 123456)
STAMP = "2024-03-04T14:05:09"
OPTION_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount", "pos_value",
               "pos_type", "pos_direction", "margin", "markup", "position_date"]


class FakeNow(object):
    """Stands for the datetime module: datetime.now() answers the set times in turn."""

    def __init__(self, *times):
        self.times = list(times)
        fake = self

        class FixedDatetime(datetime.datetime):
            @classmethod
            def now(cls, tz=None):
                return fake.times.pop(0) if len(fake.times) > 1 else fake.times[0]

        self.datetime = FixedDatetime


@pytest.fixture
def qrpaper(monkeypatch):
    from korvane.mod.velto.modules.qrcelery_utils import qrpaper
    monkeypatch.setattr(qrpaper, "datetime", FakeNow(NOW))
    return qrpaper


class Journal(list):
    """What the market mods were asked, in order; `register` swaps their broker."""


@pytest.fixture
def markets():
    """The paper market mods registered under their names; their journal."""
    from vlquant import mod as host_mod
    from vlquant.environment import Environment
    journal = Journal()
    saved = {name: host_mod.MOD_REGISTRY.get(name) for name in pm.MARKET_MODS}

    def register(broker_cls):
        cls = pm.make_market_mod(journal, broker_cls)
        for name in pm.MARKET_MODS:
            host_mod.MOD_REGISTRY[name] = (cls, {})

    register(pm.StatefulBroker)
    journal.register = register
    yield journal
    gc.collect()
    for name, entry in saved.items():
        if entry is None:
            host_mod.MOD_REGISTRY.pop(name, None)
        else:
            host_mod.MOD_REGISTRY[name] = entry
    Environment.del_instance()


class RecordingProvider(object):
    """The engine persist provider, recording the keys it is asked for."""
    loads = []

    def __init__(self, path):
        from vlquant.utils.disk_persist_provider import DiskPersistProvider
        self.inner = DiskPersistProvider(path)

    def load(self, key):
        RecordingProvider.loads.append(key)
        return self.inner.load(key)


@pytest.fixture
def recorded(qrpaper, monkeypatch):
    RecordingProvider.loads = []
    monkeypatch.setattr(qrpaper, "DiskPersistProvider", RecordingProvider)
    return RecordingProvider.loads


def view(qrpaper, path, market="stock", frequency="DAILY", paper_id="P-1", capital=100000):
    return qrpaper.QrPaper(market, frequency, paper_id, capital, str(path))


def built(qrpaper, path, **kwargs):
    """A view whose portfolio is built; the caller keeps it, since destroying
    it drops the run context."""
    paper = view(qrpaper, path, **kwargs)
    paper.portfolio
    return paper


def restored_directly(path):
    """The persisted portfolio restored without the view, in a context of its own."""
    from vlquant.environment import Environment
    from vlquant.utils.disk_persist_provider import DiskPersistProvider
    previous = Environment._env
    env = Environment(None)
    try:
        pm.equip(env)
        portfolio = pm.fresh_portfolio()
        portfolio.set_state(DiskPersistProvider(str(path)).load("portfolio"))
        rows = [row for _, p in portfolio.positions.items() for row in p.output_json()]
        return (portfolio.total_value, portfolio.available_cash, portfolio.market_value, portfolio.pnl), rows
    finally:
        Environment._env = previous


def test_constructor_keeps_its_arguments_and_builds_nothing(qrpaper, markets, tmp_path):
    from vlquant.environment import Environment
    from vlquant.utils.disk_persist_provider import DiskPersistProvider
    Environment.del_instance()
    paper = qrpaper.QrPaper(path=str(tmp_path), capital_base=5, paper_id="id", frequency="MINUTE",
                            stock_market="Stock")
    attrs = vars(paper)
    assert list(attrs)[:4] == ["stock_market", "frequency", "paper_id", "capital_base"]
    assert [attrs[k] for k in list(attrs)[:4]] == ["Stock", "MINUTE", "id", 5]
    assert list(attrs) == ["stock_market", "frequency", "paper_id", "capital_base", "cluster_conn"]
    assert isinstance(paper.cluster_conn, DiskPersistProvider)
    assert Environment._env is None and markets == []
    with pytest.raises(TypeError):
        qrpaper.QrPaper("stock", "DAILY", "id", 5)


def test_figures_and_rows_of_the_persisted_state(qrpaper, markets, tmp_path):
    pm.write_state(tmp_path)
    figures, expected_rows = restored_directly(tmp_path)
    paper = view(qrpaper, tmp_path)
    assert (paper.total_asset_value, paper.ending_cash, paper.market_value, paper.profit_and_loss) == figures
    assert paper.ending_cash == 50000.0 - 1000.0 + 20000.0

    rows = paper.positions
    assert [r["asset_code"] for r in rows] == [pm.STOCK, pm.OPTION, pm.OPTION]
    assert [r["pos_direction"] for r in rows] == ["LONG", "LONG", "SHORT"]
    assert [list(r) for r in rows[1:]] == [OPTION_KEYS, OPTION_KEYS]
    assert [r["pos_amount"] for r in rows] == [300, 4, 2]
    assert all(r["position_date"] == STAMP for r in rows)
    assert [{k: v for k, v in r.items() if k != "position_date"} for r in rows] == expected_rows


def test_the_run_context_is_built_through_the_simulation_configuration(qrpaper, markets, tmp_path):
    from vlquant.environment import Environment
    from vlquant.model.bar import BarMap
    paper = view(qrpaper, tmp_path, market="STOCK", frequency="MINUTE", capital=123456)
    portfolio = paper.portfolio
    env = Environment.get_instance()
    assert markets == [("start_up", env)]
    assert env.config.base.frequency == "1m"
    assert dict(env.config.base.accounts) == {"stock": 123456}
    assert [name for name, section in env.config.mod.items() if section["enabled"]] == ["velto", "stock_paper"]
    assert env.calendar_dt == NOW
    assert isinstance(env.bar_dict, BarMap) and env.bar_dict.dt == NOW
    assert env.bar_dict[pm.STOCK].datetime == NOW
    assert portfolio is env.broker.portfolio and env.broker.handed_out == 1
    assert env.portfolio is portfolio


@pytest.mark.parametrize("market, mod, account", [
    ("stock", "stock_paper", "stock"), ("Futures", "stock_paper", "stock"), ("stkfus", "stock_paper", "stock"),
    ("METAL", "metal_paper", "metal"), ("forex", "forex_paper", "forex"), ("fund", "fund_paper", "fund"),
    ("tick", "tick", "stock"),
])
def test_each_market_starts_its_own_mod(qrpaper, markets, tmp_path, market, mod, account):
    from vlquant.environment import Environment
    paper = built(qrpaper, tmp_path, market=market, capital=7)
    config = Environment.get_instance().config
    assert [n for n, s in config.mod.items() if s["enabled"]] == ["velto", mod]
    assert dict(config.base.accounts) == {account: 7}


def test_tick_market_runs_at_tick_frequency_whatever_the_view_says(qrpaper, markets, tmp_path, monkeypatch):
    from vlquant.environment import Environment
    made = []

    class Recorded(qrpaper.BarMap):
        def __init__(self, data_proxy, frequency):
            made.append((data_proxy, frequency))
            super(Recorded, self).__init__(data_proxy, frequency)

    monkeypatch.setattr(qrpaper, "BarMap", Recorded)
    paper = built(qrpaper, tmp_path, market="tick", frequency="DAILY")
    env = Environment.get_instance()
    assert env.config.base.frequency == "tick" and made == [(env.data_proxy, "tick")]


@pytest.mark.parametrize("frequency, code", [("DAILY", "1d"), ("MINUTE", "1m"), ("TICK", "tick")])
def test_frequency_names(qrpaper, markets, tmp_path, frequency, code):
    from vlquant.environment import Environment
    paper = built(qrpaper, tmp_path, frequency=frequency)
    assert Environment.get_instance().config.base.frequency == code


@pytest.mark.parametrize("market, frequency, error", [
    ("stock", "tick", KeyError), ("stock", "Daily", KeyError), ("bogus", "DAILY", KeyError),
    ("A", "DAILY", KeyError), (5, "DAILY", AttributeError),
])
def test_bad_market_or_frequency_fails_before_any_run_context(qrpaper, markets, tmp_path, market, frequency, error):
    from vlquant.environment import Environment
    Environment.del_instance()
    paper = view(qrpaper, tmp_path, market=market, frequency=frequency)
    with pytest.raises(error):
        paper.total_asset_value
    assert Environment._env is None and markets == []


def test_nothing_persisted_gives_the_started_portfolio(qrpaper, markets, tmp_path, recorded):
    paper = view(qrpaper, tmp_path)
    assert paper.total_asset_value == 0 and paper.ending_cash == 0 and paper.positions == []
    assert paper.portfolio.accounts == {}
    assert recorded == ["portfolio", "broker"]


def test_broker_state_restored_only_where_the_broker_takes_it(qrpaper, markets, tmp_path, recorded):
    from vlquant.environment import Environment
    pm.write_state(tmp_path, broker_state=b"broker bytes")
    stateful = built(qrpaper, tmp_path)
    assert Environment.get_instance().broker.states == [b"broker bytes"]
    assert recorded == ["portfolio", "broker"]
    del stateful  # drops its run context

    del recorded[:]
    markets.register(pm.Broker)
    plain = built(qrpaper, tmp_path)
    portfolio = plain.portfolio
    env = Environment.get_instance()
    assert recorded == ["portfolio"]
    assert env.portfolio is None and portfolio.total_value > 0


def test_the_portfolio_is_built_once_and_read_at_each_access(qrpaper, markets, tmp_path, recorded):
    pm.write_state(tmp_path)
    paper = view(qrpaper, tmp_path)
    first = paper.profit_and_loss
    portfolio = paper.portfolio
    assert paper.profit_and_loss == first and paper.portfolio is portfolio
    assert len(markets) == 1 and recorded == ["portfolio", "broker"]
    # The persist directory is not read again; the figures follow the kept portfolio.
    pm.write_state(tmp_path, accounts={})
    assert paper.profit_and_loss == first and paper.ending_cash == 69000.0
    portfolio.stock_account._total_cash += 500
    assert paper.ending_cash == 69500.0 and paper.profit_and_loss == first + 500


def test_each_positions_read_takes_the_clock_once(qrpaper, markets, tmp_path, monkeypatch):
    pm.write_state(tmp_path)
    paper = view(qrpaper, tmp_path)
    paper.portfolio
    later = datetime.datetime(2024, 3, 5, 9, 0, 1)
    monkeypatch.setattr(qrpaper, "datetime", FakeNow(later, later + datetime.timedelta(seconds=5)))
    first = paper.positions
    second = paper.positions
    assert {r["position_date"] for r in first} == {"2024-03-05T09:00:01"}
    assert {r["position_date"] for r in second} == {"2024-03-05T09:00:06"}
    assert first[0] is not second[0]


def test_rows_are_new_mappings_with_the_date_last_or_in_place(qrpaper, markets, tmp_path):
    class Position(object):
        def __init__(self, rows):
            self.rows = rows

        def output_json(self):
            return self.rows

    stamped = {"a": 1, "position_date": "old", "z": 2}
    plain = {"b": 3}
    paper = view(qrpaper, tmp_path)
    paper.__dict__["portfolio"] = type("P", (), {"positions": {"X": Position([stamped, plain]), "Y": Position([])}})()
    rows = paper.positions
    assert rows == [{"a": 1, "position_date": STAMP, "z": 2}, {"b": 3, "position_date": STAMP}]
    assert list(rows[0]) == ["a", "position_date", "z"]
    assert stamped["position_date"] == "old" and plain == {"b": 3}
    paper.__dict__["portfolio"] = type("P", (), {"positions": {"X": Position([None])}})()
    with pytest.raises(TypeError):
        paper.positions


def test_paper_id_plays_no_part(qrpaper, markets, tmp_path):
    pm.write_state(tmp_path)
    a = view(qrpaper, tmp_path, paper_id="A")
    b = view(qrpaper, tmp_path, paper_id=None)
    assert (a.total_asset_value, a.positions) == (b.total_asset_value, b.positions)


def test_failures_reach_the_reader_and_the_next_read_tries_again(qrpaper, markets, tmp_path):
    from vlquant.utils.disk_persist_provider import DiskPersistProvider
    DiskPersistProvider(str(tmp_path)).store("portfolio", b"{not json")
    paper = view(qrpaper, tmp_path)
    with pytest.raises(ValueError):
        paper.ending_cash
    assert "portfolio" not in vars(paper)
    pm.write_state(tmp_path)
    assert paper.ending_cash == 69000.0 and len(markets) == 2


def test_destroying_any_view_drops_the_current_run_context(qrpaper, markets, tmp_path):
    from vlquant.environment import Environment
    built = view(qrpaper, tmp_path)
    built.portfolio
    assert Environment._env is not None
    del built
    assert Environment._env is None
    other = Environment(None)
    never_built = view(qrpaper, tmp_path)
    assert Environment._env is other
    del never_built
    assert Environment._env is None
    Environment(None)
    view(qrpaper, tmp_path)  # dropped at once: nothing holds it
    assert Environment._env is None
