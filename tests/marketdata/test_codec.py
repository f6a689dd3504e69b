"""The packed and decimal minute-time codec, market-data codes, field tables
and trading-session tests."""
import datetime
import random

import numpy as np
import pandas as pd
import pytest


def packed(ts):
    return ((ts.year - 1900) << 20) + (ts.month << 16) + (ts.day << 11) + (ts.hour << 6) + ts.minute


def same_timestamp(got, want):
    assert type(got) is pd.Timestamp
    assert got == want and got.unit == want.unit, (got, want)


# ------------------------------------------------------------------ encoding

@pytest.mark.parametrize("text, value", [
    ("2024-03-15 09:30", 130251358),
    ("20240315093000", 130251358),
    ("2024-03-15 09:30:45", 130251358),  # seconds are dropped
    ("20240315000000", 130250752),
    ("20240315150000", 130251712),
    ("19000101000000", 67584),
    ("2155-12-31 23:59", (255 << 20) + (12 << 16) + (31 << 11) + (23 << 6) + 59),
])
def test_encode_worked_values(lq, text, value):
    got = lq._convert_dt(text)
    assert type(got) is int and got == value
    assert lq._convert_dt(text, binary=1) == value  # binary is not looked at for a text


def test_encode_any_form_the_parser_reads(lq):
    rng = random.Random(7)
    for _ in range(500):
        ts = datetime.datetime(rng.randint(1900, 2155), rng.randint(1, 12), rng.randint(1, 28),
                               rng.randint(0, 23), rng.randint(0, 59), rng.randint(0, 59))
        for fmt in ("%Y%m%d%H%M%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%dT%H:%M", "%Y/%m/%d %H:%M:%S"):
            assert lq._convert_dt(ts.strftime(fmt)) == packed(ts), ts.strftime(fmt)


def test_years_after_2155_take_more_bits(lq):
    value = lq._convert_dt("21560101000000")
    assert value == (256 << 20) + (1 << 16) + (1 << 11)
    assert value.bit_length() == 29


@pytest.mark.parametrize("args, error", [
    (("18991231235900",), ValueError),          # before the base year
    (("not a time",), ValueError),              # the parser's error
    (("20241301000000",), ValueError),          # month 13: the parser decides, and refuses
    (("",), ValueError),                        # the parser reads "" as NaT
])
def test_encode_failures(lq, args, error):
    with pytest.raises(error):
        lq._convert_dt(*args)


# ------------------------------------------------------------------ decoding

@pytest.mark.parametrize("args, want", [
    ((130251358, 1), "2024-03-15 09:30:00"),
    ((67584, 1), "1900-01-01 00:00:00"),        # 17 significant bits, padded to 28
    ((3403150930,), "2024-03-15 09:30:00"),
    ((1003150930,), "2000-03-15 09:30:00"),
    ((503150930,), "1995-03-15 09:30:00"),
    ((np.int64(130251358), True), "2024-03-15 09:30:00"),
    ((np.int64(3403150930),), "2024-03-15 09:30:00"),
])
def test_decode_worked_values(lq, args, want):
    same_timestamp(lq._convert_dt(*args), pd.Timestamp(want))


def test_packed_round_trip(lq):
    """Every minute of a day, every day of a leap year, both ends of the range
    and a random sample: encoding then decoding gives the minute back, as the
    parser's own timestamp of the decoder's text."""
    times = [datetime.datetime(2024, 3, 15) + datetime.timedelta(minutes=m) for m in range(1440)]
    times += [datetime.datetime(2024, 1, 1, 9, 30) + datetime.timedelta(days=d) for d in range(366)]
    times += [datetime.datetime(1900, 1, 1, 0, 0), datetime.datetime(2155, 12, 31, 23, 59),
              datetime.datetime(2000, 2, 29, 12, 0), datetime.datetime(1900, 2, 28, 23, 59)]
    rng = random.Random(11)
    span = (datetime.datetime(2155, 12, 31, 23, 59) - datetime.datetime(1900, 1, 1)).total_seconds() // 60
    times += [datetime.datetime(1900, 1, 1) + datetime.timedelta(minutes=rng.randrange(int(span))) for _ in range(3000)]
    for ts in times:
        value = lq._convert_dt(ts.strftime("%Y%m%d%H%M%S"))
        assert value == packed(ts)
        text = "%d-%d-%d %d:%d" % (ts.year, ts.month, ts.day, ts.hour, ts.minute)
        same_timestamp(lq._convert_dt(value, 1), pd.Timestamp(text))


