"""Fuzz the account mirror's copy and the paper view's rows with hypothesis;
not part of the test suite.

1. `TradeProxy.sync_to_portfolio` over random live answers (records with
   fields missing, of odd types, None, mapping keys unlike the symbols) and
   random engine holdings: either the copy succeeds and the engine account
   holds exactly the live records, or it raises an ordinary error and the
   engine account is as it was.
2. `QrPaper.positions` over random `output_json` rows (mappings of random
   keys, "position_date" among them or not): every row comes back as a new
   dict, the date last or in its place.

Meant to run against a build with AddressSanitizer:

    pip install hypothesis
    pip install . -Cbuild-dir=/tmp/kvbuild-asan -Cinstall.strip=false \
        -Ccmake.define.CMAKE_CXX_FLAGS="-fsanitize=address -fno-omit-frame-pointer -g" \
        -Ccmake.define.CMAKE_SHARED_LINKER_FLAGS=-fsanitize=address
    LD_PRELOAD=$(gcc -print-file-name=libasan.so) ASAN_OPTIONS=detect_leaks=0 \
        python bench/fuzz_livemirror.py --examples 20000
"""
import argparse
import datetime
import os
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path[:0] = [os.path.join(HERE, "..", "tests", "host"), os.path.join(HERE, "..", "tests")]

from hypothesis import HealthCheck, given, settings, strategies as st  # noqa: E402

from korvane.mod.realtime.livemirror import TradeProxy  # noqa: E402

FIELDS = ("_quantity", "_avg_price", "_non_closable", "_frozen", "_transaction_cost")
LIVE = ("symbol", "amount", "cost_basis", "frozen_amount")
SYMBOLS = st.sampled_from(["A", "B", "C", "D", "600000.SH", ""])
VALUES = st.one_of(st.integers(-10 ** 20, 10 ** 20), st.floats(allow_nan=True), st.text(max_size=3), st.none(),
                   st.booleans())


class Record(object):
    def __init__(self, fields):
        self.__dict__.update(fields)


@st.composite
def live_record(draw):
    fields = {}
    for name in LIVE:
        if draw(st.integers(0, 9)) == 0:
            continue  # field missing
        fields[name] = draw(SYMBOLS) if name == "symbol" else draw(VALUES)
    return None if draw(st.integers(0, 30)) == 0 else Record(fields)


@st.composite
def live_answer(draw):
    cash = {}
    for name in ("available_cash", "frozen_cash"):
        if draw(st.integers(0, 9)):
            cash[name] = draw(VALUES)
    records = draw(st.dictionaries(SYMBOLS, live_record(), max_size=6))
    return Record(cash), records


class Live(object):
    def __init__(self, portfolio, positions):
        self.portfolio = portfolio
        self.positions = positions


def engine(holdings):
    from korvane.mod.stock.account_model.stock_account import StockAccount, StockPosition
    from korvane.mod.stock.portfolio import Portfolio
    from vlquant.model.base_position import Positions
    account = StockAccount(1, Positions(StockPosition))
    for symbol, quantity in holdings.items():
        account._positions.get_or_create(symbol)._quantity = quantity
    return Portfolio(datetime.date(2024, 1, 2), 1.0, 1, {"STOCK": account}, False)


def state(portfolio):
    account = portfolio.stock_account
    return (repr(account._frozen_cash), repr(account._total_cash),
            [(k, repr([getattr(p, f) for f in FIELDS])) for k, p in account._positions.items()])


@given(live_answer(), st.dictionaries(SYMBOLS, st.integers(0, 1000), max_size=4))
def check_sync(answer, holdings):
    cash, records = answer
    portfolio = engine(holdings)
    before = state(portfolio)
    try:
        TradeProxy(Live(cash, records)).sync_to_portfolio(portfolio)
    except Exception:
        assert state(portfolio) == before
        return
    account = portfolio.stock_account
    assert account._total_cash == cash.available_cash + cash.frozen_cash or account._total_cash != account._total_cash
    expected = {r.symbol for r in records.values()}
    kept = {k for k in holdings if k in records}
    assert set(account._positions) == expected | kept


class Position(object):
    def __init__(self, rows):
        self.rows = rows

    def output_json(self):
        return self.rows


ROW = st.dictionaries(st.sampled_from(["a", "b", "position_date", "symbol_ty", "x"]), VALUES, max_size=5)


@given(st.dictionaries(SYMBOLS, st.lists(ROW, max_size=3), max_size=5))
def check_rows(positions):
    from korvane.mod.velto.modules.qrcelery_utils.qrpaper import QrPaper
    paper = QrPaper("stock", "DAILY", "id", 1, tempfile.gettempdir())
    paper.__dict__["portfolio"] = type("P", (), {"positions": {k: Position(v) for k, v in positions.items()}})()
    rows = paper.positions
    expected = [r for k in positions for r in positions[k]]
    assert len(rows) == len(expected)
    for got, row in zip(rows, expected):
        assert got is not row and list(got)[:len(row)] == list(row) and "position_date" in got
        if "position_date" not in row:
            assert list(got)[-1] == "position_date"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--examples", type=int, default=2000)
    args = parser.parse_args()
    for check in (check_sync, check_rows):
        settings(max_examples=args.examples, deadline=None, suppress_health_check=list(HealthCheck))(check)()
        print(check.__name__, "ok", args.examples)


if __name__ == "__main__":
    main()
