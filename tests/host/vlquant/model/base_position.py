"""Stand-in for the engine's position base and positions container."""


class BasePosition(object):
    NaN = float("nan")

    def __init__(self, order_book_id):
        self._order_book_id = order_book_id
        self._last_price = self.NaN

    @property
    def order_book_id(self):
        return self._order_book_id


class Positions(dict):
    """Positions of one account, keyed by ``order_book_id``; a missing id raises KeyError."""

    def __init__(self, position_model):
        super(Positions, self).__init__()
        self._position_model = position_model

    def get_or_create(self, key):
        if key not in self:
            self[key] = self._position_model(key)
        return self[key]
