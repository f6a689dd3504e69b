"""Error classes of the velto mod."""


class ContactServerError(Exception):
    """A remote service could not be reached or answered with a failure.

    ``code`` keeps the service's status code (None when there was none);
    ``message`` the text given, if any.
    """

    def __init__(self, message=None, code=None):
        Exception.__init__(self, *(() if message is None else (message,)))
        self.message = message
        self.code = code

    def __str__(self):
        if self.message is not None:
            return str(self.message)
        if self.code is not None:
            return "server answered with status %s" % (self.code,)
        return "cannot contact the server"


class UserError(Exception):
    """A failure reported to the user: ``error_type`` names its kind,
    ``traceback_msg`` holds the rendered failure."""

    def __init__(self, error_type=None, traceback_msg=None):
        Exception.__init__(self, error_type, traceback_msg)
        self.error_type = error_type
        self.traceback_msg = traceback_msg

    def __str__(self):
        return "%s\n%s" % (self.error_type, self.traceback_msg)


def get_error_message(error):
    """The text of an engine error: the formatted traceback for an exception
    (its message alone when it was never raised), ``str`` for anything else."""
    import traceback
    if isinstance(error, BaseException):
        return "".join(traceback.format_exception(type(error), error, error.__traceback__))
    return str(error)
