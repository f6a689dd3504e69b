import re
import sys

import numpy as np
import pytest

from korvane.mod.velto.data import _daygrid_core as core

KINDS = {"idx": np.int64, "fdx": np.float64}
ENSURE_ARGS = [(0, 0), (1, 1), (-1, 0), (-2, -1), (2, 0)]
EARLIER = "Cannot go earlier in calendar!"

# minute_val, get_divider, next_divider, previous_divider, previous_bar (bar_val 5),
# ensure_divider for each (offset, match_plus) of ENSURE_ARGS; boundaries [10, 20, 30]
TABLE = [
    (5, -1, 0, ValueError, -2, [0, 0, 0, 0, 1]),
    (10, 0, 1, ValueError, -2, [0, 1, 0, 0, 0]),
    (15, 0, 1, 0, 0, [0, 1, 0, 0, 2]),
    (20, 1, 2, 0, 0, [1, 2, 1, 0, 1]),
    (22, 1, 2, 1, 0, [1, 2, 1, 0, 3]),
    (25, 1, 2, 1, 1, [1, 2, 1, 0, 3]),
    (30, 2, 3, 1, 1, [2, 3, 2, 1, 2]),
    (33, 2, 3, 2, 1, [2, 3, 2, 1, 4]),
    (35, 2, 3, 2, 2, [2, 3, 2, 1, 4]),
]


def fn(op, kind):
    return getattr(core, "%s_%s" % (op, kind))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("row", TABLE, ids=lambda r: "v=%d" % r[0])
def test_lookup_table(kind, row, laid_out):
    v, get, nxt, prev, prev_bar, ensure = row
    d = laid_out([10, 20, 30], KINDS[kind])
    before = d.copy()
    assert fn("get_divider", kind)(d, v) == get
    assert fn("next_divider", kind)(d, v) == nxt
    if prev is ValueError:
        with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
            fn("previous_divider", kind)(d, v)
    else:
        assert fn("previous_divider", kind)(d, v) == prev
    assert fn("previous_bar", kind)(d, v, 5) == prev_bar
    assert [fn("ensure_divider", kind)(d, v, o, mp) for o, mp in ENSURE_ARGS] == ensure
    np.testing.assert_array_equal(d, before)


@pytest.mark.parametrize("kind", KINDS)
def test_repeated_boundaries(kind, laid_out):
    d = laid_out([10, 20, 20, 30], KINDS[kind])
    assert fn("get_divider", kind)(d, 20) == 2
    assert fn("next_divider", kind)(d, 20) == 3
    assert fn("previous_divider", kind)(d, 20) == 0
    assert fn("previous_bar", kind)(d, 20, 5) == 0
    assert {fn("ensure_divider", kind)(d, 20, off, 1) for off in (-3, -1, 0, 2, 7)} == {3}


@pytest.mark.parametrize("kind", KINDS)
def test_empty_array(kind):
    d = np.array([], dtype=KINDS[kind])
    assert fn("get_divider", kind)(d, 5) == -1
    assert fn("next_divider", kind)(d, 5) == 0
    with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
        fn("previous_divider", kind)(d, 5)
    # they compare with a boundary, and there is none
    with pytest.raises(ValueError, match="empty calendar"):
        fn("previous_bar", kind)(d, 5, 1)
    with pytest.raises(ValueError, match="empty calendar"):
        fn("ensure_divider", kind)(d, 5, 0, 0)


class Minutes:
    def __int__(self):
        return 20


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("value", [20.7, np.float64(20.7), np.int64(20), Minutes(), 20.0, True * 20])
def test_values_go_through_their_integer_conversion(kind, value):
    d = np.array([10, 20, 30], dtype=KINDS[kind])
    assert fn("get_divider", kind)(d, value) == 1
    assert fn("ensure_divider", kind)(d, value, 1.9, 1.2) == 2  # exact hit: 1 + int(1.2)
    assert fn("previous_bar", kind)(d, 25, 5.9) == 1  # bar_val 5


