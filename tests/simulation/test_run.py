"""Whole engine runs through SimulateService.main with the velto mod enabled,
and the service's trading-day test against the research calendar."""
import json

import pandas as pd
import pytest

from korvane.mod.velto.errors import UserError
from korvane.mod.velto.simulate import SimulateService


@pytest.fixture
def service():
    return SimulateService("STOCK", "DAILY", "20240102", "20240104")


def strategy_calls():
    import vlquant
    return vlquant.api_registry


def make_strategy(on_bar=None):
    def init(context):
        api = strategy_calls()
        api["set_benchmark"]("000300.XSHG")
        api["enable_profile"]([handle_bar])
        context.bars = 0

    def handle_bar(context, bar_map):
        api = strategy_calls()
        context.bars += 1
        bar = bar_map["000001.XSHE"]
        api["record"](close=bar.close, bars=context.bars)
        api["record_json"](last=[context.bars, bar.datetime.strftime("%Y-%m-%d")])
        if on_bar is not None:
            on_bar(context, api)

    return {"init": init, "handle_bar": handle_bar}


def test_whole_run_records_read_back(service, paper_markets, journals):
    config = service.gen_mod_config({"base": {"start_date": "20240102", "end_date": "20240104"}}, "stock", 100000)
    strategy = make_strategy()
    result = service.main(config, strategy=strategy)
    assert result.success is True and len(result.bar_dts) == 3
    assert result.record_dict == {"close": 11.0, "bars": 3, "last": json.dumps([3, "2024-01-04"])}
    env = result.env
    assert env.config is config
    assert config.base.benchmark == "000300.XSHG"
    assert config.extra.enable_profiler is True and config.extra.profiler_functions[0].__name__ == "handle_bar"
    assert config.base.accounts == {"stock": 100000}
    # the velto mod started first: the strategy API, then its event functions
    assert [obj.__name__ for obj in journals.exported][:4] == ["enable_profile", "set_benchmark", "record",
                                                               "record_json"]
    assert len(journals.exported) == 4 + 22
    [events] = journals.event_funcs
    assert events._env is env and events.register_calls == 1
    assert journals.kafka == []
    # the market mod started after velto and was torn down with success
    assert paper_markets[0][0] == "start_up" and paper_markets[-1] == ("tear_down", True, None)
    assert journals.runs == [((config,), {"strategy": strategy})]


def test_failed_run_becomes_user_error(service, paper_markets, journals):
    def fail_on_second(context, api):
        if context.bars == 2:
            raise ValueError("strategy broke on bar 2")

    config = service.gen_mod_config({}, "fund", 5000)
    with pytest.raises(UserError) as info:
        service.main(config, strategy=make_strategy(fail_on_second))
    err = info.value
    assert err.error_type == "回测运行错误"
    assert err.traceback_msg.startswith("Traceback")
    assert err.traceback_msg.rstrip().endswith("ValueError: strategy broke on bar 2")
    # every mod was torn down with the failure
    kind, success, exception = paper_markets[-1]
    assert (kind, success) == ("tear_down", False) and isinstance(exception.error, ValueError)


def test_benchmark_outside_init_fails_the_run(service, paper_markets, journals):
    def late_benchmark(context, api):
        api["set_benchmark"]("000905.XSHG")

    config = service.gen_mod_config({}, "stock", 1)
    with pytest.raises(UserError) as info:
        service.main(config, strategy=make_strategy(late_benchmark))
    assert "PhaseError" in info.value.traceback_msg
    assert config.base.benchmark == "000300.XSHG"


def test_resume_mode_run(service, paper_markets, journals):
    config = service.gen_mod_config({"base": {"resume_mode": True}}, "metal", 1)
    result = service.main(config, strategy=make_strategy())
    assert result.success
    assert config.base.benchmark is None and config.extra.enable_profiler is False
    assert result.record_dict["bars"] == 3


def test_kafka_output_and_persist_provider_from_the_mod_settings(service, paper_markets, journals):
    from vlquant.events import EVENT
    provider = object()
    config = service.gen_mod_config({"mod": {"velto": {"enable_kafka_output": True, "persist_provider": provider}}},
                                    "forex", 1)
    result = service.main(config)
    [kafka] = journals.kafka
    assert kafka.daily_last_event is EVENT.POST_SETTLEMENT and kafka.daily_collect_trade is False
    assert kafka.style is None and kafka.register_calls == 1
    assert result.env.persist_provider is provider


def test_tick_market_run_disables_memory(service, paper_markets, journals):
    config = service.gen_mod_config({}, "tick", 1)
    result = service.main(config, strategy=make_strategy())
    assert result.success and config.base.frequency == "tick"
    assert [e[0] for e in paper_markets] == ["start_up", "tear_down"]


# ---------------------------------------------------------------- trading days

@pytest.fixture
def calendar():
    from korvane.mod.stock.data import fast_data_source
    fast_data_source.load(trade_days=["2024-01-02", "2024-01-03", "2024-01-05"])
    yield
    fast_data_source.reset()


@pytest.mark.parametrize("market", ["STOCK", "FUND"])
@pytest.mark.parametrize("run_date, expected", [
    (pd.Timestamp("2024-01-02"), True),
    (pd.Timestamp("2024-01-04"), False),
    ("2024-01-05", True),
    (pd.Timestamp("2023-12-29"), False),
])
def test_is_trading_day(calendar, market, run_date, expected):
    from korvane.mod.velto.research.labcalls import get_all_trade_days
    service = SimulateService(market, "DAILY", None, None)
    answer = service._is_trading_day(run_date)
    assert answer is expected
    assert answer == (run_date in get_all_trade_days())


@pytest.mark.parametrize("market", ["stock", "fund", "Stock", None])
def test_is_trading_day_other_markets(calendar, market):
    with pytest.raises(KeyError) as info:
        SimulateService(market, "DAILY", None, None)._is_trading_day(pd.Timestamp("2024-01-02"))
    assert info.value.args == (market,)


def test_research_module_loads_with_the_mod_and_on_first_trading_day_question(py):
    out = py("""
        import sys
        import korvane.mod.velto.simulate as simulate
        print("labcalls" in " ".join(sys.modules))
        service = simulate.SimulateService("STOCK", "DAILY", None, None)
        print(service._is_trading_day("2024-01-02"))
        print("korvane.mod.velto.research.labcalls" in sys.modules)
    """).stdout.split()
    assert out == ["False", "False", "True"]
    out = py("""
        import sys
        import korvane.mod.velto.mod
        print("korvane.mod.velto.research.labcalls" in sys.modules, "korvane.mod.velto.kafka_output" in sys.modules)
    """).stdout.split()
    assert out == ["True", "False"]
