"""Trade-day utilities: one calendar for every market name, cached per name,
answered at the calendar's edges without wrapping around."""
import datetime

import pandas as pd
import pytest

D = datetime.date
DT = datetime.datetime
T = pd.Timestamp

# Weekdays from Mon 2019-12-23 to Thu 2020-01-23, New Year's Day excepted.
DAYS = [d for d in pd.bdate_range("2019-12-23", "2020-01-23") if d != T("2020-01-01")]
TEXTS = [d.strftime("%Y%m%d") for d in DAYS]
MARKETS = [None, "A", "STOCK", "FUTURES", "STKFUS", "METAL", "FUND"]


def clear(dr):
    dr.getRawTradeDays.__wrapped__.cache_clear()
    dr.getAllTradeDays.__wrapped__.cache_clear()


@pytest.fixture
def dr():
    import korvane.mod.stock.data.fast_data_source as fds
    import korvane.mod.velto.modules.qrcelery_utils.dayroster as dr
    fds.reset()
    fds.load(trade_days=DAYS)
    clear(dr)
    yield dr
    clear(dr)
    fds.reset()


@pytest.fixture(params=MARKETS)
def market(request):
    return request.param


class FakeNow(object):
    """Stands for the datetime module: its datetime.now() is fixed."""

    def __init__(self, now):
        fixed = now
        self.datetime = type("datetime", (datetime.datetime,), {"now": classmethod(lambda cls: fixed)})


@pytest.fixture
def now(dr, monkeypatch):
    def set_now(moment):
        monkeypatch.setattr(dr, "datetime", FakeNow(moment))
    return set_now


def test_the_table_and_its_one_function(dr):
    from korvane.mod.velto.research.labcalls import get_all_trade_days
    assert list(dr.Market_Calendar_API) == MARKETS
    assert all(f is get_all_trade_days for f in dr.Market_Calendar_API.values())
    assert dr.get_all_trade_days is get_all_trade_days


def test_every_market_name_yields_the_one_calendar(dr, market):
    assert dr.getAllTradeDays(market) == TEXTS
    raw = dr.getRawTradeDays(market=market)
    assert isinstance(raw, pd.DatetimeIndex) and list(raw) == DAYS


def test_other_market_names_raise_at_every_call(dr):
    for _ in range(2):
        with pytest.raises(KeyError) as err:
            dr.getAllTradeDays("B")
        assert err.value.args == ("B",)
        with pytest.raises(KeyError):
            dr.getDateCount(D(2020, 1, 6), 3, "B")
        with pytest.raises(KeyError):
            dr.next_trade_day(DT(2020, 1, 6), "stock")


def test_callers_get_copies_and_the_cache_keeps_the_calendar(dr, market):
    first = dr.getAllTradeDays(market)
    first.append("20990101")
    first.remove("20200102")
    raw = dr.getRawTradeDays(market)
    raw.name = "changed"
    assert dr.getAllTradeDays(market) == TEXTS
    assert dr.getRawTradeDays(market).name is None
    assert dr.getDateCount(D(2020, 1, 2), 1, market) == ["20200102"]


def test_a_calendar_once_cached_stays_for_its_name(dr):
    import korvane.mod.stock.data.fast_data_source as fds
    assert dr.judgeTradeDay(D(2020, 1, 6), "FUTURES")
    fds.load(trade_days=DAYS[:5])
    assert dr.getAllTradeDays("FUTURES") == TEXTS           # filled by the first call
    assert dr.getAllTradeDays("METAL") == TEXTS[:5]         # a name not asked before sees the change
    assert list(dr.getRawTradeDays("FUTURES")) == DAYS[:5]  # the raw cache is filled on its own


@pytest.mark.parametrize("moment, prev, nxt", [
    (DT(2020, 1, 6, 10, 15), "2020-01-06", "2020-01-07"),    # after midnight of a trade day: that day
    (DT(2020, 1, 6), "2020-01-03", "2020-01-07"),            # exactly midnight: the day before
    (T("2020-01-06 00:00:00.000001"), "2020-01-06", "2020-01-07"),
    (DT(2020, 1, 1, 12), "2019-12-31", "2020-01-02"),        # a holiday
    (DT(2020, 1, 4), "2020-01-03", "2020-01-06"),            # a Saturday
    (DT(2019, 12, 23), "2019-12-23", "2019-12-24"),          # the first trade day: nothing before it
    (DT(2000, 1, 1), "2019-12-23", "2019-12-23"),            # before the calendar
    (DT(2020, 1, 22, 23, 59), "2020-01-22", "2020-01-23"),
    (T("2020-01-22 10:00"), "2020-01-22", "2020-01-23"),
])
def test_prev_and_next_trade_day(dr, market, moment, prev, nxt):
    assert dr.prev_trade_day(moment, market) == T(prev)
    assert dr.next_trade_day(moment, market) == T(nxt)
    assert isinstance(dr.next_trade_day(moment, market), pd.Timestamp)


