import numpy as np
import pytest

INDUSTRY = ("industryid1 industryid2 industryid3 s_industryid1 s_industryid2 s_industryid3 c_industryid "
            "c_industryid2 ci_industryid1 ci_industryid2 ci_industryid3 gi_industryid1 gi_industryid2 "
            "gi_industryid3 gi_industryid4").split()
LEVELS = ["%s%d_%s" % (side, level, end) for side, first in (("b", 1), ("a", 1), ("b", 6), ("a", 6))
          for level in range(first, first + 5) for end in ("p", "v")]

# kind, index key (None: absent), columns in order, element type pairs (None: a single kind)
CATALOGUE = [
    ("daily", None, "trade_date open high low close volume is_paused high_limit low_limit quote_rate turnover_rate "
                    "amp_rate factor avg_price prev_close turnover is_st", None),
    ("minute", None, "trade_date open high low close volume turnover turnover_rate factor is_paused", None),
    ("daily_fund", None, "trade_date open high low close volume is_paused high_limit low_limit quote_rate "
                         "turnover_rate amp_rate factor avg_price prev_close turnover", None),
    ("daily_futures", None, "trade_date open high low close high_limit low_limit volume turnover change change1 "
                            "quote_rate open_interest avg_price settle prev_settle pos_change amp_rate prev_close "
                            "main_contract buy_margin sell_margin flat_fee float_fee float_today d1_buy_margin "
                            "d1_sell_margin d2_buy_margin d2_sell_margin d3_buy_margin d3_sell_margin", None),
    ("minute_futures", None, "trade_date open high low close volume turnover out_size in_size deal_cnt "
                             "open_interest", None),
    ("daily_repo", None, "trade_date open high low close volume quote_rate factor prev_close turnover", None),
    ("minute_repo", None, "trade_date open high low close volume quote_rate factor prev_close turnover", None),
    ("daily_option", "date", "date prev_settle open high low close settle prev_close change change1 quote_rate "
                             "volume turnover delta implied_volatility exercise_amount", None),
    ("minute_option", None, "trade_date prev_close open high low close avg_price quote_rate quote volume "
                            "volume_num turnover", None),
    ("daily_metal", None, "trade_date open high low close weighted_avg_price volume turnover change change_rate",
     None),
    ("minute_metal", None, "trade_date open high low close volume turnover", None),
    ("daily_forex", None, "trade_date open high low close", None),
    ("minute_forex", None, "trade_date open high low close", None),
    ("fund_net_value", "date", "date unit_net_value acc_net_value pre_net_value fund_unit_income "
                               "seven_day_annual_rate_return size", None),
    ("fund_ota_fee", "date", "date fee_type_code fee_mode_code exchange_code fee_order value_downlimit "
                             "value_uplimit holding_down_limit holding_up_limit fee_rate fee_per", None),
    ("fund_ota_quota", "date", "date quota_obj quota_type sale_organ first_low_amount append_low_amount include_fee "
                               "first_low_share is_latest append_low_share high_amount high_share exchange", None),
    ("fund_ota_status", "date", "date trade_type status_type charge_mode money", None),
    ("index_stocks", "date", "date stock_symbols", [("date", "float"), ("stock_symbols", "<U70000")]),
    ("symbol_industry", "date", "date " + " ".join(INDUSTRY), [("date", "float")] + [(n, "<U21") for n in INDUSTRY]),
    ("concept_stocks", "date", "date stock_symbols", [("date", "float"), ("stock_symbols", "<U20000")]),
    ("industry_stocks", "date", "date stock_symbols", [("date", "float"), ("stock_symbols", "<U6000")]),
    ("index_weight", "date", "date symbol_weight", [("date", "float"), ("stock_symbols", "<U65000")]),
    ("mtss", "date", "date fin_value fin_buy_value fin_refund_value sec_value sec_sell_value sec_refund_value "
                     "fin_sec_value fin_margin cost", None),
    ("money_flow", "date", "date act_buy_xl pas_buy_xl act_buy_l pas_buy_l act_buy_m pas_buy_m act_sell_xl "
                           "pas_sell_xl act_sell_l pas_sell_l act_sell_m pas_sell_m buy_l sell_l dde_l net_flow_rate "
                           "l_net_value", None),
    ("tick", None, "trade_date prev_close open high low current volume amount cjcs " + " ".join(LEVELS) +
                   " total_bid average_bid total_ask average_ask", None),
]


def test_catalogue_entries_in_order(vb):
    config = vb.VlBcolz.name_config
    assert list(config) == [kind for kind, _, _, _ in CATALOGUE]
    for kind, index, fields, pairs in CATALOGUE:
        entry = config[kind]
        keys = [k for k, present in (("dtype", pairs), ("index", index), ("fields", True)) if present]
        assert list(entry) == keys, kind
        assert entry["fields"] == fields.split(), kind
        assert entry.get("index") == index, kind
        if pairs is not None:
            assert [tuple(p) for p in entry["dtype"]] == pairs, kind


@pytest.mark.parametrize("kind, index, fields, pairs", CATALOGUE, ids=[c[0] for c in CATALOGUE])
def test_kind_object_exposes_its_entry(vb, store, kind, index, fields, pairs):
    obj = vb.VlBcolz(kind)
    assert obj.name == kind
    assert obj.path == str(store / kind)
    assert obj.fields is vb.VlBcolz.name_config[kind]["fields"]  # the catalogue's own list
    assert obj.index == (index or "trade_date")
    assert obj.index_col == 0
    assert obj.single is (pairs is None)
    if pairs is None:
        assert obj.dtype == np.dtype(np.float64)
    else:
        assert obj.dtype == np.dtype(pairs)
        assert obj.dtype.names == tuple(n for n, _ in pairs)


def test_catalogue_counts_and_details(vb):
    config = vb.VlBcolz.name_config
    assert len(config) == 25
    assert sum("index" in e for e in config.values()) == 12
    assert sum("dtype" in e for e in config.values()) == 5
    tick = config["tick"]["fields"]
    assert len(tick) == 53 and tick[-4:] == ["total_bid", "average_bid", "total_ask", "average_ask"]
    assert tick[tick.index("a5_v") + 1] == "b6_p"
    weight = np.dtype(config["index_weight"]["dtype"])
    assert weight.names == ("date", "stock_symbols") and config["index_weight"]["fields"] == ["date", "symbol_weight"]
    assert weight["stock_symbols"].itemsize == 65000 * 4


def test_kind_lists_match_the_shared_field_lists(vb):
    from korvane.mod.stock.utils import const
    config = vb.VlBcolz.name_config
    pairs = [("daily", "STOCK_DAILY_FIELDS"), ("minute", "STOCK_MINUTE_FIELDS"), ("daily_fund", "FUND_DAILY_FIELDS"),
             ("daily_futures", "FUTURES_DAILY_FIELDS"), ("minute_futures", "FUTURES_MINUTE_FIELDS"),
             ("daily_repo", "REPO_DAILY_FIELDS"), ("minute_repo", "REPO_MINUTE_FIELDS"),
             ("daily_option", "OPTION_DAILY_FIELDS"), ("minute_option", "OPTION_MINUTE_FIELDS")]
    for kind, name in pairs:
        shared = getattr(const, name)
        assert config[kind]["fields"] == list(shared) and config[kind]["fields"] is not shared, kind
