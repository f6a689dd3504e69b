import datetime as dt

import pandas as pd
import pytest

from korvane.mod.stock.utils import timestamper
from korvane.mod.stock.utils.timestamper import DateTime

UTC8 = dt.timezone(dt.timedelta(hours=8))


class BarTime(DateTime):
    pass


def test_construction():
    plain = DateTime(2021, 3, 4, 9, 30)
    assert plain.bar_name is None and vars(plain) == {"bar_name": None}
    named = DateTime(2021, 3, 4, 9, 30, bar_name="open_bar")
    assert named.bar_name == "open_bar"
    assert named == dt.datetime(2021, 3, 4, 9, 30) and hash(named) == hash(dt.datetime(2021, 3, 4, 9, 30))
    full = DateTime(year=2021, month=3, day=4, hour=9, minute=30, second=5, microsecond=7, tzinfo=UTC8, fold=1,
                    bar_name=["any", "value"])
    assert (full.second, full.microsecond, full.tzinfo, full.fold, full.bar_name) == (5, 7, UTC8, 1, ["any", "value"])
    assert isinstance(named, dt.datetime) and type(BarTime(2021, 1, 1, bar_name="x")) is BarTime
    named.bar_name = "open_auction"
    assert named.bar_name == "open_auction"
    del named.bar_name
    assert not hasattr(named, "bar_name")


@pytest.mark.parametrize("args, kwargs, error", [
    ((2021, 13, 1), {}, ValueError),
    ((2021, 2, 30), {}, ValueError),
    (("2021", 1, 1), {}, TypeError),
    ((2021, 1), {}, TypeError),
    ((2021, 1, 1), {"colour": 1}, TypeError),
    ((2021, 1, 1, 0, 0, 0, 0, None, "bar"), {}, TypeError),  # bar_name is keyword only
])
def test_constructor_errors_are_the_base_ones(args, kwargs, error):
    with pytest.raises(error):
        DateTime(*args, **kwargs)


def test_replace():
    value = DateTime(2021, 3, 4, 9, 30, 15, 123, tzinfo=UTC8, bar_name="open_bar")
    same = value.replace()
    assert same == value and type(same) is DateTime and same is not value
    assert (same.bar_name, same.tzinfo) == ("open_bar", UTC8)
    assert value.replace(hour=0).hour == 0 and value.replace(microsecond=0).microsecond == 0
    assert value.replace(2020, 1, 2, 3, 4, 5, 6) == dt.datetime(2020, 1, 2, 3, 4, 5, 6, tzinfo=UTC8)
    naive = value.replace(tzinfo=None)
    assert naive.tzinfo is None and naive.hour == 9 and naive.bar_name == "open_bar"
    moved = value.replace(tzinfo=dt.timezone.utc)
    assert (moved.tzinfo, moved.hour) == (dt.timezone.utc, 9)  # set, not converted
    assert type(BarTime(2021, 1, 1, bar_name="b").replace(day=2)) is BarTime
    assert DateTime(2021, 1, 1, fold=1).replace().fold == 0
    assert DateTime.replace.__doc__ == "Return a new datetime with new values for the specified fields."


@pytest.mark.parametrize("kwargs, error", [({"fold": 1}, TypeError), ({"month": 13}, ValueError),
                                           ({"tzinfo": "UTC"}, TypeError)])
def test_replace_errors(kwargs, error):
    with pytest.raises(error):
        DateTime(2021, 1, 1).replace(**kwargs)


@pytest.mark.parametrize("source", [dt.datetime(2021, 3, 4, 14, 5, 6, 789, tzinfo=UTC8),
                                    pd.Timestamp("2021-03-04 14:05:06.000789", tz="Asia/Shanghai")])
def test_make_dt(source):
    at = DateTime.make_dt(source, "9:30:00", "open_auction")
    assert type(at) is DateTime and at.bar_name == "open_auction"
    assert (at.year, at.month, at.day, at.hour, at.minute, at.second, at.microsecond, at.tzinfo) == (
        2021, 3, 4, 9, 30, 0, 0, None)
    assert DateTime.make_dt(source, "09:30:00") == DateTime.make_dt(source, "9:30:0") == at
    kept = DateTime.make_dt(source)
    assert kept == dt.datetime(2021, 3, 4, 14, 5, 6) and kept.bar_name is None and kept.tzinfo is None
    assert DateTime.make_dt(source, delta="", bar_name="open_bar").bar_name == "open_bar"
    assert type(BarTime.make_dt(source, "10:00:00")) is BarTime


def test_make_dt_with_a_date():
    assert DateTime.make_dt(dt.date(2021, 3, 4), "15:00:00") == dt.datetime(2021, 3, 4, 15)
    with pytest.raises(AttributeError):
        DateTime.make_dt(dt.date(2021, 3, 4))


@pytest.mark.parametrize("delta", ["9:30", "9:30:00:00", "9:x:00", "24:00:00", "9:60:00"])
def test_make_dt_refuses_bad_times(delta):
    with pytest.raises(ValueError):
        DateTime.make_dt(dt.datetime(2021, 3, 4), delta)


def test_arithmetic_and_other_operations_are_the_base_ones():
    value = DateTime(2021, 3, 4, 9, 30, bar_name="open_bar")
    later = value + dt.timedelta(minutes=1)
    assert later == dt.datetime(2021, 3, 4, 9, 31) and isinstance(later, DateTime) and later.bar_name is None
    earlier = value - dt.timedelta(days=1)
    assert earlier == dt.datetime(2021, 3, 3, 9, 30) and earlier.bar_name is None
    assert value - dt.datetime(2021, 3, 4) == dt.timedelta(hours=9, minutes=30)
    assert value < dt.datetime(2021, 3, 4, 10) and value.date() == dt.date(2021, 3, 4)
    assert value.strftime("%H:%M") == "09:30" and value.isoformat() == "2021-03-04T09:30:00"
    assert DateTime.now().bar_name is None and isinstance(DateTime.now(), DateTime)
    assert pd.Timestamp(value) == pd.Timestamp("2021-03-04 09:30")
    assert {value: 1}[dt.datetime(2021, 3, 4, 9, 30)] == 1


def test_class_and_module_surface():
    assert DateTime.__bases__ == (dt.datetime,)
    assert DateTime.__module__ == "korvane.mod.stock.utils.timestamper"
    assert [k for k in vars(DateTime) if not k.startswith("__") or k == "__new__"] == ["__new__", "replace", "make_dt"]
    assert isinstance(vars(DateTime)["__new__"], staticmethod)
    assert isinstance(vars(DateTime)["make_dt"], classmethod)
    assert [k for k in vars(timestamper) if not k.startswith("__")] == ["datetime", "DateTime"]
