import copy

import pandas as pd
import pytest

from korvane.mod.velto import simulate
from korvane.mod.velto.simulate import SimulateService
from korvane.mod.velto.utils.paths import backtest_path
from vlquant.events import EVENT

MARKETS = ["stock", "futures", "stkfus", "metal", "forex", "tick", "fund"]

# market: (account type, bundle word, mods in order with their settings, further "base" keys)
TABLE = {
    "stock": ("stock", "stock", [("velto", {"enabled": True, "daily_collect_trade": False}),
                                 ("stock_paper", {"enabled": True})], []),
    "futures": ("stock", "stock", [("velto", {"enabled": True, "daily_collect_trade": False}),
                                   ("stock_paper", {"enabled": True})], []),
    "stkfus": ("stock", "stock", [("velto", {"enabled": True, "daily_collect_trade": False}),
                                  ("stock_paper", {"enabled": True})], []),
    "metal": ("metal", "metal", [("velto", {"enabled": True, "daily_collect_trade": False}),
                                 ("metal_paper", {"enabled": True})], []),
    "forex": ("forex", "forex", [("velto", {"enabled": True, "daily_collect_trade": False,
                                            "daily_last_event": EVENT.POST_SETTLEMENT}),
                                 ("forex_paper", {"enabled": True})], []),
    "tick": ("stock", "tick", [("velto", {"enabled": True}), ("tick", {"enabled": True}),
                               ("memory", {"enabled": False})],
             [("frequency", "tick"), ("matching_type", "last")]),
    "fund": ("fund", "fund", [("velto", {"enabled": True, "daily_collect_trade": False}),
                              ("fund_paper", {"enabled": True})], []),
}


@pytest.fixture
def service():
    return SimulateService("STOCK", "DAILY", "20240101", "20240131")


def test_attributes_in_order():
    start, end = object(), object()
    s = SimulateService(stock_market="anything", frequency="DAILY", start_time=start, end_time=end)
    assert list(vars(s)) == ["stock_market", "time_delta", "start_time", "end_time", "map_frequncy",
                             "market_accounts", "market_mod_config"]
    assert s.stock_market == "anything" and s.start_time is start and s.end_time is end
    assert s.map_frequncy == {"DAILY": "1d", "MINUTE": "1m", "TICK": "tick"}
    assert "1d" not in s.map_frequncy


@pytest.mark.parametrize("frequency, delta", [
    ("MINUTE", pd.Timedelta(minutes=1)), ("minute", pd.Timedelta(days=1)), ("DAILY", pd.Timedelta(days=1)),
    ("TICK", pd.Timedelta(days=1)), (None, pd.Timedelta(days=1)), ("1m", pd.Timedelta(days=1)),
])
def test_time_delta(frequency, delta):
    s = SimulateService("stock", frequency, None, None)
    assert isinstance(s.time_delta, pd.Timedelta) and s.time_delta == delta


def test_three_tables_for_the_seven_markets(service):
    assert list(service.market_accounts) == MARKETS
    assert list(service.market_mod_config) == MARKETS
    for market in MARKETS:
        account, bundle, mods, extra_base = TABLE[market]
        assert service.market_accounts[market] == account
        fragment = service.market_mod_config[market]
        assert list(fragment) == ["base", "mod"]
        assert list(fragment["base"].items()) == [("data_bundle_path", backtest_path(["vlquant", bundle]))] + extra_base
        assert [(n, list(v.items())) for n, v in fragment["mod"].items()] == [(n, list(v.items())) for n, v in mods]
        for settings in fragment["mod"].values():
            assert list(settings)[0] == "enabled" and type(settings["enabled"]) is bool
    assert service.market_mod_config["forex"]["mod"]["velto"]["daily_last_event"] is EVENT.POST_SETTLEMENT


def test_backtest_path_called_seven_times_with_new_lists(monkeypatch):
    calls = []

    def fake(words):
        calls.append(words)
        return "bundle-%d" % len(calls)

    monkeypatch.setattr(simulate, "backtest_path", fake)
    s = SimulateService("stock", "DAILY", None, None)
    assert calls == [["vlquant", w] for w in ("stock", "stock", "stock", "metal", "forex", "tick", "fund")]
    assert len({id(c) for c in calls}) == 7
    assert [s.market_mod_config[m]["base"]["data_bundle_path"] for m in MARKETS] == \
        ["bundle-%d" % i for i in range(1, 8)]


def test_backtest_path_failure_propagates(monkeypatch):
    def fail(words):
        raise OSError("no bundle root")

    monkeypatch.setattr(simulate, "backtest_path", fail)
    with pytest.raises(OSError, match="no bundle root"):
        SimulateService("stock", "DAILY", None, None)


def test_tables_are_not_shared_between_instances():
    a = SimulateService("stock", "DAILY", None, None)
    b = SimulateService("stock", "DAILY", None, None)
    for name in ("map_frequncy", "market_accounts", "market_mod_config"):
        assert getattr(a, name) is not getattr(b, name)
    assert a.market_mod_config["stock"]["mod"] is not b.market_mod_config["stock"]["mod"]


