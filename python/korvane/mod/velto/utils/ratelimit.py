"""Call-rate limiter: ``limits``, ``sleep_and_retry`` and ``wraps``.

A ``limits`` object admits at most ``calls`` calls per ``period`` seconds to
every callable made from it: ``limiter(f)`` gives a callable that runs ``f``
unchanged when the call is admitted. The period is a fixed window opened by
the first call admitted after the previous window has passed; refused calls
are not counted. A call that comes too early raises ``RateLimitExceeded``
(with the limiter's ``raise_message``) when ``raise_on_limit`` is true, and
otherwise returns None without running ``f``.

``sleep_and_retry(limited)`` waits until the limiter admits the call, then
runs it.

The clock and the sleep are the module attributes ``clock`` and ``sleep``,
read at every call, so that a test can replace both.
"""
import functools
import threading
import time

clock = time.monotonic
sleep = time.sleep
wraps = functools.wraps

__all__ = ["RateLimitExceeded", "limits", "sleep_and_retry", "wraps"]


class RateLimitExceeded(Exception):
    """A call refused by a limiter; ``period_remaining`` is the wait in seconds."""

    def __init__(self, message, period_remaining):
        Exception.__init__(self, message)
        self.period_remaining = period_remaining


class limits(object):
    """A limiter: ``calls`` admitted calls per ``period`` seconds."""

    def __init__(self, calls=15, period=900, raise_on_limit=True, raise_message=None):
        if calls < 1:
            raise ValueError("calls must be at least 1")
        if period <= 0:
            raise ValueError("period must be positive")
        self.calls = calls
        self.period = period
        self.raise_on_limit = raise_on_limit
        self.raise_message = raise_message
        self._lock = threading.Lock()
        self._window_start = None
        self._num_calls = 0

    def _admit(self):
        """0 when a call is admitted now (and counted), else the seconds to wait."""
        with self._lock:
            now = clock()
            # A clock that went back opens a new window too.
            if self._window_start is None or not 0 <= now - self._window_start < self.period:
                self._window_start = now
                self._num_calls = 0
            if self._num_calls < self.calls:
                self._num_calls += 1
                return 0
            return max(self.period - (now - self._window_start), 0) or 1e-6

    def _refused(self, remaining):
        if self.raise_on_limit:
            message = self.raise_message if self.raise_message is not None else "too many calls"
            raise RateLimitExceeded(message, remaining)
        return None

    def __call__(self, func):
        @wraps(func)
        def limited(*args, **kwargs):
            remaining = self._admit()
            if remaining:
                return self._refused(remaining)
            return func(*args, **kwargs)

        limited.limiter = self
        return limited


def sleep_and_retry(func):
    """Wait until the limiter of `func` (made by a ``limits``) admits the call."""
    limiter = getattr(func, "limiter", None)
    if limiter is None:
        @wraps(func)
        def retrying(*args, **kwargs):
            while True:
                try:
                    return func(*args, **kwargs)
                except RateLimitExceeded as exc:
                    sleep(exc.period_remaining)
        return retrying

    target = func.__wrapped__

    @wraps(func)
    def waiting(*args, **kwargs):
        while True:
            remaining = limiter._admit()
            if not remaining:
                return target(*args, **kwargs)
            sleep(remaining)

    return waiting
