import json
import math

import pytest

from korvane.mod.velto.api import usercalls


def test_exported_names_in_order():
    assert usercalls.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    for name in usercalls.__all__:
        assert getattr(usercalls, name).__name__ == name


def test_exported_calls_pass_the_engine_decorator():
    # enable_profile reaches the engine as the resume-mode wrapper itself.
    assert not getattr(usercalls.enable_profile, "__vl_api__", False)
    for name in ("set_benchmark", "record", "record_json"):
        assert getattr(getattr(usercalls, name), "__vl_api__", False) is True
    assert usercalls.set_benchmark.__doc__ == "设置基准"


def test_export_as_api_lists_and_decorates(monkeypatch):
    seen = []

    def decorate(func):
        seen.append(func)
        return "decorated"

    monkeypatch.setattr(usercalls, "decorate_api_exc", decorate)
    monkeypatch.setattr(usercalls, "__all__", list(usercalls.__all__))

    def my_call():
        pass

    assert usercalls.export_as_api(my_call) == "decorated"
    assert seen == [my_call]
    assert usercalls.__all__[-1] == "my_call"


def test_noop_takes_anything():
    assert usercalls.noop() is None
    assert usercalls.noop(1, 2, a=3) is None


# ---------------------------------------------------------------- run modes

@pytest.mark.parametrize("resume, decorator, runs", [
    (False, "resume_mode_noeffect", True),
    (True, "resume_mode_noeffect", False),
    (0, "resume_mode_noeffect", True),
    ("yes", "resume_mode_noeffect", False),
    (False, "backtest_mode_noeffect", False),
    (True, "backtest_mode_noeffect", True),
    ([], "backtest_mode_noeffect", False),
    ([1], "backtest_mode_noeffect", True),
])
def test_run_mode_wrappers(run_env, resume, decorator, runs):
    calls = []

    def body(*args, **kwargs):
        """body doc"""
        calls.append((args, kwargs))
        return "result"

    wrapped = getattr(usercalls, decorator)(body)
    assert wrapped.__name__ == "body" and wrapped.__doc__ == "body doc"
    run_env.config.base.resume_mode = resume
    assert wrapped(1, k=2) == ("result" if runs else None)
    assert calls == ([((1,), {"k": 2})] if runs else [])


def test_resume_mode_is_read_at_each_call(run_env):
    calls = []
    wrapped = usercalls.resume_mode_noeffect(lambda: calls.append(1))
    wrapped()
    run_env.config.base.resume_mode = True
    wrapped()
    run_env.config.base.resume_mode = False
    wrapped()
    assert calls == [1, 1]


def test_noop_takes_the_call_in_the_other_mode(run_env, monkeypatch):
    seen = []
    monkeypatch.setattr(usercalls, "noop", lambda *a, **k: seen.append((a, k)) or "ignored")
    run_env.config.base.resume_mode = True
    assert usercalls.resume_mode_noeffect(lambda *a, **k: "ran")(1, x=2) is None
    assert seen == [((1,), {"x": 2})]


# ---------------------------------------------------------------- enable_profile

def test_enable_profile_keeps_the_list_itself(run_env):
    funcs = [len, abs]
    assert usercalls.enable_profile(funcs) is None
    assert run_env.config.extra.enable_profiler is True
    assert run_env.config.extra.profiler_functions is funcs


def test_enable_profile_default_is_an_empty_list(run_env):
    usercalls.enable_profile()
    assert run_env.config.extra.enable_profiler is True
    assert run_env.config.extra.profiler_functions == []
    assert isinstance(run_env.config.extra.profiler_functions, list)


def test_enable_profile_accepts_list_subclass(run_env):
    class Funcs(list):
        pass

    funcs = Funcs([len])
    usercalls.enable_profile(funcs)
    assert run_env.config.extra.profiler_functions is funcs


class RaisingLog(object):
    """log.error as it behaves outside an exception handler: the text is
    taken, then the bare re-raise fails."""

    def __init__(self):
        self.texts = []

    def error(self, *texts):
        self.texts.append(texts)
        raise RuntimeError("No active exception to reraise")


@pytest.mark.parametrize("func_list", [(len,), "len", None, {len: 1}, iter([len])])
def test_enable_profile_rejects_non_lists(run_env, monkeypatch, func_list):
    log = RaisingLog()
    monkeypatch.setattr(usercalls, "log", log)
    assert usercalls.enable_profile(func_list) is None
    assert log.texts == [("enable_profile 参数不是 list() 类型",)]
    assert run_env.config.extra.enable_profiler is False
    assert run_env.config.extra.profiler_functions == []


def test_enable_profile_with_the_real_log_returns_none(run_env):
    # Whatever the process-wide log front-end does with the text, the call
    # changes nothing and returns None.
    for _ in range(2):
        assert usercalls.enable_profile((len,)) is None
    assert run_env.config.extra.enable_profiler is False


def test_enable_profile_in_resume_mode_does_nothing(run_env, monkeypatch):
    log = RaisingLog()
    monkeypatch.setattr(usercalls, "log", log)
    run_env.config.base.resume_mode = True
    assert usercalls.enable_profile((len,)) is None
    assert usercalls.enable_profile([len]) is None
    assert log.texts == []
    assert run_env.config.extra.enable_profiler is False


def test_enable_profile_lets_interrupts_through(run_env, monkeypatch):
    class InterruptingLog(object):
        def error(self, *texts):
            raise KeyboardInterrupt

    monkeypatch.setattr(usercalls, "log", InterruptingLog())
    with pytest.raises(KeyboardInterrupt):
        usercalls.enable_profile(())


# ---------------------------------------------------------------- set_benchmark

