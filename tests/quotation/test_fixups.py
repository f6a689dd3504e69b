"""The record fix-ups of the stock, futures and option bars, as tables of cases."""
import math

import numpy as np
import pandas as pd
import pytest

NAN = float("nan")
MINUTE = pd.Timestamp("2024-03-15 09:31")
DAY = pd.Timestamp("2024-03-15")
f64 = np.float64


def same(a, b):
    if isinstance(b, float) and math.isnan(b):
        return isinstance(a, float) and math.isnan(a)
    return a == pytest.approx(b) if isinstance(b, float) else a == b


def changed(base, values):
    """`base` with `values` set; a value of KeyError removes the key."""
    for k, v in values.items():
        if v is KeyError:
            base.pop(k, None)
        else:
            base[k] = v
    return base


def record(**values):
    r = {"ticker": "600000", "trade_date": MINUTE, "open": 10.1, "high": 10.3, "low": 9.9, "close": 10.5,
         "volume": 200.0, "turnover": 2100.0}
    return changed(r, values)


def held(**values):
    """A row dictionary as the stock fetch builds it: numpy scalars of the held row."""
    d = {"order_book_id": "600000.XSHG"}
    d.update({k: (f64(v) if isinstance(v, float) else v) for k, v in values.items()})
    return d


# ------------------------------------------------------------------ stock

@pytest.mark.parametrize("order_book_id, ticker, is_st, high_limit, expected", [
    ("600000.XSHG", "600000", 0.0, None, (NAN, NAN)),      # no held limit: both NaN
    ("600000.XSHG", "600000", 0.0, 0.0, (NAN, NAN)),       # a zero limit counts as absent
    ("600000.XSHG", "600000", 0.0, NAN, (11.0, 9.0)),      # NaN counts as present
    ("830799.BJ", "300001", 0.0, 11.0, (13.0, 7.0)),       # the .BJ suffix is tested first
    ("300001.XSHE", "300001", 1.0, 11.0, (12.0, 8.0)),     # the board beats special treatment
    ("688001.XSHG", "688001", 0.0, 11.0, (12.0, 8.0)),
    ("689009.XSHG", "689009", 0.0, 11.0, (12.0, 8.0)),
    ("600000.XSHG", "600000", 1.0, 11.0, (10.5, 9.5)),     # special treatment
    ("600000.XSHG", "600000", 0.0, 11.0, (11.0, 9.0)),
    ("000001.XSHE", "000001", 0.0, 11.0, (11.0, 9.0)),
])
def test_price_limits_per_board_and_special_treatment(qg, order_book_id, ticker, is_st, high_limit, expected):
    L = held(close=10.0, is_st=is_st, order_book_id=order_book_id)
    if high_limit is not None:
        L["high_limit"] = f64(high_limit)
    out = qg._data_fix(record(ticker=ticker), L, {}, ["0930"])
    assert same(out["high_limit"], expected[0]) and same(out["low_limit"], expected[1])


@pytest.mark.parametrize("close, high, low", [
    (10.005, 11.01, 9.0),                  # 11.0055 and 9.0045 rounded
    (2.4318181818181817, 2.67, 2.19),      # the float 2.675 lies below 2.675
    (10.0, 11.0, 9.0),
])
def test_limits_round_as_the_interpreter_does(qg, close, high, low):
    out = qg._data_fix(record(), held(close=close, high_limit=1.0, is_st=0.0), {}, [])
    assert (out["high_limit"], out["low_limit"]) == (high, low)
    assert (out["high_limit"], out["low_limit"]) == (round(close * 1.1, 2), round(close * 0.9, 2))


def pre_minus_one(x):
    return x - 1


@pytest.mark.parametrize("rm_mins, previous, extra, expected", [
    ([], {}, {}, 10.0),                                 # daily without a rule: the held close
    ([], {"close": 3.0}, {"pre_field_fn": pre_minus_one}, 9.0),  # daily: the rule on the held close
    (["0930"], {}, {}, 10.0),                           # first minute bar: the held close
    (["0930"], {"close": 10.2}, {}, 10.2),              # later minute bars: the bar before
])
def test_previous_close(qg, rm_mins, previous, extra, expected):
    L = held(close=10.0)
    L.update(extra)
    assert qg._data_fix(record(), L, previous, rm_mins)["prev_close"] == expected


@pytest.mark.parametrize("volume, previous, held_paused, expected", [
    (200.0, {}, 1.0, 0.0),
    (0.0, {"volume": 500.0}, 1.0, 0.0),
    (0.0, {"volume": 0.0}, 1.0, 1.0),     # neither traded: the held flag as a float
    (0.0, {}, 0.0, 0.0),
    (NAN, {}, 1.0, 0.0),                  # NaN counts as true
])
def test_pause_flag(qg, volume, previous, held_paused, expected):
    out = qg._data_fix(record(volume=volume), held(close=10.0, is_paused=held_paused), previous, [])
    assert type(out["is_paused"]) is float and out["is_paused"] == expected