@pytest.mark.parametrize("moment", [DT(2020, 1, 23), DT(2020, 1, 23, 15), T("2020-01-24"), DT(2030, 1, 1)])
def test_next_trade_day_after_the_last_one_raises(dr, moment):
    assert dr.prev_trade_day(moment) == T("2020-01-23") or moment == DT(2020, 1, 23)
    with pytest.raises(IndexError):
        dr.next_trade_day(moment)


def test_prev_and_next_of_other_values_are_the_indexs_matter(dr):
    assert dr.next_trade_day(T("2020-01-06").to_datetime64()) == T("2020-01-07")
    assert dr.prev_trade_day("2020-01-06 08:00") == T("2020-01-06")
    for value in (D(2020, 1, 6), T("2020-01-06", tz="Asia/Shanghai"), DT(2020, 1, 6, tzinfo=datetime.timezone.utc)):
        with pytest.raises(TypeError):
            dr.next_trade_day(value)


def test_defaults_take_the_local_time(dr, now):
    now(DT(2020, 1, 6, 9, 45))
    assert dr.prev_trade_day() == T("2020-01-06") and dr.next_trade_day(None) == T("2020-01-07")
    assert dr.judgeTradeDay() is True and dr.isMarketOpen() is True
    assert dr.getLastTradeDay() == "20200103"
    now(DT(2020, 1, 5, 9, 45))
    assert dr.judgeTradeDay(0) is False and dr.isMarketOpen("") is False


@pytest.mark.parametrize("moment, trade_day", [
    (D(2020, 1, 6), True), (DT(2020, 1, 6, 23, 59), True), (T("2020-01-02 03:00"), True),
    (D(2020, 1, 1), False), (D(2020, 1, 4), False), (D(2019, 12, 22), False), (D(2020, 1, 24), False),
    (D(2019, 12, 23), True), (D(2020, 1, 23), True),
])
def test_judge_trade_day(dr, market, moment, trade_day):
    assert dr.judgeTradeDay(moment, market) is trade_day


@pytest.mark.parametrize("moment, open_", [
    (DT(2020, 1, 6, 9, 29, 59), False), (DT(2020, 1, 6, 9, 30), True), (DT(2020, 1, 6, 15, 30), True),
    (DT(2020, 1, 6, 23, 59), True), (D(2020, 1, 6), False), (DT(2020, 1, 4, 10), False),
    (T("2020-01-06 09:30:00"), True), (T("2020-01-06 09:29:00"), False),
])
def test_is_market_open(dr, market, moment, open_):
    assert dr.isMarketOpen(moment, market) is open_


@pytest.mark.parametrize("moment, expected", [
    (DT(2020, 1, 6, 10), "20200103"),
    (D(2020, 1, 2), "20191231"),
    (D(2020, 1, 1), "20191231"),
    (D(2020, 1, 4), "20200103"),
    (D(2019, 12, 24), "20191223"),
    (D(2019, 12, 23), "20191223"),       # the first trade day: no wrap to the last
    (D(2019, 1, 1), "20191223"),         # before the calendar: its first day
    (D(2030, 1, 1), "20200123"),
])
def test_get_last_trade_day(dr, market, moment, expected):
    assert dr.getLastTradeDay(moment, market) == expected


@pytest.mark.parametrize("start, end, expected", [
    (D(2020, 1, 4), D(2020, 1, 10), ["20200106", "20200107", "20200108", "20200109", "20200110"]),
    (D(2020, 1, 6), D(2020, 1, 6), ["20200106"]),
    (D(2020, 1, 1), D(2020, 1, 1), []),
    (D(2020, 1, 10), D(2020, 1, 6), []),
    (D(2020, 1, 4), D(2020, 1, 5), []),
    (D(2019, 1, 1), D(2019, 12, 24), ["20191223", "20191224"]),
    (D(2020, 1, 22), D(2030, 1, 1), ["20200122", "20200123"]),
    (D(2019, 1, 1), D(2030, 1, 1), TEXTS),
    (DT(2019, 12, 31, 15), T("2020-01-02 09:00"), ["20191231", "20200102"]),
])
def test_get_date_range(dr, market, start, end, expected):
    assert dr.getDateRange(start, end, market) == expected


