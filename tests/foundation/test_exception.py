import pickle

import pytest

from korvane.utils.exception import APIException, OrderException, TradeException, VLException


def test_positional_argument_is_error_and_args():
    exc = TradeException("账户查询失败")
    assert exc.error == "账户查询失败"
    assert exc.args == ("账户查询失败",)
    assert str(exc) == "账户查询失败"
    assert repr(exc) == "TradeException('账户查询失败')"


def test_keyword_argument_leaves_args_empty():
    exc = VLException(error="m")
    assert exc.error == "m"
    assert exc.args == ()
    assert str(exc) == ""


@pytest.mark.parametrize("value", [42, {"code": 1}, None])
def test_non_text_error_is_kept_unchanged(value):
    exc = APIException(value)
    assert exc.error is value
    assert str(exc) == str(value)


def test_hierarchy():
    assert issubclass(VLException, Exception)
    assert isinstance(OrderException("x"), TradeException)
    assert isinstance(OrderException("x"), VLException)
    assert not isinstance(APIException("x"), TradeException)
    with pytest.raises(VLException):
        raise OrderException("refused")


def test_docstrings_and_module():
    assert TradeException.__doc__ == "交易API通用异常"
    assert VLException.__doc__ is None and APIException.__doc__ is None and OrderException.__doc__ is None
    for cls in (VLException, APIException, TradeException, OrderException):
        assert cls.__module__ == "korvane.utils.exception"


@pytest.mark.parametrize("args, kwargs", [((), {}), (("a", "b"), {}), (("a",), {"other": 1}), ((), {"other": 1})])
def test_wrong_arguments_raise_type_error(args, kwargs):
    with pytest.raises(TypeError):
        OrderException(*args, **kwargs)


def test_pickle_round_trip():
    exc = pickle.loads(pickle.dumps(OrderException("refused")))
    assert type(exc) is OrderException and exc.error == "refused" and exc.args == ("refused",)
