"""Stand-in for the engine's run loop, behind ``vlquant.main``.

``run(config, strategy=None)``: ``config`` is a parsed configuration (or a plain
dict, parsed first); ``strategy`` a mapping or object with optional ``init(context)``
and ``handle_bar(context, bar_map)``. A run:

1. makes the run context ``Environment(config)`` (the process's current one);
2. starts the enabled mods (``ModHandler``); a market mod sets the context's
   ``data_proxy`` and ``broker``;
3. calls ``init`` in phase ``ON_INIT``;
4. for each bar time that ``data_proxy.get_bar_dts(start_date, end_date, frequency)``
   gives: sets ``calendar_dt``/``trading_dt``, the bar map, publishes ``PRE_BAR``
   and calls ``handle_bar`` in phase ``ON_BAR``;
5. tears the mods down with the run's success flag and, after a failure, a
   ``RunError`` whose ``error`` is the exception that ended the run.

What a mod's ``tear_down`` raises leaves ``run``; otherwise the result is a
``RunResult`` with the success flag, the bar times run and the run context.
"""
from vlquant.const import EXECUTION_PHASE
from vlquant.environment import Environment
from vlquant.events import EVENT, Event
from vlquant.execution_context import ExecutionContext
from vlquant.mod import ModHandler
from vlquant.model.bar import BarMap
from vlquant.utils.config import parse_config


class RunError(Exception):
    """The exception handed to the mods' ``tear_down``: ``error`` is what ended the run."""

    def __init__(self, error):
        Exception.__init__(self, error)
        self.error = error


class StrategyContext(object):
    """The ``context`` object of strategy functions: attributes set by the strategy."""


class RunResult(object):
    def __init__(self, success, bar_dts, env, error=None):
        self.success = success
        self.bar_dts = bar_dts
        self.env = env
        self.error = error

    @property
    def record_dict(self):
        return self.env.record_dict


def _user_function(strategy, name):
    if strategy is None:
        return None
    if isinstance(strategy, dict):
        return strategy.get(name)
    return getattr(strategy, name, None)


def _run_strategy(env, strategy, bar_dts):
    context = StrategyContext()
    init = _user_function(strategy, "init")
    handle_bar = _user_function(strategy, "handle_bar")
    ExecutionContext.phase = EXECUTION_PHASE.ON_INIT
    if init is not None:
        init(context)
    base = env.config.base
    for dt in env.data_proxy.get_bar_dts(base.start_date, base.end_date, base.frequency):
        env.calendar_dt = env.trading_dt = dt
        bar_map = BarMap(env.data_proxy, base.frequency)
        bar_map.update_dt(dt)
        env.set_bar_dict(bar_map)
        env.event_bus.publish_event(Event(EVENT.PRE_BAR, bar_dict=bar_map))
        ExecutionContext.phase = EXECUTION_PHASE.ON_BAR
        if handle_bar is not None:
            handle_bar(context, bar_map)
        bar_dts.append(dt)


def run(config, strategy=None):
    if not hasattr(config, "base"):
        config = parse_config(config)
    env = Environment(config)
    handler = ModHandler()
    handler.set_env(env)
    bar_dts = []
    error = None
    try:
        handler.start_up()
        _run_strategy(env, strategy, bar_dts)
    except Exception as e:
        error = e
    finally:
        ExecutionContext.phase = EXECUTION_PHASE.FINALIZED
    try:
        handler.tear_down(error is None, None if error is None else RunError(error))
    finally:
        ExecutionContext.phase = None
    return RunResult(error is None, bar_dts, env, error)