@pytest.mark.parametrize("rec, previous, held_values, expected", [
    ({"volume": 200.0, "turnover": 2100.0}, {}, {}, 10.5),
    ({"volume": 0.0}, {"avg_price": 3.0}, {"avg_price": 4.0}, 3.0),
    ({"volume": 0.0}, {}, {"avg_price": 4.0}, 4.0),
    ({"volume": 0.0}, {}, {}, 1),
    ({"volume": KeyError, "turnover": 50.0}, {}, {}, 50.0),   # no volume: divided by 1
])
def test_average_price(qg, rec, previous, held_values, expected):
    out = qg._data_fix(record(**rec), held(close=10.0, is_paused=0.0, **held_values), previous, ["0930"])
    assert out["avg_price"] == expected


@pytest.mark.parametrize("rec, previous, held_values, expected", [
    ({"volume": 200.0}, {"volume": 100.0, "turnover_rate": 0.5}, {}, 1.0),
    ({"volume": 200.0}, {}, {"volume": 50.0, "turnover_rate": 0.25}, 1.0),     # first bar: the held bar
    ({"volume": 200.0}, {}, {}, 0.0),                                          # no held rate: 0
    ({"volume": 0.0}, {"volume": 100.0, "turnover_rate": 0.5}, {}, 0.5),       # no volume: carried
    ({"volume": 0.0}, {}, {}, 1),
    ({"volume": 200.0}, {"volume": 0.0, "turnover_rate": 0.5}, {}, 0.5),       # previous did not trade
])
def test_turnover_rate(qg, rec, previous, held_values, expected):
    out = qg._data_fix(record(**rec), held(close=10.0, is_paused=0.0, **held_values), previous, ["0930"])
    assert out["turnover_rate"] == pytest.approx(expected)


@pytest.mark.parametrize("rec, previous, held_close, quote_rate, amp_rate", [
    ({"close": 10.5, "high": 10.3, "low": 9.9}, {}, 10.0, 5.0, 4.0),
    ({"high": KeyError, "low": KeyError}, {}, 10.0, 5.0, 0.0),
    ({"close": 10.5, "high": 10.4, "low": 9.9}, {"close": 5.0}, 10.0, 5.0, 10.0),  # amplitude on the bar before
    ({"close": 1.0}, {}, None, 0.0, 40.0),        # no held close: rates divide by 1
    ({}, {}, 0.0, math.inf, math.inf),            # a held close of zero follows floating point
])
def test_quote_and_amplitude_rates(qg, rec, previous, held_close, quote_rate, amp_rate):
    L = held() if held_close is None else held(close=held_close)
    out = qg._data_fix(record(**rec), L, previous, ["0930"])
    assert out["quote_rate"] == pytest.approx(quote_rate) and out["amp_rate"] == pytest.approx(amp_rate)


def test_the_fields_come_in_order_and_the_record_is_returned(qg):
    rec = record()
    before = dict(rec)
    out = qg._data_fix(rec, held(close=10.0, factor=1.5, is_st=0.0, high_limit=11.0), {}, ["0930"])
    assert out is rec
    assert list(out)[len(before):] == ["high_limit", "low_limit", "factor", "prev_close", "is_paused", "is_st",
                                       "avg_price", "quote_rate", "turnover_rate", "amp_rate"]
    assert {k: out[k] for k in before} == before
    assert out["factor"] == 1.5 and out["is_st"] == 0.0


def test_minute_columns_give_nan_limits_and_no_special_treatment(qg):
    out = qg._data_fix(record(), held(close=10.0, factor=1.0, turnover_rate=0.1, is_paused=0.0), {}, ["0930"])
    assert math.isnan(out["high_limit"]) and math.isnan(out["low_limit"]) and out["is_st"] is None


@pytest.mark.parametrize("when, rm_mins, dropped", [
    ("2024-03-15 09:30", ["0930"], True),
    ("2024-03-15 09:31", ["0930"], False),
    ("2024-03-15 13:00", ["0930", "1300"], True),
    ("2024-03-15 00:00", [], False),
    ("2024-03-15 09:30", [], False),      # daily records are never dropped by time
])
def test_time_filter(qg, when, rm_mins, dropped):
    rec = record(trade_date=pd.Timestamp(when))
    if dropped:
        with pytest.raises(Exception, match="^useless value.$") as err:
            qg._data_fix(rec, held(close=10.0), {}, rm_mins)
        assert type(err.value) is Exception
    else:
        assert qg._data_fix(rec, held(close=10.0), {}, rm_mins) is rec


