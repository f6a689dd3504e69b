import copy
import importlib
import pickle
import sys
import uuid

import pytest

from korvane.mod.velto.utils.deferload import LazyImport

CACHE = LazyImport.IMPORTED_MODULE


@pytest.fixture
def pkg(tmp_path, monkeypatch):
    """A fresh package `<name>` with a submodule `bound` that its initialisation
    imports, one (`unbound`) that it does not, and a counter of module runs."""
    name = "kvpkg_" + uuid.uuid4().hex
    root = tmp_path / name
    root.mkdir()
    (root / "__init__.py").write_text("from . import bound\nSHARED = object()\nshared = SHARED\nNUMBERS = [1, 2]\n")
    (root / "bound.py").write_text("NAME = 'bound'\n\ndef add(a, b=0, *, c=0):\n    return a + b + c\n")
    (root / "unbound.py").write_text("NAME = 'unbound'\n")
    (root / "runs.py").write_text("RUNS = []\n")
    for broken, error in (("attr", "AttributeError('inside')"), ("runtime", "RuntimeError('inside')")):
        (tmp_path / ("%s_broken_%s.py" % (name, broken))).write_text(
            "from %s import runs\nruns.RUNS.append(%r)\nraise %s\n" % (name, broken, error))
    monkeypatch.syspath_prepend(str(tmp_path))
    yield name
    for key in [k for k in CACHE if isinstance(k, str) and k.startswith(name)]:
        del CACHE[key]
    for key in [k for k in sys.modules if k.startswith(name)]:
        del sys.modules[key]


def test_construction_imports_nothing(pkg):
    proxy = LazyImport(pkg + ".bound")
    assert proxy.module_path == pkg + ".bound" and vars(proxy) == {"module_path": pkg + ".bound"}
    assert pkg not in sys.modules and pkg + ".bound" not in CACHE
    assert LazyImport(module_path="x").module_path == "x"


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), (("a",), {"module_path": "b"})])
def test_constructor_takes_exactly_one_path(args, kwargs):
    with pytest.raises(TypeError):
        LazyImport(*args, **kwargs)


def test_submodule_bound_by_its_package(pkg):
    proxy = LazyImport(pkg + ".bound")
    sub = proxy.module
    assert sub is sys.modules[pkg + ".bound"]
    assert proxy.NAME == "bound" and proxy.add is sub.add
    assert CACHE[pkg + ".bound"] is sub
    assert "NAME" not in vars(proxy)


def test_call_forwards_arguments(pkg):
    add = LazyImport(pkg + ".bound.add")
    assert add(1) == 1 and add(1, 2, c=3) == 6 and add(a=1, c=5) == 6
    with pytest.raises(TypeError):
        add(1, 2, 3)
    with pytest.raises(TypeError):
        LazyImport(pkg + ".NUMBERS")()


def test_cache_is_shared_and_consulted_first(pkg):
    sentinel = object()
    CACHE[pkg + ".nowhere.at_all"] = sentinel

    class Sub(LazyImport):
        pass

    assert LazyImport(pkg + ".nowhere.at_all").module is sentinel
    assert Sub(pkg + ".nowhere.at_all").module is sentinel
    assert pkg not in sys.modules
    first = LazyImport(pkg)
    assert Sub(pkg).module is first.module is CACHE[pkg]


def test_unbound_submodule_fails_until_imported(pkg):
    proxy = LazyImport(pkg + ".unbound")
    with pytest.raises(AttributeError, match="unbound"):
        proxy.module
    with pytest.raises(AttributeError, match="unbound"):
        proxy.NAME
    assert pkg + ".unbound" not in CACHE
    importlib.import_module(pkg + ".unbound")
    assert proxy.NAME == "unbound" and CACHE[pkg + ".unbound"] is sys.modules[pkg + ".unbound"]


def test_paths_are_compared_exactly(pkg):
    upper, lower = LazyImport(pkg + ".SHARED"), LazyImport(pkg + ".shared")
    assert upper.module is lower.module
    assert {pkg + ".SHARED", pkg + ".shared"} <= set(CACHE)
    with pytest.raises(AttributeError):
        LazyImport(pkg + ".shared ").module
    assert pkg + ".shared " not in CACHE


