import pickle
import traceback

import pytest

from korvane.mod.velto.errors import UserError, get_error_message


def test_user_error_keeps_both_parts():
    err = UserError(error_type="回测运行错误", traceback_msg="Traceback ...\nValueError: x")
    assert isinstance(err, Exception)
    assert (err.error_type, err.traceback_msg) == ("回测运行错误", "Traceback ...\nValueError: x")
    assert "回测运行错误" in str(err) and "ValueError: x" in str(err)
    back = pickle.loads(pickle.dumps(err))
    assert (back.error_type, back.traceback_msg) == (err.error_type, err.traceback_msg)


def _raised():
    try:
        {}["missing"]
    except KeyError as e:
        return e


@pytest.mark.parametrize("error, expected", [
    ("plain", "plain"),
    (42, "42"),
    (None, "None"),
    (ValueError("never raised"), "ValueError: never raised\n"),
])
def test_get_error_message_simple(error, expected):
    assert get_error_message(error) == expected


def test_get_error_message_renders_the_traceback():
    e = _raised()
    text = get_error_message(e)
    assert text == "".join(traceback.format_exception(type(e), e, e.__traceback__))
    assert text.startswith("Traceback") and text.rstrip().endswith("KeyError: 'missing'")
