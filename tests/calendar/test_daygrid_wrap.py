import numpy as np
import pytest

from korvane.mod.velto.data import _calendar_bisect as bcolz_kernel
from korvane.mod.velto.data import _daygrid_core as core
from korvane.mod.velto.data import _daygrid_wrap as wrap

LOOKUPS = ["get_divider", "next_divider", "previous_divider", "ensure_divider"]
NAMES = ["%s_%s" % (op, kind) for op in LOOKUPS for kind in ("idx", "fdx")]
EXTRA = {"get_divider": (), "next_divider": (), "previous_divider": (), "ensure_divider": (0, 1)}
VALUES = [5, 10, 15, 20, 22, 25, 30, 33, 35]


def table(dtype, rows=(10, 20, 30)):
    t = np.empty((len(rows), 4), dtype=dtype)
    t[:, 0] = rows
    t[:, 1:] = 99
    return t


def outcome(f, *args, **kwargs):
    try:
        return f(*args, **kwargs)
    except ValueError as e:
        return ("ValueError", str(e))


@pytest.mark.parametrize("kind, dtype", [("idx", np.int64), ("fdx", np.float64)])
def test_examples(kind, dtype):
    t = table(dtype)
    assert getattr(wrap, "get_divider_" + kind)(t, 25) == 1
    assert getattr(wrap, "next_divider_" + kind)(t, 25) == 2
    with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
        getattr(wrap, "previous_divider_" + kind)(t, 10)
    assert getattr(wrap, "ensure_divider_" + kind)(t, 20, 0, 1) == 2


@pytest.mark.parametrize("name", NAMES)
def test_tables_answer_as_the_kernel_on_their_first_column(name):
    kind = name[-3:]
    t = table(np.int64 if kind == "idx" else np.float64)
    column = np.ascontiguousarray(t[:, 0])
    extra = EXTRA[name[:-4]]
    for v in VALUES:
        assert outcome(getattr(wrap, name), t, v, *extra) == outcome(getattr(core, name), column, v, *extra)


@pytest.mark.parametrize("name", NAMES)
@pytest.mark.parametrize("store", [[10.0, 20.0, 30.0], [[10, 1], [20, 2], [30, 3]]], ids=["1-D", "2-D"])
def test_other_objects_go_to_the_column_store_kernel(name, store):
    op = name[:-4]
    floats = np.array([10.0, 20.0, 30.0])
    for v in VALUES:
        assert (outcome(getattr(wrap, name), store, v, *EXTRA[op])
                == outcome(getattr(core, op + "_fdx"), floats, v, *EXTRA[op]))


class Minutes:
    def __int__(self):
        return 20


@pytest.mark.parametrize("op, args", [
    ("get_divider", ("20",)), ("get_divider", (None,)), ("get_divider", (20.7,)), ("get_divider", (Minutes(),)),
    ("get_divider", (2**63,)), ("next_divider", (-(2**63) - 1,)), ("previous_divider", (b"20",)),
    ("previous_divider", (2**63 - 1,)),
    ("ensure_divider", (20, 0, 2**31 - 1)), ("ensure_divider", (21, -(2**31), 0)),
    ("ensure_divider", (20, 2**31, 0)), ("ensure_divider", (20, 0, -(2**31) - 1)),
    ("ensure_divider", (20, "0", 0)), ("ensure_divider", (20.5, 1.9, 1.2)),
])
def test_column_store_kernel_takes_arguments_as_the_array_kernel(op, args):
    """Conversions, range checks and 32-bit sums, answers and error types alike."""
    def result(f, *a):
        try:
            return f(*a)
        except Exception as e:
            return type(e)

    expected = result(getattr(core, op + "_fdx"), np.array([10.0, 20.0, 30.0]), *args)
    assert result(getattr(bcolz_kernel, op + "_fdx"), [10.0, 20.0, 30.0], *args) == expected
    assert result(getattr(wrap, op + "_idx"), [[10, 1], [20, 2], [30, 3]], *args) == expected


