import copy
import pickle

import pytest

from korvane.mod.stock import model
from korvane.mod.stock.model import (INST_TYPE_IN_FUTURE_ACCOUNT, INST_TYPE_IN_OPTION_ACCOUNT,
                                     INST_TYPE_IN_STOCK_ACCOUNT, INSTRUMENT_TYPE, Instrument, PerObject, PerShare,
                                     PerTrade, instrument_type_str2enum)

TYPES = [("STOCK", "stock"), ("FUTURES", "futures"), ("FUND", "fund"), ("ETF", "etf"), ("LOF", "lof"),
         ("QDII", "qdii"), ("FJA", "fja"), ("FJB", "fjb"), ("INDEX", "index"), ("COM_FUTURES", "commodity_futures"),
         ("BOND_FUTURES", "bond_futures"), ("REPO", "repo"), ("OPTION", "option"), ("CBOND", "cbond")]


def record(**extra):
    dic = {"order_book_id": "000001.SZ", "listed_date": object(), "de_listed_date": object(), "type": "stock"}
    dic.update(extra)
    return dic


# ------------------------------------------------------------ module and enumeration

def test_module_names_in_definition_order():
    import six
    from vlquant.const import CustomEnum
    from vlquant.model.instrument import Instrument as HostInstrument
    names = [k for k in vars(model) if not k.startswith("__")]
    assert names == ["BaseInstrument", "CustomEnum", "six", "INSTRUMENT_TYPE", "INST_TYPE_IN_STOCK_ACCOUNT",
                     "INST_TYPE_IN_FUTURE_ACCOUNT", "INST_TYPE_IN_OPTION_ACCOUNT", "instrument_type_str2enum",
                     "Instrument", "PerObject", "PerShare", "PerTrade"]
    assert model.BaseInstrument is HostInstrument and model.CustomEnum is CustomEnum and model.six is six


def test_instrument_type_members():
    from vlquant.const import CustomEnum
    assert issubclass(INSTRUMENT_TYPE, CustomEnum)
    assert [(m.name, m.value) for m in INSTRUMENT_TYPE] == TYPES
    class Plain(CustomEnum):  # what the interpreter gives an enum without a docstring
        X = "X"
    assert INSTRUMENT_TYPE.__doc__ == Plain.__doc__
    assert INSTRUMENT_TYPE.__module__ == "korvane.mod.stock.model"


def test_groupings():
    T = INSTRUMENT_TYPE
    assert INST_TYPE_IN_STOCK_ACCOUNT == [T.STOCK, T.FUND, T.ETF, T.LOF, T.QDII, T.FJA, T.FJB, T.INDEX, T.REPO,
                                          T.CBOND]
    assert INST_TYPE_IN_FUTURE_ACCOUNT == [T.FUTURES, T.COM_FUTURES, T.BOND_FUTURES]
    assert INST_TYPE_IN_OPTION_ACCOUNT == [T.OPTION]
    together = INST_TYPE_IN_STOCK_ACCOUNT + INST_TYPE_IN_FUTURE_ACCOUNT + INST_TYPE_IN_OPTION_ACCOUNT
    assert sorted(m.name for m in together) == sorted(m.name for m in T)
    assert all(isinstance(m, T) for m in together)
    assert T.OPTION not in INST_TYPE_IN_STOCK_ACCOUNT + INST_TYPE_IN_FUTURE_ACCOUNT


@pytest.mark.parametrize("name, value", TYPES)
def test_str2enum_maps_each_text(name, value):
    assert instrument_type_str2enum(value) is getattr(INSTRUMENT_TYPE, name)


@pytest.mark.parametrize("text", ["STOCK", "Stock", "", "stocks", "PublicFund", None, 1])
def test_str2enum_unknown_text_is_not_implemented(text):
    with pytest.raises(NotImplementedError) as info:
        instrument_type_str2enum(text)
    assert info.value.args == ()
    assert isinstance(info.value.__context__, ValueError)
    assert info.value.__cause__ is None


