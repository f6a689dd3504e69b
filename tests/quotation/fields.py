"""Column lists of the held bars and helpers shared by the quotation tests."""
import numpy as np
import pandas as pd

STOCK_DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "is_paused", "high_limit",
                      "low_limit", "quote_rate", "turnover_rate", "amp_rate", "factor", "avg_price", "prev_close",
                      "turnover", "is_st"]
STOCK_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "turnover_rate",
                       "factor", "is_paused"]
FUTURES_DAILY_FIELDS = ["trade_date", "open", "high", "low", "close", "high_limit", "low_limit", "volume",
                        "turnover", "change", "change1", "quote_rate", "open_interest", "avg_price", "settle",
                        "prev_settle", "pos_change", "amp_rate", "prev_close", "main_contract", "buy_margin",
                        "sell_margin", "flat_fee", "float_fee", "float_today", "d1_buy_margin", "d1_sell_margin",
                        "d2_buy_margin", "d2_sell_margin", "d3_buy_margin", "d3_sell_margin"]
FUTURES_MINUTE_FIELDS = ["trade_date", "open", "high", "low", "close", "volume", "turnover", "out_size",
                         "in_size", "deal_cnt", "open_interest"]
OPTION_DAILY_FIELDS = ["date", "prev_settle", "open", "high", "low", "close", "settle", "prev_close", "change",
                       "change1", "quote_rate", "volume", "turnover", "delta", "implied_volatility",
                       "exercise_amount"]
OPTION_MINUTE_FIELDS = ["trade_date", "prev_close", "open", "high", "low", "close", "avg_price", "quote_rate",
                        "quote", "volume", "volume_num", "turnover"]

TODAY = "2024-03-15"



def today_ns(day=TODAY):
    return pd.Timestamp(day).value


def make_inst(order_book_id="600000.XSHG", type_="stock", **fields):
    from korvane.mod.stock.model import Instrument
    record = {"order_book_id": order_book_id, "listed_date": "1999-11-10", "de_listed_date": "0000-00-00",
              "type": type_}
    record.update(fields)
    return Instrument(record)


def held(fields, **values):
    """One held row of `fields` as a float array; unnamed columns hold 1.0,
    the time column yesterday's 15:00."""
    row = []
    for name in fields:
        if name in values:
            row.append(values[name])
        elif name in ("trade_date", "date"):
            row.append(float(pd.Timestamp("2024-03-14 15:00").value))
        else:
            row.append(1.0)
    return np.array([row], dtype=float)
