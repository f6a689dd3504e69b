import os

import pytest
import yaml

from korvane.mod.velto import setting
from korvane.mod.velto.setting import confile


@pytest.fixture
def conf_file(tmp_path):
    """Point confile at a file of its own for one test."""
    saved = (confile.conf, confile.path)
    confile.path = str(tmp_path / "config.yml")
    confile.conf = None
    yield tmp_path / "config.yml"
    confile.conf, confile.path = saved


IMPORT_PATHS = """
    import json
    from korvane.mod.velto import setting as s
    print(json.dumps([s.USER_PATH, s.ROOT_PATH, s.CONF_PATH, s.INFO_PATH, s.DATA_PATH, s.confile.path]))
"""


def test_paths_from_home_without_configuration(py, tmp_path):
    import json
    out = py(IMPORT_PATHS, home=tmp_path).stdout
    user, root, conf, info, data, path = json.loads(out)
    assert user == str(tmp_path)
    assert root == os.path.join(str(tmp_path), ".vlquant")
    assert conf == path == os.path.join(root, "config.yml")
    assert info == os.path.join(root, "vlquant") and data == os.path.join(root, "vldata")
    assert not os.path.exists(root)  # the module creates no directory


@pytest.mark.parametrize("value, expect", [("/srv/market", "/srv/market"), ("rel/dir", "rel/dir"), ("~/d", "~/d")])
def test_data_path_from_configuration(py, tmp_path, value, expect):
    import json
    (tmp_path / ".vlquant").mkdir()
    (tmp_path / ".vlquant" / "config.yml").write_text(yaml.safe_dump({"data": {"path": value}}), encoding="utf-8")
    info, data = json.loads(py(IMPORT_PATHS, home=tmp_path).stdout)[3:5]
    assert info == os.path.join(expect, "vlquant") and data == os.path.join(expect, "vldata")


@pytest.mark.parametrize("content, error", [
    ("data:\n", "AttributeError"),            # data present, null
    ("data: text\n", "AttributeError"),       # data not a mapping
    ("data:\n  path: 5\n", "TypeError"),      # path not text
    ("a: [\n", "ParserError"),                # not YAML
    ("a: 1\n---\nb: 2\n", "ComposerError"),   # two documents
])
def test_import_fails_on_bad_configuration(py, tmp_path, content, error):
    (tmp_path / ".vlquant").mkdir()
    (tmp_path / ".vlquant" / "config.yml").write_text(content, encoding="utf-8")
    code = """
        try:
            from korvane.mod.velto import setting
        except Exception as exc:
            print(type(exc).__name__)
    """
    assert py(code, home=tmp_path).stdout.strip() == error


def test_qubix_url_from_environment(py, tmp_path):
    code = "from korvane.mod.velto import setting; print(setting.QUBIX_URL)"
    assert py(code, home=tmp_path, env={"KORVANE_QUBIX_URL": "http://127.0.0.1:9/q"}).stdout.strip() == "http://127.0.0.1:9/q"
    env = dict(os.environ)
    env.pop("KORVANE_QUBIX_URL", None)
    assert py(code, home=tmp_path).stdout.strip().startswith("https://")


def test_get_walks_dotted_keys(conf_file):
    conf_file.write_text("a:\n  b:\n    c: 3\n  n: null\ntop: 1\n1: one\nyes: y\n", encoding="utf-8")
    assert confile.get("a.b.c") == 3
    assert confile.get("top") == 1
    assert confile.get("a.n", "dflt") is None          # present with null: not the default
    assert confile.get("a.missing.deeper", "dflt") == "dflt"
    assert confile.get("1", "dflt") == "dflt"          # YAML-typed keys never match text
    assert confile.get("yes", "dflt") == "dflt"
    assert confile.get("a.b") is confile.get("a.b")     # the stored object, not a copy
    with pytest.raises(AttributeError):
        confile.get("top.x")


def test_load_caches_until_forced(conf_file):
    conf_file.write_text("k: 1\n", encoding="utf-8")
    assert confile.get("k") == 1
    conf_file.write_text("k: 2\n", encoding="utf-8")
    assert confile.get("k") == 1
    assert confile.load() == {"k": 1}
    assert confile.load(force=True) == {"k": 2}
    assert confile.get("k") == 2


