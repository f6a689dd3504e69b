"""Fundamentals queries written with table and field objects, and their text."""
import collections
import datetime
import decimal
import fractions

import pytest

from korvane.mod.velto.research.normal_query import querytext
from korvane.mod.velto.research.normal_query.querytext import (
    StrModel, StrModelAttr, StrQuery, balance, income, valuation)

TABLES = ["bonus", "valuation", "balance", "cashflow", "income", "profit_report", "profit_forecast", "operating",
          "debtrepay", "profit", "growth", "cashflow_sq", "income_sq", "profit_sq", "growth_sq", "asharevalue",
          "ashareoperate", "asharedebt", "ashareprofit"]


def test_module_surface():
    assert querytext.__all__ == TABLES
    for name in TABLES:
        table = getattr(querytext, name)
        assert type(table) is StrModel and table.name == name and str(table) == name
    star = {}
    exec("from korvane.mod.velto.research.normal_query.querytext import *", star)
    assert sorted(k for k in star if k != "__builtins__") == sorted(TABLES)
    assert [k for k in vars(StrQuery) if not k.startswith("__") or k in ("__init__", "__str__")] == \
        ["__init__", "filter", "limit", "offset", "__str__"]
    assert [k for k in vars(StrModelAttr) if k not in ("__module__", "__qualname__", "__dict__", "__weakref__",
                                                        "__doc__", "__hash__")] == \
        ["__init__", "_encode", "__str__", "__eq__", "__ne__", "__lt__", "__gt__", "__le__", "__ge__",
         "in_", "is_", "any_", "all_"]
    assert StrQuery.__module__ == querytext.__name__


# The worked examples, and their combinations of conditions, limits, offsets and ordering.
EXAMPLES = [
    (lambda: StrQuery(valuation.field_a, income.field_b).filter(
        valuation.field_a > 10, income.field_b.in_(['abc', 'xyz'])).limit(20).offset(40),
     "query(valuation.field_a, income.field_b).filter(valuation.field_a>10, income.field_b.in_(['abc', 'xyz']))"
     ".limit(20).offset(40)"),
    (lambda: StrQuery(valuation), "query(valuation).filter()"),
    (lambda: StrQuery(), "query().filter()"),
    (lambda: StrQuery(balance.field_a).filter(balance.field_a.is_(None), balance.field_a != True).limit(0),
     "query(balance.field_a).filter(balance.field_a.is_(None), balance.field_a!=True).limit(0)"),
    (lambda: StrQuery(income.field_a).filter(income.field_a.any_([[1, 'x'], (2.5, None)])),
     "query(income.field_a).filter(income.field_a.any_([[1, 'x'], [2.5, None]]))"),
    (lambda: StrQuery(valuation, income.field_b).filter(income.field_b.all_(range(3)), income.field_b <= -1.25),
     "query(valuation, income.field_b).filter(income.field_b.all_([0, 1, 2]), income.field_b<=-1.25)"),
    (lambda: StrQuery(valuation.field_a).filter('valuation.field_a>=0.5').offset(10),
     "query(valuation.field_a).filter(valuation.field_a>=0.5).offset(10)"),
    # offset before limit: the limit part is still written first
    (lambda: StrQuery("valuation.code", 5).offset(3).limit(2), "query(valuation.code, 5).filter().limit(2).offset(3)"),
    (lambda: StrQuery(valuation).limit(5).limit(None), "query(valuation).filter()"),
    (lambda: StrQuery(valuation).limit("5"), "query(valuation).filter().limit(5)"),
    (lambda: StrQuery(valuation).limit(7).offset(None).offset(0), "query(valuation).filter().limit(7).offset(0)"),
    (lambda: StrQuery(valuation).offset(limit=4), "query(valuation).filter().offset(4)"),
    (lambda: StrQuery(valuation).limit((5,)), "query(valuation).filter().limit(5)"),  # the host's % formatting
    (lambda: StrQuery(income.a).filter(income.a >= 1).filter().filter(income.b < 2, "x>1"),
     "query(income.a).filter(income.a>=1, income.b<2, x>1)"),
    (lambda: StrQuery(valuation.a).filter(1 < valuation.a < 5), "query(valuation.a).filter(valuation.a<5)"),
]


@pytest.mark.parametrize("build, text", EXAMPLES)
def test_query_text(build, text):
    query = build()
    assert str(query) == text
    assert str(query) == text  # taking the text changes nothing


def field():
    return valuation.field_a