def test_decimal_round_trip(lq):
    rng = random.Random(13)
    for _ in range(3000):
        ts = datetime.datetime(rng.randint(1991, 2200), rng.randint(1, 12), rng.randint(1, 28),
                               rng.randint(0, 23), rng.randint(0, 59))
        value = int("%d%02d%02d%02d%02d" % (ts.year - 1990, ts.month, ts.day, ts.hour, ts.minute))
        text = "%d%02d%02d %02d%02d" % (ts.year, ts.month, ts.day, ts.hour, ts.minute)
        same_timestamp(lq._convert_dt(value), pd.Timestamp(text))


def test_out_of_range_fields_are_the_parsers_to_judge(lq):
    """Field values outside the calendar go to the parser as the text the
    forms define: the codec answers whatever the parser answers."""
    cases = [
        ((124 << 20) + (0 << 16) + (15 << 11) + (9 << 6) + 30, 1, "2024-0-15 9:30"),    # month 0
        ((124 << 20) + (13 << 16) + (15 << 11) + (9 << 6) + 30, 1, "2024-13-15 9:30"),  # month 13
        ((124 << 20) + (3 << 16) + (0 << 11) + (9 << 6) + 30, 1, "2024-3-0 9:30"),      # day 0
        ((124 << 20) + (2 << 16) + (30 << 11) + (9 << 6) + 30, 1, "2024-2-30 9:30"),    # 30 February
        ((124 << 20) + (3 << 16) + (15 << 11) + (24 << 6) + 30, 1, "2024-3-15 24:30"),  # hour 24
        ((124 << 20) + (3 << 16) + (15 << 11) + (9 << 6) + 60, 1, "2024-3-15 9:60"),    # minute 60
        (3413150930, 0, "20241315 0930"),
        (3402300930, 0, "20240230 0930"),
        (3403152430, 0, "20240315 2430"),
    ]
    for value, binary, text in cases:
        try:
            want = pd.Timestamp(text)
        except ValueError as exc:
            with pytest.raises(type(exc)):
                lq._convert_dt(value, binary)
        else:
            same_timestamp(lq._convert_dt(value, binary), want)


def test_packed_value_wider_than_28_bits_is_read_from_its_top(lq):
    full = packed(datetime.datetime(2100, 3, 15, 9, 30))
    assert full.bit_length() == 28
    same_timestamp(lq._convert_dt((full << 3) | 0b101, 1), pd.Timestamp("2100-03-15 09:30"))
    same_timestamp(lq._convert_dt(full << 70, 1), pd.Timestamp("2100-03-15 09:30"))


@pytest.mark.parametrize("args, error", [
    ((67584,), ValueError),       # five digits: no year part
    ((None,), ValueError),        # its text is no decimal minute time
    ((None, 1), TypeError),       # no binary form
    ((1.5, 1), TypeError),
    ((pd.Timestamp("2024-03-15"), 1), TypeError),
    ((-1, 1), ValueError),
])
def test_decode_failures(lq, args, error):
    with pytest.raises(error):
        lq._convert_dt(*args)


def test_base_years_are_read_at_each_call(lq, monkeypatch):
    monkeypatch.setattr(lq, "FIXED_YEAR", 1901)
    assert lq._convert_dt("20240315093000") == packed(datetime.datetime(2023, 3, 15, 9, 30))
    same_timestamp(lq._convert_dt(130251358, 1), pd.Timestamp("2025-03-15 09:30"))
    monkeypatch.setattr(lq, "FIXED_YEAR_OLD", 2000)
    same_timestamp(lq._convert_dt(3403150930), pd.Timestamp("2034-03-15 09:30"))


# ------------------------------------------------------------------ codes

def test_market_code(lq, instrument):
    inst = instrument("600000.XSHG", symbol_hq="600000", market_hq="SH")
    assert lq.trans_velto_code(inst, with_market=True) == "SH(600000)"
    assert lq.trans_velto_code(inst, True) == "SH(600000)"
    assert lq.trans_velto_code(inst) == "600000"
    odd = instrument("10006789.XSHG", symbol_hq=10006789, market_hq=None)
    assert odd.symbol_hq is lq.trans_velto_code(odd)  # the attribute itself
    assert lq.trans_velto_code(odd, with_market=1) == "None(10006789)"  # used as it is


