"""lazy_property: computed on the first read, kept on the instance."""
import pytest

from korvane.mod.velto.utils.wrap_utils import lazy_property


class Counted(object):
    def __init__(self, fail_first=0):
        self.calls = 0
        self.fail_first = fail_first

    @lazy_property
    def value(self):
        """The built value."""
        self.calls += 1
        if self.calls <= self.fail_first:
            raise RuntimeError("build %d failed" % self.calls)
        return ["built", self.calls]


def test_built_once_per_instance_and_kept_in_its_dict():
    a, b = Counted(), Counted()
    first = a.value
    assert a.value is first and a.calls == 1
    assert vars(a)["value"] is first
    assert b.value == ["built", 1] and b.value is not first


def test_a_failed_build_stores_nothing_and_the_next_read_tries_again():
    obj = Counted(fail_first=2)
    for n in (1, 2):
        with pytest.raises(RuntimeError, match="build %d failed" % n):
            obj.value
        assert "value" not in vars(obj)
    assert obj.value == ["built", 3] and obj.value == ["built", 3] and obj.calls == 3


def test_deleting_the_kept_value_rebuilds_it_and_assignment_shadows_it():
    obj = Counted()
    obj.value
    del obj.value
    assert obj.value == ["built", 2]
    obj.value = "set"
    assert obj.value == "set" and obj.calls == 2


def test_class_access_gives_the_descriptor_with_the_function_name_and_doc():
    descriptor = Counted.__dict__["value"]
    assert Counted.value is descriptor
    assert descriptor.__name__ == "value" and descriptor.__doc__ == "The built value."
    assert not hasattr(descriptor, "__set__")
