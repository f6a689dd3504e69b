"""Benchmark of korvane.mod.stock.data.quotegate.

240 minute records (a trading day) fetched and appended onto 10 000 held
rows, for a stock and for a futures contract, through quotation_get_remote,
against a pure-Python/pandas version of the same steps written for this
benchmark: the query, xml.etree (stock) or json (futures) parsing into
record dicts, the per-record fix-up in Python, pandas.DataFrame of the
records, the time column cast to nanoseconds, the named columns as an array
and numpy.concatenate. The web API answers from memory on both sides, so
the figures are the system's own work, not the network's.

Breakdown of korvane's side, whose parse, fix-up calls and frame run in one
C++ pass of the request:
- parse+frame: the request with the bound fix-up, less the fix-up;
- fix-up: the bound fix-up function over 240 parsed records (map, no Python loop);
- append: the fetch over a ready answer frame (row dictionary, times, block,
  concatenation);
- total: quotation_get_remote.

Run: python bench/quotegate.py [--quick]
"""
import collections
import functools
import json
import os
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

import numpy as np  # noqa: E402
import pandas as pd  # noqa: E402
from cachetools import TTLCache  # noqa: E402

from fakes.quotes import Query, QuoteService, FUTURES, STOCK  # noqa: E402
from korvane.mod.stock.data import livequotes as lq  # noqa: E402
from korvane.mod.stock.data import quotegate as qg  # noqa: E402
from korvane.mod.stock.model import Instrument  # noqa: E402
from livequotes import py_decimal, py_encode  # noqa: E402  (the time codec in Python, bench/livequotes.py)

STOCK_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate",
                       "factor", "is_paused"]
FUTURES_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                         "in_size", "deal_cnt", "open_interest"]
TODAY = "2024-03-15"
START, END = "20240315 09:30:00", "20240315 15:00:00"
HELD = 10000


class QuietLog(object):
    def info(self, message, extra=None):
        pass

    warn = error = info


class Api(object):
    """Answers every ordnax_request with the fake quote service's answer, made once."""

    def __init__(self, answers):
        self.answers = answers

    def ordnax_request(self, service, url, data):
        return self.answers[service]


def answers():
    service = QuoteService()
    out = {}
    for name, url, code, ids in ((STOCK, "dravik", "SH(600000)", "5,1,7,8,9,11,13,19"),
                                 (FUTURES, "quote", "SHFE(rb2405)", "1,7,8,9,11,13,19,14,15,18,65")):
        data = {"method": "quote", "codelist": code, "datetime": "12289(130251358-130252283)", "datatype": ids}
        out[name] = service({"service": name, "url": url, "data": data})
    return out


def held_rows(fields):
    rows = np.random.RandomState(7).uniform(1.0, 20.0, size=(HELD, len(fields)))
    rows[:, 0] = pd.date_range("2024-01-02 09:31", periods=HELD, freq="min").asi8.astype(float)
    return rows


# ------------------------------------------------------------------ the Python baseline

STOCK_FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
STOCK_IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]
FUT_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size", "in_size",
              "deal_cnt", "open_interest"]
FUT_IDS = ["1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"]

py_cache = TTLCache(maxsize=10240, ttl=72000)


def py_real_factor(symbol):
    today = pd.Timestamp.now().strftime("%Y-%m-%d")
    try:
        return float(py_cache.get(today + "-" + symbol))
    except Exception:
        return None


def py_data_fix(symbol_dict, last_data, last_symbol_dict, rm_mins=[]):
    if symbol_dict["trade_date"].strftime("%H%M") in rm_mins:
        raise Exception("useless value.")
    is_daily = not rm_mins
    if not last_data.get("high_limit"):
        margin = float("nan")
    elif last_data["order_book_id"].endswith(".BJ"):
        margin = 0.3
    elif symbol_dict["ticker"].startswith(("30", "688", "689")):
        margin = 0.2
    elif last_data.get("is_st"):
        margin = 0.05
    else:
        margin = 0.1
    R, P, L = symbol_dict, last_symbol_dict, last_data
    if is_daily:
        prev_close = L.get("pre_field_fn", lambda x: x)(L.get("close"))
    else:
        prev_close = P.get("close", L.get("close"))
    if R.get("volume") or P.get("volume"):
        is_paused = 0.0
    else:
        is_paused = float(L.get("is_paused"))
    if R.get("volume", 1):
        avg_price = R.get("turnover", 0) / R.get("volume", 1)
    else:
        avg_price = P.get("avg_price", L.get("avg_price", 1))
    if R.get("volume", 1) and P.get("volume", L.get("volume", 1)):
        turnover_rate = R.get("volume", 0) * P.get("turnover_rate", L.get("turnover_rate", 0)) / P.get(
            "volume", L.get("volume", 1))
    else:
        turnover_rate = P.get("turnover_rate", L.get("turnover_rate", 1))
    temp = {
        "high_limit": round(float(L.get("close", 0) * (1 + margin)), 2),
        "low_limit": round(float(L.get("close", 0) * (1 - margin)), 2),
        "factor": L.get("factor"),
        "prev_close": prev_close,
        "is_paused": is_paused,
        "is_st": L.get("is_st"),
        "avg_price": avg_price,
        "quote_rate": (R.get("close", 0) / L.get("close", 1) - 1) * 100,
        "turnover_rate": turnover_rate,
        "amp_rate": (R.get("high", 0) - R.get("low", 0)) / P.get("close", L.get("close", 1)) * 100,
    }
    symbol_dict.update(temp)
    return symbol_dict