def test_own_names_are_not_forwarded(pkg):
    proxy = LazyImport(pkg + ".bound")
    proxy.module
    proxy.NAME = "mine"
    assert proxy.NAME == "mine" and sys.modules[pkg + ".bound"].NAME == "bound"
    assert proxy.IMPORTED_MODULE is CACHE
    with pytest.raises(AttributeError):
        proxy.module = None
    with pytest.raises(TypeError):
        len(LazyImport(pkg + ".NUMBERS"))
    assert repr(proxy).startswith("<korvane.mod.velto.utils.deferload.LazyImport object")


@pytest.mark.parametrize("path, error", [("", ValueError), (".bound", ValueError),
                                         ("kv_no_such_module_anywhere", ModuleNotFoundError)])
@pytest.mark.parametrize("use", ["module", "attribute", "call"])
def test_import_failures_reach_the_caller(path, error, use):
    proxy = LazyImport(path)
    with pytest.raises(error):
        if use == "module":
            proxy.module
        elif use == "attribute":
            proxy.anything
        else:
            proxy()
    assert path not in CACHE


def test_missing_forwarded_name(pkg):
    with pytest.raises(AttributeError, match="no_such_name"):
        LazyImport(pkg + ".bound").no_such_name
    assert CACHE[pkg + ".bound"] is sys.modules[pkg + ".bound"]


@pytest.mark.parametrize("kind, error", [("attr", AttributeError), ("runtime", RuntimeError)])
def test_error_while_initialising_is_raised_once_per_use_and_retried(pkg, kind, error):
    proxy = LazyImport("%s_broken_%s" % (pkg, kind))
    runs = importlib.import_module(pkg + ".runs").RUNS
    with pytest.raises(error, match="inside"):
        proxy.module
    assert runs == [kind]
    with pytest.raises(error, match="inside"):
        proxy.anything
    assert runs == [kind, kind]
    assert proxy.module_path not in CACHE


def test_proxy_without_path_fails_without_recursion():
    proxy = LazyImport.__new__(LazyImport)
    for use in (lambda: proxy.module_path, lambda: proxy.module, lambda: proxy.anything, lambda: proxy()):
        with pytest.raises(AttributeError, match="module_path"):
            use()
    assert not hasattr(proxy, "module")


@pytest.mark.parametrize("clone", [copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))],
                         ids=["copy", "deepcopy", "pickle"])
def test_proxies_copy(pkg, clone):
    other = clone(LazyImport(pkg + ".bound"))
    assert type(other) is LazyImport and vars(other) == {"module_path": pkg + ".bound"}
    assert other.NAME == "bound"


def test_failed_loads_keep_no_error_alive(tmp_path, monkeypatch):
    # A module whose initialisation reads another proxy's `module` through the
    # property itself, swallows that failure and then fails on its own: both
    # errors are released once handled.
    name = "kvnest_" + uuid.uuid4().hex
    (tmp_path / (name + "_inner.py")).write_text(
        "import %s_marks as marks\nraise AttributeError(marks.Mark('inner'))\n" % name)
    (tmp_path / (name + "_marks.py")).write_text(
        "DEAD = []\n\nclass Mark(object):\n    def __init__(self, tag):\n        self.tag = tag\n\n"
        "    def __del__(self):\n        DEAD.append(self.tag)\n")
    (tmp_path / (name + "_outer.py")).write_text(
        "import %s_marks as marks\nfrom korvane.mod.velto.utils.deferload import LazyImport\n"
        "try:\n    LazyImport.module.fget(LazyImport(%r))\nexcept AttributeError:\n    pass\n"
        "raise AttributeError(marks.Mark('outer'))\n" % (name, name + "_inner"))
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        with pytest.raises(AttributeError):
            LazyImport(name + "_outer").module
        import gc
        gc.collect()
        assert sorted(importlib.import_module(name + "_marks").DEAD) == ["inner", "outer"]
    finally:
        for key in [k for k in sys.modules if k.startswith(name)]:
            del sys.modules[key]