def test_str2enum_signature_and_other_errors(monkeypatch):
    assert instrument_type_str2enum(type_str="repo") is INSTRUMENT_TYPE.REPO
    with pytest.raises(TypeError):
        instrument_type_str2enum()

    def refusing(text):
        raise KeyError(text)
    # The enumeration is looked up when called; errors other than ValueError pass unchanged.
    monkeypatch.setattr(model, "INSTRUMENT_TYPE", refusing)
    with pytest.raises(KeyError):
        instrument_type_str2enum("stock")


# ------------------------------------------------------------ instrument record

def test_aliases_are_the_host_objects_and_come_last():
    dic = record(round_lot=100)
    inst = Instrument(dic)
    assert isinstance(inst, model.BaseInstrument)
    assert inst.symbol is dic["order_book_id"]
    assert inst.start_date is dic["listed_date"] and inst.end_date is dic["de_listed_date"]
    assert list(vars(inst))[-3:] == ["start_date", "end_date", "symbol"]
    inst.symbol = "600000.SH"
    assert inst.order_book_id == "000001.SZ"
    assert Instrument(dic=record()).symbol == "000001.SZ"


def test_show_valid_fields_and_repr_hide_host_names():
    dic = record(round_lot=100)
    inst = Instrument(dic)
    fields = inst.show_valid_fields()
    assert list(fields) == ["type", "round_lot", "start_date", "end_date", "symbol"]
    assert fields["start_date"] is dic["listed_date"]
    fields["extra"] = 1
    assert "extra" not in vars(inst)
    assert repr(inst) == "Instrument(type='stock', round_lot=100, start_date=%r, end_date=%r, symbol='000001.SZ')" % (
        dic["listed_date"], dic["de_listed_date"])


def test_repr_of_only_mapped_fields():
    inst = Instrument({"order_book_id": "IF2401", "listed_date": "2023-05-22", "de_listed_date": "2024-01-19"})
    assert repr(inst) == "Instrument(start_date='2023-05-22', end_date='2024-01-19', symbol='IF2401')"


def test_subclass_mapping_and_name_are_used():
    class Future(Instrument):
        MAPPING = {"code": "order_book_id"}

    inst = Future(record())
    assert inst.code == "000001.SZ" and "symbol" not in vars(inst)
    assert list(inst.show_valid_fields()) == ["listed_date", "de_listed_date", "type", "code"]
    assert repr(inst).startswith("Future(listed_date=")


def test_missing_host_field_raises_key_error_after_earlier_aliases():
    seen = {}

    class Keep(Instrument):
        def __init__(self, dic):
            seen["self"] = self
            Instrument.__init__(self, dic)

    dic = record()
    del dic["order_book_id"]
    with pytest.raises(KeyError) as info:
        Keep(dic)
    assert info.value.args == ("order_book_id",)
    assert {"start_date", "end_date"} <= set(vars(seen["self"])) and "symbol" not in vars(seen["self"])


def test_base_constructor_errors_propagate():
    with pytest.raises((TypeError, ValueError)):
        Instrument(42)
    with pytest.raises(TypeError):
        Instrument()


def test_enum_type_is_computed_and_read_only():
    inst = Instrument(record(type="commodity_futures"))
    assert inst.enum_type is INSTRUMENT_TYPE.COM_FUTURES
    inst.type = "option"
    assert inst.enum_type is INSTRUMENT_TYPE.OPTION and "enum_type" not in vars(inst)
    with pytest.raises(AttributeError):
        inst.enum_type = INSTRUMENT_TYPE.STOCK
    inst.type = "PublicFund"
    with pytest.raises(NotImplementedError):
        inst.enum_type


def test_enum_type_reads_a_host_property():
    class Typed(Instrument):
        @property
        def type(self):
            return self.__dict__["kind"]

    assert Typed({"order_book_id": "a", "listed_date": 1, "de_listed_date": 2, "kind": "cbond"}).enum_type \
        is INSTRUMENT_TYPE.CBOND


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["copy", "deepcopy", "pickle"])
def test_instrument_copies(clone):
    inst = Instrument(record(listed_date="2001-01-01", de_listed_date="2099-12-31", round_lot=[100]))
    other = clone(inst)
    assert type(other) is Instrument and repr(other) == repr(inst)
    assert other.symbol is other.order_book_id and other.start_date is other.listed_date
    assert other.enum_type is INSTRUMENT_TYPE.STOCK