def py_data_future_fix(symbol_dict, last_data):
    if symbol_dict["trade_date"].strftime("%H%M") in ("0900", "0930", "2100") and "rm_before_dt" not in last_data:
        last_data["rm_before_dt"] = True
        raise Exception("useless value.")
    R, L = symbol_dict, last_data
    settle = R.get("settle") or R.get("close", 0)
    temp = {"change": R.get("close", 0) - L.get("settle", 0), "change1": settle - L.get("settle", 0),
            "amp_rate": (R.get("high", 0) - R.get("low", 0)) / L.get("settle", 1) * 100,
            "high_limit": float("nan"), "low_limit": float("nan"), "settle": settle,
            "prev_close": L.get("close", 0), "prev_settle": L.get("settle", 0)}
    for k in ("buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
              "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"):
        temp[k] = L.get(k, 0)
    temp["quote_rate"] = (R.get("close", 0) / L.get("settle", 1) - 1) * 100
    temp["main_contract"] = L.get("main_contract", 0)
    temp["pos_change"] = R.get("open_interest", 0) - L.get("open_interest", 0)
    symbol_dict.update(temp)
    return symbol_dict


def py_parse_stock(api, start, end):
    params = {"method": "quote", "codelist": "SH(600000)",
              "datetime": "12289({}-{})".format(py_encode(start), py_encode(end)), "datatype": ",".join(STOCK_IDS)}
    reply = api.ordnax_request(service=STOCK, url="dravik", data=params)
    root = ET.fromstring(reply.decode("gb2312"))
    rows = []
    for index in root.find("DataResult").findall("CodeIndex"):
        for record in index.findall("Record"):
            row = {"ticker": index.get("Code")}
            for item in record.findall("Item"):
                field_id = item.get("Id")
                if field_id == "5":
                    continue
                try:
                    text = item.find("Value").text
                    value = py_decimal(int(text)) if field_id == "1" else float(text)
                except Exception:
                    value = None
                row[STOCK_FIELDS[STOCK_IDS.index(field_id)]] = value
            rows.append(row)
    return rows


def py_parse_futures(api, start, end):
    params = {"method": "quote", "codelist": "SHFE(rb2405)",
              "datetime": "12289({}-{})".format(py_encode(start), py_encode(end)), "datatype": ",".join(FUT_IDS)}
    reply = json.loads(api.ordnax_request(service=FUTURES, url="quote", data=params))
    first = reply["result"]["data"][0]
    rows = []
    for record in first["table"]:
        row = {"ticker": first["4"]}
        for field_id, value in record.items():
            if field_id == "5":
                continue
            try:
                value = pd.Timestamp(str(value)) if field_id == "1" else float(value)
            except Exception:
                value = None
            row[FUT_FIELDS[FUT_IDS.index(field_id)]] = value
        rows.append(row)
    return rows


def py_fix_all(rows, fix, chained):
    kept, previous = [], {}
    for row in rows:
        try:
            row = fix(row, last_symbol_dict=previous) if chained else fix(row)
        except Exception:
            continue
        previous = row
        kept.append(row)
    return kept


def py_append(frame, field, last_data):
    frame["trade_date"] = pd.DatetimeIndex(frame["trade_date"]).astype(np.int64)
    return np.concatenate([last_data, frame[field].values])


class PyStages(object):
    """The baseline's fetch, stage by stage."""

    def __init__(self, kind, api, field, last_data):
        self.kind, self.api, self.field, self.last_data = kind, api, field, last_data

    def row_dict(self):
        d = dict(zip(self.field, self.last_data[-1]))
        if self.kind == "stock":
            d["order_book_id"] = "600000.XSHG"
            f = py_real_factor("600000.XSHG")
            d["factor"] = f if f else d.get("factor")
            return functools.partial(py_data_fix, last_data=d, rm_mins=["0930"])
        return functools.partial(py_data_future_fix, last_data=d)

    def parse(self):
        return (py_parse_stock if self.kind == "stock" else py_parse_futures)(self.api, START, END)

    def fixup(self, rows):
        return py_fix_all(rows, self.row_dict(), self.kind == "stock")

    def total(self):
        frame = pd.DataFrame(self.fixup(self.parse()))
        return py_append(frame, self.field, self.last_data)


# ------------------------------------------------------------------ timing

