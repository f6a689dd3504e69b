import pytest

from korvane.mod.stock.portfolio import MixedPositions


class Container(dict):
    """A positions container: subscript of an id it does not hold gives a marker."""

    def __missing__(self, key):
        return ("not held", key)


def accounts_of(account, **holdings):
    return {k: account(positions=Container(v)) for k, v in holdings.items()}


@pytest.fixture
def spread(env, account):
    # Accounts in an order that is not the order of their instruments.
    return accounts_of(account, FUTURE={"RB2010": "rb", "IF2009": "if"}, STOCK={"600000.SH": "pf", "000001.SZ": "pa"},
                       OPTION={"10002000.SH": "op"})


def test_views_in_identifier_order(spread):
    view = MixedPositions(spread)
    ordered = ["000001.SZ", "10002000.SH", "600000.SH", "IF2009", "RB2010"]
    assert view.keys() == ordered and type(view.keys()) is list and view.keys() is not view.keys()
    assert list(view) == ordered
    assert list(view.items()) == [("000001.SZ", "pa"), ("10002000.SH", "op"), ("600000.SH", "pf"), ("IF2009", "if"),
                                  ("RB2010", "rb")]
    assert len(view) == 5 and bool(view)
    assert repr(view) == repr(ordered)
    assert dict.__len__(view) == 0  # the own storage stays empty


def test_instrument_in_two_accounts(env, account):
    view = MixedPositions(accounts_of(account, STOCK={"000001.SZ": "s"}, FUTURE={"000001.SZ": "f", "A": "a"}))
    assert view.keys() == ["000001.SZ", "000001.SZ", "A"]
    assert len(view) == 3
    assert repr(view) == "['000001.SZ', '000001.SZ', 'A']"
    assert list(view.items()) == [("000001.SZ", "f"), ("A", "a")]  # the host's merge keeps the later one
    assert list(view.values()) == ["f", "a"]


def test_empty_accounts(env):
    view = MixedPositions({})
    assert view.keys() == [] and len(view) == 0 and not view and list(view) == [] and list(view.items()) == []
    assert repr(view) == "[]" and "000001.SZ" not in view and view["000001.SZ"] is None
    assert view.get("000001.SZ", 5) == 5 and view.values() == []


@pytest.mark.parametrize("key, expected", [
    ("000001.SZ", "pa"),                      # held, by account kind
    ("510050.SH", ("not held", "510050.SH")),  # a stock kind the stock account does not hold
    ("RB2010", "rb"),
    ("10002000.SH", "op"),
])
def test_subscript_goes_by_account_kind(spread, key, expected):
    assert MixedPositions(spread)[key] == expected


def test_subscript_asks_the_run_context_each_time(env, account):
    view = MixedPositions(accounts_of(account, STOCK={"000001.SZ": "pa"}))
    env.data_proxy.asked.clear()
    assert view["RB2010"] is None  # no futures account
    assert view["RB2010"] is None
    assert env.data_proxy.asked == ["RB2010", "RB2010"]
    with pytest.raises(KeyError):
        view["UNKNOWN"]  # the host cannot place it: its error passes


def test_membership_goes_by_positions_held(spread):
    view = MixedPositions(spread)
    assert "000001.SZ" in view and "RB2010" in view
    assert "510050.SH" not in view and view["510050.SH"] == ("not held", "510050.SH")
    assert 5 not in view


def test_membership_of_keys_that_are_not_texts(env, account):
    view = MixedPositions(accounts_of(account, STOCK={1: "one", 2.5: "x"}))
    assert 1 in view and 1.0 in view and 2.5 in view and 3 not in view
    mixed = MixedPositions(accounts_of(account, STOCK={1: "one", "a": "x"}))
    with pytest.raises(TypeError):  # the key list does not sort, as keys() says
        "a" in mixed
    with pytest.raises(TypeError):
        mixed.keys()


def test_later_accounts_and_positions_show(env, account):
    accounts = accounts_of(account, STOCK={"600000.SH": "pf"})
    view = MixedPositions(accounts)
    assert view.keys() == ["600000.SH"]
    accounts["FUTURE"] = account(positions=Container({"RB2010": "rb"}))
    accounts["STOCK"].positions["000001.SZ"] = "pa"
    assert view.keys() == ["000001.SZ", "600000.SH", "RB2010"] and len(view) == 3
    assert view["RB2010"] == "rb" and "RB2010" in view and dict(view.items())["RB2010"] == "rb"


