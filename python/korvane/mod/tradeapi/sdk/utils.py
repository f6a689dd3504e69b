"""Record type of trading results and received packets."""


class NameDict(dict):
    """A dict whose keys also read as attributes.

    Keys keep their order; reading a missing key as an attribute raises
    ``AttributeError`` (so ``getattr`` with a default and ``hasattr`` work);
    assigning an attribute sets the item. Copies and pickles are NameDicts.
    """

    __slots__ = ()

    def __getattr__(self, name):
        try:
            return self[name]
        except KeyError:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name)) from None

    def __setattr__(self, name, value):
        self[name] = value

    def __delattr__(self, name):
        try:
            del self[name]
        except KeyError:
            raise AttributeError("%r object has no attribute %r" % (type(self).__name__, name)) from None

    def copy(self):
        return type(self)(self)

    def __copy__(self):
        return type(self)(self)

    def __reduce__(self):
        return (type(self), (dict(self),))

    def __repr__(self):
        return "%s(%s)" % (type(self).__name__, dict.__repr__(self))
