"""Stand-in for ``vlquant.core.bar_dict_price_board``: the price board base.

``BarDictPriceBoard()`` keeps the run context of its construction as ``_env``;
``_bar_dict`` is the bar dict assigned to it, else the run context's
``bar_dict``.
"""
from vlquant.environment import Environment


class BarDictPriceBoard(object):
    def __init__(self):
        self._env = Environment.get_instance()
        self._assigned_bar_dict = None

    @property
    def _bar_dict(self):
        if self._assigned_bar_dict is not None:
            return self._assigned_bar_dict
        return getattr(self._env, "bar_dict", None)

    @_bar_dict.setter
    def _bar_dict(self, value):
        self._assigned_bar_dict = value
