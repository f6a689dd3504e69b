"""Stand-in for ``vlquant.utils.logger``: the engine's loggers.

Each logger writes through the standard ``logging`` module and keeps the last
records in ``records`` as ``(level, message, extra)`` for tests to read.
``log_tofile`` adds a file handler to a logger and returns True.
"""
import collections
import logging


class CaptureLogger(object):
    MAX_RECORDS = 20000

    def __init__(self, name):
        self.name = name
        self._logger = logging.getLogger("vlquant." + name)
        self._logger.setLevel(logging.DEBUG)  # every line is written, as the engine's loggers do
        self.records = collections.deque(maxlen=self.MAX_RECORDS)
        self.files = []

    def _write(self, level, message, extra):
        self.records.append((level, message, extra))
        text = message if not extra else "%s %s" % (message, extra)
        self._logger.log(getattr(logging, level.upper() if level != "warn" else "WARNING"), "%s", text)

    def debug(self, message, extra=None):
        self._write("debug", message, extra)

    def info(self, message, extra=None):
        self._write("info", message, extra)

    def warn(self, message, extra=None):
        self._write("warn", message, extra)

    warning = warn

    def error(self, message, extra=None):
        self._write("error", message, extra)

    def clear(self):
        self.records.clear()

    def messages(self, level=None):
        return [m for (lv, m, _) in self.records if level is None or lv == level]


system_log = CaptureLogger("system_log")
user_system_log = CaptureLogger("user_system_log")
user_normal_log = CaptureLogger("user_normal_log")


def log_tofile(logger, filename):
    handler = logging.FileHandler(filename, encoding="utf-8")
    logger._logger.addHandler(handler)
    logger.files.append(filename)
    return True
