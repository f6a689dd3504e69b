"""Fixtures of the option position tests: a run context (see optionhost)
and a new position of its contract."""
import pytest

from position.optionhost import CODE, DAY, Broker, DataProxy, DataSource, PriceBoard, instrument
from vlquant.environment import Environment


@pytest.fixture
def env():
    env = Environment()
    env.data_proxy = DataProxy({CODE: instrument()})
    env.data_source = DataSource()
    env.price_board = PriceBoard()
    env.broker = Broker()
    env.calendar_dt = env.trading_dt = DAY
    yield env
    Environment.del_instance()


@pytest.fixture
def pos(env):
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    return OptionPosition(CODE)
