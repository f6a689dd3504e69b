"""Stand-in for ``vlquant.utils.arg_checker``: strategy argument checks."""


class InvalidArgument(ValueError):
    """A strategy call's argument was rejected."""


class ArgumentChecker(object):
    def __init__(self, arg_name):
        self._arg_name = arg_name

    def _is_valid_instrument(self, func_name, value):
        """An order book id must be non-empty text."""
        if not isinstance(value, str) or not value:
            raise InvalidArgument("%s: invalid %s %r" % (func_name, self._arg_name, value))
        return self


def verify_that(arg_name):
    return ArgumentChecker(arg_name)