def test_missing_file_gives_empty_mapping(conf_file):
    assert confile.load() == {}
    assert confile.get("data.path", "X") == "X"
    assert not conf_file.exists()


def test_empty_document(conf_file):
    conf_file.write_text("", encoding="utf-8")
    assert confile.load() is None
    conf_file.write_text("k: 1\n", encoding="utf-8")
    assert confile.load() == {"k": 1}  # None is never cached: the file is read again
    conf_file.write_text("", encoding="utf-8")
    confile.conf = None
    with pytest.raises(AttributeError):
        confile.get("k")
    with pytest.raises(TypeError):
        confile.set("k", 1)
    assert conf_file.read_text() == ""


def test_set_creates_file_and_caches(conf_file):
    assert confile.set("a.b", 1) == {"a": {"b": 1}}
    assert yaml.safe_load(conf_file.read_text(encoding="utf-8")) == {"a": {"b": 1}}
    conf_file.write_text("other: 1\n", encoding="utf-8")
    assert confile.get("a.b") == 1  # no read: the cache holds the set value


def test_set_reloads_and_replaces(conf_file):
    conf_file.write_text("a:\n  b:\n    x: 1\n    y: 2\nkeep: 文本\n", encoding="utf-8")
    confile.load()
    confile.get("a.b")["x"] = 99            # in-memory change, dropped by the reload
    conf = confile.set("a.b", {"z": 3})     # a sub-mapping is replaced whole
    assert conf == {"a": {"b": {"z": 3}}, "keep": "文本"}
    assert yaml.safe_load(conf_file.read_text(encoding="utf-8")) == conf
    assert confile.set("1", "text-key")["1"] == "text-key"


def test_set_over_non_mapping_leaves_file(conf_file):
    conf_file.write_text("a: text\n", encoding="utf-8")
    with pytest.raises(TypeError):
        confile.set("a.b", 1)
    assert conf_file.read_text(encoding="utf-8") == "a: text\n"


def test_set_with_unrepresentable_value_leaves_file(conf_file):
    conf_file.write_text("a: 1\n", encoding="utf-8")
    with pytest.raises(yaml.YAMLError):
        confile.set("b", object())
    assert conf_file.read_text(encoding="utf-8") == "a: 1\n"
    assert os.listdir(conf_file.parent) == ["config.yml"]


def test_set_without_directory_fails_and_creates_nothing(conf_file, tmp_path):
    confile.path = str(tmp_path / "missing" / "config.yml")
    with pytest.raises(OSError):
        confile.set("a", 1)
    assert not (tmp_path / "missing").exists()


def test_set_is_atomic_and_keeps_mode(conf_file, monkeypatch):
    conf_file.write_text("a: 1\n", encoding="utf-8")
    os.chmod(conf_file, 0o640)
    inode = os.stat(conf_file).st_ino
    confile.set("b", 2)
    assert os.stat(conf_file).st_mode & 0o777 == 0o640
    assert os.stat(conf_file).st_ino != inode  # replaced, not rewritten in place
    assert sorted(os.listdir(conf_file.parent)) == ["config.yml"]


def test_failed_write_keeps_old_file(py, tmp_path):
    # The file system refuses the write midway (a file-size limit): the old
    # configuration stays whole and no temporary file is left behind.
    (tmp_path / ".vlquant").mkdir()
    conf = tmp_path / ".vlquant" / "config.yml"
    conf.write_text("a: 1\n", encoding="utf-8")
    code = """
        import resource, signal
        from korvane.mod.velto.setting import confile
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))
        try:
            confile.set("big", "x" * 100000)
        except OSError as exc:
            print("failed", exc.errno)
    """
    assert py(code, home=tmp_path).stdout.startswith("failed")
    assert conf.read_text(encoding="utf-8") == "a: 1\n"
    assert os.listdir(conf.parent) == ["config.yml"]


def test_subclass_uses_its_own_state(conf_file, tmp_path):
    sub = type("Sub", (confile,), {"conf": None, "path": str(tmp_path / "sub.yml")})
    sub.set("x", 1)
    assert sub.conf == {"x": 1} and confile.conf is None
    assert (tmp_path / "sub.yml").exists()


def test_module_attribute_order():
    names = [k for k in vars(setting) if not k.startswith("__")]
    assert names[:6] == ["USER_PATH", "ROOT_PATH", "CONF_PATH", "confile", "INFO_PATH", "DATA_PATH"]
