"""Stand-in for ``vlquant.model.instrument``."""


class Instrument(object):
    """The engine's instrument record: the record's keys become attributes,
    in their order, in the instance dictionary."""

    def __init__(self, dic):
        self.__dict__.update(dic)
