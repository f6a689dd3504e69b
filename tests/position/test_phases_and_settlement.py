"""Phase prices through the trading day, price updates, day-end settlement
and expiry. The contract multiplier is 10."""
import datetime
import math

import pytest

from position.optionhost import CODE, DAY, NAN, PREVIOUS_DAY, buy_open, sell_close, sell_open


def test_new_position_fields(pos):
    fields = vars(pos)
    assert list(fields) == [
        "_order_book_id", "_last_price",
        "_buy_old_holding_list", "_sell_old_holding_list", "_buy_today_holding_list", "_sell_today_holding_list",
        "_buy_avg_open_price", "_sell_avg_open_price", "_buy_transaction_cost", "_sell_transaction_cost",
        "_history_buy_holding_list", "_history_sell_holding_list",
        "_is_settled", "_is_pre_before_trading", "_is_before_trading", "_settle_price",
        "_buy_realized_pnl_before_settle", "_sell_realized_pnl_before_settle",
        "_buy_realized_pnl", "_sell_realized_pnl",
        "_buy_avg_holding_price_before_settle", "_sell_avg_holding_price_before_settle",
        "_old_buy_pnl", "_old_sell_pnl"]
    assert pos.order_book_id == pos.symbol == CODE
    lists = [v for v in fields.values() if isinstance(v, list)]
    assert len(lists) == 6 and all(v == [] for v in lists)
    assert len({id(v) for v in lists}) == 6
    assert [fields[k] for k in ("_is_settled", "_is_pre_before_trading", "_is_before_trading")] == [False] * 3
    assert math.isnan(fields["_settle_price"]) and math.isnan(fields["_last_price"])
    numbers = [v for k, v in fields.items() if isinstance(v, float) and k not in ("_settle_price", "_last_price")]
    assert len(numbers) == 12 and all(v == 0.0 and type(v) is float for v in numbers)


def test_lists_are_fresh_for_each_position(pos):
    other = type(pos)(CODE)
    pos.apply_trade(buy_open(1, 1.0))
    assert other._buy_today_holding_list == [] and other._history_buy_holding_list == []


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), ((), {"code": "x"})])
def test_constructor_arguments(env, args, kwargs):
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    with pytest.raises(TypeError):
        OptionPosition(*args, **kwargs)
    assert OptionPosition(order_book_id=CODE).symbol == CODE


SETTLE_TODAY = 0.5
SETTLE_BEFORE = 0.3

# phase (flags set), stored latest price, stored settle price -> answer
PHASES = [
    ("trading", (), 0.31, NAN, 0.31),
    ("trading", (), NAN, NAN, "board"),
    ("settled", ("_is_settled",), 0.31, 0.45, 0.45),
    ("settled", ("_is_settled",), 0.31, NAN, SETTLE_TODAY),
    ("pre before trading", ("_is_pre_before_trading",), 0.31, 0.45, 0.31),
    ("pre before trading", ("_is_pre_before_trading",), NAN, 0.45, SETTLE_BEFORE),
    ("before trading", ("_is_before_trading",), 0.31, 0.30, 0.30),
    ("before trading", ("_is_before_trading",), 0.31, NAN, SETTLE_BEFORE),
    ("settled wins", ("_is_settled", "_is_pre_before_trading", "_is_before_trading"), 0.31, NAN, SETTLE_TODAY),
    ("pre before trading wins", ("_is_pre_before_trading", "_is_before_trading"), 0.31, 0.45, 0.31),
]


@pytest.mark.parametrize("phase, flags, last, settle, expected", PHASES, ids=[p[0] for p in PHASES])
def test_last_price_by_phase(pos, env, phase, flags, last, settle, expected):
    env.data_source.settle = {DAY: SETTLE_TODAY, PREVIOUS_DAY: SETTLE_BEFORE}
    env.price_board.open = 0.28
    for flag in flags:
        setattr(pos, flag, True)
    pos._last_price, pos._settle_price = last, settle
    want = 0.28 if expected == "board" else expected
    assert pos.last_price == want
    assert pos.last_price == want  # nothing stored by a read
    assert (pos._last_price == last or last != last) and (pos._settle_price == settle or settle != settle)
    asked_pre_date = ("pre_trade_date", DAY) in env.data_source.calls
    assert asked_pre_date == (bool(flags) and flags[0] != "_is_settled")


def test_hooks_set_and_clear_their_flag_only(pos):
    hooks = [("start_settlement", "_is_settled", True), ("start_pre_before_trading", "_is_pre_before_trading", True),
             ("start_before_trading", "_is_before_trading", True), ("end_settlement", "_is_settled", False),
             ("end_pre_before_trading", "_is_pre_before_trading", False),
             ("end_before_trading", "_is_before_trading", False)]
    for method, flag, value in hooks:
        others = {k: v for k, v in vars(pos).items() if k != flag}
        assert getattr(pos, method)() is None
        assert getattr(pos, flag) is value
        assert {k: v for k, v in vars(pos).items() if k != flag} == others


def test_trading_phase_asks_the_board_until_a_price_is_stored(pos, env):
    board = env.price_board
    board.open = NAN
    assert math.isnan(pos.last_price)
    pos.update_last_price()
    assert math.isnan(pos._last_price)
    board.open = 0.27
    assert pos.last_price == 0.27 and board.calls == [CODE, CODE, CODE]
    pos.update_last_price()
    board.open = 0.29
    assert pos._last_price == 0.27 and pos.last_price == 0.27
    board.open = NAN
    pos.update_last_price()
    assert pos._last_price == 0.27
    board.open = None  # only a NaN counts as missing
    pos.update_last_price()
    assert pos._last_price is None


