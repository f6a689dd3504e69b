"""Stand-in for ``vlquant.interface``: the mod protocol."""
import abc


class AbstractMod(abc.ABC):
    """A mod of the engine: ``start_up`` when a run starts, ``tear_down`` when it ends."""

    @abc.abstractmethod
    def start_up(self, env, mod_config):
        raise NotImplementedError

    @abc.abstractmethod
    def tear_down(self, success, exception=None):
        raise NotImplementedError
