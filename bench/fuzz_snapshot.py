"""Fuzz run of the portfolio snapshot decoder (Portfolio.set_state), for a build
with AddressSanitizer; not part of the test suite.

Three properties, each for a share of the time given (seconds, default 300):
1. documents that jsonpickle.dumps writes for random values of the types a
   snapshot holds (numbers, texts, bytes, numpy scalars, dates and times,
   timestamps, enumeration members, tuples, sets, lists, dicts, shared
   objects) decode as jsonpickle.loads decodes them;
2. such documents, mutated (tags swapped in, names and ids changed, parts
   dropped or retyped), decode or raise an ordinary error, and run nothing;
3. random bytes raise an ordinary error;
4. names built from parts (through modules already loaded, a module's
   imported names, the web API client, lone surrogates and NULs) either give
   a member of the enumeration whose own module and qualified name are the
   name written, or raise ValueError itself, and import nothing.
The positions view's text sort is checked against sorted() on random texts too.

Run (ASan build): LD_PRELOAD="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libstdc++.so)" \
    ASAN_OPTIONS=detect_leaks=0 python bench/fuzz_snapshot.py 300
"""
import datetime
import json
import os
import sys
import tempfile
import time
import warnings

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]
warnings.simplefilter("ignore", DeprecationWarning)

import jsonpickle  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.stock.model import INSTRUMENT_TYPE  # noqa: E402
from korvane.mod.stock.portfolio import MixedPositions, Portfolio  # noqa: E402
from korvane.mod.stock.utils.const import POSITION_EFFECT  # noqa: E402
from vlquant.const import SIDE  # noqa: E402
from vlquant.environment import Environment  # noqa: E402
import korvane.mod.velto.data._calendar_bisect  # noqa: E402,F401
import korvane.mod.velto.utils.vlrpc  # noqa: E402,F401

Environment(None)
MARKER = os.path.join(tempfile.mkdtemp(), "ran")
ORDINARY = (ValueError, TypeError, KeyError, AttributeError, OverflowError, IndexError, RecursionError)

scalars = st.one_of(
    st.none(), st.booleans(), st.integers(), st.floats(allow_nan=True), st.text(max_size=12), st.binary(max_size=12),
    st.floats(width=64).map(np.float64), st.floats(width=32).map(np.float32), st.floats(width=16).map(np.float16),
    st.integers(-2 ** 63, 2 ** 63 - 1).map(np.int64), st.integers(-128, 127).map(np.int8),
    st.integers(0, 2 ** 64 - 1).map(np.uint64), st.booleans().map(np.bool_),
    st.dates(), st.datetimes(), st.times(), st.timedeltas(),
    st.datetimes(timezones=st.just(datetime.timezone(datetime.timedelta(hours=8)))),
    st.datetimes(min_value=datetime.datetime(1700, 1, 1), max_value=datetime.datetime(2200, 1, 1)).map(pd.Timestamp),
    st.integers(-2 ** 62, 2 ** 62).map(lambda v: pd.Timestamp(v)),
    st.sampled_from(list(SIDE) + list(POSITION_EFFECT) + list(INSTRUMENT_TYPE)),
)
hashables = st.one_of(st.integers(), st.text(max_size=6), st.sampled_from(list(SIDE)))
values = st.recursive(
    scalars,
    lambda inner: st.one_of(st.lists(inner, max_size=5), st.tuples(inner, inner), st.sets(hashables, max_size=4),
                            st.dictionaries(st.text(max_size=6).filter(lambda k: not k.startswith("py/")), inner, max_size=5)),
    max_leaves=25)


def with_sharing(v):
    """The value twice, so that jsonpickle writes references."""
    return {"a": v, "b": [v, v], "c": (v,)}


def snapshot(value):
    return jsonpickle.dumps({"start_date": value, "static_unit_net_value": 1, "units": 1, "accounts": {}})


def same(a, b):
    if type(a) is not type(b):
        return False
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, (float, np.floating)) and a != a:
        return b != b
    if isinstance(a, pd.Timestamp):
        return a == b and a.unit == b.unit
    return a == b


def restore(text):
    pf = Portfolio(datetime.date(2020, 1, 1), 1.0, 1, {}, False)
    pf.set_state(text.encode("utf-8") if isinstance(text, str) else text)
    return pf.start_date


TAGS = ["py/tuple", "py/set", "py/b64", "py/id", "py/object", "py/type", "py/reduce", "py/function", "py/mod",
        "py/repr", "py/iterator", "py/b85", "py/newobj", "py/state", "__reduce__"]
NAMES = ["os.system", "builtins.eval", "datetime.date", "datetime.datetime", "datetime.time", "datetime.timedelta",
         "datetime.timezone", "numpy.dtype", "numpy._core.multiarray.scalar", "numpy.core.multiarray.scalar",
         "pandas._libs.tslibs.timestamps._unpickle_timestamp", "vlquant.const.SIDE",
         "korvane.mod.stock.utils.const.POSITION_EFFECT", "vlquant.environment.Environment", "korvane.nothing.X"]
