"""Loading pickled web API answers against pickle.loads of the same bytes.

Frames as a data service sends them: a numeric frame (float columns: prices
and volumes), one with a text column, one with a DatetimeIndex in a time
zone, and one with a two-level MultiIndex, each pickled in the default
protocol and in protocol 5; and the time-zone index alone, with its
frequency. The numeric and text frames run at 10^3 to 10^6 rows, the
time-zone frame at 10^3 and 10^5, its index alone at 10^3, the MultiIndex at
10^5.

The client's unpickling is timed through its answer decoding
(APIClient._handle_response) on the frame's own pickle as the answer body:
the body is unpickled (that is what is timed), and the zlib step after it
then stops at once with a TypeError, as the body holds no compressed bytes.
The baseline is pickle.loads of the same bytes. Each side is the best of N
runs, taken in turn. The whole answer (outer pickle, zlib, MessagePack
attempt, unpickling) is timed too and printed against the same steps with
pickle.loads.

    python3 bench/bench_answer_pickle.py [--repeat N]
"""
import argparse
import os
import pickle
import tempfile
import time
import zlib

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")
os.environ.setdefault("HOME", tempfile.mkdtemp())

import msgpack  # noqa: E402
import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402

from korvane.mod.velto.utils.vlrpc import APIClient  # noqa: E402

SIZES = {"numeric": (10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6), "text column": (10 ** 3, 10 ** 4, 10 ** 5, 10 ** 6),
         "tz DatetimeIndex": (10 ** 3, 10 ** 5), "tz index alone": (10 ** 3,), "MultiIndex": (10 ** 5,)}
TARGETS = {"numeric": 1.5, "text column": 2.0, "tz DatetimeIndex": 3.0, "tz index alone": None, "MultiIndex": 3.0}


class Response(object):
    def __init__(self, content):
        self.content, self.status_code = content, 200


def frame(name, rows):
    rng = np.random.default_rng(7)
    # as a service builds its answer: all columns at once, one block per dtype
    numeric = pd.DataFrame({c: rng.standard_normal(rows) for c in ("open", "high", "low", "close", "volume")})
    if name == "numeric":
        return numeric
    if name == "text column":
        numeric["code"] = np.array(["%06d.XSHE" % (i % 5000) for i in range(rows)], dtype=object)
    elif name in ("tz DatetimeIndex", "tz index alone"):
        numeric.index = pd.date_range("2024-01-02 09:31", periods=rows, freq="min", tz="Asia/Shanghai")
        if name == "tz index alone":
            return numeric.index
    else:
        numeric.index = pd.MultiIndex.from_arrays(
            [np.array(["%06d.XSHG" % (i // 100) for i in range(rows)], dtype=object),
             pd.date_range("2024-01-02", periods=100, freq="D").repeat(1).tolist() * (rows // 100)],
            names=["order_book_id", "date"])
    return numeric


def frames():
    for name, sizes in SIZES.items():
        for rows in sizes:
            yield name, rows, frame(name, rows)


def timed(fn):
    start = time.perf_counter()
    fn()
    return time.perf_counter() - start


def common_steps(body):
    packed = zlib.decompress(pickle.loads(body))
    try:
        msgpack.unpackb(packed, raw=False)
    except Exception:
        pass
    return packed


def unpickle_only(client, data):
    try:
        client._handle_response(Response(data))
    except TypeError:  # zlib refuses the frame the body unpickled to
        return
    raise AssertionError("the body was expected to hold no compressed bytes")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=25)
    args = parser.parse_args()
    client = APIClient(base_url="http://127.0.0.1:1/sdk/")
    print("%-18s %8s %-8s %9s %9s %8s %8s %7s" % ("frame", "rows", "protocol", "ours ms", "loads ms", "ratio", "answer",
                                                  "target"))
    for name, rows, frame in frames():
        repeat = max(3, min(args.repeat, args.repeat * 10 ** 5 // rows))
        for protocol in (pickle.DEFAULT_PROTOCOL, 5):
            data = pickle.dumps(frame, protocol=protocol)
            body = pickle.dumps(zlib.compress(data, 1), protocol=protocol)
            got, want = client._handle_response(Response(body)), pickle.loads(data)
            if isinstance(frame, pd.Index):
                pd.testing.assert_index_equal(got, want, exact=True)
                assert got.freq == want.freq
            else:
                pd.testing.assert_frame_equal(got, want)
            for _ in range(5):  # warm both sides up
                unpickle_only(client, data)
                pickle.loads(data)
            ours, theirs, answer_ours, answer_theirs = [], [], [], []
            for _ in range(repeat):
                ours.append(timed(lambda: unpickle_only(client, data)))
                theirs.append(timed(lambda: pickle.loads(data)))
                answer_ours.append(timed(lambda: client._handle_response(Response(body))))
                answer_theirs.append(timed(lambda: pickle.loads(common_steps(body))))
            target = "%6.1fx" % TARGETS[name] if TARGETS[name] else "%7s" % "-"
            print("%-18s %8d %-8d %9.3f %9.3f %7.2fx %7.2fx %s" % (
                name, rows, protocol, min(ours) * 1e3, min(theirs) * 1e3, min(ours) / min(theirs),
                min(answer_ours) / min(answer_theirs), target))


if __name__ == "__main__":
    main()
