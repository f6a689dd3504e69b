"""The installed package: every extension module imports by its dotted path
from any directory and exports nothing but its initialisation function."""
import importlib.machinery
import os
import shutil
import subprocess

import pytest

import korvane

PACKAGE_DIR = os.path.dirname(korvane.__file__)
SUFFIXES = tuple(importlib.machinery.EXTENSION_SUFFIXES)


def extension_modules():
    found = []
    for root, _dirs, files in os.walk(PACKAGE_DIR):
        for name in files:
            for suffix in SUFFIXES:
                if name.endswith(suffix):
                    rel = os.path.relpath(os.path.join(root, name[: -len(suffix)]), os.path.dirname(PACKAGE_DIR))
                    found.append((rel.replace(os.sep, "."), os.path.join(root, name)))
                    break
    return sorted(found)


MODULES = extension_modules()


def test_version():
    assert isinstance(korvane.__version__, str) and korvane.__version__


def test_package_is_installed_not_the_source_tree():
    assert "site-packages" in PACKAGE_DIR or "dist-packages" in PACKAGE_DIR
    assert MODULES, "no extension module installed"


def test_every_module_imports_from_any_directory(py, tmp_path):
    code = "import importlib\n" + "".join("importlib.import_module(%r)\n" % dotted for dotted, _ in MODULES)
    py(code, cwd=str(tmp_path), home=tmp_path)


@pytest.mark.skipif(shutil.which("nm") is None, reason="binutils nm not installed")
@pytest.mark.parametrize("dotted, path", MODULES, ids=[m[0] for m in MODULES])
def test_only_the_init_function_is_exported(dotted, path):
    out = subprocess.run(["nm", "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    symbols = {line.split()[-1] for line in out.splitlines() if line.strip()}
    assert symbols == {"PyInit_" + dotted.rsplit(".", 1)[-1]}


def test_sibling_modules_are_found_in_other_path_entries(py, tmp_path):
    # A deployment's own distribution (or the test stand-ins) provides sibling
    # modules from another sys.path entry, next to the installed package.
    sibling = tmp_path / "korvane" / "mod" / "stock" / "data"
    sibling.mkdir(parents=True)
    (sibling / "probe_sibling.py").write_text("VALUE = 42\n")
    proc = py(
        """
        import korvane.mod.stock.data.probe_sibling as m, korvane
        print(m.VALUE, korvane.__file__.endswith('__init__.py'))
        """,
        env={"PYTHONPATH": str(tmp_path)},
        cwd=str(tmp_path),
    )
    assert proc.stdout.split() == ["42", "True"]
