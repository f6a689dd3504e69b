"""Trade booking: openings and closings of both sides, realized P&L, costs
and the margin change each trade reports. The contract multiplier is 10."""
import math

import pytest

from korvane.mod.stock.utils.const import POSITION_EFFECT
from position.optionhost import NAN, buy_close, buy_open, sell_close, sell_open, trade
from vlquant.const import SIDE

M = 10


def book(pos, trades):
    return [pos.apply_trade(t) for t in trades]


def holdings(pos):
    return (pos._buy_old_holding_list, pos._buy_today_holding_list,
            pos._sell_old_holding_list, pos._sell_today_holding_list)


# trades, then (buy old, buy today, sell old, sell today), results, buy/sell realized P&L
CASES = {
    "first buy opening": (
        [buy_open(10, 0.25)],
        ([], [(0.25, 10)], [], []), [-(10 * M * 0.25)], (0.0, 0.0)),
    "second buy opening goes first": (
        [buy_open(10, 0.25), buy_open(30, 0.45)],
        ([], [(0.45, 30), (0.25, 10)], [], []), [-25.0, -(30 * M * 0.45)], (0.0, 0.0)),
    "sell closing eats the oldest holding first": (
        [buy_open(10, 0.25), buy_open(30, 0.45), sell_close(15, 0.5)],
        ([], [(0.45, 25)], [], []),
        [-25.0, -135.0, 10 * 0.25 * M + 5 * 0.45 * M],
        ((0.5 - 0.25) * 10 * M + (0.5 - 0.45) * 5 * M, 0.0)),
    "closing the exact quantity leaves no empty holding": (
        [buy_open(4, 1.0), buy_open(6, 2.0), sell_close(4, 1.5)],
        ([], [(2.0, 6)], [], []), [-40.0, -120.0, 40.0], (0.5 * 4 * M, 0.0)),
    "closing more than held drops the rest": (
        [buy_open(3, 1.0), sell_close(5, 1.2)],
        ([], [], [], []), [-30.0, 30.0], (pytest.approx(0.2 * 3 * M), 0.0)),
    "sell opening ties up margin too": (
        [sell_open(2, 1.5)],
        ([], [], [], [(1.5, 2)]), [-(2 * M * 1.5)], (0.0, 0.0)),
    "buy closing closes the short side": (
        [sell_open(2, 1.5), sell_open(3, 1.0), buy_close(4, 1.25)],
        ([], [], [], [(1.0, 1)]), [-30.0, -30.0, 2 * 1.5 * M + 2 * 1.0 * M],
        (0.0, (1.5 - 1.25) * 2 * M + (1.0 - 1.25) * 2 * M)),
    "closing a side that holds nothing": (
        [buy_open(2, 1.0), buy_close(3, 1.0)],
        ([], [(1.0, 2)], [], []), [-20.0, 0], (0.0, 0)),
    "both sides at once": (
        [buy_open(2, 1.0), sell_open(5, 2.0), sell_close(1, 1.5), buy_close(2, 2.5)],
        ([], [(1.0, 1)], [], [(2.0, 3)]), [-20.0, -100.0, 10.0, 40.0], (5.0, -10.0)),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_booking_table(pos, case):
    trades, expected_lists, results, (buy_realized, sell_realized) = CASES[case]
    assert book(pos, trades) == pytest.approx(results)
    assert holdings(pos) == expected_lists
    assert pos._buy_realized_pnl == buy_realized
    assert pos._sell_realized_pnl == sell_realized


def test_average_opening_price_and_costs(pos, env):
    book(pos, [buy_open(10, 0.25, cost=3.0), buy_open(30, 0.45, cost=9.0)])
    assert pos._buy_avg_open_price == pytest.approx(0.4)
    # closings change neither average; their cost goes to the side they close
    book(pos, [sell_close(15, 0.5, cost=4.5), sell_open(2, 0.6, cost=0.6), buy_close(1, 0.55, cost=0.3)])
    assert pos._buy_avg_open_price == pytest.approx(0.4)
    assert pos._sell_avg_open_price == pytest.approx(0.6)
    assert pos._buy_transaction_cost == pytest.approx(3.0 + 9.0 + 4.5)
    assert pos._sell_transaction_cost == pytest.approx(0.6 + 0.3)
    assert pos.transaction_cost == pytest.approx(17.4)


def test_opening_history_newest_first_with_commission_per_contract(pos, env):
    pos.apply_trade(trade(SIDE.BUY, POSITION_EFFECT.OPEN, 4, 1.0, cost=2.0, commission=2.0))
    later = env.trading_dt.replace(hour=14)
    env.trading_dt = later
    pos.apply_trade(trade(SIDE.BUY, POSITION_EFFECT.OPEN, 5, 1.2, cost=2.0, commission=1.0))
    pos.apply_trade(sell_close(9, 1.3))
    env.data_proxy.settle[env.calendar_dt.date()] = 1.3
    pos.apply_settlement()  # closings and settlement leave the history alone
    assert pos._history_buy_holding_list == [(1.2, 5, later, 0.2), (1.0, 4, env.calendar_dt, 0.5)]
    assert pos._history_sell_holding_list == []
    assert all(type(e) is tuple for e in pos._history_buy_holding_list)


def test_old_holding_first_even_for_close_today(pos, env):
    """After a settlement folded 20 long contracts into one old holding at
    0.5, closings consume it before today's holdings, whatever the effect."""
    book(pos, [buy_open(8, 0.4), buy_open(12, 0.6)])
    env.data_proxy.settle[env.calendar_dt.date()] = 0.5
    pos.apply_settlement()
    assert pos._buy_old_holding_list == [(0.5, 20)]
    pos.apply_trade(buy_open(10, 0.7))
    result = pos.apply_trade(sell_close(25, 0.8, effect=POSITION_EFFECT.CLOSE_TODAY))
    assert pos._buy_old_holding_list == []
    assert pos._buy_today_holding_list == [(0.7, 5)]
    assert pos._buy_realized_pnl == pytest.approx((0.8 - 0.5) * 20 * M + (0.8 - 0.7) * 5 * M)
    assert result == pytest.approx(0.5 * 20 * M + 0.7 * 5 * M)


def test_partial_closing_of_the_old_holding_keeps_the_rest(pos, env):
    pos.apply_trade(sell_open(6, 2.0))
    env.data_proxy.settle[env.calendar_dt.date()] = 1.8
    pos.apply_settlement()
    old = pos._sell_old_holding_list
    pos.apply_trade(buy_close(4, 1.5))
    assert pos._sell_old_holding_list == [(1.8, 2)]
    assert pos._sell_old_holding_list is not old  # a new list
    assert pos._sell_realized_pnl == pytest.approx((1.8 - 1.5) * 4 * M)


def test_zero_quantity_old_holding_is_consumed_and_disappears(pos, env):
    env.data_proxy.settle[env.calendar_dt.date()] = 0.5
    pos.apply_settlement()
    assert pos._buy_old_holding_list == [(0.5, 0)]
    pos.apply_trade(buy_open(3, 1.0))
    assert pos.apply_trade(sell_close(2, 1.5)) == pytest.approx(20.0)
    assert pos._buy_old_holding_list == []
    assert pos._buy_today_holding_list == [(1.0, 1)]
    assert pos._buy_realized_pnl == pytest.approx(10.0)


@pytest.mark.parametrize("amount, side, old_buy, old_sell, expected", [
    (3, SIDE.SELL, 5, 0, 0),
    (3, SIDE.SELL, 1, 0, 2),
    (3, SIDE.BUY, 5, 1, 2),
    (3, SIDE.BUY, 0, 3, 0),
    (4.5, SIDE.SELL, 1, 0, 3.5),
])
def test_cal_close_today_amount(pos, amount, side, old_buy, old_sell, expected):
    pos._buy_old_holding_list = [(1.0, old_buy)]
    pos._sell_old_holding_list = [(1.0, old_sell)]
    got = pos.cal_close_today_amount(amount, side)
    assert got == expected and type(got) is type(expected)
    assert pos.cal_close_today_amount(trade_amount=amount, trade_side=side) == expected


def test_zero_quantity_trade_changes_nothing(pos):
    pos.apply_trade(buy_open(2, 1.0))
    before = {k: (list(v) if isinstance(v, list) else v) for k, v in vars(pos).items()}
    for t in (buy_open(0, 1.0, cost=1.0), sell_close(0, 1.0, cost=1.0)):
        with pytest.raises(ZeroDivisionError):
            pos.apply_trade(t)
    assert {k: (list(v) if isinstance(v, list) else v) for k, v in vars(pos).items()} == before


def test_helpers_and_their_arguments(pos):
    assert pos._margin_of(3, 0.5) == 15.0
    assert pos._margin_of(price=0.5, quantity=3) == 15.0
    assert pos._cal_realized_pnl(1.0, 1.5, SIDE.BUY, 2) == pytest.approx(-10.0)
    assert pos._cal_realized_pnl(1.0, 1.5, SIDE.SELL, 2) == pytest.approx(10.0)
    with pytest.raises(TypeError):
        pos.apply_trade()
    with pytest.raises(TypeError):
        pos.cal_close_today_amount(1)
    with pytest.raises(TypeError):
        pos._margin_of(1, 2, 3)


def test_holdings_restored_as_lists_book_like_tuples(pos):
    pos._buy_today_holding_list = [[0.45, 30], [0.25, 10]]
    assert pos.apply_trade(sell_close(15, 0.5)) == pytest.approx(10 * 0.25 * M + 5 * 0.45 * M)
    assert pos._buy_today_holding_list == [(0.45, 25)]


def test_margin_change_is_margin_before_minus_after(pos):
    for t in [buy_open(3, 1.0), sell_open(2, 2.0), sell_close(1, 1.1), buy_open(1, 0.9), buy_close(2, 1.9),
              sell_close(3, 1.2)]:
        before = pos.margin
        assert pos.apply_trade(t) == pytest.approx(before - pos.margin)


def test_nan_price_is_booked_as_it_comes(pos):
    assert math.isnan(pos.apply_trade(buy_open(1, NAN)))
    assert math.isnan(pos._buy_today_holding_list[0][0])
