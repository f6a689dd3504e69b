"""Stand-in for ``vlquant.mod``: the engine's mod registry and handler.

``MOD_REGISTRY[name] = (factory, defaults)``: the engine makes a mod with
``factory()`` and starts it with its configuration section merged over
``defaults``. The system's own mod, "velto", is loaded from
``korvane.mod.velto.mod`` when a run enables it; tests register the market mods
("stock_paper", "fund_paper", ...) that give a run its data proxy and broker.
"""
from vlquant.utils.config import AttrDict, to_attr


def _load_velto():
    from korvane.mod.velto.mod import VeltoMod
    return VeltoMod()


VELTO_DEFAULTS = {
    "enable_kafka_output": False,
    "daily_last_event": None,
    "daily_collect_trade": False,
    "style": None,
    "persist_provider": None,
}

MOD_REGISTRY = {"velto": (_load_velto, VELTO_DEFAULTS)}


class ModHandler(object):
    """Starts the enabled mods of a run in configuration order and tears them
    down in reverse; a mod whose start-up failed is still torn down."""

    def __init__(self):
        self._env = None
        self._mods = []

    def set_env(self, env):
        self._env = env

    def start_up(self):
        for name, section in self._env.config.mod.items():
            if not section.get("enabled", False):
                continue
            factory, defaults = MOD_REGISTRY[name]
            settings = to_attr(defaults)
            settings.update(section)
            mod = factory()
            self._mods.append((name, mod))
            mod.start_up(self._env, AttrDict(settings))

    def tear_down(self, success, exception=None):
        """Every started mod is torn down; the first failure is raised afterwards."""
        first = None
        mods, self._mods = self._mods, []
        for name, mod in reversed(mods):
            try:
                mod.tear_down(success, exception)
            except Exception as e:
                if first is None:
                    first = e
        if first is not None:
            raise first
