import datetime
import enum
import json
import sys
import types
import warnings

import jsonpickle
import numpy as np
import pandas as pd
import pytest

from korvane.mod.stock.portfolio import Portfolio

START = datetime.date(2020, 1, 1)


def dumps(value):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return jsonpickle.dumps(value)


def loads(text):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        return jsonpickle.loads(text)


def restored(value):
    """What set_state rebuilds of `value` placed as the start date of a snapshot."""
    pf = Portfolio(START, 1.0, 1, {}, False)
    pf.set_state(dumps({"start_date": value, "static_unit_net_value": 1, "units": 1, "accounts": {}}).encode())
    return pf.start_date


def same(a, b):
    """Equal, of the same types, all the way down (NaN equal to NaN)."""
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (float, np.floating)) and a != a:
        return b != b
    if isinstance(a, pd.Timestamp):
        return a == b and a.unit == b.unit and a.tz == b.tz
    if isinstance(a, datetime.datetime):
        return a == b and a.tzinfo == b.tzinfo and a.fold == b.fold
    return a == b


@pytest.fixture
def models(env):
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    env.account_models = {"STOCK": StockAccount, "FUTURE": StockAccount}
    env.position_models = {"STOCK": StockPosition, "FUTURE": StockPosition}
    return StockAccount, StockPosition


def rich_accounts(models):
    from vlquant.const import SIDE
    from vlquant.model.base_position import Positions
    from korvane.mod.stock.utils.const import POSITION_EFFECT
    StockAccount, StockPosition = models
    stock = StockAccount(np.float64(1000.25), Positions(StockPosition), {"t1", "t2"}, np.float64(3.5))
    position = stock.positions.get_or_create("000001.SZ")
    position._quantity, position._avg_price, position._last_price = np.int64(300), np.float64(10.5), float("nan")
    stock._frozen_cash = np.float32(12.5)
    futures = StockAccount(500, Positions(StockPosition))
    futures.positions.get_or_create("RB2010")._quantity = 2
    shared = [pd.Timestamp("2020-01-10 09:31:00"), SIDE.SELL]
    futures._dividend_receivable = {"last_trade": shared, "again": shared, "effect": POSITION_EFFECT.CLOSE_TODAY,
                                    "when": pd.Timestamp("2020-01-10 14:59:59.123456789"), "pair": (SIDE.BUY, 1)}
    return {"STOCK": stock, "FUTURE": futures}


def test_round_trip_rebuilds_accounts_through_the_host_models(env, models):
    from vlquant.model.base_position import Positions
    saved = Portfolio(START, 1.02, 1500, rich_accounts(models), False)
    data = saved.get_state()
    assert isinstance(data, bytes)
    text = data.decode("utf-8")
    assert list(json.loads(text)) == ["start_date", "static_unit_net_value", "units", "accounts"]
    assert text == dumps({"start_date": START, "static_unit_net_value": 1.02, "units": 1500,
                          "accounts": {k: a.get_state() for k, a in saved.accounts.items()}})

    accounts = {}
    fresh = Portfolio(datetime.date(2019, 1, 1), 0.5, 1, accounts, False)
    view = fresh.positions
    assert fresh.set_state(data) is None
    assert fresh.accounts is accounts and list(accounts) == ["STOCK", "FUTURE"]
    assert (fresh.start_date, fresh.static_unit_net_value, fresh.units) == (START, 1.02, 1500)
    for key, account in accounts.items():
        assert type(account) is models[0] and isinstance(account.positions, Positions)
        assert same(account.get_state(), saved.accounts[key].get_state()), key
        assert same(account.get_state(), loads(text)["accounts"][key])
    futures_state = accounts["FUTURE"]._dividend_receivable
    assert futures_state["last_trade"] is futures_state["again"]  # a repeated object stays one object
    assert type(futures_state["pair"]) is tuple
    assert accounts["STOCK"]._backward_trade_set == {"t1", "t2"}
    assert fresh.total_value == saved.total_value and fresh.cash == saved.cash
    assert view.keys() == ["000001.SZ", "RB2010"]  # the view shows the created accounts


def test_restore_into_existing_accounts_keeps_unsaved_ones(env, models, account):
    StockAccount, StockPosition = models
    from vlquant.model.base_position import Positions
    saved = Portfolio(START, 1.0, 10, {"STOCK": StockAccount(77, Positions(StockPosition))}, False)
    mine = StockAccount(1, Positions(StockPosition))
    other = account(state="kept")
    pf = Portfolio(START, 1.0, 10, {"STOCK": mine, "OPTION": other}, False)
    pf.set_state(saved.get_state())
    assert pf.accounts["STOCK"] is mine and mine.cash == 77 and other.state == "kept"