def test_array_changed_by_an_int_conversion_is_read_as_it_is_then(py):
    """An __int__ that resizes or retypes the boundaries: the lookup reads them as
    they are after the conversion, never the memory they had before."""
    proc = py("""
        import numpy as np
        from korvane.mod.velto.data import _daygrid_core as core

        class Shrinks:
            def __init__(self, array, value):
                self.array, self.value = array, value

            def __int__(self):
                self.array.resize(3, refcheck=False)  # frees the large buffer
                np.full(2**21, -1, np.int64)  # and lets its memory be reused
                return self.value

        for kind, dtype in (("idx", np.int64), ("fdx", np.float64)):
            answers = []
            for name, args in (("get_divider", ()), ("next_divider", ()), ("previous_divider", ()),
                               ("previous_bar", (1,)), ("ensure_divider", (0, 1))):
                d = np.arange(2**21, dtype=dtype) * 10
                answers.append(getattr(core, "%s_%s" % (name, kind))(d, Shrinks(d, 10**9), *args))
            d = np.arange(2**21, dtype=dtype) * 10
            answers.append(getattr(core, "ensure_divider_" + kind)(d, 15, 0, Shrinks(d, 1)))
            print(answers)

        d = np.arange(8, dtype=np.int64)

        class Retypes:
            def __int__(self):
                d.dtype = np.int32
                return 5

        try:
            core.get_divider_idx(d, Retypes())
        except ValueError as e:
            print(e)
    """)
    assert proc.stdout.splitlines() == ["[2, 3, 2, 2, 2, 1]"] * 2 + [
        "Buffer dtype mismatch, expected 64-bit signed integer (int64) but got int32"]


def test_float_truncates_toward_zero():
    d = np.array([-20, -10, 0], dtype=np.int64)
    assert core.get_divider_idx(d, -10.5) == 1  # -10, not -11
    assert core.next_divider_idx(d, -0.9) == 3  # 0


def test_keyword_and_mixed_calls():
    d = np.array([10, 20, 30], dtype=np.int64)
    assert core.get_divider_idx(dividers=d, minute_val=25) == 1
    assert core.get_divider_idx(minute_val=25, dividers=d) == 1
    assert core.previous_bar_fdx(d.astype(float), bar_val=5, minute_val=25) == 1
    assert core.ensure_divider_idx(d, 20, match_plus=1, offset=0) == 2


# ---------------------------------------------------------------- numpy's semantics


def reference(op, d, v, *extra):
    """The lookup as written over numpy.searchsorted."""
    right = int(np.searchsorted(d, v, side="right"))
    left = int(np.searchsorted(d, v))
    floats = d.dtype == np.float64
    if op == "get_divider":
        return right - 1
    if op == "next_divider":
        return right
    if op == "previous_divider":
        if left == 0:
            return ValueError
        return left - 1
    if op == "previous_bar":
        (bar_val,) = extra
        o = left - 1
        b = d[max(o, 0)]
        gap = float(v) - float(b) if floats else v - int(b)
        return o - 1 if (float(bar_val) if floats else bar_val) > gap else o
    offset, match_plus = extra
    m = right - 1
    b = d[max(m, 0)]
    hit = float(b) == float(v) if floats else int(b) == v
    if hit:
        return max(m + match_plus, 0)
    return max(m + offset + 1, 0) if offset < 0 else max(m + offset, 0)


def call(f, *args):
    try:
        return f(*args)
    except ValueError:
        return ValueError


def random_cases(kind, sort, rng):
    for _ in range(60):
        n = int(rng.integers(1, 40))
        if kind == "idx":
            d = rng.integers(-50, 50, n).astype(np.int64)
        else:
            d = rng.integers(-50, 50, n).astype(np.float64) / 2
            d[rng.random(n) < 0.2] = np.nan
        if sort:
            d.sort()  # NaN sorts last, as numpy orders them
        yield d, [int(x) for x in rng.integers(-60, 60, 12)]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("sort", [True, False], ids=["sorted", "unsorted"])
def test_answers_match_numpy_searchsorted(kind, sort, laid_out):
    """Same probes and ordering as numpy: NaN boundaries, and even unsorted arrays."""
    rng = np.random.default_rng(7 if sort else 8)
    for d, values in random_cases(kind, sort, rng):
        view = laid_out(d, d.dtype)
        for v in values:
            for op, extra in [("get_divider", ()), ("next_divider", ()), ("previous_divider", ()),
                              ("previous_bar", (3,)), ("previous_bar", (0,)),
                              ("ensure_divider", (0, 0)), ("ensure_divider", (-2, 1)), ("ensure_divider", (3, -1))]:
                assert call(fn(op, kind), view, v, *extra) == reference(op, d, v, *extra), (op, d, v, extra)


def test_float_search_compares_in_float64():
    big = 2**53
    d = np.array([big, big + 2], dtype=np.float64)
    # big + 1 rounds to big (ties to even): it is that boundary
    assert core.get_divider_fdx(d, big + 1) == int(np.searchsorted(d, big + 1, "right")) - 1 == 0
    assert core.ensure_divider_fdx(d, big + 1, 5, 1) == 1
    assert core.previous_divider_fdx(d, big + 3) == int(np.searchsorted(d, big + 3)) - 1 == 1
    di = d.astype(np.int64)
    assert core.get_divider_idx(di, big + 1) == 0 and core.ensure_divider_idx(di, big + 1, 5, 1) == 5


