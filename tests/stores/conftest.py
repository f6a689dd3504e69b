import pytest


@pytest.fixture
def vb():
    from korvane.mod.velto.utils import vlbcolz
    return vlbcolz


@pytest.fixture
def store(vb, tmp_path, monkeypatch):
    """The column store rooted in a temporary directory: the kind objects made
    during the test see the temporary root, and are forgotten afterwards."""
    root = tmp_path / "vldata"
    monkeypatch.setattr(vb.VlBcolz, "CACHE_PATH", str(root))
    saved = dict(vb.VlBcolz._instance)
    vb.VlBcolz._instance.clear()
    yield root
    vb.VlBcolz._instance.clear()
    vb.VlBcolz._instance.update(saved)
