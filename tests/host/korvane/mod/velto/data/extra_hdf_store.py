"""Stand-in for ``korvane.mod.velto.data.extra_hdf_store``: the platform's
extra store of factor tables (tests only, never shipped).

``ExtraHDFStore()`` is a context: entering it opens the SQLite file at the
module attribute ``DB_PATH`` for reading and gives a connection whose
``read(sql)`` answers ``pandas.read_sql_query``; leaving it closes the file
and suppresses nothing. A missing file or table raises, as a query of it
does.
``write_table(name, frame)`` replaces a table with the rows of a frame, for
tests to give the store what they need.
"""
import os
import sqlite3
from urllib.request import pathname2url

import pandas as pd

DB_PATH = os.path.join(os.path.expanduser("~"), ".vlquant", "extra.sqlite3")


class _Connection(object):
    def __init__(self, conn):
        self._conn = conn

    def read(self, sql):
        return pd.read_sql_query(sql, self._conn)


class ExtraHDFStore(object):
    def __init__(self):
        self._conn = None

    def __enter__(self):
        self._conn = sqlite3.connect("file:%s?mode=ro" % pathname2url(DB_PATH), uri=True)
        return _Connection(self._conn)

    def __exit__(self, exc_type, exc, tb):
        self._conn.close()
        self._conn = None
        return False


def write_table(name, frame):
    """Replace table `name` of the store with the rows of `frame`."""
    directory = os.path.dirname(DB_PATH)
    if directory and not os.path.isdir(directory):
        os.makedirs(directory)
    conn = sqlite3.connect(DB_PATH)
    try:
        frame.to_sql(name, conn, if_exists="replace", index=False)
    finally:
        conn.close()
