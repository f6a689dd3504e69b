import os
import subprocess
import sys
import textwrap

import tempfile

import pytest

# No test touches the real home: the per-user directory is computed from HOME
# when the configuration module is first imported.
_SESSION_HOME = tempfile.mkdtemp(prefix="korvane-home-")
os.environ["HOME"] = _SESSION_HOME

HERE = os.path.dirname(os.path.abspath(__file__))
HOST = os.path.join(HERE, "host")
if HOST not in sys.path:
    sys.path.insert(0, HOST)
if HERE not in sys.path:
    sys.path.insert(0, HERE)


def run_python(code, env=None, home=None, cwd=None, check=True):
    """Run `code` in a fresh interpreter with the host stand-in on sys.path.

    Import-time behaviour (HOME, environment variables, configuration read at
    import) can only be seen this way: extension modules cannot be reloaded.
    """
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([HOST, HERE] + [p for p in [full_env.get("PYTHONPATH")] if p])
    if home is not None:
        full_env["HOME"] = str(home)
    if env:
        full_env.update(env)
    proc = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=full_env, cwd=cwd or str(home or HERE),
                          capture_output=True, text=True, timeout=60)
    if check and proc.returncode != 0:
        raise AssertionError("subprocess failed:\n%s\n%s" % (proc.stdout, proc.stderr))
    return proc


@pytest.fixture
def py():
    return run_python


@pytest.fixture
def webapi():
    """A running fake web API on 127.0.0.1 (tests/fakes/webapi.py)."""
    from fakes.webapi import FakeWebAPI
    fake = FakeWebAPI()
    try:
        yield fake
    finally:
        fake.close()


@pytest.fixture
def api_client(webapi, tmp_path_factory):
    """An APIClient of the fake web API, logged in, ready for remote calls.

    Its passport and notice files live in a directory of its own, so the
    session's per-user directory stays untouched.
    """
    from korvane.mod.velto.utils.vlrpc import APIClient
    files = tmp_path_factory.mktemp("passport")
    client = APIClient(base_url=webapi.url)
    client._token_file = str(files / "auth")
    client._notice_file = str(files / "notice")
    client.login("tester", "secret-password")
    yield client


class LimiterClock(object):
    """The rate limiter's clock and sleep hooks in tests: time moves only when
    told (or slept); every clock starts far from the windows of earlier tests."""

    start = 10000.0

    def __init__(self):
        LimiterClock.start += 1000.0
        self.now = LimiterClock.start
        self.slept = []

    def __call__(self):
        return self.now

    def sleep(self, seconds):
        self.slept.append(seconds)
        self.now += seconds


@pytest.fixture
def limiter_clock(monkeypatch):
    from korvane.mod.velto.utils import ratelimit
    c = LimiterClock()
    monkeypatch.setattr(ratelimit, "clock", c)
    monkeypatch.setattr(ratelimit, "sleep", c.sleep)
    return c
