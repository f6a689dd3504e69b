"""Fuzz the answer unpickling (reader and rebuilder) with hypothesis.

Feeds the client's answer decoding random bytes and mutations of real pickles
(numpy arrays and dtypes, pandas frames, series, indexes, timestamps and
offsets, builtin and datetime values, in every protocol): bytes flipped,
cut, repeated or spliced with other pickles' opcodes, memo puts and gets
inserted. Answers that share one object through the memo many times over (a
bytes object under many arrays, one array state under many reconstructions,
one block placement under many blocks) are made with random counts and sizes,
and mutated too. Every input must give a value or an ordinary exception; a
crash or a sanitizer report is a finding. What loads is used a little (repr,
len) the way a caller would.

Meant to run against a build with AddressSanitizer:

    pip install hypothesis
    pip install . -Cbuild-dir=/tmp/kvbuild-asan -Cinstall.strip=false \
        -Ccmake.define.CMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer -g" \
        -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address
    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
        python bench/fuzz_answer_pickle.py --examples 20000
"""
import argparse
import collections
import copyreg
import datetime
import os
import pickle
import tempfile
import zoneinfo

os.environ.setdefault("HOME", tempfile.mkdtemp())

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.velto.utils.vlrpc import APIClient  # noqa: E402

VALUES = [
    1, 2.5, "文", b"\x00", bytearray(b"x"), None, (1, [2, {3: 4}]), {1, 2}, frozenset([3]), complex(1, 2), range(3),
    slice(1, 2), datetime.datetime(2024, 1, 2, 9, 30, tzinfo=zoneinfo.ZoneInfo("Asia/Shanghai")),
    datetime.timedelta(days=1), collections.OrderedDict(a=1), collections.defaultdict(list, a=[1]),
    collections.deque([1], 3), collections.Counter("aab"),
    np.arange(6).reshape(2, 3), np.array(["a", 1], dtype=object), np.zeros(2, dtype=[("x", "i8"), ("s", "U4")]),
    np.array([(1, "a", [2.5, 3.5])], dtype=[("n", "i1"), ("o", "O"), ("v", "f8", (2,))]), np.float64(1.5),
    np.datetime64("2024-01-02"), np.dtype("f8", metadata={"k": 1}), np.ones((2, 2), order="F"),
    pd.DataFrame({"a": [1, 2], "b": [1.5, np.nan], "c": ["x", "y"], "d": pd.to_datetime(["2024-01-01", "2024-01-02"])}),
    pd.DataFrame({"a": [1.0, 2.0]}, index=pd.date_range("2024-01-01", periods=2, freq="min", tz="Asia/Shanghai")),
    pd.DataFrame({"a": [1, 2]}, index=pd.MultiIndex.from_tuples([("x", 1), ("y", 2)], names=["k", "n"])),
    pd.Series(["a", "b"], dtype="category"), pd.Series([1, None], dtype="Int64"), pd.Series(["a", None], dtype="string"),
    pd.Series([True, None], dtype="boolean"), pd.period_range("2024-01", periods=2, freq="M"),
    pd.timedelta_range("1D", periods=2), pd.CategoricalIndex(["a", "b"]), pd.bdate_range("2024-01-01", periods=3),
    pd.Timestamp("2024-01-02", tz="Asia/Shanghai"), pd.Timedelta("1D"), pd.NaT, pd.offsets.Week(weekday=2),
]
SEEDS = [pickle.dumps(v, protocol=p) for v in VALUES for p in range(6)]

RECONSTRUCT = np.ndarray.__reduce__(np.arange(1))[0]


class R(object):
    # pickles as func(*args) with a state
    def __init__(self, func, args, state=None):
        self.func, self.args, self.state = func, args, state

    def __reduce__(self):
        return self.func, self.args, self.state


class New(R):
    # pickles as a NEWOBJ of the class it names
    @property
    def __class__(self):
        return self.args[0]


