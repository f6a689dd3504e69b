"""State snapshots (get_state / set_state) and display rows. The contract
multiplier is 10."""
import copy
import json
import math
import os
import subprocess
import sys
import textwrap

import pytest

from position.optionhost import CODE, buy_open, sell_close, sell_open

TESTS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
KEYS = ["order_book_id", "last_price", "buy_old_holding_list", "sell_old_holding_list", "buy_today_holding_list",
        "sell_today_holding_list", "buy_avg_open_price", "sell_avg_open_price", "buy_transaction_cost",
        "sell_transaction_cost", "history_buy_holding_list", "history_sell_holding_list", "is_settled",
        "is_pre_before_trading", "is_before_trading", "buy_realized_pnl_before_settle",
        "sell_realized_pnl_before_settle", "buy_realized_pnl", "sell_realized_pnl",
        "buy_avg_holding_price_before_settle", "sell_avg_holding_price_before_settle", "old_buy_pnl", "old_sell_pnl"]


def traded(pos, env):
    pos.apply_trade(buy_open(4, 1.0, cost=2.0))
    pos.apply_trade(sell_open(2, 2.0, cost=1.0))
    pos.apply_trade(sell_close(1, 1.5, cost=0.5))
    env.data_proxy.settle[env.calendar_dt.date()] = 1.2
    pos._last_price = 1.3
    pos.apply_settlement()
    pos.apply_trade(buy_open(1, 1.1))
    pos.start_pre_before_trading()
    return pos


def test_state_of_a_new_position(pos, env):
    env.price_board.open = 0.25
    state = pos.get_state()
    assert list(state) == KEYS
    assert state["order_book_id"] == CODE and state["last_price"] == 0.25
    assert [state[k] for k in KEYS[2:6] + KEYS[10:12]] == [[]] * 6
    assert [state[k] for k in KEYS[12:15]] == [False] * 3
    numbers = KEYS[6:10] + KEYS[15:]
    assert all(state[k] == 0.0 and type(state[k]) is float for k in numbers)


def test_state_holds_the_live_fields(pos, env):
    traded(pos, env)
    state = pos.get_state()
    for key in KEYS[2:]:
        assert state[key] is getattr(pos, "_" + key), key
    assert state["last_price"] == 1.3  # the phase rule's answer
    state["buy_today_holding_list"].append((9.0, 9))
    assert pos.buy_today_quantity == 10


def test_round_trip_to_a_new_position(pos, env):
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    traded(pos, env)
    state = pos.get_state()
    restored = OptionPosition(CODE)
    assert restored.set_state(state) is None
    for key in KEYS[2:]:
        assert getattr(restored, "_" + key) == state[key], key
    assert restored._last_price == 1.3
    assert math.isnan(restored._settle_price)
    for name in ["pnl", "margin", "market_value", "buy_quantity", "sell_quantity", "transaction_cost"]:
        assert getattr(restored, name) == getattr(pos, name), name


def test_restored_from_a_persisted_form(pos, env):
    """A state written out and read back has lists for its tuples; booking
    and the figures take them alike."""
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    traded(pos, env)
    state = pos.get_state()
    state = dict(state, history_buy_holding_list=[], history_sell_holding_list=[])
    stored = json.loads(json.dumps(state))
    restored = OptionPosition(CODE)
    restored.set_state(stored)
    assert restored._buy_old_holding_list == [[1.2, 3]]
    assert (restored.margin, restored.pnl) == (pos.margin, pos.pnl)
    t = sell_close(3, 1.4)
    assert restored.apply_trade(copy.copy(t)) == pos.apply_trade(t)
    assert restored.buy_quantity == pos.buy_quantity == 1


def test_state_of_another_contract_is_refused_and_changes_nothing(pos, env):
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    env.data_proxy.by_id["10006001.SH"] = env.data_proxy.by_id[CODE]
    other = traded(OptionPosition("10006001.SH"), env)
    before = repr(vars(pos))
    with pytest.raises(AssertionError) as info:
        pos.set_state(other.get_state())
    assert info.value.args == ()
    assert repr(vars(pos)) == before


