"""Stand-in for ``vlquant.utils.disk_persist_provider``: the engine's disk
persistence, one file per key under one directory."""
import os


class DiskPersistProvider(object):
    """Values persisted as bytes, each in the file named by its key under `path`."""

    def __init__(self, path):
        self._path = os.fspath(path)

    def _file(self, key):
        if not key or os.sep in key or (os.altsep and os.altsep in key) or key in (".", ".."):
            raise ValueError("not a plain file name: %r" % (key,))
        return os.path.join(self._path, key)

    def store(self, key, value):
        os.makedirs(self._path, exist_ok=True)
        with open(self._file(key), "wb") as f:
            f.write(value)

    def load(self, key):
        """The bytes stored under `key`, or None when nothing is."""
        try:
            with open(self._file(key), "rb") as f:
                return f.read()
        except FileNotFoundError:
            return None