class ReadyAnswer(object):
    """Setup of the append stage: the module's runner answers a fresh copy
    of the real answer frame, so that only the fetch's own steps are timed."""

    def __init__(self, make):
        self.make = make

    def __call__(self):
        qg.RealData = lq.RealData
        frame = self.make()

        class Runner(object):
            def __init__(self, logger, request):
                pass

            def get_livequotes(self, start, end, date_type):
                return frame
        qg.RealData = Runner
        return None



def best(fn, repeat, setup=None):
    times = []
    for _ in range(repeat):
        arg = setup() if setup else None
        t0 = time.perf_counter()
        fn(arg) if setup else fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def bench(kind, repeat):
    api = Api(answers())
    lq.vl_api = api
    inst = Instrument({"order_book_id": "600000.XSHG", "listed_date": "1999-11-10", "de_listed_date": "0000-00-00",
                       "type": "stock", "symbol_hq": "600000", "market_hq": "SH"}) if kind == "stock" else \
        Instrument({"order_book_id": "RB2405", "listed_date": "2023-05-16", "de_listed_date": "2024-05-15",
                    "type": "commodity_futures", "symbol_hq": "rb2405", "market_hq": "SHFE"})
    field = STOCK_MINUTE_FIELDS if kind == "stock" else FUTURES_MINUTE_FIELDS
    rows = held_rows(field)
    fre = "1m"

    ours = qg.quotation_get_remote(inst, START, END, rows, fre, field)
    py = PyStages(kind, api, field, rows)
    theirs = py.total()
    assert ours.shape == theirs.shape == (HELD + 240, len(field)), (ours.shape, theirs.shape)
    np.testing.assert_allclose(ours, theirs, rtol=1e-12, equal_nan=True)

    # korvane, stage by stage
    d = dict(zip(field, rows[-1]))
    if kind == "stock":
        d["order_book_id"] = "600000.XSHG"
        d["factor"] = qg._real_factor("600000.XSHG")
        fix = functools.partial(qg._data_fix, last_data=d, rm_mins=["0930"])
        fix_map = functools.partial(qg._data_fix, last_data=d, last_symbol_dict={}, rm_mins=["0930"])

        def request(fn):
            return qg.stock_base(inst, START, END, data_fix_fn=fn)
    else:
        fix = fix_map = functools.partial(qg._data_future_fix, last_data=d)

        def request(fn):
            return qg.RealData(qg.system_log, qg.FutureBaseDataRequest(inst, data_fix_fn=fn)).get_livequotes(
                pd.Timestamp(START), pd.Timestamp(END), "minute")
    parsed = py.parse()
    k_total = best(lambda: qg.quotation_get_remote(inst, START, END, rows, fre, field), repeat)
    k_request = best(lambda: request(fix), repeat)
    k_fix = best(lambda recs: collections.deque(map(fix_map, recs), maxlen=0), repeat,
                 setup=lambda: [dict(r) for r in parsed])
    k_append = best(lambda _: getattr(qg, "%s_minute_quotation_get" % kind)(inst, START, END, field, rows), repeat,
                    setup=ReadyAnswer(lambda: request(fix)))
    qg.RealData = lq.RealData
    k = {"parse+frame": k_request - k_fix, "fix-up": k_fix, "append": k_append, "total": k_total}

    # the baseline, stage by stage
    fixed = py.fixup([dict(r) for r in parsed])
    frame = pd.DataFrame(fixed)
    p = {"parse": best(py.parse, repeat),
         "fix-up": best(lambda recs: py.fixup(recs), repeat, setup=lambda: [dict(r) for r in parsed]),
         "frame": best(lambda: pd.DataFrame(fixed), repeat),
         "append": best(lambda fr: py_append(fr, field, rows), repeat, setup=lambda: frame.copy()),
         "total": best(py.total, repeat)}
    p["parse+frame"] = p["parse"] + p["frame"]

    print("\n%s minute: 240 records appended onto %d held rows (best of %d, ms)" % (kind, HELD, repeat))
    print("%-12s %10s %10s %8s" % ("stage", "korvane", "python", "ratio"))
    for stage in ("parse", "frame", "parse+frame", "fix-up", "append", "total"):
        if stage in k:
            print("%-12s %10.3f %10.3f %7.1fx" % (stage, k[stage] * 1e3, p[stage] * 1e3, p[stage] / k[stage]))
        else:
            print("%-12s %10s %10.3f" % (stage, "(one pass)", p[stage] * 1e3))
    return p["total"] / k["total"]


def main():
    quick = "--quick" in sys.argv
    repeat = 5 if quick else 30
    qg.system_log = lq.system_log = QuietLog()
    today = pd.Timestamp.now().strftime("%Y-%m-%d")
    qg.real_factor_cache.date = today                 # the day's factors are loaded, on both sides
    qg.real_factor_cache[today + "-600000.XSHG"] = 1.25
    py_cache[today + "-600000.XSHG"] = 1.25
    ratios = [bench(kind, repeat) for kind in ("stock", "futures")]
    print("\nend to end: stock %.1fx, futures %.1fx (target 2x)" % tuple(ratios))


if __name__ == "__main__":
    main()
