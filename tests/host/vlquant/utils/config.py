"""Stand-in for ``vlquant.utils.config``: the parsed run configuration.

``parse_config(config_dict, **kwargs)`` merges the caller's dictionary over the
engine's defaults into a new tree of ``AttrDict`` (new dictionaries, the caller's values); every level is read and
written by attribute (``config.base.frequency``) as well as by key. The
caller's dictionary is not changed; ``kwargs`` are kept as ``parse_kwargs``.
"""
import copy

DEFAULTS = {
    "base": {
        "start_date": None,
        "end_date": None,
        "frequency": "1d",
        "benchmark": None,
        "resume_mode": False,
        "accounts": {},
    },
    "extra": {"enable_profiler": False, "profiler_functions": []},
    "mod": {},
}


class AttrDict(dict):
    """A dict whose keys are also attributes; a missing one raises AttributeError."""

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError(name)

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError(name)

    def __deepcopy__(self, memo):
        return AttrDict((k, copy.deepcopy(v, memo)) for k, v in self.items())


def to_attr(value):
    if isinstance(value, dict):
        return AttrDict((k, to_attr(v)) for k, v in value.items())
    return value


def _merge(source, target):
    for key, value in source.items():
        held = target.get(key)
        if isinstance(value, dict) and isinstance(held, dict):
            _merge(value, held)
        else:
            target[key] = to_attr(value)


def parse_config(config_dict, **kwargs):
    result = to_attr(copy.deepcopy(DEFAULTS))
    _merge(config_dict, result)
    result.__dict__["parse_kwargs"] = kwargs
    return result