class InfoLog(object):
    def __init__(self):
        self.calls = []

    def info(self, *args, **kwargs):
        self.calls.append((args, kwargs))


def test_set_benchmark_in_init(run_env, monkeypatch):
    in_log = InfoLog()
    monkeypatch.setattr(usercalls, "in_log", in_log)
    assert usercalls.set_benchmark("000300.XSHG") is None
    assert run_env.config.base.benchmark == "000300.XSHG"
    assert in_log.calls == [(("000300.XSHG",), {"type": "BENCHMARK"})]


@pytest.mark.parametrize("phase", ["ON_BAR", "BEFORE_TRADING", "AFTER_TRADING", None])
def test_set_benchmark_outside_init_is_the_engines_phase_error(run_env, monkeypatch, phase):
    from vlquant.const import EXECUTION_PHASE
    from vlquant.execution_context import ExecutionContext, PhaseError
    in_log = InfoLog()
    monkeypatch.setattr(usercalls, "in_log", in_log)
    ExecutionContext.phase = None if phase is None else EXECUTION_PHASE[phase]
    with pytest.raises(PhaseError):
        usercalls.set_benchmark("000300.XSHG")
    assert run_env.config.base.benchmark is None
    assert in_log.calls == []


@pytest.mark.parametrize("bad", ["", None, 300])
def test_set_benchmark_rejected_id_sets_nothing(run_env, monkeypatch, bad):
    from vlquant.utils.arg_checker import InvalidArgument
    in_log = InfoLog()
    monkeypatch.setattr(usercalls, "in_log", in_log)
    with pytest.raises(InvalidArgument):
        usercalls.set_benchmark(bad)
    assert run_env.config.base.benchmark is None
    assert in_log.calls == []


def test_set_benchmark_checks_with_its_names(run_env, monkeypatch):
    seen = []

    class Checker(object):
        def __init__(self, arg):
            seen.append(("verify_that", arg))

        def _is_valid_instrument(self, func, value):
            seen.append((func, value))

    monkeypatch.setattr(usercalls, "verify_that", Checker)
    monkeypatch.setattr(usercalls, "in_log", InfoLog())
    usercalls.set_benchmark("IF88")
    assert seen == [("verify_that", "order_book_id"), ("set_benchmark", "IF88")]


def test_set_benchmark_in_resume_mode_does_nothing(run_env, monkeypatch):
    in_log = InfoLog()
    monkeypatch.setattr(usercalls, "in_log", in_log)
    run_env.config.base.resume_mode = True
    assert usercalls.set_benchmark("") is None  # no id check either
    assert run_env.config.base.benchmark is None
    assert in_log.calls == []


# ---------------------------------------------------------------- record

def test_record_sequence_in_one_dictionary(run_env):
    usercalls.record(a=1)
    first = run_env.record_dict
    assert first == {"a": 1}
    usercalls.record(b=2)
    usercalls.record(a=3)
    assert run_env.record_dict is first
    assert list(first.items()) == [("a", 3), ("b", 2)]
    usercalls.record()
    assert run_env.record_dict is first and first == {"a": 3, "b": 2}


@pytest.mark.parametrize("held", [{}, None, 0])
def test_record_replaces_a_false_record_dict(run_env, held):
    run_env.record_dict = held
    usercalls.record(y=2, x=1)
    assert list(run_env.record_dict.items()) == [("y", 2), ("x", 1)]
    assert run_env.record_dict is not held


def test_record_without_keywords_on_empty_dict_installs_new_dict(run_env):
    held = {}
    run_env.record_dict = held
    usercalls.record()
    assert run_env.record_dict == {} and run_env.record_dict is not held


def test_record_outside_a_run():
    from vlquant.environment import Environment
    Environment.del_instance()
    assert usercalls.record(a=1) is None
    assert usercalls.record_json(a=1) is None


def test_record_rejects_positional_arguments(run_env):
    run_env.record_dict = {"kept": 1}
    with pytest.raises(TypeError):
        usercalls.record({"a": 1})
    assert run_env.record_dict == {"kept": 1}


# ---------------------------------------------------------------- record_json

@pytest.mark.parametrize("value", [
    [1, 2], "中文", "plain", 1.5, 7, True, False, None, {"k": [1, {"n": None}]}, (1, "a"),
    {1: "x", True: "y", None: "z", 2.5: "w"}, float("nan"), float("inf"), -float("inf"), 10 ** 30,
])
def test_record_json_matches_the_default_encoder(run_env, value):
    usercalls.record_json(x=value)
    assert run_env.record_dict == {"x": json.dumps(value)}


def test_record_json_texts(run_env):
    usercalls.record_json(x=[1, 2], s="中", n=float("nan"))
    assert run_env.record_dict == {"x": "[1, 2]", "s": '"\\u4e2d"', "n": "NaN"}
    assert list(run_env.record_dict) == ["x", "s", "n"]


@pytest.mark.parametrize("bad_first", [True, False])
def test_record_json_unencodable_records_nothing(run_env, bad_first):
    kwargs = {"bad": object(), "good": 1} if bad_first else {"good": 1, "bad": {1, 2}}
    with pytest.raises(TypeError):
        usercalls.record_json(**kwargs)
    assert run_env.record_dict == {}


def test_record_json_goes_through_the_exported_record(run_env, monkeypatch):
    seen = []
    monkeypatch.setattr(usercalls, "record", lambda **kw: seen.append(kw))
    usercalls.record_json(a=1)
    assert seen == [{"a": "1"}]
    assert run_env.record_dict == {}


def test_record_json_keeps_infinite_values_readable(run_env):
    usercalls.record_json(v=float("inf"))
    assert math.isinf(json.loads(run_env.record_dict["v"]))
