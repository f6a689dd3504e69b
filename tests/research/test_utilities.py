"""The utilities the research module ships with: argument validators, the
panel type, file removal, module reloading and copy-on-return."""
import datetime
import os
import sys

import pandas as pd
import pytest

from korvane.mod.velto.utils.autoreload import superreload
from korvane.mod.velto.utils.compat import pd_Panel
from korvane.mod.velto.utils.pyvalid import DateValidator, accepts
from korvane.mod.velto.utils.send2trash import send2empty, send2trash
from korvane.mod.velto.utils.wrap_utils import copy_val


@accepts((str, list), DateValidator(), (True, 0, 1), ("post", None), False, int)
def target(securities, date=None, flag=False, fq="pre", limit=True, count=None, rest=None):
    """Target doc."""
    return (securities, date, flag, fq, limit, count, rest)


@pytest.mark.parametrize("kwargs", [
    dict(securities="a"), dict(securities=["a"]), dict(securities=None),
    dict(securities="a", date="20180101"), dict(securities="a", date=datetime.date(2018, 1, 1)),
    dict(securities="a", date=datetime.datetime(2018, 1, 1, 9)), dict(securities="a", date=pd.Timestamp("2018")),
    dict(securities="a", flag=True), dict(securities="a", flag=0), dict(securities="a", flag=False),
    dict(securities="a", fq="post"), dict(securities="a", fq=None), dict(securities="a", limit=False),
    dict(securities="a", limit=0), dict(securities="a", count=3), dict(securities="a", rest=object()),
])
def test_accepts_admits(kwargs):
    got = target(**kwargs)
    for i, name in enumerate(["securities", "date", "flag", "fq", "limit", "count", "rest"]):
        if name in kwargs:
            assert got[i] is kwargs[name]


def test_accepts_admits_by_position():
    assert target("a", "20180101", 1, None, 0, 5, "r") == ("a", "20180101", 1, None, 0, 5, "r")


@pytest.mark.parametrize("kwargs, param", [
    (dict(securities=("a",)), "securities"), (dict(securities="a", date="20181301"), "date"),
    (dict(securities="a", date=[2018]), "date"), (dict(securities="a", flag=2), "flag"),
    (dict(securities="a", fq="pre"), "fq"), (dict(securities="a", limit=True), "limit"),
    (dict(securities="a", count="3"), "count"), (dict(securities="a", count=3.0), "count"),
])
def test_accepts_refuses_by_keyword(kwargs, param):
    with pytest.raises(ValueError) as err:
        target(**kwargs)
    assert "target" in str(err.value) and repr(param) in str(err.value)
    assert repr(kwargs[param]) in str(err.value)


@pytest.mark.parametrize("args, param", [
    ((("a",),), "securities"), (("a", "2018-99"), "date"), (("a", None, 2), "flag"),
    (("a", None, 1, "pre"), "fq"), (("a", None, 1, None, True), "limit"), (("a", None, 1, None, 0, "3"), "count"),
])
def test_accepts_refuses_by_position(args, param):
    with pytest.raises(ValueError) as err:
        target(*args)
    assert repr(param) in str(err.value) and repr(args[-1]) in str(err.value)


def test_accepts_keeps_the_function_and_passes_results_and_errors():
    assert target.__name__ == "target" and target.__doc__ == "Target doc."
    assert target("a") == ("a", None, False, "pre", True, None, None)   # defaults are not validated

    @accepts()
    def boom():
        raise KeyError("inner")

    with pytest.raises(KeyError, match="inner"):
        boom()
    with pytest.raises(TypeError):
        target()   # the call's own binding error, from the function


def test_accepts_needs_enough_parameters():
    with pytest.raises(TypeError):
        accepts(str, str)(lambda a: a)


@pytest.mark.parametrize("value, ok", [("20180101", True), ("2018-01-01 09:30", True), (datetime.date(2018, 1, 1), True),
                                       (pd.Timestamp("2018"), True), ("yesterday-ish", False), ({}, False)])
def test_date_validator(value, ok):
    assert DateValidator()(value) is ok


# ------------------------------------------------------------ pd_Panel

def frames():
    idx1 = pd.to_datetime(["2020-01-02", "2020-01-03"])
    idx2 = pd.to_datetime(["2020-01-03", "2020-01-06"])
    return {
        "B": pd.DataFrame({"close": [1.0, 2.0], "open": [0.5, 1.5]}, index=idx1),
        "A": pd.DataFrame({"close": [3.0, 4.0], "high": [5.0, 6.0]}, index=idx2),
    }


def test_panel_from_dict_minor():
    p = pd_Panel.from_dict(frames(), orient="minor")
    assert list(p.items) == ["close", "open", "high"]
    assert list(p.major_axis) == list(pd.to_datetime(["2020-01-02", "2020-01-03", "2020-01-06"]))
    assert list(p.minor_axis) == ["B", "A"]
    assert p.shape == (3, 3, 2)
    close = p["close"]
    assert list(close.columns) == ["B", "A"]
    assert close.loc["2020-01-03"].tolist() == [2.0, 3.0]
    assert pd.isna(p["open"].loc["2020-01-06", "B"]) and pd.isna(p["high"].loc["2020-01-02", "A"])


