import pickle
import sys

import pytest

from korvane.mod.velto import errors

LABCALLS_NAMES = [
    "pd_Panel", "get_all_securities", "normalize_symbol", "get_security_info", "get_price", "get_candle_stick",
    "get_all_trade_days", "get_trade_days", "get_last_trade_day", "query", "run_query", "get_fundamentals",
    "read_file", "write_file", "remove_file", "get_future_code", "superreload", "notify_push", "set_log_level",
    "get_api_usage", "upload_file", "download_file",
]


@pytest.fixture
def mod():
    from korvane.mod.velto import mod as velto_mod
    return velto_mod


class Settings(object):
    """A mod settings object that journals each setting read."""

    def __init__(self, journal, **values):
        self.__dict__["_journal"] = journal
        self.__dict__["_values"] = values

    def __getattr__(self, name):
        self._journal.append(("read", name))
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name)


class Env(object):
    def __init__(self, journal):
        self.journal = journal

    def set_persist_provider(self, provider):
        self.journal.append(("persist", provider))


@pytest.fixture
def journal(mod, monkeypatch):
    """One ordered journal of every call the mod makes into the engine and
    its companions."""
    from korvane.mod.velto import kafka_output
    entries = []

    class Kafka(object):
        def __init__(self, *args):
            entries.append(("kafka", args))

        def register_event(self, *args):
            entries.append(("kafka.register_event", args))

    class Events(object):
        def __init__(self, *args):
            entries.append(("event_func", args))

        def register_event(self, *args):
            entries.append(("event_func.register_event", args))

    monkeypatch.setattr(kafka_output, "KafkaOutput", Kafka)
    monkeypatch.setattr(mod, "EventFunc", Events)
    monkeypatch.setattr(mod, "export_as_api", lambda obj: entries.append(("export", obj)) or "ignored")
    monkeypatch.setattr(mod, "register_api", lambda name, obj: entries.append(("register", name, obj)))
    return entries


@pytest.fixture
def research_names(mod, monkeypatch):
    pkg = mod.research_cls
    alpha, beta = object(), object()
    monkeypatch.setattr(pkg, "alpha", alpha, raising=False)
    monkeypatch.setattr(pkg, "beta", beta, raising=False)
    monkeypatch.setattr(pkg, "__all__", ["beta", "alpha", "beta"], raising=False)
    return [("register", "beta", beta), ("register", "alpha", alpha), ("register", "beta", beta)]


def test_module_and_class_shape(mod):
    from vlquant.interface import AbstractMod
    assert mod.VeltoMod.__bases__ == (AbstractMod,)
    assert mod.VeltoMod.__doc__ is None
    assert mod.VeltoMod.__module__ == "korvane.mod.velto.mod"
    assert [n for n in ("start_up", "tear_down") if n in vars(mod.VeltoMod)] == ["start_up", "tear_down"]
    velto = mod.VeltoMod()
    assert vars(velto) == {"_env": None}
    assert not hasattr(mod, "__all__")
    from korvane.mod.velto.research import labcalls
    assert mod.labcalls is labcalls and labcalls.__all__ == LABCALLS_NAMES


def expected_api_steps(mod):
    usercalls, labcalls = mod.usercalls, mod.labcalls
    assert usercalls.__all__ == ["enable_profile", "set_benchmark", "record", "record_json"]
    return ([("export", getattr(usercalls, n)) for n in usercalls.__all__],
            [("export", getattr(labcalls, n)) for n in LABCALLS_NAMES])


@pytest.mark.parametrize("provider", [None, "", 0, False])
def test_start_up_without_kafka_or_provider(mod, journal, research_names, provider):
    env = Env(journal)
    settings = Settings(journal, enable_kafka_output=False, persist_provider=provider)
    velto = mod.VeltoMod()
    assert velto.start_up(env, settings) is None
    strategy, research = expected_api_steps(mod)
    assert journal == ([("read", "enable_kafka_output")] + strategy + research_names + research
                       + [("read", "persist_provider"), ("event_func", (env,)), ("event_func.register_event", ())])
    assert vars(velto) == {"_env": None}


def test_start_up_all_six_steps(mod, journal, research_names):
    env = Env(journal)
    provider, event, style = object(), object(), object()
    settings = Settings(journal, enable_kafka_output=1, daily_last_event=event, daily_collect_trade=False,
                        style=style, persist_provider=provider)
    mod.VeltoMod().start_up(env, settings)
    strategy, research = expected_api_steps(mod)
    assert journal == ([("read", "enable_kafka_output"), ("read", "daily_last_event"),
                        ("read", "daily_collect_trade"), ("read", "style"),
                        ("kafka", (env, event, False, style)), ("kafka.register_event", ())]
                       + strategy + research_names + research
                       + [("read", "persist_provider"), ("persist", provider),
                          ("event_func", (env,)), ("event_func.register_event", ())])


def test_start_up_with_empty_research_package(mod, journal, monkeypatch):
    monkeypatch.setattr(mod.research_cls, "__all__", [], raising=False)
    env = Env(journal)
    mod.VeltoMod().start_up(env, Settings(journal, enable_kafka_output=False, persist_provider="p"))
    assert not [e for e in journal if e[0] == "register"]
    assert journal[-3:] == [("persist", "p"), ("event_func", (env,)), ("event_func.register_event", ())]