def test_nan_boundary_never_matches_nor_steps_back():
    d = np.array([10.0, np.nan], dtype=np.float64)
    assert core.get_divider_fdx(d, 10**6) == 0  # NaN sorts after every number
    assert core.next_divider_fdx(d, 10**6) == 1
    d = np.array([np.nan, np.nan])
    assert core.ensure_divider_fdx(d, 3, 2, 9) == 1  # m = -1, offset branch: -1 + 2
    assert core.previous_bar_fdx(d, 3, 10**9) == -1  # bar_val > v - NaN is false


def test_32_and_64_bit_arithmetic_wraps():
    d = np.array([10, 20, 30], dtype=np.int64)
    assert core.ensure_divider_idx(d, 20, 0, 2**31 - 1) == 0  # 1 + (2**31 - 1) wraps below 0
    assert core.ensure_divider_idx(d, 21, -(2**31), 0) == 0
    # v - b wraps in 64 bits: 2**63 - 1 - (-2**63) is -1, so bar_val 0 exceeds it
    assert core.previous_bar_idx(np.array([-(2**63)], dtype=np.int64), 2**63 - 1, 0) == -1


# ---------------------------------------------------------------- refused arguments


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dividers", [[10, 20, 30], (10, 20), None, "10", 10], ids=repr)
def test_dividers_must_be_an_array(kind, dividers):
    with pytest.raises(TypeError, match=r"'dividers'.*numpy\.ndarray.*got %s" % type(dividers).__name__):
        fn("get_divider", kind)(dividers, 5)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("shape", [(), (3, 1), (1, 1, 3)])
def test_dividers_must_be_one_dimensional(kind, shape):
    d = np.zeros(shape, dtype=KINDS[kind])
    for op, extra in [("get_divider", ()), ("previous_bar", (1,)), ("ensure_divider", (0, 0))]:
        with pytest.raises(ValueError, match="dimensions.*expected 1, got %d" % len(shape)):
            fn(op, kind)(d, 5, *extra)


@pytest.mark.parametrize("kind, dtype", [
    ("idx", np.float64), ("idx", np.int32), ("idx", np.uint64), ("idx", "datetime64[ns]"), ("idx", object),
    ("fdx", np.int64), ("fdx", np.float32), ("fdx", np.longdouble), ("fdx", np.complex128),
])
def test_element_type_must_match(kind, dtype):
    d = np.zeros(3, dtype=dtype)
    expected = {"idx": r"64-bit signed integer \(int64\)", "fdx": r"64-bit float \(float64\)"}[kind]
    for op in ("get_divider", "previous_divider"):
        with pytest.raises(ValueError, match="expected %s but got %s" % (expected, re.escape(str(np.dtype(dtype))))):
            fn(op, kind)(d, 5)


def test_both_64_bit_integer_types_are_accepted():
    for code in ("l", "q"):
        d = np.array([10, 20, 30], dtype=code)
        assert d.itemsize == 8
        assert core.get_divider_idx(d, 25) == 1


@pytest.mark.parametrize("kind, dtype", [("idx", ">i8"), ("fdx", ">f8")] if sys.byteorder == "little"
                         else [("idx", "<i8"), ("fdx", "<f8")])
