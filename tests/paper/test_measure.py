"""The portfolio measure of the stock market and its per-market entry."""
import pandas as pd
import pytest

DAYS = [d for d in pd.bdate_range("2020-01-02", "2020-01-15")]
INDEX = "000300.SH"
BARS = pd.DataFrame({"open": [4000.0, 4010.0, 4020.0, 4030.0], "close": [4005.5, 4015.5, 4001.0, 4040.25]},
                    index=pd.DatetimeIndex(["2020-01-02", "2020-01-03", "2020-01-06", "2020-01-07"]))


@pytest.fixture
def store():
    import korvane.mod.stock.data.fast_data_source as fds
    import korvane.mod.velto.modules.qrcelery_utils.dayroster as dr

    def clear():
        dr.getRawTradeDays.__wrapped__.cache_clear()
        dr.getAllTradeDays.__wrapped__.cache_clear()

    fds.reset()
    fds.load(trade_days=DAYS, bars={(INDEX, "d"): BARS})
    clear()
    yield fds
    clear()
    fds.reset()


@pytest.fixture
def vl():
    from korvane.mod.velto.modules.qrcelery_utils import PortfolioMeasureVL
    return PortfolioMeasureVL


@pytest.fixture
def report():
    from korvane.mod.velto.modules.qrcelery_utils import perfreport
    return perfreport


class Recorder(object):
    """A price source that records its calls and answers a fixed mapping."""

    def __init__(self, answer):
        self.answer = answer
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return self.answer


def test_measure_class_and_attributes(vl):
    from korvane.mod.stock.labcalls import get_price_stock
    from korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasure import PortfolioMeasure
    cls = vl.PortfolioMeasureSTOCK
    assert cls.__bases__ == (PortfolioMeasure,) and cls.__doc__ == "初始化"
    assert cls.__module__ == "korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasureVL"
    measure = cls()
    assert list(vars(measure).items()) == [("hq_api", get_price_stock), ("fq", "pre")]


def test_the_base_constructor_runs_first(vl, monkeypatch):
    from korvane.mod.velto.modules.qrcelery_utils.PortfolioMeasure import PortfolioMeasure
    seen = []

    def base_init(self):
        seen.append(dict(vars(self)))
        self.fq = "base value"

    monkeypatch.setattr(PortfolioMeasure, "__init__", base_init)
    measure = vl.PortfolioMeasureSTOCK()
    assert seen == [{}] and measure.fq == "pre"


def test_index_price_is_the_close_column_of_the_price_source(vl, store):
    measure = vl.PortfolioMeasureSTOCK()
    prices = measure.get_index_price(INDEX, "20200103", "20200106")
    assert isinstance(prices, pd.Series) and prices.name == "close"
    assert list(prices.index) == [pd.Timestamp("2020-01-03"), pd.Timestamp("2020-01-06")]
    assert list(prices) == [4015.5, 4001.0]


@pytest.mark.parametrize("symbol, start, end", [(INDEX, "20200110", "20200115"), ("399001.SZ", "20200102", "20200107")])
def test_no_rows_give_a_new_empty_series(vl, store, symbol, start, end):
    measure = vl.PortfolioMeasureSTOCK()
    first = measure.get_index_price(symbol, start, end)
    assert isinstance(first, pd.Series) and first.empty and len(first.index) == 0
    assert measure.get_index_price(symbol, start, end) is not first


def test_index_price_call_form_and_the_current_fq(vl):
    table = pd.DataFrame({"close": [1.0]}, index=[pd.Timestamp("2020-01-02")])
    source = Recorder({"IDX": table})
    measure = vl.PortfolioMeasureSTOCK()
    measure.hq_api = source
    measure.get_index_price(end_date="E", start_date="S", symbol="IDX")
    measure.fq = "post"
    measure.get_index_price("IDX", 1, 2)
    assert source.calls == [
        ((["IDX"],), {"start_date": "S", "end_date": "E", "fields": ["close"], "fq": "pre"}),
        ((["IDX"],), {"start_date": 1, "end_date": 2, "fields": ["close"], "fq": "post"}),
    ]


@pytest.mark.parametrize("answer, error", [
    ({}, KeyError),
    ({"IDX": pd.DataFrame({"open": [1.0]})}, KeyError),
    ({"IDX": pd.DataFrame(columns=["open"])}, None),
])
def test_index_price_failures(vl, answer, error):
    measure = vl.PortfolioMeasureSTOCK()
    measure.hq_api = Recorder(answer)
    if error is None:
        assert measure.get_index_price("IDX", 1, 2).empty
    else:
        with pytest.raises(error):
            measure.get_index_price("IDX", 1, 2)


def test_price_source_errors_pass_unchanged(vl):
    def failing(*args, **kwargs):
        raise ConnectionError("quote service down")

    measure = vl.PortfolioMeasureSTOCK()
    measure.hq_api = failing
    with pytest.raises(ConnectionError, match="quote service down"):
        measure.get_index_price("IDX", 1, 2)


def test_trade_days_are_the_stock_calendar_texts(vl, store, monkeypatch):
    from korvane.mod.velto.modules.qrcelery_utils.dayroster import getAllTradeDays
    measure = vl.PortfolioMeasureSTOCK()
    days = measure.get_all_trade_days()
    assert days == [d.strftime("%Y%m%d") for d in DAYS] == getAllTradeDays("STOCK")
    days.append("changed")
    assert measure.get_all_trade_days()[-1] == "20200115"
    asked = []
    monkeypatch.setattr(vl, "getAllTradeDays", lambda market: asked.append(market) or ["x"])
    assert measure.get_all_trade_days() == ["x"] and asked == ["STOCK"]


def test_the_market_table(report, vl):
    cls = vl.PortfolioMeasureSTOCK
    assert list(report.Market_Portfolio_Measure.items()) == [(None, cls), ("STOCK", cls), ("FUTURES", cls),
                                                             ("STKFUS", cls)]


@pytest.mark.parametrize("call", [(), ("STOCK",), (None,), ("FUTURES",), ("STKFUS",)])
def test_get_portfolio_measure_builds_a_new_stock_measure(report, vl, call):
    from korvane.mod.stock.labcalls import get_price_stock
    first, second = report.get_portfolio_measure(*call), report.get_portfolio_measure(*call)
    assert type(first) is vl.PortfolioMeasureSTOCK and first is not second
    assert first.fq == "pre" and first.hq_api is get_price_stock


@pytest.mark.parametrize("market", ["stock", "METAL", "FUND", "A"])
def test_get_portfolio_measure_of_an_unknown_market(report, market):
    with pytest.raises(KeyError) as info:
        report.get_portfolio_measure(market=market)
    assert info.value.args == (market,)


def test_get_portfolio_measure_reads_the_table_at_each_call(report, monkeypatch):
    class Other(object):
        pass

    monkeypatch.setitem(report.Market_Portfolio_Measure, "METAL", Other)
    assert type(report.get_portfolio_measure("METAL")) is Other
    monkeypatch.setattr(report, "Market_Portfolio_Measure", {"STOCK": Other})
    assert type(report.get_portfolio_measure()) is Other