# (condition, text): operators, reflected operators and the encoding of operands.
CONDITIONS = [
    (lambda: field() == 10, "valuation.field_a==10"),
    (lambda: field() != "x", "valuation.field_a!='x'"),
    (lambda: field() < 1e16, "valuation.field_a<1e+16"),
    (lambda: field() > float("nan"), "valuation.field_a>nan"),
    (lambda: field() <= -1.25, "valuation.field_a<=-1.25"),
    (lambda: field() >= 0, "valuation.field_a>=0"),
    (lambda: field() == None, "valuation.field_a==None"),  # noqa: E711
    (lambda: field() != True, "valuation.field_a!=True"),  # noqa: E712
    (lambda: field() == False, "valuation.field_a==False"),  # noqa: E712
    (lambda: 10 < field(), "valuation.field_a>10"),
    (lambda: 10 >= field(), "valuation.field_a<=10"),
    (lambda: "abc" == field(), "valuation.field_a=='abc'"),
    (lambda: field() == valuation.field_b, "valuation.field_a=='valuation.field_b'"),
    (lambda: field() == valuation, "valuation.field_a=='valuation'"),
    (lambda: field() == datetime.date(2020, 1, 2), "valuation.field_a=='2020-01-02'"),
    (lambda: field() == "", "valuation.field_a==''"),
    (lambda: field() == "it's", 'valuation.field_a=="it\'s"'),
    (lambda: field() == "it's \"q\"", "valuation.field_a=='it\\'s \"q\"'"),
    (lambda: field() == "a\\b", "valuation.field_a=='a\\\\b'"),
    (lambda: field() == "a\nb", "valuation.field_a=='a\\nb'"),
    (lambda: field() == decimal.Decimal("1.50"), "valuation.field_a==1.50"),
    (lambda: field() == fractions.Fraction(1, 3), "valuation.field_a==1/3"),
    (lambda: field() == 1 + 2j, "valuation.field_a==(1+2j)"),
    (lambda: field().in_("abc"), "valuation.field_a.in_('abc')"),
    (lambda: field().in_(b"ab"), "valuation.field_a.in_([97, 98])"),
    (lambda: field().in_([1, 2.5]), "valuation.field_a.in_([1, 2.5])"),
    (lambda: field().in_((1, 2)), "valuation.field_a.in_([1, 2])"),
    (lambda: field().in_([]), "valuation.field_a.in_([])"),
    (lambda: field().in_({"k": 1}), "valuation.field_a.in_(['k'])"),
    (lambda: field().in_(x for x in "ab"), "valuation.field_a.in_(['a', 'b'])"),
    (lambda: field().in_(["it's", "a\\b", "q\"'"]), "valuation.field_a.in_([\"it's\", 'a\\\\b', 'q\"\\''])"),
    (lambda: field().in_([decimal.Decimal("1.50"), datetime.date(2020, 1, 2)]),
     "valuation.field_a.in_([Decimal('1.50'), '2020-01-02'])"),
    (lambda: field().in_([None, True, [False, ()]]), "valuation.field_a.in_([None, True, [False, []]])"),
    (lambda: field().in_([valuation.field_b, valuation]), "valuation.field_a.in_(['valuation.field_b', 'valuation'])"),
    (lambda: field().is_(None), "valuation.field_a.is_(None)"),
    (lambda: field().any_(obj=[1]), "valuation.field_a.any_([1])"),
    (lambda: field().all_(range(2)), "valuation.field_a.all_([0, 1])"),
    (lambda: StrModelAttr(5, None) == 1, "5.None==1"),
    (lambda: valuation._x == 1, "valuation._x==1"),
]


@pytest.mark.parametrize("make, text", CONDITIONS)
def test_condition_text(make, text):
    cond = make()
    assert type(cond) is str and cond == text


class OnlyEqualsNone(object):
    """Compares equal to None without being None; has a text form."""

    def __eq__(self, other):
        return other is None

    __hash__ = object.__hash__

    def __str__(self):
        return "eqnone"


class Numberish(object):
    def __str__(self):
        return "7"


