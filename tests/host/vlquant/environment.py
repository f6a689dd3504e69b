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
        self.account_models = {}
        self.position_models = {}
        Environment._env = self

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None

    def get_instrument(self, order_book_id):
        return self.data_proxy.instruments(order_book_id)

    def get_account_type(self, order_book_id):
        """The account key of an instrument, from its type."""
        kind = self.get_instrument(order_book_id).type
        if kind in ("futures", "commodity_futures", "bond_futures"):
            return "FUTURE"
        if kind == "option":
            return "OPTION"
        return "STOCK"

    def get_account_model(self, key):
        return self.account_models[key]

    def get_position_model(self, key):
        return self.position_models[key]

    def set_persist_provider(self, provider):
        self.persist_provider = provider

    def set_bar_dict(self, bar_dict):
        self.bar_dict = bar_dict
