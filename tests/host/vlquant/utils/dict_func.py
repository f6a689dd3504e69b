"""Stand-in for ``vlquant.utils.dict_func``."""
import copy


def deep_update(from_dict, to_dict):
    """Merge ``from_dict`` into ``to_dict`` in place: dictionaries on both sides
    are merged key by key, anything else from ``from_dict`` wins (deep-copied)."""
    for key, value in from_dict.items():
        held = to_dict.get(key)
        if isinstance(value, dict) and isinstance(held, dict):
            deep_update(value, held)
        else:
            to_dict[key] = copy.deepcopy(value)
