"""The call-rate limiter: fixed windows on a replaceable clock and sleep."""
import threading

import pytest

from korvane.mod.velto.utils.ratelimit import RateLimitExceeded, limits, sleep_and_retry


@pytest.fixture
def clock(limiter_clock):
    return limiter_clock


def counter():
    calls = []

    def f(*args, **kwargs):
        """doc of f"""
        calls.append((args, kwargs))
        return len(calls)
    return f, calls


def test_fixed_window(clock):
    f, calls = counter()
    limited = limits(calls=2, period=3, raise_message="slow")(f)
    assert limited.__name__ == "f" and limited.__doc__ == "doc of f"
    assert limited(1, k=2) == 1 and limited() == 2
    with pytest.raises(RateLimitExceeded, match="^slow$") as info:
        limited()
    assert info.value.period_remaining == 3
    clock.now += 2.5
    with pytest.raises(RateLimitExceeded) as info:
        limited()  # refusals are not counted and do not move the window
    assert info.value.period_remaining == pytest.approx(0.5)
    clock.now += 0.5
    assert limited() == 3
    assert calls[0] == ((1,), {"k": 2})


def test_one_count_per_limiter(clock):
    limiter = limits(calls=1, period=3)
    f, _ = counter()
    g, _ = counter()
    limiter(f)()
    with pytest.raises(RateLimitExceeded):
        limiter(g)()
    limits(calls=1, period=3)(g)()  # another limiter counts apart


def test_without_raise(clock):
    f, calls = counter()
    limiter = limits(calls=1, period=3)
    limiter(f)()
    limiter.raise_on_limit = False
    assert limiter(f)() is None
    assert len(calls) == 1


def test_sleep_and_retry_waits_on_the_hooks(clock):
    f, calls = counter()
    limiter = limits(calls=1, period=3, raise_message="x")
    limiter(f)()
    clock.now += 1
    for raise_on_limit in (True, False):
        limiter.raise_on_limit = raise_on_limit
        assert sleep_and_retry(limiter(f))("again") == len(calls)
    assert clock.slept == [2, 3]
    assert calls[-1] == (("again",), {})


def test_failures_pass_through(clock):
    def boom():
        raise LookupError("inner")
    limited = limits(calls=5, period=3)(boom)
    with pytest.raises(LookupError, match="inner"):
        limited()


def test_clock_going_back_opens_a_window(clock):
    f, _ = counter()
    limited = limits(calls=1, period=3)(f)
    limited()
    clock.now -= 100
    assert limited() == 2


def test_threads_share_one_count(clock):
    f, calls = counter()
    limited = limits(calls=5, period=3)(f)
    refused = []

    def worker():
        for _ in range(10):
            try:
                limited()
            except RateLimitExceeded:
                refused.append(1)
    threads = [threading.Thread(target=worker) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert (len(calls), len(refused)) == (5, 35)


@pytest.mark.parametrize("kwargs", [dict(calls=0), dict(period=0)])
def test_bad_settings(kwargs):
    with pytest.raises(ValueError):
        limits(**kwargs)