def test_encoding_rules():
    f = valuation.field_a
    assert f._encode("abc") == "'abc'" and f._encode("abc", 0) == "abc" and f._encode(o="abc", top=False) == "abc"
    seven = decimal.Decimal(7)
    assert f._encode(seven) is seven and f._encode(None, 0) is None
    assert f._encode([1, ("x",)]) == [1, ["x"]]
    # identity, not equality, decides None/True/False
    assert f == OnlyEqualsNone() and (f == OnlyEqualsNone()) == "valuation.field_a=='eqnone'"
    assert f._encode(Numberish(), 0) == "7"

    class Sub(str):
        pass
    assert f._encode(Sub("a'b")) == '"a\'b"'
    # items are encoded through the field object's own _encode, looked up again for each item
    seen = []

    class Tracing(StrModelAttr):
        def _encode(self, o, top=1):
            seen.append((o, top))
            return super()._encode(o, top)
    assert Tracing("t", "k").in_([1, "a"]) == "t.k.in_([1, 'a'])"
    assert seen == [([1, "a"], 1), (1, 0), ("a", 0)]


def test_host_operators_build_no_conditions():
    f = valuation.field_a
    assert bool(f == 1) and (f in [1, 2]) is True  # conditions are non-empty texts
    assert (valuation == 5) is False and (valuation == valuation) is True
    with pytest.raises(TypeError, match="unhashable"):
        {f}
    with pytest.raises(TypeError, match="unhashable"):
        {f: 1}


def test_table_objects_hand_out_new_field_objects():
    a, b = valuation.field_a, valuation.field_a
    assert type(a) is StrModelAttr and a is not b
    assert (a.name, a.key) == ("valuation", "field_a") and str(a) == "valuation.field_a"
    assert valuation.name == "valuation" and hasattr(valuation, "__anything__")
    assert valuation.__dunder__.key == "__dunder__"
    assert str(StrModelAttr(name="valuation", key="name")) == "valuation.name"
    assert str(StrModel(name="t").k) == "t.k"


def test_query_object_state_and_chaining():
    q = StrQuery(valuation.a, "text")
    alias = q
    assert q.fields[1] == "text" and len(q.fields) == 2 and q.filters == [] and q._limit is None and q._offset is None
    assert q.filter(valuation.a > 1) is q and q.limit(3) is q and q.offset(4) is q
    before = str(q)
    alias.filter(valuation.a < 9)
    assert str(q) == str(alias) == "query(valuation.a, text).filter(valuation.a>1, valuation.a<9).limit(3).offset(4)"
    assert before != str(q) and q.filters == ["valuation.a>1", "valuation.a<9"]


@pytest.mark.parametrize("make, match", [
    (lambda: StrQuery().filter(1), "sequence item 0: expected str instance, int found"),
    (lambda: StrQuery().filter("a", valuation == 5), "sequence item 1: expected str instance, bool found"),
    (lambda: StrQuery().filter("a", "b", valuation.x), "sequence item 2: expected str instance, StrModelAttr found"),
    (lambda: StrQuery(StrModel(5)), "__str__ returned non-string"),
    (lambda: StrQuery().limit((1, 2)), "not all arguments converted"),
])
def test_text_form_errors(make, match):
    q = make()
    with pytest.raises(TypeError, match=match):
        str(q)


@pytest.mark.parametrize("call", [
    lambda: StrModelAttr("a"),
    lambda: StrModelAttr("a", "b", "c"),
    lambda: StrModel(),
    lambda: StrQuery(x=1),
    lambda: StrQuery().filter(x=1),
    lambda: StrQuery().limit(),
    lambda: StrQuery().offset(offset=1),
    lambda: StrQuery().limit(1, 2),
    lambda: valuation.a.in_(),
    lambda: valuation.a.in_(1, 2),
    lambda: valuation.a._encode(),
    lambda: valuation.a._encode(1, 2, 3),
])
def test_argument_errors(call):
    with pytest.raises(TypeError):
        call()


def test_operand_errors_pass_out():
    def broken():
        yield 1
        raise KeyError("boom")

    with pytest.raises(KeyError, match="boom"):
        valuation.a.in_(broken())

    class BadText(object):
        def __str__(self):
            raise ValueError("no text")
    with pytest.raises(ValueError, match="no text"):
        valuation.a == BadText()

    loop = [1]
    loop.append(loop)
    with pytest.raises(RecursionError):
        valuation.a.in_(loop)


def test_table_object_without_constructor_fails_plainly():
    bare = StrModel.__new__(StrModel)
    with pytest.raises(AttributeError):
        bare.field


def test_ordered_mapping_operand_gives_keys_in_order():
    ordered = collections.OrderedDict([("z", 1), ("a", 2)])
    assert valuation.a.in_(ordered) == "valuation.a.in_(['z', 'a'])"