def test_empty_accounts_snapshot_changes_the_three_numbers_only(env, account):
    kept = account(state="s")
    pf = Portfolio(START, 1.0, 10, {"STOCK": kept}, False)
    pf.set_state(Portfolio(datetime.date(2021, 2, 3), 0.75, 20, {}, False).get_state())
    assert (pf.start_date, pf.static_unit_net_value, pf.units) == (datetime.date(2021, 2, 3), 0.75, 20)
    assert pf.accounts == {"STOCK": kept} and kept.state == "s"


VALUES = [
    np.float64(1.5), np.float64(-0.0), np.float64("nan"), np.float32(1.25), np.float16(2.5), np.int64(-3),
    np.int32(7), np.int16(-2), np.int8(5), np.uint8(200), np.uint16(9), np.uint32(10), np.uint64(2 ** 63),
    np.bool_(True), np.bool_(False),
    pd.Timestamp("2020-01-02"), pd.Timestamp("2020-01-02 09:30:00.5"), pd.Timestamp("2020-01-02 09:30:00.123456"),
    pd.Timestamp(1577957400123456789), pd.Timestamp("2262-01-01"), pd.Timestamp("1677-09-22"),
    pd.Timestamp("2020-01-02 09:30", tz=datetime.timezone.utc),
    pd.Timestamp("2020-01-02 09:30", tz=datetime.timezone(datetime.timedelta(hours=8))),
    datetime.date(2020, 2, 29), datetime.date(1, 1, 1), datetime.date(9999, 12, 31),
    datetime.datetime(2020, 1, 2, 3, 4, 5, 678901), datetime.datetime(2020, 11, 1, 1, 30, fold=1),
    datetime.datetime(2020, 1, 2, tzinfo=datetime.timezone(datetime.timedelta(hours=8), "CST")),
    datetime.time(23, 59, 59, 999999), datetime.time(1, 2, tzinfo=datetime.timezone.utc),
    datetime.timedelta(days=-1, seconds=5, microseconds=7), datetime.timezone.utc,
    (1, "a", None), (), {1, "b"}, set(), b"\x00\xffbytes", [], {}, {"k": [1, 2.5, None, True, "t"]},
    float("inf"), float("-inf"), float("nan"), 2 ** 80, "文本",
]


@pytest.mark.parametrize("value", VALUES, ids=[type(v).__name__ + str(i) for i, v in enumerate(VALUES)])
def test_values_decode_as_jsonpickle_decodes_them(env, value):
    text = dumps({"v": value})
    assert same(restored(value), loads(dumps(value)))
    assert same(restored({"v": value}), loads(text))


def test_enumeration_members_by_value(env):
    from vlquant.const import SIDE, DEFAULT_ACCOUNT_TYPE
    from vlquant.events import EVENT
    from korvane.mod.stock.model import INSTRUMENT_TYPE
    from korvane.mod.stock.utils.const import POSITION_EFFECT
    members = [SIDE.BUY, DEFAULT_ACCOUNT_TYPE.OPTION, EVENT.TICK, INSTRUMENT_TYPE.COM_FUTURES,
               POSITION_EFFECT.CLOSE_ONLY_TODAY]
    assert all(a is b for a, b in zip(restored(members), members))


def test_references_number_as_jsonpickle_numbers_them(env):
    from vlquant.const import SIDE
    day, stamp, inner = datetime.date(2020, 5, 6), pd.Timestamp("2020-05-06 10:00"), [1]
    f, member = np.float64(2.5), SIDE.BUY
    doc = {"a": [day, stamp, inner, f, np.float64(3.5), member, (inner, {day}), {"x": inner}],
           "b": [day, stamp, inner, f, member, datetime.datetime(2020, 1, 1, tzinfo=datetime.timezone.utc)],
           "c": {"deep": [[inner], stamp]}}
    got, want = restored(doc), loads(dumps(doc))
    assert same(got, want)
    assert got["a"][2] is got["b"][2] is got["a"][6][0] is got["a"][7]["x"] is got["c"]["deep"][0][0]
    assert got["a"][0] is got["b"][0] and got["a"][1] is got["b"][1] and got["a"][3] is got["b"][3]