def test_column_store_kernel_checks_arguments_before_the_empty_calendar():
    with pytest.raises(TypeError):
        wrap.ensure_divider_idx([], 20, None, 0)
    with pytest.raises(ValueError, match="empty calendar"):
        wrap.ensure_divider_idx([], 20, 0, 0)


def test_column_store_object_with_float_boundaries_under_idx_names():
    store = [10.5, 20.5, 30.5]  # only the float64 lookup can hold these
    assert wrap.get_divider_idx(store, 20) == 0
    assert wrap.ensure_divider_idx(store, 21, 0, 5) == 1


def test_bcolz_carray_is_searched_by_the_column_store_kernel():
    bcolz = pytest.importorskip("bcolz")
    store = bcolz.carray(np.array([10.0, 20.0, 30.0]))
    assert wrap.get_divider_idx(store, 25) == 1
    assert wrap.next_divider_fdx(store, 25) == 2
    with pytest.raises(ValueError, match="^Cannot go earlier in calendar!$"):
        wrap.previous_divider_idx(store, 10)


def test_keywords_pass_through():
    t = table(np.int64)
    assert wrap.get_divider_idx(dividers=t, minute_val=25) == 1
    assert wrap.ensure_divider_idx(t, 20, match_plus=1, offset=0) == 2
    assert wrap.ensure_divider_fdx(minute_val=20, offset=0, match_plus=1, dividers=table(np.float64)) == 2
    assert wrap.get_divider_idx(dividers=[10.0, 20.0, 30.0], minute_val=25) == 1


class Recorder:
    def __init__(self):
        self.calls = []

    def __call__(self, *args, **kwargs):
        self.calls.append((args, list(kwargs.items())))
        return "answer"


class SharedArray(np.ndarray):
    pass


def test_dispatch_and_argument_passing():
    array_fn, bcolz_fn = Recorder(), Recorder()
    f = wrap._wrapfunc(array_fn=array_fn, bcolz_fn=bcolz_fn)
    t = table(np.int64)
    shared = t.view(SharedArray)
    store = object()

    assert f(t, 1, 2, y=3, x=4) == "answer"
    assert f(shared, 5) == "answer"
    assert f(store, 6, z=7) == "answer"
    assert f(dividers=store, minute_val=8) == "answer"

    (col, *rest), kwargs = array_fn.calls[0]
    assert rest == [1, 2] and kwargs == [("y", 3), ("x", 4)]
    # the first column, as a view of the table's memory at its row stride
    assert col.shape == (3,) and col.strides == (t.strides[0],)
    assert col.__array_interface__["data"][0] == t.__array_interface__["data"][0]
    assert np.shares_memory(col, t) and col.tolist() == [10, 20, 30]
    (shared_col, *rest), _ = array_fn.calls[1]
    assert isinstance(shared_col, SharedArray) and rest == [5]
    assert bcolz_fn.calls == [((store, 6), [("z", 7)]), ((store,), [("minute_val", 8)])]


def test_callee_errors_pass_through_unchanged():
    class Boom(Exception):
        pass

    def fail(*args, **kwargs):
        raise Boom("from the kernel")

    f = wrap._wrapfunc(fail, fail)
    for dividers in (table(np.int64), [1, 2]):
        with pytest.raises(Boom, match="from the kernel"):
            f(dividers, 1)


@pytest.mark.parametrize("args, kwargs, message", [
    ((), {}, r"_wrapfunc\.<locals>\._divider_func\(\) missing 1 required positional argument: 'dividers'"),
    ((), {"minute_val": 3}, r"_divider_func\(\) missing 1 required positional argument: 'dividers'"),
    ((table(np.int64), 3), {"dividers": 1}, r"_divider_func\(\) got multiple values for argument 'dividers'"),
])
def test_binding_errors_name_the_inner_function(args, kwargs, message):
    with pytest.raises(TypeError, match=message):
        wrap.get_divider_idx(*args, **kwargs)


def test_shape_and_element_type_errors():
    with pytest.raises(IndexError):
        wrap.get_divider_idx(np.array([10, 20, 30]), 25)
    with pytest.raises(ValueError, match="dimensions"):
        wrap.get_divider_idx(np.zeros((3, 2, 2), dtype=np.int64), 25)
    with pytest.raises(ValueError, match="dtype mismatch"):
        wrap.get_divider_idx(table(np.float64), 25)
    with pytest.raises(ValueError, match="dtype mismatch"):
        wrap.next_divider_fdx(table(np.int64), 25)


