"""Run contexts, stand-in journals and fake paper markets for the mod, the
strategy calls and the simulation service."""
import datetime
import types

import pytest


@pytest.fixture
def journals():
    """The host stand-in's records of what reached it, emptied for each test."""
    import vlquant
    from vlquant.api import api_base
    from korvane.mod.velto.event_func import EventFunc
    from korvane.mod.velto.kafka_output import KafkaOutput
    lists = [vlquant.EXPORTED, vlquant.RUNS, api_base.REGISTER_CALLS, EventFunc.instances, KafkaOutput.instances]
    for lst in lists:
        del lst[:]
    vlquant.api_registry.clear()
    api_base.REGISTERED.clear()
    yield types.SimpleNamespace(exported=vlquant.EXPORTED, runs=vlquant.RUNS, registered=api_base.REGISTER_CALLS,
                                event_funcs=EventFunc.instances, kafka=KafkaOutput.instances)
    for lst in lists:
        del lst[:]


@pytest.fixture
def run_env():
    """A current run context over the engine's default configuration, in the
    initialisation phase; dropped afterwards."""
    from vlquant.const import EXECUTION_PHASE
    from vlquant.environment import Environment
    from vlquant.execution_context import ExecutionContext
    from vlquant.utils.config import parse_config
    env = Environment(parse_config({}))
    ExecutionContext.phase = EXECUTION_PHASE.ON_INIT
    yield env
    ExecutionContext.phase = None
    Environment.del_instance()


class FakeDataProxy(object):
    """Daily bars of one price series per id, one bar per calendar day."""

    def __init__(self, closes):
        self.closes = closes
        first = datetime.datetime(2024, 1, 2, 15, 0)
        self.dts = [first + datetime.timedelta(days=i) for i in range(len(next(iter(closes.values()))))]

    def get_bar_dts(self, start_date, end_date, frequency):
        return list(self.dts)

    def get_bar(self, order_book_id, dt, frequency):
        return types.SimpleNamespace(order_book_id=order_book_id, datetime=dt,
                                     close=self.closes[order_book_id][self.dts.index(dt)])


class FakeBroker(object):
    def __init__(self):
        self.portfolio = types.SimpleNamespace(cash=0)

    def get_portfolio(self):
        return self.portfolio


def make_market_mod(closes, journal):
    from vlquant.interface import AbstractMod

    class PaperMarketMod(AbstractMod):
        def start_up(self, env, mod_config):
            journal.append(("start_up", dict(mod_config)))
            env.data_proxy = FakeDataProxy(closes)
            env.broker = FakeBroker()

        def tear_down(self, success, exception=None):
            journal.append(("tear_down", success, exception))

    return PaperMarketMod


@pytest.fixture
def paper_markets():
    """Fake market mods under the names the simulation service enables; each
    gives the run a data proxy over three daily bars of "000001.XSHE"."""
    from vlquant import mod as host_mod
    journal = []
    names = ["stock_paper", "metal_paper", "forex_paper", "fund_paper", "tick"]
    cls = make_market_mod({"000001.XSHE": [10.0, 10.5, 11.0]}, journal)
    for name in names:
        host_mod.MOD_REGISTRY[name] = (cls, {})
    yield journal
    for name in names:
        host_mod.MOD_REGISTRY.pop(name, None)