# ------------------------------------------------------------ commission settings

def test_setting_types():
    assert PerObject.__bases__ == (object,)
    assert PerShare.__bases__ == (PerObject,) and PerTrade.__bases__ == (PerObject,)
    assert PerObject.__doc__ is None
    assert all(c.__module__ == "korvane.mod.stock.model" for c in (PerObject, PerShare, PerTrade))


@pytest.mark.parametrize("cls", [PerObject, PerShare, PerTrade])
def test_empty_setting_answers_defaults(cls):
    s = cls()
    assert s.values == {}
    assert s.symbol == "default" and s["symbol"] == "default"
    assert s.cost is None and s["cost"] is None and s[0] is None
    assert hasattr(s, "anything") and getattr(s, "anything", 42) is None


@pytest.mark.parametrize("cls", [PerObject, PerShare, PerTrade])
def test_keywords_fill_the_bag(cls):
    kwargs = {"symbol": "000001.SZ", "cost": 0.0003}
    s = cls(**kwargs)
    assert s.symbol == "000001.SZ" and s.cost == 0.0003 and s["cost"] == 0.0003
    assert s.values == kwargs and list(s.values) == ["symbol", "cost"]
    s.values["cost"] = 1
    assert kwargs["cost"] == 0.0003
    assert cls().values is not cls().values
    with pytest.raises(TypeError):
        cls({"cost": 1})


def test_symbol_none_is_kept():
    s = PerTrade(symbol=None)
    assert s.symbol is None and s["symbol"] is None


def test_real_attributes_win_over_the_bag():
    s = PerShare(values="bag", cost=5, __init__="bag")
    assert s.values == {"values": "bag", "cost": 5, "__init__": "bag"}
    assert s["values"] == "bag"
    assert callable(s.__init__) and s.__class__ is PerShare
    s.cost = 7
    assert s.cost == 7 and s["cost"] == 5 and s.values["cost"] == 5


def test_item_assignment_and_iteration_fail():
    s = PerTrade(cost=1)
    with pytest.raises(TypeError):
        s["cost"] = 2
    with pytest.raises(TypeError):
        iter(s)
    with pytest.raises(TypeError):
        list(s)
    with pytest.raises(TypeError):
        1 in s


@pytest.mark.parametrize("cls", [PerObject, PerShare, PerTrade])
@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy] +
                         [(lambda p: lambda o: pickle.loads(pickle.dumps(o, p)))(p)
                          for p in range(pickle.HIGHEST_PROTOCOL + 1)],
                         ids=["copy", "deepcopy"] + ["pickle%d" % p for p in range(pickle.HIGHEST_PROTOCOL + 1)])
def test_settings_copy_and_pickle(cls, clone):
    s = cls(symbol="IF", cost={"open": 1})
    s.note = "kept"
    other = clone(s)
    assert type(other) is cls
    assert other.values == {"symbol": "IF", "cost": {"open": 1}} and other.note == "kept"
    assert other.symbol == "IF" and other.missing is None
    assert clone(cls()).symbol == "default"


def test_setting_without_bag_does_not_recurse():
    s = PerShare.__new__(PerShare)
    with pytest.raises(AttributeError):
        s.cost
    with pytest.raises(AttributeError):
        s.values
    with pytest.raises(AttributeError):
        s["cost"]
    assert not hasattr(s, "symbol")
    assert copy.deepcopy(s).__dict__ == {}
    assert pickle.loads(pickle.dumps(s)).__dict__ == {}


@pytest.mark.parametrize("func", [instrument_type_str2enum, Instrument.show_valid_fields, Instrument.__repr__,
                                  PerObject.__getattr__, PerShare.__init__],
                         ids=["function", "method", "dunder", "fallback", "init"])
def test_functions_copy_and_pickle_as_themselves(func):
    # Like any function: copies are the function itself, pickles name it.
    assert copy.copy(func) is func and copy.deepcopy(func) is func
    assert pickle.loads(pickle.dumps(func)) is func
    assert copy.deepcopy({"fee": PerTrade(rule=func)})["fee"].rule is func