leaf = st.one_of(st.none(), st.booleans(), st.integers(-3, 40), st.integers(), st.floats(), st.sampled_from(NAMES),
                 st.text(max_size=10), st.sampled_from(["f8", "i8", "b1", "O", "<", ">", "|", "B+QBAQ==", "AAAA",
                                                        "touch " + MARKER]))
json_tree = st.recursive(leaf, lambda inner: st.one_of(
    st.lists(inner, max_size=4), st.dictionaries(st.one_of(st.sampled_from(TAGS), st.text(max_size=4)), inner,
                                                 max_size=3)), max_leaves=20)


def mutate(tree, data):
    """A copy of `tree` with some nodes replaced by drawn JSON."""
    if data.draw(st.integers(0, 9)) == 0:
        return data.draw(json_tree)
    if isinstance(tree, list):
        return [mutate(x, data) for x in tree]
    if isinstance(tree, dict):
        out = {}
        for k, v in tree.items():
            choice = data.draw(st.integers(0, 12))
            if choice == 0:
                continue  # dropped
            if choice == 1:
                k = data.draw(st.sampled_from(TAGS))
            out[k] = mutate(v, data)
        return out
    if isinstance(tree, int) and not isinstance(tree, bool) and data.draw(st.integers(0, 3)) == 0:
        return tree + data.draw(st.integers(-3, 3))
    return tree


NAME_HEADS = ["vlquant", "vlquant.const", "korvane.mod.stock.utils.const", "korvane.mod.stock.model",
              "korvane.mod.velto.data._calendar_bisect", "korvane.mod.velto.utils.vlrpc", "korvane.mod.stock.portfolio",
              "korvane", "numpy", "os"]
NAME_PARTS = ["SIDE", "POSITION_EFFECT", "INSTRUMENT_TYPE", "BUY", "OPEN", "numpy", "testing", "lib", "X", "vl_api",
              "APIClient", "anything", "enum", "Enum", "CustomEnum", "__class__", "__dict__", "_member_map_", "const",
              "\ud800", "\x00", "", "Portfolio", "positions"]
names = st.builds(lambda head, parts: ".".join([head] + parts), st.sampled_from(NAME_HEADS),
                  st.lists(st.sampled_from(NAME_PARTS) | st.text(max_size=3), max_size=4))
member_values = st.sampled_from(["BUY", "SELL", "OPEN", "futures", 1, None, [], "\ud800"])


COMMON = dict(deadline=None, database=None, suppress_health_check=list(HealthCheck), max_examples=300)


def main():
    total = float(sys.argv[1]) if len(sys.argv) > 1 else 300.0
    share = total / 5
    results = {}

    def timed(name, strategy, check):
        stop = time.monotonic() + share
        count = [0]

        @settings(**COMMON)
        @given(strategy)
        def prop(x):
            count[0] += 1
            check(x)

        while time.monotonic() < stop:  # batches of fresh examples until the share is spent
            prop()
        results[name] = count[0]

    def round_trip(v):
        text = snapshot(with_sharing(v))
        got, want = restore(text), jsonpickle.loads(text)["start_date"]
        assert same(got, want), (text, got, want)
        assert got["b"][0] is got["b"][1] or not isinstance(got["b"][0], (list, dict))

    def mutated(data):
        v = data.draw(values)
        tree = json.loads(snapshot(with_sharing(v)))
        tree["start_date"] = mutate(tree["start_date"], data)
        try:
            restore(json.dumps(tree))
        except ORDINARY:
            pass
        assert not os.path.exists(MARKER)

    def raw(b):
        try:
            restore(b)
        except ORDINARY + (UnicodeDecodeError,):
            pass

    def named(args):
        tag, name, value = args
        loaded = set(sys.modules)
        doc = json.dumps({"start_date": {"py/reduce": [{tag: name}, {"py/tuple": [value]}]},
                          "static_unit_net_value": 1, "units": 1, "accounts": {}})
        try:
            got = restore(doc)
        except Exception as e:
            assert type(e) is ValueError, (name, type(e), e)
        else:
            cls = type(got)
            assert cls.__module__ + "." + cls.__qualname__ == name and cls.__dict__["__module__"] == cls.__module__
        assert set(sys.modules) == loaded, (name, set(sys.modules) - loaded)

    def sorting(keys):
        half = len(keys) // 2
        view = MixedPositions({"STOCK": type("A", (), {"positions": dict.fromkeys(keys[:half], 1)})(),
                               "FUTURE": type("A", (), {"positions": dict.fromkeys(keys[half:], 2)})()})
        want = sorted(list(dict.fromkeys(keys[:half])) + list(dict.fromkeys(keys[half:])))
        assert view.keys() == want

    timed("round trip", values, round_trip)
    timed("mutated documents", st.data(), mutated)
    timed("raw bytes", st.binary(max_size=200), raw)
    timed("hostile names", st.tuples(st.sampled_from(["py/type", "py/function"]), names, member_values), named)
    timed("text sort", st.lists(st.text(alphabet="09.AZaz\x00\xe9\xff\u0100", max_size=12), max_size=600), sorting)
    for name, n in results.items():
        print("%-18s %8d examples" % (name, n))


if __name__ == "__main__":
    main()