@pytest.mark.parametrize("start, count, expected", [
    (D(2020, 1, 6), 3, ["20200106", "20200107", "20200108"]),
    (D(2020, 1, 6), -3, ["20200102", "20200103", "20200106"]),
    (D(2020, 1, 6), 0, []),
    (D(2020, 1, 4), 1, ["20200106"]),
    (D(2020, 1, 4), -1, ["20200103"]),
    (D(2020, 1, 4), 0, []),
    (D(2019, 12, 26), -10, ["20191223", "20191224", "20191225", "20191226"]),  # fewer: no wrap-around
    (D(2019, 12, 23), -1, ["20191223"]),
    (D(2019, 12, 22), -1, []),
    (D(2019, 1, 1), -5, []),
    (D(2019, 1, 1), 2, ["20191223", "20191224"]),
    (D(2020, 1, 22), 5, ["20200122", "20200123"]),
    (D(2020, 1, 24), 3, []),
    (D(2020, 1, 24), -2, ["20200122", "20200123"]),
    (D(2020, 1, 23), -1, ["20200123"]),
    (D(2020, 1, 6), 10 ** 30, TEXTS[TEXTS.index("20200106"):]),
    (D(2020, 1, 6), -10 ** 30, TEXTS[:TEXTS.index("20200106") + 1]),
    (D(2020, 1, 6), True, ["20200106"]),
])
def test_get_date_count(dr, market, start, count, expected):
    assert dr.getDateCount(start, count, market) == expected


def test_results_hold_trade_days_only_and_are_fresh_lists(dr):
    got = [dr.getLastTradeDay(D(2020, 1, 1)), *dr.getDateRange(D(2019, 1, 1), D(2020, 1, 1)),
           *dr.getDateCount(D(2020, 1, 1), -3), *dr.getDateCount(D(2020, 1, 1), 3)]
    assert set(got) <= set(TEXTS)
    a = dr.getDateCount(D(2020, 1, 6), 3)
    a.append("x")
    assert dr.getDateCount(D(2020, 1, 6), 3) == ["20200106", "20200107", "20200108"]


@pytest.mark.parametrize("call", [
    lambda dr: dr.judgeTradeDay("20200106"),
    lambda dr: dr.isMarketOpen("20200106"),
    lambda dr: dr.getLastTradeDay("20200106"),
    lambda dr: dr.getDateRange("20200106", D(2020, 1, 7)),
    lambda dr: dr.getDateCount("20200106", 2),
])
def test_texts_are_no_dates(dr, call):
    with pytest.raises(AttributeError):
        call(dr)


def test_a_count_must_be_an_integer(dr):
    with pytest.raises(TypeError):
        dr.getDateCount(D(2020, 1, 6), 2.0)


class Day(object):
    """A date-like object of its own: only its strftime is known."""

    def __init__(self, text):
        self.text = text

    def strftime(self, fmt):
        return {"%Y%m%d": self.text, "%H%M": "1000"}[fmt]


def test_any_object_with_strftime_serves(dr):
    assert dr.judgeTradeDay(Day("20200106")) is True and dr.isMarketOpen(Day("20200106")) is True
    assert dr.getDateRange(Day("20200103"), Day("20200106")) == ["20200103", "20200106"]
    # Texts compare as texts: "2020" lies between "20191231" and "20200102".
    assert dr.getDateCount(Day("2020"), 1) == ["20200102"]
    assert dr.getDateCount(Day("2020"), -1) == ["20191231"]


def literal(days, start, count):
    """The steps as a list program would take them: append, sort, index."""
    days = list(days)
    offset = 1 if count < 0 else 0
    if start not in days:
        days.append(start)
        offset += (count > 0) - (count < 0)
    days = sorted(days)
    ix = days.index(start) + offset
    return days[ix:ix + count] if count >= 0 else days[max(ix + count, 0):ix]


def literal_range(days, start, end):
    days = list(days)
    soff, eoff = 0, 1
    if start not in days:
        days.append(start)
        soff = 1
    if end not in days:
        days.append(end)
        eoff = 0
    days = sorted(days)
    return days[days.index(start) + soff:days.index(end) + eoff]


def test_the_searches_agree_with_appending_and_sorting(dr):
    probes = pd.date_range("2019-12-15", "2020-02-01")
    for start in probes:
        s = start.strftime("%Y%m%d")
        for count in (-40, -7, -2, -1, 0, 1, 2, 7, 40):
            assert dr.getDateCount(start.date(), count) == literal(TEXTS, s, count), (s, count)
        for end in probes[::3]:
            assert dr.getDateRange(start, end) == literal_range(TEXTS, s, end.strftime("%Y%m%d")), (s, end)


def test_a_calendar_out_of_order_is_searched_in_order(dr, monkeypatch):
    shuffled = pd.DatetimeIndex([DAYS[3], DAYS[0], DAYS[2], DAYS[1]])
    monkeypatch.setitem(dr.Market_Calendar_API, "FUND", lambda: shuffled)
    texts = [d.strftime("%Y%m%d") for d in shuffled]
    assert dr.getAllTradeDays("FUND") == texts
    for start in pd.date_range("2019-12-20", "2019-12-30"):
        s = start.strftime("%Y%m%d")
        for count in (-3, -1, 0, 1, 3):
            assert dr.getDateCount(start, count, "FUND") == literal(texts, s, count)
    assert dr.getLastTradeDay(D(2019, 12, 25), "FUND") == "20191224"
    assert dr.next_trade_day(DT(2019, 12, 20), "FUND") == shuffled[shuffled.searchsorted(DT(2019, 12, 20), "right")]
