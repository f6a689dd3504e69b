"""Stand-in for ``vlquant.utils.repr``."""


def property_repr(inst):
    """``Class(prop=value, ...)`` over the public properties of the instance's
    class, leaving out those named in ``__abandon_properties__`` and those
    whose read raises."""
    cls = type(inst)
    abandoned = getattr(cls, "__abandon_properties__", [])
    shown = []
    for name in dir(cls):
        if name.startswith("_") or name in abandoned:
            continue
        if not isinstance(getattr(cls, name, None), property):
            continue
        try:
            value = getattr(inst, name)
        except Exception:
            continue
        shown.append("%s=%r" % (name, value))
    return "%s(%s)" % (cls.__name__, ", ".join(shown))
