"""A small three-dimensional panel, since pandas no longer has one.

A panel has three axes: ``items`` (axis 0), ``major_axis`` (axis 1) and
``minor_axis`` (axis 2). It is held as one frame per item, each indexed by the
major axis with the minor axis as columns.
"""
import pandas


class pd_Panel(object):
    """Panel of frames; ``panel[item]`` is the frame of one item."""

    def __init__(self, data=None):
        if data is None:
            self._frames = {}
            self.items = pandas.Index([])
            self.major_axis = pandas.Index([])
            self.minor_axis = pandas.Index([])
            return
        if isinstance(data, pd_Panel):
            self._assign(data._frames, data.items, data.major_axis, data.minor_axis)
            return
        if not hasattr(data, "items"):
            raise TypeError("pd_Panel needs a mapping of frames, not %s" % type(data).__name__)
        other = pd_Panel.from_dict(data, orient="minor")
        self._assign(other._frames, other.items, other.major_axis, other.minor_axis)

    def _assign(self, frames, items, major, minor):
        self._frames = frames
        self.items = items
        self.major_axis = major
        self.minor_axis = minor

    @classmethod
    def _make(cls, frames, items, major, minor):
        panel = cls.__new__(cls)
        panel._assign(frames, items, major, minor)
        return panel

    @classmethod
    def from_dict(cls, data, orient="minor"):
        """Build from a mapping of key -> frame.

        ``orient="minor"``: the keys become the minor axis, the frames'
        columns the items (in order of first appearance) and the union of
        their rows, sorted, the major axis.
        """
        if orient != "minor":
            raise ValueError("orient must be 'minor', not %r" % (orient,))
        keys = list(data.keys())
        frames = [v if isinstance(v, pandas.DataFrame) else pandas.DataFrame(v) for v in data.values()]
        items = []
        seen = set()
        for f in frames:
            for c in f.columns:
                if c not in seen:
                    seen.add(c)
                    items.append(c)
        major = None
        for f in frames:
            major = f.index if major is None else major.union(f.index, sort=False)
        if major is None:
            major = pandas.Index([])
        major = major.sort_values() if len(major) else major
        minor = pandas.Index(keys)
        out = {}
        for item in items:
            cols = {}
            for key, f in zip(keys, frames):
                if item in f.columns:
                    cols[key] = f[item]
            frame = pandas.DataFrame(cols, index=major, columns=minor)
            out[item] = frame
        return cls._make(out, pandas.Index(items), major, minor)

    @property
    def shape(self):
        return (len(self.items), len(self.major_axis), len(self.minor_axis))

    def __getitem__(self, item):
        return self._frames[item]

    def __contains__(self, item):
        return item in self._frames

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)

    def keys(self):
        return list(self.items)

    @property
    def iloc(self):
        return _PanelIloc(self)

    def __repr__(self):
        return "<pd_Panel: %d items x %d major x %d minor>" % self.shape


def _positions(key, n):
    if isinstance(key, slice):
        return list(range(n))[key]
    if isinstance(key, int):
        return [range(n)[key]]
    return [range(n)[k] for k in key]


class _PanelIloc(object):
    """``panel.iloc[i, j]`` / ``panel.iloc[i, j, k]`` by position: a panel."""

    def __init__(self, panel):
        self._panel = panel

    def __getitem__(self, key):
        if not isinstance(key, tuple):
            key = (key,)
        if len(key) > 3:
            raise IndexError("too many indexers for a panel")
        key = key + (slice(None),) * (3 - len(key))
        p = self._panel
        i = _positions(key[0], len(p.items))
        j = _positions(key[1], len(p.major_axis))
        k = _positions(key[2], len(p.minor_axis))
        items = p.items[i]
        major = p.major_axis[j]
        minor = p.minor_axis[k]
        frames = {item: p._frames[item].iloc[j, k] for item in items}
        return pd_Panel._make(frames, items, major, minor)