def test_iteration_reads_at_the_first_request(env, account):
    accounts = accounts_of(account, STOCK={"B": 1})
    view = MixedPositions(accounts)
    keys, items = iter(view), view.items()
    accounts["STOCK"].positions["A"] = 2  # before the first request: seen
    assert next(keys) == "A" and next(items) == ("A", 2)
    accounts["STOCK"].positions["C"] = 3  # after it: not seen
    assert list(keys) == ["B"] and list(items) == [("B", 1)]


def test_get_and_values_answer_from_the_accounts(spread):
    # get answers what subscript answers for a held instrument; values lists
    # the positions of items() in their order.
    view = MixedPositions(spread)
    assert view.get("RB2010") == "rb" and view.get("000001.SZ", "dflt") == "pa"
    assert view.get("510050.SH") is None and view.get("510050.SH", 0) == 0  # not held: the default
    assert view.values() == ["pa", "op", "pf", "if", "rb"]
    assert view.values() == [v for _, v in view.items()]


@pytest.mark.parametrize("args", [(), ({}, {})])
def test_constructor_takes_exactly_the_accounts(args):
    with pytest.raises(TypeError, match="positional argument"):
        MixedPositions(*args)


def test_view_keeps_the_accounts_dict(env):
    accounts = {}
    view = MixedPositions(accounts)
    assert view._accounts is accounts and vars(view) == {"_accounts": accounts}


def test_host_errors_pass_through(env, account):
    class Broken(object):
        @property
        def positions(self):
            raise RuntimeError("host")

    view = MixedPositions({"STOCK": Broken()})
    for call in (view.keys, lambda: len(view), lambda: list(view), lambda: list(view.items()),
                 lambda: "x" in view, lambda: view["000001.SZ"]):
        with pytest.raises(RuntimeError):
            call()


def test_long_and_latin1_keys_sort_by_code_point(env, account):
    import random
    rng = random.Random(7)
    alphabet = "09.AZaz\x00\xe9\xff"
    keys = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 14))) for _ in range(400)]
    half = len(keys) // 2
    view = MixedPositions(accounts_of(account, STOCK=dict.fromkeys(keys[:half], 1),
                                      FUTURE=dict.fromkeys(keys[half:], 2)))
    assert view.keys() == sorted(list(dict.fromkeys(keys[:half])) + list(dict.fromkeys(keys[half:])))
    wide = MixedPositions(accounts_of(account, STOCK={"股票": 1, "b": 2, "\u0100": 3}))
    assert wide.keys() == sorted(["股票", "b", "\u0100"])


@pytest.mark.parametrize("size", [3, 300])
def test_equal_keys_keep_the_account_order(env, account, size):
    # Equal texts held by two accounts are listed in account order (a stable sort).
    first = ["%05d.SZ-long-id" % i for i in range(size)]
    second = ["".join(list(k)) for k in first]  # equal texts, other objects
    assert all(a == b and a is not b for a, b in zip(first, second))
    view = MixedPositions(accounts_of(account, STOCK=dict.fromkeys(first, 1), FUTURE=dict.fromkeys(reversed(second), 2)))
    keys = view.keys()
    assert keys == sorted(first + second)
    assert all(keys[2 * i] is first[i] and keys[2 * i + 1] is second[i] for i in range(size))


class Position(object):
    def __init__(self, name):
        self.name = name


@pytest.mark.parametrize("size", [3, 40, 300])  # the short and the long sorts
def test_items_merge_once_and_make_one_pair_at_a_time(env, account, monkeypatch, size):
    import gc

    from korvane.mod.stock import portfolio as module
    calls = []
    real = module.merge_dicts

    def merge(*views):
        calls.append([(type(v).__name__, dict(v)) for v in views])  # no pairs kept
        return real(*views)

    monkeypatch.setattr(module, "merge_dicts", merge)
    held = {"%04d.SZ" % i: Position(i) for i in reversed(range(size))}
    accounts = accounts_of(account, FUTURE={"RB2010": Position("rb")}, STOCK=held, OPTION={})
    items = MixedPositions(accounts).items()
    assert calls == []  # nothing read yet
    first = next(items)
    assert first == ("0000.SZ", held["0000.SZ"])
    assert calls == [[("dict_items", {"RB2010": accounts["FUTURE"].positions["RB2010"]}), ("dict_items", held),
                      ("dict_items", {})]]
    assert list(calls[0][1][1]) == list(held)
    last = held["%04d.SZ" % (size - 1)]
    assert not any(type(r) is tuple for r in gc.get_referrers(last))  # its pair is not made yet
    assert list(items) == sorted(held.items())[1:] + [("RB2010", accounts["FUTURE"].positions["RB2010"])]
    assert len(calls) == 1