def test_a_list_holding_itself(env):
    loop = [1]
    loop.append(loop)
    got = restored(loop)
    assert got[1] is got


def document(start_date):
    return json.dumps({"start_date": start_date, "static_unit_net_value": 2, "units": 3, "accounts": {}}).encode()


REFUSED = [
    {"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["echo hacked"]}]},
    {"py/reduce": [{"py/type": "subprocess.Popen"}, {"py/tuple": [["true"]]}]},
    {"py/object": "collections.OrderedDict"},
    {"py/object": "builtins.eval", "py/newargs": {"py/tuple": ["1"]}},
    {"py/type": "os.system"},
    {"py/function": "builtins.exec"},
    {"py/mod": "os"},
    {"py/repr": "os/os.getcwd()"},
    {"py/iterator": [1]},
    {"py/b85": "VPRomVE"},
    {"py/reduce": [{"py/type": "vlquant.environment.Environment"}, {"py/tuple": [None]}]},
    {"py/reduce": [{"py/type": "korvane.mod.stock.portfolio.Portfolio"}, {"py/tuple": [1]}]},
    {"py/reduce": [{"py/type": "vlquant.const.SIDE"}, {"py/tuple": ["HOLD"]}]},
    {"py/reduce": [{"py/type": "vlquant.const.SIDE"}, {"py/tuple": ["BUY"]}, {"__class__": "x"}]},
    {"py/reduce": [{"py/type": "vlquant.nowhere.SIDE"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": ["O", False, True]}, {"py/tuple": [3, "|", None, None, None, -1, -1, 63]}]},
    {"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": ["f8", False, True]}, {"py/tuple": [3, "<", None, ["a"], None, -1, -1, 0]}]},
    {"py/reduce": [{"py/function": "numpy._core.multiarray.scalar"},
                   {"py/tuple": [{"py/reduce": [{"py/type": "numpy.dtype"}, {"py/tuple": ["f8", False, True]},
                                                {"py/tuple": [3, "<", None, None, None, -1, -1, 0]}]},
                                 {"py/b64": "AAAA"}]}]},
    {"py/reduce": [{"py/function": "numpy.core.multiarray._reconstruct"}, {"py/tuple": []}]},
    {"py/reduce": [{"py/function": "pandas._libs.tslibs.timestamps._unpickle_timestamp"}, {"py/tuple": [1, "D", None, 10]}]},
    {"py/reduce": [{"py/function": "pandas._libs.tslibs.timestamps._unpickle_timestamp"}, {"py/tuple": [1, None, "UTC", 10]}]},
    {"py/reduce": [{"py/function": "pandas._libs.tslibs.timestamps._unpickle_timestamp"}, {"py/tuple": [1, None, None, 3]}]},
    {"py/object": "datetime.date", "__reduce__": [{"py/type": "os.system"}, ["B+QBAQ=="]]},
    {"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.date"}, ["B+QBAQAA"]]},
    {"py/object": "datetime.date", "__reduce__": [{"py/type": "datetime.date"}, ["B+QBYw=="]]},  # 99th day
    {"py/object": "datetime.datetime", "__reduce__": [{"py/type": "datetime.datetime"},
                                                      ["B+QBAgMEBQAABg==", {"py/object": "pytz.UTC"}]]},
    {"py/id": 5},
    {"py/id": -1},
    {"py/id": True},
    {"py/tuple": 5},
    {"py/set": [[1]]},
    {"py/tuple": [1], "py/object": "os.system"},
    # names that UTF-8 cannot hold, or that hold a NUL
    {"py/reduce": [{"py/type": "vlquant.const.SIDE\ud800"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "\ud800"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "korvane.\udfff.X"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/function": "numpy.core.multiarray.scalar\ud800"}, {"py/tuple": []}]},
    {"py/reduce": [{"py/function": "\ud800"}, {"py/tuple": []}]},
    {"py/object": "datetime.date\ud800", "__reduce__": [{"py/type": "datetime.date\ud800"}, ["B+QBAQ=="]]},
    {"py/reduce": [{"py/type": "vlquant.const\u0000.SIDE"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "vlquant.const.SIDE\u0000"}, {"py/tuple": ["BUY"]}]},
    # names that lead elsewhere than an enumeration's own name
    {"py/reduce": [{"py/type": "vlquant.const.SIDE.BUY"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "vlquant.const.enum.Enum"}, {"py/tuple": ["BUY"]}]},
    {"py/reduce": [{"py/type": "korvane.mod.stock.portfolio.Portfolio.positions"}, {"py/tuple": ["BUY"]}]},
]


@pytest.mark.parametrize("bad", REFUSED, ids=[json.dumps(b)[:60] for b in REFUSED])
def test_documents_naming_code_are_refused_before_anything_changes(env, account, bad):
    accounts = {"STOCK": account(state="before")}
    pf = Portfolio(START, 1.0, 10, accounts, False)
    with pytest.raises(ValueError) as info:
        pf.set_state(document({"nested": [1, bad]}))
    assert type(info.value) is ValueError
    assert (pf.start_date, pf.static_unit_net_value, pf.units) == (START, 1.0, 10)
    assert accounts["STOCK"].state == "before"


def test_refused_inside_an_account_state(env, account):
    accounts = {"STOCK": account(state="before")}
    pf = Portfolio(START, 1.0, 10, accounts, False)
    text = json.dumps({"start_date": 1, "static_unit_net_value": 2, "units": 3,
                       "accounts": {"STOCK": {"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["id"]}]}}})
    with pytest.raises(ValueError, match="os.system"):
        pf.set_state(text.encode())
    assert pf.units == 10 and accounts["STOCK"].state == "before"


def test_a_refused_document_runs_nothing(env, tmp_path):
    marker = tmp_path / "ran"
    pf = Portfolio(START, 1.0, 10, {}, False)
    bad = {"py/reduce": [{"py/function": "os.system"}, {"py/tuple": ["touch %s" % marker]}]}
    with pytest.raises(ValueError):
        pf.set_state(document(bad))
    assert not marker.exists()


@pytest.mark.parametrize("missing, kept", [
    ("start_date", ()),
    ("static_unit_net_value", ("start_date",)),
    ("units", ("start_date", "static_unit_net_value")),
    ("accounts", ("start_date", "static_unit_net_value", "units")),
])
def test_missing_key_raises_after_the_keys_before_it(env, missing, kept):
    values = {"start_date": datetime.date(2022, 2, 2), "static_unit_net_value": 3.0, "units": 30, "accounts": {}}
    doc = {k: v for k, v in values.items() if k != missing}
    pf = Portfolio(START, 1.0, 10, {}, False)
    before = {"start_date": START, "static_unit_net_value": 1.0, "units": 10}
    with pytest.raises(KeyError) as info:
        pf.set_state(dumps(doc).encode())
    assert info.value.args == (missing,)
    for name in ("start_date", "static_unit_net_value", "units"):
        assert getattr(pf, name) == (values[name] if name in kept else before[name]), name


@pytest.mark.parametrize("state, error", [
    ("{}", AttributeError),           # text, not bytes
    (b"\xff\xfe", UnicodeDecodeError),
    (b"not json", ValueError),
    (b"[1, 2]", TypeError),
])
def test_undecodable_states(env, state, error):
    pf = Portfolio(START, 1.0, 10, {}, False)
    with pytest.raises(error):
        pf.set_state(state)
    assert pf.units == 10


def test_host_model_errors_stop_the_loop(env, account):
    class Failing(object):
        def __init__(self, cash, positions):
            self.positions = positions

        def set_state(self, state):
            raise RuntimeError("bad state")

    env.account_models = {"FUTURE": Failing}
    env.position_models = {"FUTURE": object}
    first = account(state=None)
    accounts = {"STOCK": first}
    pf = Portfolio(START, 1.0, 10, accounts, False)
    doc = {"start_date": START, "static_unit_net_value": 1, "units": 1,
           "accounts": {"STOCK": "s", "FUTURE": "f", "UNKNOWN": "u"}}
    with pytest.raises(RuntimeError):
        pf.set_state(dumps(doc).encode())
    assert first.state == "s" and isinstance(accounts["FUTURE"], Failing) and "UNKNOWN" not in accounts
    with pytest.raises(KeyError):  # the host does not know the key
        pf.set_state(dumps({"start_date": START, "static_unit_net_value": 1, "units": 1,
                            "accounts": {"UNKNOWN": 1}}).encode())


def test_get_state_raises_the_account_error(env):
    class Bad(object):
        def get_state(self):
            raise RuntimeError("no state")

    with pytest.raises(RuntimeError):
        Portfolio(START, 1.0, 10, {"STOCK": Bad()}, False).get_state()


class _Recorded(object):
    """A descriptor that records being run and hands out an enumeration."""

    def __init__(self, calls):
        self.calls = calls

    def __get__(self, obj, owner):
        from vlquant.const import SIDE
        self.calls.append("descriptor")
        return SIDE


@pytest.fixture
def probe(monkeypatch):
    """A loaded module under korvane whose attribute hooks record each call."""
    from vlquant.const import SIDE
    calls = []
    module = types.ModuleType("korvane._snapshot_probe")

    def module_getattr(name):
        calls.append("module __getattr__ " + name)
        return SIDE

    class Meta(type):
        def __getattr__(cls, name):
            calls.append("class __getattr__ " + name)
            return SIDE

    class Holder(metaclass=Meta):
        member = _Recorded(calls)

        class Kind(enum.Enum):
            A = 1

    for cls, qualname in ((Holder, "Holder"), (Holder.Kind, "Holder.Kind")):
        cls.__module__, cls.__qualname__ = module.__name__, qualname
    module.__getattr__ = module_getattr
    module.Holder = Holder
    module.SIDE = SIDE  # a name the module imported
    module.Renamed = Holder.Kind  # an alias
    monkeypatch.setitem(sys.modules, module.__name__, module)
    return module, calls


# Each name would reach an enumeration having that value through getattr.
@pytest.mark.parametrize("name, value", [
    ("korvane._snapshot_probe.missing", "BUY"),         # module __getattr__
    ("korvane._snapshot_probe.Holder.missing", "BUY"),  # the metaclass's __getattr__
    ("korvane._snapshot_probe.Holder.member", "BUY"),   # a descriptor of the class namespace
    ("korvane._snapshot_probe.SIDE", "BUY"),            # an enumeration the module imported
    ("korvane._snapshot_probe.Renamed", 1),             # an alias of the module's own enumeration
    ("korvane._snapshot_probe.Holder.Kind.A", 1),       # a member, not a class
])
def test_names_resolve_through_namespaces_only(env, probe, name, value):
    module, calls = probe
    pf = Portfolio(START, 1.0, 10, {}, False)
    value = {"py/reduce": [{"py/type": name}, {"py/tuple": [value]}]}
    with pytest.raises(ValueError) as info:
        pf.set_state(document(value))
    assert type(info.value) is ValueError
    assert calls == [] and pf.units == 10


def test_a_nested_enumeration_resolves_by_its_own_name(env, probe):
    module, calls = probe
    member = module.Holder.Kind.A
    assert restored(member) is member
    assert calls == []
    assert loads(dumps(member)) is member


def test_names_import_and_run_nothing_in_loaded_modules(py):
    """Names through the modules an engine run has loaded: the decoder imports
    nothing, and neither numpy's module __getattr__ nor the web API client's
    __getattr__ runs (its failure would escape as the client's own error)."""
    proc = py("""
        import datetime, json, sys
        import korvane.mod.velto.data._calendar_bisect
        import korvane.mod.velto.utils.vlrpc
        from korvane.mod.stock.portfolio import Portfolio
        import vlquant.const, korvane.mod.stock.utils.const, korvane.mod.stock.model
        names = ["korvane.mod.velto.data._calendar_bisect.numpy.testing.X",
                 "korvane.mod.velto.data._calendar_bisect.numpy.lib.X",
                 "korvane.mod.velto.data._calendar_bisect.numpy",
                 "korvane.mod.velto.utils.vlrpc.vl_api.anything",
                 "korvane.mod.velto.utils.vlrpc.vl_api",
                 "korvane.mod.velto.utils.vlrpc.APIClient.anything",
                 "vlquant.const.enum.Enum",
                 "korvane.mod.velto.utils.nothere.X"]
        before = set(sys.modules)
        pf = Portfolio(datetime.date(2020, 1, 1), 1.0, 10, {}, False)
        for name in names:
            doc = {"start_date": {"py/reduce": [{"py/type": name}, {"py/tuple": ["BUY"]}]},
                   "static_unit_net_value": 2, "units": 3, "accounts": {}}
            try:
                pf.set_state(json.dumps(doc).encode())
            except Exception as e:
                assert type(e) is ValueError, (name, type(e), e)
            else:
                raise AssertionError(name)
            assert set(sys.modules) == before, (name, sorted(set(sys.modules) - before))
            assert pf.units == 10
        print("refused", len(names))
    """)
    assert proc.stdout.split() == ["refused", "8"]
