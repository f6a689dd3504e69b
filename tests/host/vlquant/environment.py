"""Stand-in for ``vlquant.environment``: the run context."""
from vlquant.events import EventBus


class Environment(object):
    """The engine's run context; ``_env`` is the current one, None outside a run."""

    _env = None

    def __init__(self, config=None):
        self.config = config
        self.calendar_dt = None
        self.trading_dt = None
        self.event_bus = EventBus()
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.broker = None
        self.record_dict = {}
        self.persist_provider = None
        self.bar_dict = None
        self.portfolio = None
        Environment._env = self

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict
