"""Fake of the quote services that the web API reaches for ``ordnax_request``.

Stand-in for the remote peers only: tests and benchmarks use it, it never
ships. ``QuoteService`` is the answer handler to register with
``FakeWebAPI.on_call("ordnax_request", service)``; it takes the call's
keyword dict and dispatches on its ``service`` and ``url``:

==========================  =======  ======================================
service                     url      answer
==========================  =======  ======================================
``quotation-level2.quota``  dravik   stock bars, GB2312 XML bytes
``serv-shoptions.quota``    dravik   option bars, GB2312 XML bytes
``cnfutures.quota``         quote    futures bars, JSON text
``zelhq-serv-ugf``          quote    futures bars of the UGFF market, JSON
==========================  =======  ======================================

Without an override the services make up deterministic bars for the query's
range: minute bars at 09:31-11:30 and 13:01-15:00 of every weekday, daily
bars at every weekday. Minute queries carry packed minute times; the stock
and option services answer bar times as decimal minute times (minute bars)
or "%Y%m%d" texts (daily bars); the futures services answer "%Y%m%d%H%M%S"
or "%Y%m%d" texts, and packed minute times for UGFF minute bars.

The builders below make the answers themselves, well-formed or not, for
tests that need a particular answer: ``xml_answer``, ``futures_answer`` and
the forms in ``MALFORMED_XML``.
"""
import datetime
import json
import re
import threading
from xml.sax.saxutils import escape, quoteattr

STOCK = "quotation-level2.quota"
OPTION = "serv-shoptions.quota"
FUTURES = "cnfutures.quota"
UGF = "zelhq-serv-ugf"

ROUTES = {
    (STOCK, "dravik"): "stock",
    (OPTION, "dravik"): "option",
    (FUTURES, "quote"): "futures",
    (UGF, "quote"): "futures",
}

MINUTE_PERIOD = "12289"
DAILY_PERIOD = "16384"

# Chinese names the stock and option answers carry beside the code, to keep
# the GB2312 decoding honest.
NAMES = {"600000": "浦发银行", "000001": "平安银行", "10006789": "50ETF购3月2500"}


# ------------------------------------------------------------------ time forms

def packed_minute(ts):
    """The packed minute time of a datetime."""
    return ((ts.year - 1900) << 20) | (ts.month << 16) | (ts.day << 11) | (ts.hour << 6) | ts.minute


def unpack_minute(value):
    """The datetime of a packed minute time."""
    value = int(value)
    return datetime.datetime(1900 + (value >> 20 & 0xFF), value >> 16 & 0xF, value >> 11 & 0x1F,
                             value >> 6 & 0x1F, value & 0x3F)


def decimal_minute(ts):
    """The decimal minute time of a datetime (digits of year - 1990, then MMDDHHMM)."""
    return "%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute)


def trading_minutes(start, end):
    """Minute-bar times of weekdays between two datetimes, both included."""
    out = []
    day = datetime.datetime(start.year, start.month, start.day)
    while day <= end:
        if day.weekday() < 5:
            for first, last in (((9, 31), (11, 30)), ((13, 1), (15, 0))):
                t = day.replace(hour=first[0], minute=first[1])
                stop = day.replace(hour=last[0], minute=last[1])
                while t <= stop:
                    if start <= t <= end:
                        out.append(t)
                    t += datetime.timedelta(minutes=1)
        day += datetime.timedelta(days=1)
    return out


def trading_days(start, end):
    """Midnights of weekdays between two dates, both included."""
    out = []
    day = datetime.datetime(start.year, start.month, start.day)
    while day <= end:
        if day.weekday() < 5:
            out.append(day)
        day += datetime.timedelta(days=1)
    return out


# ------------------------------------------------------------------ the query

