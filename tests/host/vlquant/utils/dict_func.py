"""Stand-in for ``vlquant.utils.dict_func``."""


def deep_update(from_dict, to_dict):
    """Merge ``from_dict`` into ``to_dict`` in place, key by key, ``from_dict``
    winning. Dictionaries are merged level by level: a dictionary that the
    target lacks is rebuilt there as a new one, so the target never shares a
    dictionary with the source; other values are inserted as they are."""
    for key, value in from_dict.items():
        if isinstance(value, dict):
            held = to_dict.get(key)
            if not isinstance(held, dict):
                held = to_dict[key] = {}
            deep_update(value, held)
        else:
            to_dict[key] = value
