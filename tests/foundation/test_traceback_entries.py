"""A failure leaving a function of the system for Python carries a traceback
entry for that function and for the C++ functions it passed out of: the source
path relative to the package, the line, the function's name, and no source
text."""
import os
import traceback

import pytest

from korvane.mod.tradeapi.api import stockdesk
from korvane.mod.tradeapi.api.stockdesk import MARKET, TradeAPI

SRC = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "src")
STOCKDESK = "korvane/mod/tradeapi/api/stockdesk.cpp"
DESKCORE = "korvane/mod/tradeapi/api/deskcore.cpp"


def bare():
    return TradeAPI.__new__(TradeAPI)


@pytest.mark.parametrize("call, error, entries", [
    # a method, and the two C++ functions the failure passed out of
    (lambda: bare()._trans_order({"SecurityID": "600000"}), KeyError,
     [(STOCKDESK, "_trans_order"), (DESKCORE, "convert_row"), (DESKCORE, "required")]),
    # a class method whose failure comes from the regular-expression engine
    (lambda: MARKET.convert(123), TypeError, [(STOCKDESK, "convert")]),
    # a module-level function refusing its arguments
    (lambda: stockdesk.rate_limit(1, 2, 3, 4), TypeError, [(STOCKDESK, "rate_limit")]),
    # a property, through a C++ function and into a method that Python called
    (lambda: bare().positions, AttributeError,
     [(STOCKDESK, "positions"), (DESKCORE, "account_query"), (STOCKDESK, "_get_account_token")]),
])
def test_the_entries_name_the_functions_and_their_sources(call, error, entries):
    with pytest.raises(error) as info:
        call()
    frames = traceback.extract_tb(info.value.__traceback__)
    assert [f.filename for f in frames[:2]] == [__file__, __file__]  # the test and its lambda
    assert [(f.filename, f.name) for f in frames[2:]] == entries
    for f in frames[2:]:
        assert not f.line  # no source text is shown for compiled code
        with open(os.path.join(SRC, f.filename), encoding="utf-8") as source:
            lines = source.read().split("\n")
        # the line binds the function, or closes the C++ function that passed the failure on
        assert f.name in lines[f.lineno - 1] or lines[f.lineno - 1] == "KV_PASS_ON"


def test_no_build_path_appears():
    with pytest.raises(KeyError) as info:
        bare()._trans_order({"SecurityID": "600000"})
    text = "".join(traceback.format_exception(info.type, info.value, info.value.__traceback__))
    cpp = [line for line in text.split("\n") if ".cpp" in line]
    assert len(cpp) == 3
    for line in cpp:
        assert line.startswith('  File "korvane/mod/tradeapi/api/') and "src/" not in line and ".." not in line
    assert text.rstrip("\n").split("\n")[-1] == "KeyError: 'SecurityName'"


def test_each_failure_gets_its_own_entries():
    for _ in range(3):
        with pytest.raises(TypeError) as info:
            MARKET.convert(123)
        assert [f.name for f in traceback.extract_tb(info.value.__traceback__)] == [
            "test_each_failure_gets_its_own_entries", "convert"]


def test_a_failed_module_initialisation_names_its_source(py):
    proc = py("""
        import sys, traceback
        sys.modules["korvane.mod.tradeapi.api.stockdesk"] = None  # what the credit account module imports
        try:
            import korvane.mod.tradeapi.api.margindesk
        except ImportError as e:
            last = traceback.extract_tb(e.__traceback__)[-1]
            print(last.filename, last.name, bool(last.line))
    """)
    assert proc.stdout.split() == ["korvane/mod/tradeapi/api/margindesk.cpp", "<module>", "False"]
