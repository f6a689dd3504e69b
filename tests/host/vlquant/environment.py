"""Stand-in for ``vlquant.environment``: the run context."""


class Environment(object):
    """The engine's run context; ``_env`` is the current one, None outside a run."""

    _env = None

    def __init__(self, config=None):
        self.config = config
        self.calendar_dt = None
        self.trading_dt = None
        Environment._env = self

    @classmethod
    def get_instance(cls):
        return cls._env

    @classmethod
    def del_instance(cls):
        cls._env = None
