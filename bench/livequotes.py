"""Benchmark of korvane.mod.stock.data.livequotes.

1. Minute-bar parsing of StockBaseDataRequest.handle_minute at 240, 2 400 and
   24 000 records, against a pure-Python version of the same steps written
   for this benchmark (xml.etree, the same per-record loop, pandas.DataFrame
   of the records), without and with a fix function.
2. The time codec: 10**6 encodes, packed decodes and decimal decodes of
   _convert_dt, against the same algorithm in Python (bit texts and the
   pandas timestamp parser).

Both sides run in the same process on the same answers; the script prints
the times and the ratios. Run: python bench/livequotes.py [--quick]
"""
import os
import sys
import time
import xml.etree.ElementTree as ET

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

import pandas as pd  # noqa: E402

from fakes.quotes import bar_value, decimal_minute, trading_minutes, xml_answer  # noqa: E402
from korvane.mod.stock.data import livequotes as lq  # noqa: E402
from vlquant.model.instrument import Instrument  # noqa: E402

FIELDS = ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
IDS = ["5", "1", "7", "8", "9", "11", "13", "19"]


class QuietLog(object):
    def info(self, message, extra=None):
        pass


class Api(object):
    def __init__(self, answer):
        self.answer = answer

    def ordnax_request(self, service, url, data):
        return self.answer


def answer_of(n):
    """A stock minute answer of n records (a trading day holds 240)."""
    days = (n + 239) // 240
    times = trading_minutes(pd.Timestamp("2024-01-01").to_pydatetime(),
                            pd.Timestamp("2024-01-01").to_pydatetime() + pd.Timedelta(days=days * 7 // 5 + 7))[:n]
    assert len(times) == n
    records = [[("5", "600000"), ("1", decimal_minute(ts))] + [(i, bar_value("600000", ts, i)) for i in IDS[2:]]
               for ts in times]
    return xml_answer([("600000", records)])


# ------------------------------------------------------------------ the Python baseline

def py_decimal(value):
    s = str(value)
    return pd.Timestamp("{}{} {}".format(int(s[:-8]) + 1990, s[-8:-4], s[-4:]))


def py_encode(text):
    ts = pd.Timestamp(text)
    bits = "0000" + "{:08b}{:04b}{:05b}{:05b}{:06b}".format(ts.year - 1900, ts.month, ts.day, ts.hour, ts.minute)
    return int(bits, 2)


def py_packed(value):
    b = bin(value)[2:].zfill(28)
    return pd.Timestamp("{}-{}-{} {}:{}".format(int(b[0:8], 2) + 1900, int(b[8:12], 2), int(b[12:17], 2),
                                                int(b[17:22], 2), int(b[22:28], 2)))


def py_handle_minute(api, symbol, start, end, fix=None):
    params = {"method": "quote", "codelist" if "(" in symbol else "code": symbol,
              "datetime": "12289({}-{})".format(py_encode(start), py_encode(end)), "datatype": ",".join(IDS)}
    started = time.time()
    reply = api.ordnax_request(service="quotation-level2.quota", url="dravik", data=params)
    QuietLog().info("get_livequotes_end", extra={"usetime": time.time() - started, "size": sys.getsizeof(reply),
                                                 "tradeType": "stock"})
    root = ET.fromstring(reply.decode("gb2312"))
    result = root.find("DataResult")
    rows = []
    if result is None or len(result) == 0:
        return pd.DataFrame(rows)
    previous = {}
    for index in result.findall("CodeIndex"):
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
                row[FIELDS[IDS.index(field_id)]] = value
            try:
                kept = fix(row, last_symbol_dict=previous) if fix else row
                previous = kept
                rows.append(kept)
            except Exception:
                pass
    return pd.DataFrame(rows)


# ------------------------------------------------------------------ timing

def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t0)
    return min(times)


def keep(row, last_symbol_dict):
    return row


def bench_parsing(sizes, repeat):
    lq.system_log = QuietLog()
    inst = Instrument({"order_book_id": "600000.XSHG", "symbol_hq": "600000", "market_hq": "SH"})
    print("Minute-bar parsing, StockBaseDataRequest.handle_minute (best of %d)" % repeat)
    print("%8s  %-8s %12s %12s %8s" % ("records", "fix", "korvane ms", "python ms", "ratio"))
    for n in sizes:
        answer = answer_of(n)
        for fix in (None, keep):
            lq.vl_api = Api(answer)
            req = lq.StockBaseDataRequest(inst, data_fix_fn=fix)
            req.set_start("20240101093000")
            req.set_end("20240630150000")
            ours = req.handle_minute()
            theirs = py_handle_minute(Api(answer), req.symbol, req.start_date, req.end_dates, fix)
            pd.testing.assert_frame_equal(ours, theirs)
            assert len(ours) == n
            t_ours = best(req.handle_minute, repeat)
            t_py = best(lambda: py_handle_minute(Api(answer), req.symbol, req.start_date, req.end_dates, fix), repeat)
            print("%8d  %-8s %12.2f %12.2f %7.1fx" % (n, "none" if fix is None else "identity", t_ours * 1e3,
                                                     t_py * 1e3, t_py / t_ours))


def bench_codec(n):
    texts = [(pd.Timestamp("2000-01-01") + pd.Timedelta(minutes=37 * i)).strftime("%Y%m%d%H%M%S") for i in range(1000)]
    texts = (texts * (n // len(texts) + 1))[:n]
    packed = [lq._convert_dt(t) for t in texts[:1000]]
    packed = (packed * (n // len(packed) + 1))[:n]
    decimal = [int("%d%s" % (int(t[:4]) - 1990, t[4:12])) for t in texts[:1000]]
    decimal = (decimal * (n // len(decimal) + 1))[:n]
    assert [py_encode(t) for t in texts[:1000]] == packed[:1000]
    assert [py_packed(v) for v in packed[:1000]] == [lq._convert_dt(v, 1) for v in packed[:1000]]
    assert [py_decimal(v) for v in decimal[:1000]] == [lq._convert_dt(v) for v in decimal[:1000]]
    cd = lq._convert_dt
    cases = [
        ("encode", lambda: [cd(t) for t in texts], lambda: [py_encode(t) for t in texts]),
        ("decode packed", lambda: [cd(v, 1) for v in packed], lambda: [py_packed(v) for v in packed]),
        ("decode decimal", lambda: [cd(v) for v in decimal], lambda: [py_decimal(v) for v in decimal]),
    ]
    print("\nTime codec, %d calls each" % n)
    print("%-15s %12s %12s %8s" % ("", "korvane s", "python s", "ratio"))
    for name, ours, theirs in cases:
        t_ours = best(ours, 1)
        t_py = best(theirs, 1)
        print("%-15s %12.3f %12.3f %7.1fx" % (name, t_ours, t_py, t_py / t_ours))


def main():
    quick = "--quick" in sys.argv
    bench_parsing([240, 2400, 24000], 2 if quick else 5)
    bench_codec(10 ** 5 if quick else 10 ** 6)


if __name__ == "__main__":
    main()