def test_contract_check_holds_without_assertions(tmp_path):
    """With python -O, assert statements are gone; the contract check is not."""
    code = """
        import sys
        assert sys.flags.optimize == 1
        from korvane.mod.stock.position_model.derivbook import OptionPosition
        from vlquant.environment import Environment
        Environment()
        pos = OptionPosition("10006000.SH")
        state = {k[1:]: v for k, v in vars(OptionPosition("10006001.SH")).items() if k != "_settle_price"}
        state["buy_today_holding_list"] = [(1.0, 5)]
        try:
            pos.set_state(state)
        except AssertionError as e:
            print("refused", e.args, pos._buy_today_holding_list)
        else:
            print("applied")
    """
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([os.path.join(TESTS, "host"), TESTS]))
    proc = subprocess.run([sys.executable, "-O", "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=60, cwd=str(tmp_path))
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "refused () []"


def test_missing_key_restores_the_keys_before_it(pos, env):
    from korvane.mod.stock.position_model.derivbook import OptionPosition
    state = traded(OptionPosition(CODE), env).get_state()
    del state["is_settled"]
    with pytest.raises(KeyError):
        pos.set_state(state)
    assert pos._history_buy_holding_list is state["history_buy_holding_list"]
    assert pos._last_price == 1.3
    assert pos._is_pre_before_trading is False  # after the missing key: untouched


def test_set_state_reads_by_subscript_only(pos):
    class State(object):
        def __init__(self, d):
            self.d = d

        def __getitem__(self, key):
            return self.d[key]

    state = dict({k: 0.0 for k in KEYS}, order_book_id=CODE)
    pos.set_state(State(state))
    assert pos._buy_old_holding_list == 0.0 and pos._last_price == 0.0


ROW_KEYS = ["symbol_ty", "asset_code", "profit_and_loss", "avg_price", "close_price", "pos_amount", "pos_value",
            "pos_type", "pos_direction", "margin", "markup"]


def test_display_rows_of_both_sides(pos, env):
    env.data_source.pre_settle = 1.0
    pos.apply_trade(buy_open(3, 1.0))
    pos.apply_trade(buy_open(1, 1.4))
    pos.apply_trade(sell_open(2, 1.5))
    pos._last_price = 1.2
    rows = pos.output_json()
    assert [list(r) for r in rows] == [ROW_KEYS, ROW_KEYS]
    buy, sell = rows
    assert buy == {"symbol_ty": "CUSTOM", "asset_code": CODE, "profit_and_loss": pytest.approx(4.0),
                   "avg_price": pytest.approx(1.1), "close_price": 1.2, "pos_amount": 4,
                   "pos_value": pytest.approx(48.0), "pos_type": "OPTION", "pos_direction": "LONG",
                   "margin": pytest.approx(44.0), "markup": pytest.approx(0.2)}
    assert sell == {"symbol_ty": "CUSTOM", "asset_code": CODE, "profit_and_loss": pytest.approx(6.0),
                    "avg_price": 1.5, "close_price": 1.2, "pos_amount": 2, "pos_value": pytest.approx(24.0),
                    "pos_type": "OPTION", "pos_direction": "SHORT", "margin": 30.0, "markup": pytest.approx(0.2)}
    # markup is read once for both rows
    assert [c[0] for c in env.data_source.calls].count("pre_settle") == 2


@pytest.mark.parametrize("buy, sell, directions", [
    ([], [], []),
    ([], [(1.5, 2)], ["SHORT"]),
    ([(1.0, 3)], [], ["LONG"]),
    ([(1.0, 0.0)], [(1.5, 2)], ["SHORT"]),
    ([(1.0, 0.0)], [(1.5, 0)], []),
])
def test_sides_without_contracts_give_no_row(pos, env, buy, sell, directions):
    env.data_source.pre_settle = 1.0
    pos._last_price = 1.0
    pos._buy_today_holding_list, pos._sell_today_holding_list = buy, sell
    assert [r["pos_direction"] for r in pos.output_json()] == directions
