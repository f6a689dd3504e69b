"""Toolkit functions bind odd keywords as a def does: the same TypeError, the keyword named whole."""
import numpy as np
import pytest

from korvane.mod.velto.data import _daygrid_core as core
from korvane.mod.velto.utils.vlrpc import APIClient


def get_divider_idx(dividers, minute_val):
    """The same parameters as the toolkit function, written in Python."""


def compose(self, path):
    """APIClient._compose_url's parameters, written in Python."""


@pytest.mark.parametrize("keyword", ["side", "a\x00b", "\x00", "\udc80", "x\ud800y", "名\x00字"])
@pytest.mark.parametrize("ours, theirs, args", [
    (core.get_divider_idx, get_divider_idx, (np.zeros(1, np.int64), 1)),      # fixed-arity binding
    (APIClient("utf-8", "http://h/")._compose_url, compose.__get__(object()), ("login",)),  # full binding
])
def test_unexpected_keyword_is_a_type_error_naming_it_whole(ours, theirs, args, keyword):
    with pytest.raises(TypeError) as want:
        theirs(*args, **{keyword: 1})
    with pytest.raises(TypeError) as got:
        ours(*args, **{keyword: 1})
    suffix = str(want.value).split("() ", 1)[1]
    assert str(got.value).split("() ", 1)[1] == suffix
    assert keyword in str(got.value)
