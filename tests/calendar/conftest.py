import numpy as np
import pytest

LAYOUTS = ["contiguous", "column", "readonly", "reversed"]


def boundary_array(values, dtype, layout):
    """The boundaries `values` as a 1-D array of `dtype` laid out as `layout`.

    column: the first column of a wider table (a strided view); readonly: over
    immutable bytes; reversed: a view with a negative stride.
    """
    values = np.asarray(values, dtype=dtype)
    if layout == "contiguous":
        out = values.copy()
    elif layout == "column":
        table = np.full((len(values), 3), -7, dtype=dtype)
        table[:, 0] = values
        out = table[:, 0]
        assert len(values) < 2 or not out.flags.c_contiguous
    elif layout == "readonly":
        out = np.frombuffer(values.tobytes(), dtype=dtype)
        assert not out.flags.writeable
    elif layout == "reversed":
        out = values[::-1].copy()[::-1]
        assert len(values) < 2 or out.strides[0] < 0
    else:
        raise AssertionError(layout)
    return out


@pytest.fixture(params=LAYOUTS)
def laid_out(request):
    """boundary_array for each layout in turn: laid_out(values, dtype)."""
    return lambda values, dtype: boundary_array(values, dtype, request.param)
