"""Stand-in for the platform's bar store base over the local column tables.

``BarBcolzStore(bar_type)`` reads the table of kind ``bar_type`` and symbol
``order_book_id`` from the local store (``VlBcolz``, under its shared lock):
a single kind's table is one float64 array, a row per bar, its columns in the
order of the kind's ``fields``, the bar time first. For tests only.
"""
import os

import numpy as np


class LocalTableReader(object):
    """Reads whole tables of one kind of the local store."""

    def __init__(self, bar_type):
        from korvane.mod.velto.utils.vlbcolz import VlBcolz
        self.bar_type = bar_type
        self._tables = VlBcolz(bar_type)
        self.fields = list(self._tables.fields)

    def _read_rows(self, order_book_id):
        """The rows of ``order_book_id``; shape ``(0, len(fields))`` when it has no table."""
        if not os.path.isdir(self._tables.shm_path(order_book_id)):
            return np.empty((0, len(self.fields)))
        return self._tables.attach(order_book_id)[:]


class BarBcolzStore(LocalTableReader):
    def _get_bars_base(self, order_book_id):
        """The held bars of ``order_book_id``."""
        return self._read_rows(order_book_id)

    def slice_fields(self, bars, fields):
        """The columns of ``bars`` named by ``fields``, in that order."""
        return bars[:, [self.fields.index(name) for name in fields]]