class Query(object):
    """A quote query as the services read it."""

    def __init__(self, service, url, data):
        self.service, self.url, self.data = service, url, dict(data)
        self.code_key = "codelist" if "codelist" in data else "code"
        self.code = data.get(self.code_key)
        m = re.match(r"^(\d+)\((\d+)-(\d+)\)$", data.get("datetime", ""))
        if not m:
            raise ValueError("bad datetime parameter %r" % (data.get("datetime"),))
        self.period = m.group(1)
        if self.period == MINUTE_PERIOD:
            self.start, self.end = unpack_minute(m.group(2)), unpack_minute(m.group(3))
        elif self.period == DAILY_PERIOD:
            self.start = datetime.datetime.strptime(m.group(2), "%Y%m%d")
            self.end = datetime.datetime.strptime(m.group(3), "%Y%m%d")
        else:
            raise ValueError("unknown period %r" % (self.period,))
        self.ids = [i for i in data.get("datatype", "").split(",") if i]

    @property
    def minute(self):
        return self.period == MINUTE_PERIOD

    @property
    def bare_code(self):
        """The code without its market: "SH(600000)" -> "600000"."""
        m = re.match(r"^[^(]*\((.*)\)$", self.code or "")
        return m.group(1) if m else self.code

    def times(self):
        return trading_minutes(self.start, self.end) if self.minute else trading_days(self.start, self.end)


def bar_value(code, ts, field_id):
    """A deterministic number for one field of one bar."""
    base = 10.0 + sum(ord(c) for c in str(code)) % 50
    step = (ts.toordinal() * 1440 + ts.hour * 60 + ts.minute) % 97
    price = round(base + step * 0.01, 2)
    values = {
        "7": price, "8": round(price + 0.05, 2), "9": round(price - 0.05, 2), "11": round(price + 0.02, 2),
        "13": float(1000 + step * 10), "19": round((1000 + step * 10) * price, 2), "14": float(500 + step),
        "15": float(500 + 2 * step), "18": float(30 + step), "65": float(20000 + step), "72": round(price + 0.01, 2),
        "54": round(price + 0.015, 3),
    }
    return values.get(field_id, 0.0)


# ------------------------------------------------------------------ builders

NO_VALUE = object()  # an Item without a Value child


def xml_answer(indexes, root="Response", declaration=True, extra=""):
    """GB2312 XML bytes of a stock or option answer.

    `indexes`: a list of (code, records); code None leaves out the "Code"
    attribute, a code found in NAMES also gets its Chinese "Name". A record
    is a list of (id, value) pairs: value None gives an empty "Value",
    NO_VALUE leaves the "Value" out, id None leaves out the "Id".
    `extra` is put inside the "DataResult" before the first "CodeIndex".
    """
    parts = []
    if declaration:
        parts.append('<?xml version="1.0" encoding="GB2312"?>\n')
    parts.append("<%s><Head><Message>%s</Message></Head><DataResult>%s" % (root, "成功", extra))
    for code, records in indexes:
        attrs = ""
        if code is not None:
            attrs += " Code=%s" % quoteattr(str(code))
            name = NAMES.get(str(code))
            if name:
                attrs += " Name=%s" % quoteattr(name)
        parts.append("<CodeIndex%s>" % attrs)
        for record in records:
            parts.append("<Record>")
            for field_id, value in record:
                id_attr = "" if field_id is None else " Id=%s" % quoteattr(str(field_id))
                if value is NO_VALUE:
                    parts.append("<Item%s/>" % id_attr)
                elif value is None:
                    parts.append("<Item%s><Value/></Item>" % id_attr)
                else:
                    parts.append("<Item%s><Value>%s</Value></Item>" % (id_attr, escape(str(value))))
            parts.append("</Record>")
        parts.append("</CodeIndex>")
    parts.append("</DataResult></%s>" % root)
    return "".join(parts).encode("gb2312")


def futures_answer(ticker, table, error=None):
    """JSON text of a futures answer: `table` is a list of bar mappings (id -> value)."""
    return json.dumps({"error": error, "result": {"data": [{"4": ticker, "table": table}]}}, ensure_ascii=False)


