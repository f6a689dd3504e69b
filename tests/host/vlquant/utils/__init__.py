"""Stand-in for ``vlquant.utils``."""
import numbers


def merge_dicts(*dict_args):
    """A new dict with the entries of every mapping; a later mapping wins."""
    result = {}
    for d in dict_args:
        result.update(d)
    return result


def is_valid_price(price):
    """True for a real number that is neither NaN nor below or at zero."""
    if isinstance(price, bool) or not isinstance(price, numbers.Real):
        return False
    return price == price and price > 0
