"""The toolkit's with-block, through the table manager's module function
`attach`: its lock is the context manager, `bcolz.open` the body (both read
from the module's globals at each call, so a test can replace them)."""
import sys
import types

import pytest


class Manager(object):
    """A lock stand-in recording the with-block's calls; its __exit__ answers
    or raises as the class is told."""

    log = []
    answer = False
    raises = None

    def __init__(self, path, share=False):
        self.path = path

    def __enter__(self):
        Manager.log.append(("enter",))
        return "entered"

    def __exit__(self, exc_type, exc, tb):
        handled = sys.exc_info()[1]
        Manager.log.append(("exit", exc_type, exc, tb, handled))
        if Manager.raises is not None:
            raise Manager.raises(exc) if isinstance(Manager.raises, type) else Manager.raises
        return Manager.answer


@pytest.fixture
def manager(vb, monkeypatch):
    for name, value in (("log", []), ("answer", False), ("raises", None)):
        monkeypatch.setattr(Manager, name, value)
    monkeypatch.setattr(vb, "FileLock", Manager)
    return Manager


def open_with(vb, monkeypatch, opener):
    monkeypatch.setattr(vb, "bcolz", types.SimpleNamespace(open=opener))


def python_open(path, mode):
    raise ValueError("from Python")


def interrupted(path, mode):
    raise KeyboardInterrupt()


# How the body fails; whether the failure carries a traceback when __exit__ sees it.
BODIES = {
    "C function": (lambda vb, mp: open_with(vb, mp, divmod), TypeError, False),
    "toolkit NameError": (lambda vb, mp: mp.delattr(vb, "bcolz"), NameError, False),
    "Python function": (lambda vb, mp: open_with(vb, mp, python_open), ValueError, True),
    "KeyboardInterrupt": (lambda vb, mp: open_with(vb, mp, interrupted), KeyboardInterrupt, True),
}


@pytest.mark.parametrize("body", list(BODIES))
def test_exit_sees_every_failure_of_the_body(vb, manager, monkeypatch, body):
    arrange, error, has_traceback = BODIES[body]
    arrange(vb, monkeypatch)
    with pytest.raises(error) as info:
        vb.attach("/nowhere/t")
    assert manager.log[0] == ("enter",) and len(manager.log) == 2
    _, exc_type, exc, tb, handled = manager.log[1]
    assert exc is info.value and exc_type is type(exc) and handled is exc
    if has_traceback:
        assert tb is not None and tb.tb_frame.f_code.co_name in ("python_open", "interrupted")
    else:
        assert tb is None


@pytest.mark.parametrize("answer", [True, 1, "x", [0]])
def test_a_true_answer_suppresses(vb, manager, monkeypatch, answer):
    open_with(vb, monkeypatch, divmod)
    manager.answer = answer
    assert vb.attach("/nowhere/t") is None
    assert sys.exc_info() == (None, None, None)


@pytest.mark.parametrize("answer", [False, None, 0, "", []])
def test_a_false_answer_lets_the_failure_pass(vb, manager, monkeypatch, answer):
    open_with(vb, monkeypatch, divmod)
    manager.answer = answer
    with pytest.raises(TypeError) as info:
        vb.attach("/nowhere/t")
    assert manager.log[1][2] is info.value


class ExitError(Exception):
    pass


class BadTruth(object):
    def __bool__(self):
        raise ExitError("no truth")


@pytest.mark.parametrize("body", ["C function", "Python function"])
def test_a_failure_of_exit_replaces_the_body_failure(vb, manager, monkeypatch, body):
    BODIES[body][0](vb, monkeypatch)
    manager.raises = ExitError
    with pytest.raises(ExitError) as info:
        vb.attach("/nowhere/t")
    body_error = manager.log[1][2]
    assert info.value.args == (body_error,) and info.value.__context__ is body_error
    assert not info.value.__suppress_context__


def test_a_failing_truth_of_the_answer_replaces_the_body_failure(vb, manager, monkeypatch):
    open_with(vb, monkeypatch, divmod)
    manager.answer = BadTruth()
    with pytest.raises(ExitError) as info:
        vb.attach("/nowhere/t")
    assert info.value.__context__ is manager.log[1][2]


def test_exit_raising_the_body_failure_again(vb, manager, monkeypatch):
    open_with(vb, monkeypatch, divmod)

    def reraise(self, exc_type, exc, tb):
        raise exc

    monkeypatch.setattr(Manager, "__exit__", reraise)
    with pytest.raises(TypeError) as info:
        vb.attach("/nowhere/t")
    assert info.value.__context__ is None


def test_a_body_that_succeeds_leaves_with_none(vb, manager, monkeypatch):
    open_with(vb, monkeypatch, lambda path, mode: (path, mode))
    assert vb.attach("/nowhere/t", "a") == ("/nowhere/t", "a")
    assert manager.log == [("enter",), ("exit", None, None, None, None)]


def test_a_failure_of_exit_after_success(vb, manager, monkeypatch):
    open_with(vb, monkeypatch, lambda path, mode: "table")
    manager.raises = ExitError("on leaving")
    with pytest.raises(ExitError) as info:
        vb.attach("/nowhere/t")
    assert info.value.__context__ is None


MISSING = TypeError if sys.version_info >= (3, 11) else AttributeError


@pytest.mark.parametrize("missing", ["__enter__", "__exit__"])
def test_special_methods_come_from_the_type(vb, monkeypatch, missing):
    """As the statement does: both are looked up on the type before __enter__
    runs; an instance attribute of that name is no special method."""
    entered = []
    methods = {"__enter__": lambda self: entered.append(1), "__exit__": lambda self, *exc: None}
    del methods[missing]

    def make(path, share=False):
        lock = type("Partial", (object,), dict(methods))()
        lock.__dict__[missing] = lambda *a: None
        return lock

    monkeypatch.setattr(vb, "FileLock", make)
    open_with(vb, monkeypatch, lambda path, mode: "table")
    with pytest.raises(MISSING):
        vb.attach("/nowhere/t")
    assert entered == []
