"""Stand-in for ``vlquant.environment``: the run context."""


class Environment(object):
    """The engine's run context; ``_env`` is the current one, None outside a run."""

    _env = None

    def __init__(self, config=None):
        self.config = config
        self.calendar_dt = None
        self.trading_dt = None
        Environment._env = self
        # Services that the engine's set-up installs; tests put fakes here.
        self.data_proxy = None
        self.data_source = None
        self.price_board = None
        self.broker = None

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None

    def get_instrument(self, order_book_id):
        """The instrument record of ``order_book_id``, from the data proxy."""
        return self.data_proxy.instruments(order_book_id)