@pytest.mark.parametrize("args", [(), ("stock",), ("stock", "DAILY", None), ("a", "b", "c", "d", "e")])
def test_constructor_argument_count(args):
    with pytest.raises(TypeError):
        SimulateService(*args)


# ---------------------------------------------------------------- gen_mod_config

def test_gen_mod_config_fund_example(service):
    base = {}
    config = service.gen_mod_config(base, "fund", 100000)
    assert base["base"]["accounts"] == {"fund": 100000}
    assert base["base"]["data_bundle_path"] == backtest_path(["vlquant", "fund"])
    assert list(base["mod"]) == ["velto", "fund_paper"]
    assert base["mod"]["velto"]["enabled"] is True and base["mod"]["fund_paper"]["enabled"] is True
    # the engine's parsed form, read by attribute
    assert config.base.accounts.fund == 100000
    assert config.mod.velto.enabled is True and config.mod.velto.daily_collect_trade is False


def test_gen_mod_config_tick_overrides_the_callers_frequency(service):
    capital = object()
    base = {"base": {"frequency": "1m"}}
    service.gen_mod_config(base, "tick", capital)
    assert list(base["base"].items()) == [("frequency", "tick"), ("accounts", {"stock": capital}),
                                          ("data_bundle_path", backtest_path(["vlquant", "tick"])),
                                          ("matching_type", "last")]
    assert list(base["mod"]) == ["velto", "tick", "memory"]


def test_gen_mod_config_merges_account_entry_before_the_fragment(service, monkeypatch):
    calls = []
    monkeypatch.setattr(simulate, "deep_update", lambda src, dst: calls.append(copy.deepcopy(src)))
    seen = []
    monkeypatch.setattr(simulate, "parse_config", lambda cfg, **kw: seen.append((cfg, kw)) or "parsed")
    base = {}
    assert service.gen_mod_config(base, "metal", 5, run_id=7, strategy="s") == "parsed"
    assert calls == [{"base": {"accounts": {"metal": 5}}}, service.market_mod_config["metal"]]
    assert seen == [(base, {"run_id": 7, "strategy": "s"})]
    assert seen[0][0] is base


@pytest.mark.parametrize("market", ["STOCK", "Stock", "bond", None, ""])
def test_gen_mod_config_unknown_market_leaves_base_unchanged(service, market):
    base = {"base": {"frequency": "1d"}, "mod": {}}
    with pytest.raises(KeyError) as info:
        service.gen_mod_config(base, market, 1)
    assert info.value.args == (market,)
    assert base == {"base": {"frequency": "1d"}, "mod": {}}


def shallow_update(source, target):
    """A merge that inserts the source's own dictionaries, as an engine may do."""
    for key, value in source.items():
        if isinstance(value, dict) and isinstance(target.get(key), dict):
            shallow_update(value, target[key])
        else:
            target[key] = value


@pytest.mark.parametrize("market", MARKETS)
def test_gen_mod_config_never_shares_the_table(service, monkeypatch, market):
    monkeypatch.setattr(simulate, "deep_update", shallow_update)
    monkeypatch.setattr(simulate, "parse_config", lambda cfg, **kw: cfg)
    before = copy.deepcopy(service.market_mod_config)
    config = service.gen_mod_config({}, market, 1)
    config["mod"]["velto"]["enabled"] = False
    config["mod"]["velto"]["added"] = 1
    config["base"]["data_bundle_path"] = "elsewhere"
    assert service.market_mod_config == before
    again = service.gen_mod_config({}, market, 1)
    assert again["mod"]["velto"]["enabled"] is True


def test_gen_mod_config_keeps_the_event_member(service, monkeypatch):
    monkeypatch.setattr(simulate, "deep_update", shallow_update)
    base = {}
    config = service.gen_mod_config(base, "forex", 1)
    assert base["mod"]["velto"]["daily_last_event"] is EVENT.POST_SETTLEMENT
    assert config.mod.velto.daily_last_event is EVENT.POST_SETTLEMENT


def test_gen_mod_config_later_failure_keeps_earlier_merges(service, monkeypatch):
    def failing_parse(cfg, **kw):
        raise ValueError("bad configuration")

    monkeypatch.setattr(simulate, "parse_config", failing_parse)
    base = {}
    with pytest.raises(ValueError, match="bad configuration"):
        service.gen_mod_config(base, "stock", 3)
    assert base["base"]["accounts"] == {"stock": 3} and "velto" in base["mod"]


@pytest.mark.parametrize("args", [(), ({},), ({}, "stock")])
def test_gen_mod_config_needs_its_three_arguments(service, args):
    with pytest.raises(TypeError):
        service.gen_mod_config(*args)


# ---------------------------------------------------------------- main

def test_main_passes_arguments_through(service, monkeypatch):
    seen = []

    def fake_main(*args, **kwargs):
        seen.append((args, kwargs))
        kwargs["changed"] = True
        return "result"

    monkeypatch.setattr(simulate, "main", fake_main)
    kwargs = {"strategy": "s"}
    assert service.main(1, 2, **kwargs) == "result"
    assert seen == [((1, 2), {"strategy": "s", "changed": True})]
    assert kwargs == {"strategy": "s"}