@pytest.mark.parametrize("rec, L, previous, error", [
    (record(trade_date=KeyError), held(close=10.0), {}, KeyError),
    (record(trade_date=None), held(close=10.0), {}, AttributeError),
    (record(), {"close": f64(10.0), "high_limit": f64(11.0)}, {}, KeyError),          # no order book id
    (record(ticker=KeyError), held(close=10.0, high_limit=11.0), {}, KeyError),
    (record(ticker=None), held(close=10.0, high_limit=11.0), {}, AttributeError),
    (record(close=None), held(close=10.0), {}, TypeError),
    (record(high=None), held(close=10.0), {}, TypeError),
    (record(turnover=None), held(close=10.0), {}, TypeError),
    (record(volume=0.0), held(close=10.0), {}, TypeError),                             # no held pause flag
    (record(), held(close=10.0), {"close": 0.0}, ZeroDivisionError),                   # bar before closed at 0
    (record(), held(close=None), {}, TypeError),
])
def test_failures_raise(qg, rec, L, previous, error):
    with pytest.raises(error):
        qg._data_fix(rec, L, previous, ["0930"])


def test_the_default_drop_list_is_empty_and_stays_so(qg):
    rec = record(trade_date=pd.Timestamp("2024-03-15 09:30"))
    assert qg._data_fix(rec, held(close=10.0), {})["prev_close"] == 10.0
    assert qg._data_fix(last_symbol_dict={}, last_data=held(close=10.0), symbol_dict=record()) is not None


# ------------------------------------------------------------------ futures

def fut(**values):
    r = {"ticker": "rb2405", "trade_date": MINUTE, "open": 4000.0, "high": 4020.0, "low": 4000.0,
         "close": 4010.0, "volume": 10.0, "turnover": 401000.0, "open_interest": 1200.0}
    return changed(r, values)


@pytest.mark.parametrize("rec, L, expected", [
    (fut(), {"settle": f64(4000.0)}, {"change": 10.0, "quote_rate": 0.25, "change1": 10.0, "settle": 4010.0,
                                      "amp_rate": 0.5, "prev_settle": 4000.0}),
    (fut(close=KeyError), {"settle": f64(4000.0)}, {"change": -4000.0, "quote_rate": -100.0, "settle": 0}),
    (fut(settle=4005.0), {"settle": f64(4000.0)}, {"settle": 4005.0, "change1": 5.0}),
    (fut(settle=0.0), {"settle": f64(4000.0)}, {"settle": 4010.0, "change1": 10.0}),
    (fut(open_interest=1200.0), {"open_interest": f64(1000.0)}, {"pos_change": 200.0}),
    # minute columns: no settlement, margins or fees are held
    (fut(), {"close": f64(4005.0), "open_interest": f64(1000.0)},
     {"change": 4010.0, "amp_rate": 2000.0, "quote_rate": 400900.0, "prev_close": 4005.0, "prev_settle": 0,
      "buy_margin": 0, "d3_sell_margin": 0, "float_today": 0, "main_contract": 0}),
    (fut(), {"settle": f64(0.0)}, {"quote_rate": math.inf, "amp_rate": math.inf}),
])
def test_futures_fields(qg, rec, L, expected):
    out = qg._data_future_fix(rec, L)
    assert out is rec
    for key, value in expected.items():
        assert out[key] == pytest.approx(value), key
    assert math.isnan(out["high_limit"]) and math.isnan(out["low_limit"])


