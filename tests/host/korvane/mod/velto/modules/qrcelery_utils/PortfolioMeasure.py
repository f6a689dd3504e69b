"""Stand-in for the platform's performance-measure base ``PortfolioMeasure``
(tests only, never shipped).

The base computes its statistics from two hooks that each market's measure
provides; here it keeps nothing and leaves both hooks unimplemented.
"""


class PortfolioMeasure(object):
    """Base of the per-market portfolio measures."""

    def __init__(self):
        pass

    def get_index_price(self, symbol, start_date, end_date):
        raise NotImplementedError

    def get_all_trade_days(self):
        raise NotImplementedError