def test_update_settle_price_keeps_the_last_known(pos, env):
    env.data_source.settle = {DAY: 0.52}
    pos.update_settle_price()
    assert pos._settle_price == 0.52
    env.data_source.settle = {}
    pos.update_settle_price()
    assert pos._settle_price == 0.52
    assert env.data_source.calls[-1] == ("settle", CODE, DAY)


def test_prev_settle_price_is_asked_each_time(pos, env):
    env.data_source.pre_settle = 0.3
    assert pos.prev_settle_price == 0.3
    env.data_source.pre_settle = 0.4
    assert pos.prev_settle_price == 0.4
    assert env.data_source.calls == [("pre_settle", CODE, DAY)] * 2


def test_settlement_folds_each_side_at_the_settle_price(pos, env):
    for q, p in [(3, 1.0), (4, 2.0), (5, 3.0)]:
        pos.apply_trade(buy_open(q, p))
    env.data_proxy.settle[DAY.date()] = 0.5
    assert pos.apply_settlement() is None
    assert pos._buy_old_holding_list == [(0.5, 12)]
    assert pos._sell_old_holding_list == [(0.5, 0)]
    assert pos._buy_today_holding_list == [] and pos._sell_today_holding_list == []
    assert env.data_proxy.calls == [(CODE, DAY)]
    assert len(pos._history_buy_holding_list) == 3
    assert pos._buy_avg_open_price == pytest.approx(26 / 12)


def test_a_day_end_as_the_engine_runs_it(pos, env):
    """Open 4 long at 1.0 and 2 short at 2.0, close 1 long at 1.5; the day
    settles at 1.2."""
    pos.apply_trade(buy_open(4, 1.0))
    pos.apply_trade(sell_open(2, 2.0))
    pos.apply_trade(sell_close(1, 1.5))
    env.data_source.settle = {DAY: 1.2}
    env.data_proxy.settle[DAY.date()] = 1.2
    pos._last_price = 1.3

    pos.update_settle_price()
    pos.record_holding_price()
    pos.start_settlement()
    assert (pos._buy_avg_holding_price_before_settle, pos._sell_avg_holding_price_before_settle) == (1.0, 2.0)
    day_buy = (1.2 - 1.0) * 3 * 10 + 5.0
    day_sell = (2.0 - 1.2) * 2 * 10
    # settled but not yet settled up: the day's realized P&L is copied by the settlement
    assert pos.buy_daily_pnl == pytest.approx(day_buy - 5.0)
    pos.apply_settlement()
    assert (pos._old_buy_pnl, pos._old_sell_pnl) == (pytest.approx(day_buy), pytest.approx(day_sell))
    assert (pos._buy_realized_pnl_before_settle, pos._buy_realized_pnl) == (pytest.approx(5.0), 0.0)
    assert type(pos._buy_realized_pnl) is float
    # while settled, the daily figures still show the finished day
    assert pos.buy_daily_pnl == pytest.approx(day_buy)
    assert pos.sell_daily_pnl == pytest.approx(day_sell)
    assert pos.pnl == pytest.approx(day_buy + day_sell)
    assert pos.realtime_daily_pnl == pytest.approx(0.0)
    pos.end_settlement()

    # next day, before trading: priced at the stored settle price
    pos.start_before_trading()
    assert pos.last_price == 1.2
    pos.end_before_trading()
    pos._last_price = 1.25
    assert pos.buy_holding_pnl == pytest.approx((1.25 - 1.2) * 3 * 10)
    assert pos.buy_pnl == pytest.approx(day_buy + 1.5)
    assert pos.sell_pnl == pytest.approx(day_sell + (1.2 - 1.25) * 2 * 10)


def test_settlement_takes_a_nan_settle_price_as_it_comes(pos, env):
    pos.apply_trade(buy_open(2, 1.0))
    env.data_proxy.settle[DAY.date()] = NAN
    pos.apply_settlement()
    (price, quantity), = pos._buy_old_holding_list
    assert math.isnan(price) and quantity == 2


def test_settlement_error_leaves_the_holdings(pos, env):
    pos.apply_trade(buy_open(2, 1.0))
    pos.apply_trade(sell_close(1, 1.5))
    pos._last_price = 1.5
    with pytest.raises(KeyError):
        pos.apply_settlement()  # no settle price for the day
    assert pos._buy_realized_pnl_before_settle == pytest.approx(5.0)
    assert pos._old_buy_pnl == pytest.approx(5.0 + 5.0)
    assert pos._buy_today_holding_list == [(1.0, 1)] and pos._buy_old_holding_list == []
    assert pos._buy_realized_pnl == pytest.approx(5.0)


@pytest.mark.parametrize("trading_day, expired", [
    (datetime.datetime(2024, 3, 26, 14, 0), False),
    (datetime.datetime(2024, 3, 27, 9, 31), True),
    (datetime.datetime(2024, 3, 28, 9, 31), False),
])
def test_is_expired(pos, env, trading_day, expired):
    env.trading_dt = trading_day
    env.calendar_dt = datetime.datetime(2024, 3, 27, 21, 0)  # only the trading date counts
    assert pos.is_expired() is expired


def test_apply_exercise_changes_nothing(pos):
    pos.apply_trade(buy_open(2, 1.0))
    before = repr(vars(pos))
    assert pos.apply_exercise() is None
    assert repr(vars(pos)) == before
