"""Stand-in for ``vlquant.model.bar``: the bar map handed to ``handle_bar``."""


class BarMap(object):
    """Bars of the current time: ``bar_map[id]`` is ``data_proxy.get_bar(id, dt, frequency)``."""

    def __init__(self, data_proxy, frequency):
        self._data_proxy = data_proxy
        self._frequency = frequency
        self.dt = None

    def update_dt(self, dt):
        self.dt = dt

    def __getitem__(self, order_book_id):
        return self._data_proxy.get_bar(order_book_id, self.dt, self._frequency)