def test_panel_iloc_slices_items_and_bar_times():
    p = pd_Panel.from_dict(frames(), orient="minor")
    tail = p.iloc[:, -2:]
    assert isinstance(tail, pd_Panel) and tail.shape == (3, 2, 2)
    assert list(tail.major_axis) == list(pd.to_datetime(["2020-01-03", "2020-01-06"]))
    assert tail["close"]["A"].tolist() == [3.0, 4.0]
    assert list(p.iloc[1:, :1].items) == ["open", "high"]


def test_panel_of_a_remote_answer_and_bad_input():
    p = pd_Panel({"X": {"close": [1.0, 2.0]}})
    assert p["close"]["X"].tolist() == [1.0, 2.0]
    with pytest.raises(TypeError):
        pd_Panel(42)
    with pytest.raises(ValueError):
        pd_Panel.from_dict(frames(), orient="items")
    assert pd_Panel.from_dict({}, orient="minor").shape == (0, 0, 0)


# ------------------------------------------------------------ send2trash / send2empty

@pytest.fixture
def trash(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_DATA_HOME", str(tmp_path / "xdg"))
    return tmp_path / "xdg" / "Trash"


def test_send2trash_moves_with_an_info_record_and_unique_names(tmp_path, trash):
    for i in range(3):
        f = tmp_path / "same.txt"
        f.write_text(str(i))
        assert send2trash(str(f)) is None
        assert not f.exists()
    names = sorted(os.listdir(trash / "files"))
    assert names == ["same.1.txt", "same.2.txt", "same.txt"]
    assert sorted((trash / "files" / n).read_text() for n in names) == ["0", "1", "2"]
    info = (trash / "info" / "same.txt.trashinfo").read_text()
    assert info.startswith("[Trash Info]\nPath=") and str(tmp_path / "same.txt") in info


def test_send2trash_moves_folders_and_links_themselves(tmp_path, trash):
    folder = tmp_path / "folder"
    folder.mkdir()
    (folder / "x").write_text("x")
    target = tmp_path / "target"
    target.mkdir()
    link = tmp_path / "link"
    link.symlink_to(target)
    send2trash(str(folder))
    send2trash(str(link))
    assert (trash / "files" / "folder" / "x").read_text() == "x"
    assert (trash / "files" / "link").is_symlink() and target.is_dir()


def test_send2empty_never_follows_a_link(tmp_path):
    outside = tmp_path / "outside"
    outside.mkdir()
    (outside / "keep").write_text("keep")
    tree = tmp_path / "tree"
    (tree / "sub").mkdir(parents=True)
    (tree / "sub" / "f").write_text("f")
    (tree / "sub" / "escape").symlink_to(outside)
    (tmp_path / "dirlink").symlink_to(outside)
    assert send2empty(str(tmp_path / "dirlink")) is None
    assert send2empty(str(tree)) is None
    assert not tree.exists() and not (tmp_path / "dirlink").exists()
    assert (outside / "keep").read_text() == "keep"
    f = tmp_path / "plain"
    f.write_text("p")
    send2empty(str(f))
    assert not f.exists()


@pytest.mark.parametrize("remove", [send2trash, send2empty])
def test_removing_a_missing_path_raises(tmp_path, trash, remove):
    with pytest.raises(FileNotFoundError):
        remove(str(tmp_path / "missing"))


# ------------------------------------------------------------ superreload, copy_val

def test_superreload_reloads_in_place(tmp_path, monkeypatch):
    (tmp_path / "kv_reload_probe.py").write_text("VALUE = 1\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    import kv_reload_probe as probe
    (tmp_path / "kv_reload_probe.py").write_text("VALUE = 22\n")
    try:
        assert superreload(probe) is probe and probe.VALUE == 22
    finally:
        sys.modules.pop("kv_reload_probe", None)


def test_copy_val_returns_copies_and_keeps_the_name():
    held = [["a", "b"], pd.DatetimeIndex(["2020-01-02"])]

    @copy_val
    def get(i):
        """Doc."""
        return held[i]

    first = get(0)
    first.append("c")
    assert get(0) == ["a", "b"] and get(0) is not held[0]
    assert get(1).equals(held[1]) and get(1) is not held[1]
    assert get.__name__ == "get" and get.__doc__ == "Doc."


def test_the_data_source_stand_in_serves_dividends_in_range(fds):
    fds.load(dividends={"000001.XSHE": [(10, 0.5, 0, 0, 0, 0, 0, 0, 0), (20, 0.7, 0, 0, 0, 0, 0, 0, 0)]})
    source = fds.FastDataSource()
    assert [r[1] for r in source._dividends.get_pre_with_symbol("000001.XSHE", 10, 19)] == [0.5]
    assert source._dividends.get_pre_with_symbol("600000.XSHG", 0, 99) == []