def test_start_up_twice_runs_everything_again(mod, journal, research_names):
    env = Env(journal)
    velto = mod.VeltoMod()
    velto.start_up(env, Settings(journal, enable_kafka_output=False, persist_provider=None))
    once = list(journal)
    velto.start_up(env, Settings(journal, enable_kafka_output=False, persist_provider=None))
    assert journal == once + once


def test_failure_in_strategy_export_stops_after_kafka(mod, journal, research_names, monkeypatch):
    def refuse(obj):
        journal.append(("export", obj))
        raise RuntimeError("export refused")

    monkeypatch.setattr(mod, "export_as_api", refuse)
    env = Env(journal)
    settings = Settings(journal, enable_kafka_output=True, daily_last_event=None, daily_collect_trade=True,
                        style="s", persist_provider="p")
    with pytest.raises(RuntimeError, match="export refused"):
        mod.VeltoMod().start_up(env, settings)
    assert [e[0] for e in journal] == ["read"] * 4 + ["kafka", "kafka.register_event", "export"]


def test_missing_setting_propagates(mod, journal, research_names):
    with pytest.raises(AttributeError):
        mod.VeltoMod().start_up(Env(journal), Settings(journal, enable_kafka_output=False))
    assert journal[-1] == ("read", "persist_provider")
    assert not [e for e in journal if e[0] == "event_func"]


def test_kafka_module_is_imported_only_when_switched_on(mod, journal, research_names, monkeypatch):
    monkeypatch.setitem(sys.modules, "korvane.mod.velto.kafka_output", None)
    env = Env(journal)
    mod.VeltoMod().start_up(env, Settings(journal, enable_kafka_output=False, persist_provider=None))
    assert journal[-1] == ("event_func.register_event", ())
    del journal[:]
    with pytest.raises(ImportError):
        mod.VeltoMod().start_up(env, Settings(journal, enable_kafka_output=True, persist_provider=None))
    assert journal == [("read", "enable_kafka_output")]


def test_start_up_reaches_the_engine_stand_in(mod, journals, run_env, research_names):
    from vlquant.mod import VELTO_DEFAULTS
    from vlquant.utils.config import AttrDict
    settings = AttrDict(VELTO_DEFAULTS, enable_kafka_output=True, style="daily")
    mod.VeltoMod().start_up(run_env, settings)
    names = [obj.__name__ for obj in journals.exported]
    assert names == ["enable_profile", "set_benchmark", "record", "record_json"] + LABCALLS_NAMES
    assert [name for name, _ in journals.registered] == ["beta", "alpha", "beta"]
    [kafka] = journals.kafka
    assert (kafka._env, kafka.daily_last_event, kafka.daily_collect_trade, kafka.style, kafka.register_calls) == \
        (run_env, None, False, "daily", 1)
    [events] = journals.event_funcs
    assert events._env is run_env and events.register_calls == 1
    assert run_env.persist_provider is None


# ---------------------------------------------------------------- tear_down

class RunFailure(Exception):
    def __init__(self, error):
        Exception.__init__(self, error)
        self.error = error


class FalseException(Exception):
    def __bool__(self):
        return False


def raised(exc):
    try:
        raise exc
    except Exception as e:
        return e


@pytest.mark.parametrize("success", [True, False])
@pytest.mark.parametrize("exception, rendered", [
    (None, None),
    (FalseException("quiet"), None),
    (RunFailure(ValueError("bad bar")), "error"),
    (RunFailure("plain text error"), "error"),
    (raised(ZeroDivisionError("division by zero")), "itself"),
])
def test_tear_down_table(mod, success, exception, rendered):
    velto = mod.VeltoMod()
    if rendered is None:
        assert velto.tear_down(success, exception) is None
        return
    with pytest.raises(errors.UserError) as info:
        velto.tear_down(success, exception)
    err = info.value
    assert err.error_type == "回测运行错误"
    source = exception.error if rendered == "error" else exception
    assert err.traceback_msg == errors.get_error_message(source)


def test_tear_down_defaults_to_no_exception(mod):
    assert mod.VeltoMod().tear_down(False) is None


def test_tear_down_uses_the_modules_renderer(mod, monkeypatch):
    seen = []
    monkeypatch.setattr(mod, "get_error_message", lambda e: seen.append(e) or "rendered")
    inner = KeyError("k")
    with pytest.raises(errors.UserError) as info:
        mod.VeltoMod().tear_down(True, RunFailure(inner))
    assert seen == [inner] and info.value.traceback_msg == "rendered"


def test_tear_down_renderer_failure_replaces_user_error(mod, monkeypatch):
    def broken(e):
        raise LookupError("cannot render")

    monkeypatch.setattr(mod, "get_error_message", broken)
    with pytest.raises(LookupError, match="cannot render"):
        mod.VeltoMod().tear_down(True, RunFailure("x"))


def test_tear_down_error_property_failing_otherwise_propagates(mod):
    class Odd(Exception):
        @property
        def error(self):
            raise OSError("unreadable")

    with pytest.raises(OSError, match="unreadable"):
        mod.VeltoMod().tear_down(True, Odd())
