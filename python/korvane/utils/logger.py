"""Loggers of the trading modules: ``system_log`` and ``user_log``.

Each call writes one record through the standard ``logging`` module, to the
loggers "korvane.system_log" and "korvane.user_log". The mapping given as
``extra`` rides on the record as its attribute ``fields`` and is shown after
the message. Records below a logger's level cost one level check.
"""
import logging


class TradeLogger(object):
    """One named logger: ``debug``, ``info``, ``warn`` (``warning``), ``error``."""

    def __init__(self, name):
        self.name = name
        self.logger = logging.getLogger(name)

    def _log(self, level, message, extra):
        logger = self.logger
        if not logger.isEnabledFor(level):
            return None
        if extra is None:
            logger.log(level, "%s", message, extra={"fields": None})
        else:
            logger.log(level, "%s %s", message, extra, extra={"fields": extra})
        return None

    def debug(self, message, extra=None):
        return self._log(logging.DEBUG, message, extra)

    def info(self, message, extra=None):
        return self._log(logging.INFO, message, extra)

    def warn(self, message, extra=None):
        return self._log(logging.WARNING, message, extra)

    warning = warn

    def error(self, message, extra=None):
        return self._log(logging.ERROR, message, extra)


system_log = TradeLogger("korvane.system_log")
user_log = TradeLogger("korvane.user_log")