def test_foreign_byte_order_is_refused(kind, dtype):
    d = np.array([10, 20, 30], dtype=dtype)
    with pytest.raises(ValueError, match="byte order"):
        fn("get_divider", kind)(d, 25)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"get_divider_idx\(\) missing 2 required positional arguments: 'dividers' and 'minute_val'"),
    ((np.zeros(1, np.int64),), {}, r"get_divider_idx\(\) missing 1 required positional argument: 'minute_val'"),
    ((np.zeros(1, np.int64), 1, 2), {}, r"get_divider_idx\(\) takes 2 positional arguments but 3 were given"),
    ((np.zeros(1, np.int64), 1), {"side": "left"}, r"get_divider_idx\(\) got an unexpected keyword argument 'side'"),
    ((np.zeros(1, np.int64), 1), {"minute_val": 1},
     r"get_divider_idx\(\) got multiple values for argument 'minute_val'"),
])
def test_binding_errors(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        core.get_divider_idx(*args, **kwargs)


def test_binding_errors_name_each_function():
    with pytest.raises(TypeError, match=r"ensure_divider_fdx\(\) takes 4 positional arguments but 5 were given"):
        core.ensure_divider_fdx(np.zeros(1), 1, 2, 3, 4)
    with pytest.raises(TypeError, match=r"previous_bar_idx\(\) missing 1 required positional argument: 'bar_val'"):
        core.previous_bar_idx(np.zeros(1, np.int64), 1)


@pytest.mark.parametrize("op, args, error", [
    ("get_divider", ("20",), TypeError),
    ("get_divider", (None,), TypeError),
    ("get_divider", (2**63,), OverflowError),
    ("get_divider", (-(2**63) - 1,), OverflowError),
    ("previous_bar", (20, 2**63), OverflowError),
    ("previous_bar", (20, "5"), TypeError),
    ("ensure_divider", (20, 2**31, 0), OverflowError),
    ("ensure_divider", (20, 0, -(2**31) - 1), OverflowError),
    ("ensure_divider", (20, 0, [1]), TypeError),
])
@pytest.mark.parametrize("kind", KINDS)
def test_value_conversion_errors(op, args, error, kind):
    d = np.array([10, 20, 30], dtype=KINDS[kind])
    with pytest.raises(error):
        fn(op, kind)(d, *args)


def test_64_and_32_bit_limits_are_accepted():
    d = np.array([10, 20, 30], dtype=np.int64)
    assert core.get_divider_idx(d, 2**63 - 1) == 2
    assert core.get_divider_idx(d, -(2**63)) == -1
    assert core.ensure_divider_idx(d, 25, 2**31 - 2, 0) == 2**31 - 1
    assert core.ensure_divider_idx(d, 25, -(2**31), 0) == 0


# ---------------------------------------------------------------- positions beyond 32 bits


@pytest.fixture(scope="module")
def huge():
    """2**31 + 10 zero boundaries that take no memory (stride 0)."""
    if sys.maxsize < 2**33:
        pytest.skip("needs a 64-bit address space")
    return np.lib.stride_tricks.as_strided(np.zeros(1, np.int64), shape=(2**31 + 10,), strides=(0,))


def test_position_overflow_is_reported_and_answers_zero(huge, monkeypatch):
    seen = []
    monkeypatch.setattr(sys, "unraisablehook", seen.append)
    assert core.get_divider_idx(huge, 1) == 0
    assert core.next_divider_idx(huge, 1) == 0
    assert core.ensure_divider_idx(huge, 1, 0, 0) == 0
    floats = np.lib.stride_tricks.as_strided(np.zeros(1), shape=huge.shape, strides=(0,))
    assert core.get_divider_fdx(floats, 1) == 0
    assert [s.object for s in seen] == ["korvane.mod.velto.data._daygrid_core.%s" % n for n in
                                        ("get_divider_idx", "next_divider_idx", "ensure_divider_idx",
                                         "get_divider_fdx")]
    assert all(s.exc_type is OverflowError for s in seen)
    # positions that fit are answered as usual
    assert core.get_divider_idx(huge, -1) == -1 and core.next_divider_idx(huge, -1) == 0
    assert core.ensure_divider_idx(huge, -1, 3, 0) == 2


def test_position_overflow_raises_for_previous_lookups(huge):
    with pytest.raises(OverflowError):
        core.previous_divider_idx(huge, 1)
    with pytest.raises(OverflowError):
        core.previous_bar_idx(huge, 1, 0)
    assert core.previous_bar_idx(huge, 0, 5) == -2


def test_unraisable_report_goes_to_stderr(py):
    proc = py("""
        import numpy as np
        from korvane.mod.velto.data import _daygrid_core as core
        huge = np.lib.stride_tricks.as_strided(np.zeros(1, np.int64), shape=(2**31 + 10,), strides=(0,))
        print(core.next_divider_idx(huge, 1))
    """)
    assert proc.stdout.strip() == "0"
    assert "Exception ignored in: 'korvane.mod.velto.data._daygrid_core.next_divider_idx'" in proc.stderr
    assert "OverflowError" in proc.stderr


# ---------------------------------------------------------------- the module


def test_module_surface():
    names = ["%s_%s" % (op, kind) for op in ("get_divider", "next_divider", "previous_divider", "previous_bar",
                                             "ensure_divider") for kind in ("idx", "fdx")]
    public = [k for k in vars(core) if not k.startswith("__")]
    assert public == ["empty", "searchsorted", "int64"] + names
    assert core.empty is np.empty and core.searchsorted is np.searchsorted and core.int64 is np.int64
    for name in names:
        f = getattr(core, name)
        assert f.__name__ == f.__qualname__ == name
        assert f.__module__ == "korvane.mod.velto.data._daygrid_core"


def test_no_copy_and_no_allocation_per_call():
    import tracemalloc

    table = np.zeros((200_000, 8), dtype=np.float64)
    table[:, 0] = np.arange(200_000)
    column = table[:, 0]
    f = core.get_divider_fdx
    values = list(range(1000, 101_000))
    tracemalloc.start()
    try:
        before, _ = tracemalloc.get_traced_memory()
        tracemalloc.reset_peak()
        for v in values:
            f(column, v)
        after, peak = tracemalloc.get_traced_memory()
    finally:
        tracemalloc.stop()
    assert after - before <= 0
    assert peak - before < 1000  # a copy of the column would be 1.6 MB