def test_ndarray_is_read_from_the_module_at_each_call(monkeypatch):
    monkeypatch.setattr(wrap, "ndarray", list)
    with pytest.raises(TypeError, match="list indices"):  # a list now takes the array path
        wrap.get_divider_idx([10.0, 20.0], 15)
    assert wrap.get_divider_idx(table(np.float64), 25) == 1  # and a table the column-store one


def test_kernels_are_fixed_when_the_functions_are_made(monkeypatch):
    monkeypatch.setattr(core, "get_divider_idx", lambda *a: "replaced")
    monkeypatch.setattr(bcolz_kernel, "get_divider_fdx", lambda *a: "replaced")
    assert wrap.get_divider_idx(table(np.int64), 25) == 1
    assert wrap.get_divider_idx([10.0, 20.0, 30.0], 25) == 1


def test_module_surface():
    public = [k for k in vars(wrap) if not k.startswith("__")]
    assert public == ["ndarray", "array_bisect", "bcolz_bisect", "_wrapfunc"] + NAMES
    assert wrap.ndarray is np.ndarray and wrap.array_bisect is core and wrap.bcolz_bisect is bcolz_kernel
    assert not hasattr(wrap, "previous_bar_idx") and not hasattr(wrap, "previous_bar_fdx")
    for name in NAMES:
        f = getattr(wrap, name)
        assert f.__name__ == "_divider_func"
        assert f.__qualname__ == "_wrapfunc.<locals>._divider_func"
        assert f.__doc__ == "适配sharedarray共享内存、bcolz存储减少复制整列时间\ndividers: pd_value数组"
        assert f.__module__ == "korvane.mod.velto.data._daygrid_wrap"
    assert len({id(getattr(wrap, n)) for n in NAMES}) == 8
    with pytest.raises(TypeError):
        wrap._wrapfunc(print)


@pytest.mark.parametrize("setup, error, names", [
    ("sys.modules['korvane.mod.velto.data._calendar_bisect'] = None", ImportError, "_calendar_bisect"),
    ("sys.modules['korvane.mod.velto.data._daygrid_core'] = None", ImportError, "_daygrid_core"),
    ("import korvane.mod.velto.data._calendar_bisect as b; del b.ensure_divider_fdx", AttributeError,
     "ensure_divider_fdx"),
    ("import korvane.mod.velto.data._daygrid_core as c; del c.previous_divider_fdx", AttributeError,
     "previous_divider_fdx"),
])
def test_import_needs_both_kernels_whole(py, setup, error, names):
    proc = py("""
        import sys
        %s
        try:
            import korvane.mod.velto.data._daygrid_wrap
        except Exception as e:
            print([c.__name__ for c in type(e).__mro__])
            print(e)
    """ % setup)
    mro, message = proc.stdout.splitlines()
    assert error.__name__ in mro and "initialization failed" not in message
    assert names in message


def test_modules_import_by_dotted_path_from_any_directory(py, tmp_path):
    proc = py("""
        import korvane.mod.velto.data._daygrid_wrap as w
        import korvane.mod.stock.utils.timestamper as t
        import numpy as np
        print(w.get_divider_idx(np.array([[10], [20]]), 15), t.DateTime(2020, 1, 1).bar_name)
    """, cwd=str(tmp_path))
    assert proc.stdout.split() == ["0", "None"]


def test_only_the_init_function_is_exported():
    import shutil
    import subprocess

    if not shutil.which("nm"):
        pytest.skip("nm is not available")
    import korvane.mod.stock.utils.timestamper as timestamper

    for module, init in [(core, "PyInit__daygrid_core"), (wrap, "PyInit__daygrid_wrap"),
                         (timestamper, "PyInit_timestamper")]:
        out = subprocess.run(["nm", "-D", "--defined-only", module.__file__], capture_output=True, text=True,
                             check=True).stdout
        assert [line.split()[-1] for line in out.splitlines()] == [init]
