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