def test_items_read_a_shared_merge_at_each_step(env, account, monkeypatch):
    from korvane.mod.stock import portfolio as module
    shared = {"B": 2, "A": 1, "C": 3}
    monkeypatch.setattr(module, "merge_dicts", lambda *views: shared)
    items = MixedPositions(accounts_of(account, STOCK={"X": 0})).items()
    assert next(items) == ("A", 1)
    shared["B"] = 20  # the merged mapping is someone else's too: read as it is at each step
    del shared["C"]
    assert next(items) == ("B", 20)
    with pytest.raises(KeyError):
        next(items)
    assert list(items) == []


def test_items_of_a_merge_that_is_not_a_dict(env, account, monkeypatch):
    from korvane.mod.stock import portfolio as module

    class Merged(object):
        def __init__(self):
            self.data = {"b": 2, "a": 1}
            self.asked = []

        def keys(self):
            self.asked.append("keys")
            return list(self.data)

        def __getitem__(self, key):
            self.asked.append(key)
            return self.data[key]

    merged = Merged()
    monkeypatch.setattr(module, "merge_dicts", lambda *views: merged)
    assert list(MixedPositions(accounts_of(account, STOCK={})).items()) == [("a", 1), ("b", 2)]
    assert merged.asked == ["keys", "a", "b"]


def test_keys_and_values_are_new_lists(spread):
    view = MixedPositions(spread)
    assert view.keys() is not view.keys() and view.values() is not view.values()


def test_an_instance_keys_of_a_container_is_the_one_called(env, account):
    # As in Python, an instance attribute shadows the container's method.
    container = Container({"A": 1})
    container.keys = lambda: ["Z", "B"]
    view = MixedPositions({"STOCK": account(positions=container)})
    for _ in range(3):
        assert view.keys() == ["B", "Z"] and "Z" in view and "A" not in view and list(view) == ["B", "Z"]
    del container.keys
    assert view.keys() == ["A"]


def test_subscript_reads_own_storage_then_the_missing_the_class_finds(env, account, monkeypatch):
    accounts = accounts_of(account, STOCK={"000001.SZ": "pa"})
    view = MixedPositions(accounts)
    assert view["000001.SZ"] == "pa" == dict.__getitem__(view, "000001.SZ")
    dict.__setitem__(view, "000001.SZ", "own")
    env.data_proxy.asked.clear()
    assert view["000001.SZ"] == "own" and env.data_proxy.asked == []  # own storage first: the host is not asked
    with pytest.raises(TypeError):
        view[["unhashable"]]

    class Derived(MixedPositions):
        def __missing__(self, key):
            return ("derived", key)

    assert Derived(accounts)["000001.SZ"] == ("derived", "000001.SZ")
    view = MixedPositions(accounts)
    for _ in range(2):
        assert view["000001.SZ"] == "pa"
    monkeypatch.setattr(MixedPositions, "__missing__", lambda self, key: ("replaced", key))
    assert view["000001.SZ"] == ("replaced", "000001.SZ")
    monkeypatch.undo()
    assert view["000001.SZ"] == "pa"


def test_subscript_of_a_container_goes_through_its_class_at_each_lookup(env, account):
    class Held(dict):
        pass

    view = MixedPositions(accounts_of(account, STOCK={}))
    view._accounts["STOCK"].positions = Held({"000001.SZ": "pa"})
    for _ in range(2):
        assert view["000001.SZ"] == "pa"
    with pytest.raises(KeyError):
        view["600000.SH"]
    Held.__missing__ = lambda self, key: ("missing", key)
    assert view["600000.SH"] == ("missing", "600000.SH")
    Held.__getitem__ = lambda self, key: ("own getitem", key)
    assert view["000001.SZ"] == ("own getitem", "000001.SZ")
    del Held.__getitem__
    assert view["000001.SZ"] == "pa"
