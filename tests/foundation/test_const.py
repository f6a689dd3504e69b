from korvane.mod.stock.utils import const
from korvane.mod.stock.utils.const import POSITION_EFFECT

LENGTHS = {
    "FUTURES_DAILY_FIELDS": 31, "FUTURES_MINUTE_FIELDS": 11, "STOCK_DAILY_FIELDS": 17,
    "STOCK_MINUTE_FIELDS": 10, "STOCK_TICK_FIELDS": 12, "FUND_DAILY_FIELDS": 16,
    "FUND_MINUTE_FIELDS": 10, "FUND_TICK_FIELDS": 12, "REPO_DAILY_FIELDS": 10,
    "REPO_MINUTE_FIELDS": 10, "OPTION_DAILY_FIELDS": 16, "OPTION_MINUTE_FIELDS": 12,
}


def test_lengths_and_order_of_definition():
    for name, n in LENGTHS.items():
        assert len(getattr(const, name)) == n, name
    names = [k for k in vars(const) if not k.startswith("__")]
    assert names == ["CustomEnum", "FUTURES_INDEX_SYMBOL", "FUTURES_DAILY_FIELDS", "FUTURES_MINUTE_FIELDS",
                     "STOCK_DAILY_FIELDS", "STOCK_MINUTE_FIELDS", "STOCK_TICK_FIELDS", "FUND_DAILY_FIELDS",
                     "FUND_MINUTE_FIELDS", "FUND_TICK_FIELDS", "CLOSE_TODAY_CODE", "REPO_DAILY_FIELDS",
                     "REPO_MINUTE_FIELDS", "OPTION_DAILY_FIELDS", "OPTION_MINUTE_FIELDS", "POSITION_EFFECT"]


def test_relations_between_lists():
    assert const.FUND_DAILY_FIELDS == const.STOCK_DAILY_FIELDS[:-1]
    assert const.STOCK_DAILY_FIELDS[-1] == "is_st"
    assert const.FUND_MINUTE_FIELDS == const.STOCK_MINUTE_FIELDS
    assert const.FUND_TICK_FIELDS == const.STOCK_TICK_FIELDS
    assert const.REPO_DAILY_FIELDS == const.REPO_MINUTE_FIELDS
    assert const.OPTION_DAILY_FIELDS[0] == "date"
    assert all(getattr(const, n)[0] == "trade_date" for n in LENGTHS if n != "OPTION_DAILY_FIELDS")
    assert const.FUTURES_DAILY_FIELDS[19] == "main_contract" and const.FUTURES_DAILY_FIELDS[-1] == "d3_sell_margin"


def test_lists_are_separate_objects():
    const.FUND_MINUTE_FIELDS.append("extra")
    try:
        assert "extra" not in const.STOCK_MINUTE_FIELDS
        assert const.REPO_DAILY_FIELDS is not const.REPO_MINUTE_FIELDS
    finally:
        const.FUND_MINUTE_FIELDS.pop()


def test_code_lists():
    assert const.FUTURES_INDEX_SYMBOL == []
    assert const.CLOSE_TODAY_CODE == ["IF", "IC", "IH", "T", "TF", "TS", "IC", "IH"]


def test_position_effect():
    from vlquant.const import CustomEnum
    assert issubclass(POSITION_EFFECT, CustomEnum)
    assert [m.name for m in POSITION_EFFECT] == ["OPEN", "CLOSE", "CLOSE_TODAY", "CLOSE_ONLY_TODAY"]
    assert all(m.value == m.name for m in POSITION_EFFECT)
    assert POSITION_EFFECT("CLOSE_ONLY_TODAY") is POSITION_EFFECT.CLOSE_ONLY_TODAY
    class Plain(CustomEnum):  # what the interpreter gives an enum without a docstring
        X = "X"
    assert POSITION_EFFECT.__doc__ == Plain.__doc__
    assert POSITION_EFFECT.OPEN in [POSITION_EFFECT.CLOSE, POSITION_EFFECT.OPEN]