@pytest.mark.parametrize("fields, with_market", [
    ({}, False), ({}, True), ({"market_hq": "SH"}, False), ({"market_hq": "SH"}, True), ({"symbol_hq": "600000"}, True),
])
def test_market_code_falls_back_to_the_order_book_id(lq, instrument, fields, with_market):
    assert lq.trans_velto_code(instrument("600000.XSHG", **fields), with_market) == "600000"
    assert lq.trans_velto_code(instrument("IF2403", **fields), with_market) == "IF2403"


def test_market_code_without_order_book_id_raises(lq):
    class Bare(object):
        order_book_id = None
    with pytest.raises(AttributeError):
        lq.trans_velto_code(Bare(), True)


def test_field_tables(lq):
    assert lq.STOCK_FIELDS_REMOTE == ["ticker", "trade_date", "open", "high", "low", "close", "volume", "turnover"]
    assert lq.STOCK_FIELDS_REMOTE_ID == ["5", "1", "7", "8", "9", "11", "13", "19"]
    assert lq.FUTURE_FIELDS_REMOTE == ["trade_date", "open", "high", "low", "close", "volume", "turnover",
                                       "out_size", "in_size", "deal_cnt", "open_interest"]
    assert lq.FUTURE_FIELDS_ID == ["1", "7", "8", "9", "11", "13", "19", "14", "15", "18", "65"]
    assert lq.FUTURE_DAILY_REMOTE == ["trade_date", "open", "high", "low", "close", "volume", "turnover",
                                      "open_interest", "settle", "avg_price"]
    assert lq.FUTURE_DAILY_REMOTE_ID == ["1", "7", "8", "9", "11", "13", "19", "65", "72", "54"]
    assert lq.OPTION_FIELDS_REMOTE == ["trade_date", "open", "high", "low", "close", "volume", "volume_num",
                                       "turnover", "settle"]
    assert lq.OPTION_FIELDS_REMOTE_ID == ["1", "7", "8", "9", "11", "13", "18", "19", "72"]
    assert (lq.FIXED_YEAR, lq.FIXED_YEAR_OLD) == (1900, 1990)


def test_module_surface(lq):
    names = [n for n in vars(lq) if not n.startswith("__")]
    assert names == [
        "vl_api", "setting", "system_log", "FIXED_YEAR", "FIXED_YEAR_OLD", "_convert_dt", "trans_velto_code",
        "STOCK_FIELDS_REMOTE", "STOCK_FIELDS_REMOTE_ID", "FUTURE_FIELDS_REMOTE", "FUTURE_FIELDS_ID",
        "FUTURE_DAILY_REMOTE", "FUTURE_DAILY_REMOTE_ID", "OPTION_FIELDS_REMOTE", "OPTION_FIELDS_REMOTE_ID",
        "is_valid_stock_date", "is_valid_future_date", "BaseDataRequest", "StockBaseDataRequest",
        "FutureBaseDataRequest", "OptionBaseDataRequest", "RealData"]


# ------------------------------------------------------------------ sessions

# 2024-03-17 is a Sunday, 2024-03-16 a Saturday, 2024-03-18 a Monday, 2024-03-15 a Friday.
@pytest.mark.parametrize("when, stock, future", [
    ("2024-03-17 09:45", True, False),    # minute windows hold on every day
    ("2024-03-17 10:15", False, False),   # whole hours need Monday to Saturday
    ("2024-03-16 10:15", True, True),     # Saturday counts
    ("2024-03-18 12:00", False, False),
    ("2024-03-18 09:29", False, True),
    ("2024-03-18 11:30", True, True),
    ("2024-03-18 11:31", False, False),
    ("2024-03-15 21:00", False, True),
    ("2024-03-17 21:00", False, False),
    ("2024-03-15 00:30", False, False),   # no window after midnight
    ("2024-03-17 15:30", True, True),
    ("2024-03-18 15:31", False, False),
])
def test_session_tests(lq, when, stock, future):
    for now in (pd.Timestamp(when), pd.Timestamp(when).to_pydatetime()):
        assert lq.is_valid_stock_date(now) is stock
        assert lq.is_valid_future_date(now) is future


def test_session_tests_need_weekday_hour_and_minute(lq):
    with pytest.raises(AttributeError):
        lq.is_valid_stock_date(datetime.date(2024, 3, 15))