def test_futures_margins_and_fees_come_from_the_held_bar(qg):
    names = ["buy_margin", "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin",
             "d1_sell_margin", "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]
    L = {name: f64(0.01 * (i + 1)) for i, name in enumerate(names)}
    L.update(main_contract=f64(1.0), high_limit=f64(4400.0), low_limit=f64(3600.0))
    rec = fut()
    out = qg._data_future_fix(rec, L)
    assert [out[n] for n in names] == [L[n] for n in names] and out["main_contract"] == 1.0
    assert list(out)[len(fut()):] == ["change", "change1", "amp_rate", "high_limit", "low_limit", "settle",
                                      "prev_close", "prev_settle"] + names + ["quote_rate", "main_contract",
                                                                              "pos_change"]


@pytest.mark.parametrize("times, kept", [
    (["21:00", "21:01", "09:00", "09:01"], ["21:01", "09:00", "09:01"]),   # the night opening only
    (["09:00", "09:01", "09:30"], ["09:01", "09:30"]),
    (["09:30", "09:31"], ["09:31"]),
    (["09:31", "09:00"], ["09:31"]),            # the first opening bar of the fetch, wherever it comes
    (["00:00", "00:00"], ["00:00", "00:00"]),   # daily records
])
def test_futures_opening_bar_is_dropped_once_per_fetch(qg, times, kept):
    L = {"settle": f64(4000.0)}
    out = []
    for t in times:
        try:
            out.append(qg._data_future_fix(fut(trade_date=pd.Timestamp("2024-03-15 " + t)), L)["trade_date"])
        except Exception as e:
            assert str(e) == "useless value."
    assert [ts.strftime("%H:%M") for ts in out] == kept
    assert ("rm_before_dt" in L) == (len(kept) < len(times)) and L.get("rm_before_dt", True) is True


@pytest.mark.parametrize("rec, error", [
    (fut(trade_date=KeyError), KeyError),
    (fut(trade_date=None), AttributeError),
    (fut(close=None), TypeError),
    (fut(high=None), TypeError),
    (fut(open_interest=None), TypeError),
])
def test_futures_failures_raise(qg, rec, error):
    with pytest.raises(error):
        qg._data_future_fix(rec, {"settle": f64(4000.0)})


# ------------------------------------------------------------------ options

def opt(**values):
    r = {"ticker": "10006789", "trade_date": MINUTE, "open": 0.1, "high": 0.12, "low": 0.09, "close": 0.11,
         "volume": 1.0, "volume_num": 3.0, "turnover": 500.0, "settle": 0.0}
    return changed(r, values)


@pytest.mark.parametrize("rec, L, previous, expected", [
    (opt(), {"close": f64(0.1), "settle": f64(0.1)}, {},
     {"avg_price": 0.05, "change": 0.01, "change1": 0.01, "quote": 0.01, "quote_rate": 10.0, "settle": 0.11,
      "prev_close": 0.1, "prev_settle": 0.1, "volume_num": 3.0, "delta": 0, "implied_volatility": 0,
      "exercise_amount": 0}),
    # minute columns: no held settlement, the quote uses the held close
    (opt(), {"close": f64(0.1)}, {}, {"quote": 0.01, "quote_rate": 10.0, "change": 0.11, "prev_settle": 0}),
    (opt(), {}, {}, {"quote": 0.11, "quote_rate": -89.0}),
    (opt(settle=0.105), {"settle": f64(0.1)}, {}, {"settle": 0.105, "change1": 0.005}),
    (opt(volume=0.0), {"avg_price": f64(0.2)}, {"avg_price": 0.3}, {"avg_price": 0.3}),
    (opt(volume=0.0), {"avg_price": f64(0.2)}, {}, {"avg_price": 0.2}),
    (opt(volume=0.0), {}, {}, {"avg_price": 1}),
    (opt(delta=0.5, implied_volatility=0.2, exercise_amount=7.0), {}, {},
     {"delta": 0.5, "implied_volatility": 0.2, "exercise_amount": 7.0}),
])
def test_option_fields(qg, rec, L, previous, expected):
    out = qg._data_option_fix(rec, L, previous)
    assert out is rec and out["date"] is rec["trade_date"]
    for key, value in expected.items():
        assert out[key] == pytest.approx(value), key


@pytest.mark.parametrize("times, kept", [
    (["09:30", "09:31", "09:30"], ["09:31"]),   # every 09:30 bar
    (["09:31", "13:00"], ["09:31", "13:00"]),
    (["00:00"], ["00:00"]),
])
def test_option_opening_bars_are_dropped(qg, times, kept):
    out = []
    L = {"close": f64(0.1)}
    for t in times:
        try:
            out.append(qg._data_option_fix(opt(trade_date=pd.Timestamp("2024-03-15 " + t)), L, {})["trade_date"])
        except Exception as e:
            assert str(e) == "useless value."
    assert [ts.strftime("%H:%M") for ts in out] == kept and L == {"close": f64(0.1)}


@pytest.mark.parametrize("rec, error", [
    (opt(trade_date=None), AttributeError),
    (opt(close=None), TypeError),
    (opt(turnover=None), TypeError),
])
def test_option_failures_raise(qg, rec, error):
    with pytest.raises(error):
        qg._data_option_fix(rec, {"close": f64(0.1)}, {})


@pytest.mark.parametrize("fn, args", [
    ("_data_fix", 2), ("_data_fix", 5), ("_data_future_fix", 1), ("_data_future_fix", 3),
    ("_data_option_fix", 2), ("_data_option_fix", 4),
])
def test_argument_counts(qg, fn, args):
    with pytest.raises(TypeError):
        getattr(qg, fn)(*([{}] * args))