def frame_of_blocks(blocks, axes):
    from pandas._libs.internals import _unpickle_block
    from pandas.core.internals.managers import BlockManager
    mgr = R(BlockManager, (tuple(R(_unpickle_block, b) for b in blocks), axes))
    return New(copyreg.__newobj__, (pd.DataFrame,), {"_mgr": mgr, "_typ": "dataframe", "_metadata": [], "attrs": {},
                                                     "_flags": {"allows_duplicate_labels": True}})


@st.composite
def shared(draw):
    # one object under many others, through the memo
    count = draw(st.integers(1, 60))
    size = draw(st.integers(0, 64))
    kind = draw(st.sampled_from(["bytes", "state", "placement", "values"]))
    data = bytes(range(256)) * (size // 32 + 1)
    data = data[:size * 8]
    state = (1, (size,), np.dtype("f8"), False, data)
    if kind == "bytes":
        obj = [R(RECONSTRUCT, (np.ndarray, (0,), b"b"), (1, (size,), np.dtype("f8"), False, data)) for _ in range(count)]
    elif kind == "state":
        obj = [R(RECONSTRUCT, (np.ndarray, (0,), b"b"), state) for _ in range(count)]
    else:
        placement = slice(0, draw(st.integers(0, 8)), 1)
        values = np.zeros((draw(st.integers(0, 3)), size))
        obj = frame_of_blocks([(values if kind == "values" else np.zeros((1, size)), placement, 2)] * count,
                              [pd.RangeIndex(draw(st.integers(0, 8))), pd.RangeIndex(size)])
    return pickle.dumps(obj, protocol=draw(st.integers(0, 5)))


class Response(object):
    def __init__(self, content):
        self.content, self.status_code = content, 200


CLIENT = APIClient(base_url="http://127.0.0.1:1/sdk/")


def load(data):
    try:
        # The body's own unpickling is what is fuzzed; zlib then refuses what it gave.
        value = CLIENT._handle_response(Response(data))
    except Exception:
        return
    repr(value)


@st.composite
def mutated(draw):
    data = bytearray(draw(st.one_of(st.sampled_from(SEEDS), shared())))
    for _ in range(draw(st.integers(1, 6))):
        how = draw(st.sampled_from(["flip", "cut", "insert", "repeat", "splice", "digit", "memo"]))
        if not data:
            break
        at = draw(st.integers(0, len(data) - 1))
        if how == "flip":
            data[at] = draw(st.integers(0, 255))
        elif how == "cut":
            del data[at:at + draw(st.integers(1, 16))]
        elif how == "insert":
            data[at:at] = draw(st.binary(min_size=1, max_size=12))
        elif how == "repeat":
            end = min(len(data), at + draw(st.integers(1, 40)))
            data[at:at] = data[at:end] * draw(st.integers(1, 4))
        elif how == "splice":
            other = draw(st.sampled_from(SEEDS))
            start = draw(st.integers(0, len(other) - 1))
            data[at:at] = other[start:start + draw(st.integers(1, 200))]
        elif how == "memo":  # a put or a get of a near key
            op = draw(st.sampled_from([b"h", b"q", b"\x94", b"g", b"p"]))
            key = draw(st.integers(0, 12))
            data[at:at] = op + (b"%d\n" % key if op in (b"g", b"p") else b"" if op == b"\x94" else bytes([key]))
        else:
            data[at] = ord(str(draw(st.integers(0, 9))))
    return bytes(data)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--examples", type=int, default=5000)
    args = parser.parse_args()
    options = settings(max_examples=args.examples, deadline=None, database=None,
                       suppress_health_check=list(HealthCheck))

    @options
    @given(st.one_of(mutated(), shared(), st.binary(max_size=300)))
    def fuzz(data):
        load(data)

    fuzz()
    print("done: %d examples" % args.examples)


if __name__ == "__main__":
    main()