# Answers of the XML services that are not usable documents, and those that
# hold no bars.
MALFORMED_XML = {
    "empty": b"",
    "truncated": ('<?xml version="1.0" encoding="GB2312"?><Response><DataResult>'
                  '<CodeIndex Code="600000">').encode("gb2312"),
    "not_xml": "行情服务暂时不可用".encode("gb2312"),
    "bad_tag": b"<Response><DataResult></Data></Response>",
    "undefined_entity": b"<Response><DataResult>&nbsp;</DataResult></Response>",
    "not_gb2312": b"<Response>\xff\xfe</Response>",
}
NO_BARS_XML = {
    "no_data_result": "<Response><Head><Message>无数据</Message></Head></Response>".encode("gb2312"),
    "empty_data_result": b"<Response><DataResult/></Response>",
    "root_is_data_result": b'<DataResult><CodeIndex Code="600000"><Record><Item Id="1"><Value>20240315</Value>'
                           b"</Item></Record></CodeIndex></DataResult>",
    "code_index_without_records": b'<Response><DataResult><CodeIndex Code="600000"/></DataResult></Response>',
    "other_children_only": b"<Response><DataResult><Message/></DataResult></Response>",
}


# ------------------------------------------------------------------ the service

class QuoteService(object):
    """The quote services behind ``ordnax_request``; an answer handler for FakeWebAPI.

    `override(service, answer)`: answer `service` with `answer` instead, a
    value or a callable of the Query. Every query is kept in `queries`.
    """

    # Minute bars added to every weekday of a minute query, as (hour, minute)
    # pairs: [(9, 30)] gives the opening bar, [(9, 0)] a futures day session
    # start.
    extra_minutes = ()

    def __init__(self):
        self.queries = []
        self._overrides = {}
        self._lock = threading.Lock()

    def _times(self, query):
        times = query.times()
        if query.minute and self.extra_minutes:
            extra = [day.replace(hour=h, minute=m) for day in trading_days(query.start, query.end)
                     for (h, m) in self.extra_minutes]
            times = sorted(set(times) | set(t for t in extra if query.start <= t <= query.end))
        return times

    def override(self, service, answer):
        self._overrides[service] = answer

    def __call__(self, kwargs):
        service, url, data = kwargs.get("service"), kwargs.get("url"), kwargs.get("data")
        kind = ROUTES.get((service, url))
        if kind is None:
            raise ValueError("no quote service %r at %r" % (service, url))
        query = Query(service, url, data or {})
        with self._lock:
            self.queries.append(query)
        if service in self._overrides:
            answer = self._overrides[service]
            return answer(query) if callable(answer) else answer
        return getattr(self, "_" + kind)(query)

    # -- made-up bars

    def _xml_records(self, query, time_text):
        records = []
        for ts in self._times(query):
            record = []
            for field_id in query.ids:
                if field_id == "5":
                    record.append(("5", query.bare_code))
                elif field_id == "1":
                    record.append(("1", time_text(ts)))
                else:
                    record.append((field_id, bar_value(query.bare_code, ts, field_id)))
            records.append(record)
        return xml_answer([(query.bare_code, records)])

    def _stock(self, query):
        return self._xml_records(query, decimal_minute if query.minute else (lambda ts: ts.strftime("%Y%m%d")))

    _option = _stock

    def _futures(self, query):
        table = []
        for ts in self._times(query):
            bar = {"5": query.bare_code}
            for field_id in query.ids:
                if field_id == "1":
                    if query.minute and query.service == UGF:
                        bar["1"] = packed_minute(ts)
                    else:
                        bar["1"] = ts.strftime("%Y%m%d%H%M%S" if query.minute else "%Y%m%d")
                else:
                    bar[field_id] = bar_value(query.bare_code, ts, field_id)
            table.append(bar)
        return futures_answer(query.bare_code, table)
