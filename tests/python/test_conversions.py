"""Python objects to commands and results to Python objects, seen through the module: the exact
line a command dict puts on the wire, the exact message a bad one raises, and the dict a reply
becomes."""

import collections.abc
import json
import time

import pytest


class FrozenMap(collections.abc.Mapping):
    """A read-only mapping that is not a dict."""

    def __init__(self, *args, **kwargs):
        self._items = dict(*args, **kwargs)

    def __getitem__(self, key):
        return self._items[key]

    def __iter__(self):
        return iter(self._items)

    def __len__(self):
        return len(self._items)


class PairsMap(collections.abc.Mapping):
    """A mapping whose keys() and values() are given as is, so they can repeat or disagree."""

    def __init__(self, keys, values):
        self._keys = keys
        self._values = values

    def __getitem__(self, key):
        return self._values[self._keys.index(key)]

    def __iter__(self):
        return iter(self._keys)

    def __len__(self):
        return len(self._keys)

    def keys(self):
        return list(self._keys)

    def values(self):
        return list(self._values)


class Commands(collections.abc.Sequence):
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, *items):
        self._items = items

    def __getitem__(self, index):
        return self._items[index]

    def __len__(self):
        return len(self._items)


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


class Truth:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        if isinstance(self.value, Exception):
            raise self.value
        return self.value


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no text")


class RaisingKeys(FrozenMap):
    def keys(self):
        raise KeyError("keys refused")


class Text(str):
    pass


class Number(int):
    pass


def sent_line(fake):
    """The last request line the client wrote, without its line feed."""
    data = fake.received()
    assert data.endswith(b"\n")
    return data[:-1].rsplit(b"\n", 1)[-1].decode()


def command_text(line):
    """A request line without its req_id, to compare with the expected command text."""
    prefix, _, rest = line.partition(",")
    assert prefix.startswith('{"req_id":')
    return "{" + rest


SCREEN_READ_3 = '{"type":"ScreenRead","payload":{"id":3,"history":false}}'
SCREEN_READ_3_HISTORY = '{"type":"ScreenRead","payload":{"id":3,"history":true}}'

ACCEPTED = [
    # Truth values on the normal path: None, 0, "" and empty containers are false.
    ("history missing", {"type": "ScreenRead", "payload": {"id": 3}}, SCREEN_READ_3),
    ("history None", {"type": "ScreenRead", "payload": {"id": 3, "history": None}}, SCREEN_READ_3),
    ("history 0", {"type": "ScreenRead", "payload": {"id": 3, "history": 0}}, SCREEN_READ_3),
    ("history empty str", {"type": "ScreenRead", "payload": {"id": 3, "history": ""}},
     SCREEN_READ_3),
    ("history empty list", {"type": "ScreenRead", "payload": {"id": 3, "history": []}},
     SCREEN_READ_3),
    ("history 'yes'", {"type": "ScreenRead", "payload": {"id": 3, "history": "yes"}},
     SCREEN_READ_3_HISTORY),
    ("history __bool__", {"type": "ScreenRead", "payload": {"id": 3, "history": Truth(True)}},
     SCREEN_READ_3_HISTORY),
    # Payload first: read once the tag is known, with exact kinds.
    ("payload first", {"payload": {"id": 3, "history": True}, "type": "ScreenRead"},
     SCREEN_READ_3_HISTORY),
    ("payload first, history missing", {"payload": {"id": 3}, "type": "ScreenRead"},
     SCREEN_READ_3),
    ("payload first, bytes as text", {"payload": {"id": 1, "text": b"hi"}, "type": "ScreenWrite"},
     '{"type":"ScreenWrite","payload":{"id":1,"text":"hi"}}'),
    ("payload first, batch of a tuple",
     {"payload": {"commands": ({"type": "List", "payload": {}},), "parallel": False},
      "type": "Batch"},
     '{"type":"Batch","payload":{"commands":[{"type":"List","payload":{"all":false}}],'
     '"parallel":false}}'),
    # Integers: int subclasses, bool and __index__ objects, up to each member's limit.
    ("id 4294967295", {"type": "ScreenRead", "payload": {"id": 4294967295}},
     '{"type":"ScreenRead","payload":{"id":4294967295,"history":false}}'),
    ("id __index__", {"type": "ScreenRead", "payload": {"id": Index(3)}}, SCREEN_READ_3),
    ("id int subclass", {"type": "ScreenRead", "payload": {"id": Number(3)}}, SCREEN_READ_3),
    ("id True", {"type": "ScreenDiff", "payload": {"id": True}},
     '{"type":"ScreenDiff","payload":{"id":1}}'),
    ("u64 maximum", {"type": "Wait", "payload": {"timeout_ms": 2**64 - 1}},
     '{"type":"Wait","payload":{"timeout_ms":18446744073709551615}}'),
    ("u16 maximum", {"type": "Spawn", "payload": {"title": "t", "rows": 65535}},
     '{"type":"Spawn","payload":{"title":"t","rows":65535}}'),
    # Optional members: None leaves them absent.
    ("spawn title only", {"type": "Spawn", "payload": {"title": "t", "cols": None, "env": None}},
     '{"type":"Spawn","payload":{"title":"t"}}'),
    ("spawn members",
     {"type": "Spawn",
      "payload": {"extract_pattern": "(?P<n>x)", "title": Text("sh"), "cols": Index(120),
                  "env": FrozenMap(A="1"), "wait": 1, "visible": "", "max_lines": 10,
                  "command": "bash", "timeout_ms": 5, "rows": 40, "semantic": True}},
     '{"type":"Spawn","payload":{"title":"sh","command":"bash","timeout_ms":5,"max_lines":10,'
     '"visible":false,"cols":120,"rows":40,"env":{"A":"1"},"wait":true,"semantic":true,'
     '"extract_pattern":"(?P<n>x)"}}'),
    ("close without id", {"type": "ScreenClose", "payload": {"id": None}},
     '{"type":"ScreenClose","payload":{"id":null,"target":"single"}}'),
    ("list of empty payload", {"type": "List", "payload": {}},
     '{"type":"List","payload":{"all":false}}'),
    ("hello", {"type": "Hello", "payload": {"client_version": "x"}},
     '{"type":"Hello","payload":{"client_version":"x"}}'),
    ("text escaped", {"type": "ScreenWrite", "payload": {"id": 1, "text": "d\u00e9\t\x01\r"}},
     '{"type":"ScreenWrite","payload":{"id":1,"text":"d\u00e9\\t\\u0001\\r"}}'),
    # The tag named by a one-key dict.
    ("type as dict", {"type": {"ScreenDiff": None}, "payload": {"id": 2}},
     '{"type":"ScreenDiff","payload":{"id":2}}'),
    # Mappings that are not dicts, for the command and for its payload.
    ("mapping command", FrozenMap(type="GetProcessState", payload=FrozenMap(id=7)),
     '{"type":"GetProcessState","payload":{"id":7}}'),
    # Keys other than the record's are skipped without looking at their values, ASCII or not.
    ("extra keys",
     {"comment": object(), "type": "MatchAll", "x" * 40: object(),
      "payload": {"pattern": "p", "t\u00eftle": object(), "zz": object()}, "tag": object()},
     '{"type":"MatchAll","payload":{"pattern":"p"}}'),
    # Commands: a list, a tuple or another sequence; batches nest.
    ("batch of a custom sequence",
     {"type": "Batch", "payload": {"commands": Commands({"type": "Inspect", "payload": {}}),
                                   "stop_on_error": True, "visible": None}},
     '{"type":"Batch","payload":{"commands":[{"type":"Inspect","payload":{"assurance":false}}],'
     '"stop_on_error":true}}'),
    ("batch in a batch",
     {"type": "Batch",
      "payload": {"commands": [{"type": "Batch", "payload": {"commands": []}},
                               {"type": "Takeover", "payload": {"version": "2"}}]}},
     '{"type":"Batch","payload":{"commands":[{"type":"Batch","payload":{"commands":[]}},'
     '{"type":"Takeover","payload":{"version":"2"}}]}}'),
]


@pytest.mark.parametrize("command,expected", [case[1:] for case in ACCEPTED],
                         ids=[case[0] for case in ACCEPTED])
def test_command_sent_as(client, fake, command, expected):
    result = client.execute(command)
    assert result == {"status": "success", "duration_ms": 0}
    assert command_text(sent_line(fake)) == expected


def test_both_orders_send_the_same_line_when_kinds_are_exact(client, fake):
    lines = []
    for command in ({"type": "WaitUntil", "payload": {"id": 1, "pattern": "\\$", "timeout_ms": 9}},
                    {"payload": {"timeout_ms": 9, "pattern": "\\$", "id": 1}, "type": "WaitUntil"}):
        client.execute(command)
        lines.append(command_text(sent_line(fake)))
    assert lines[0] == lines[1] == (
        '{"type":"WaitUntil","payload":{"id":1,"pattern":"\\\\$","timeout_ms":9}}')


def test_payload_before_type_needs_exact_kinds(client, fake):
    payload = {"id": 3, "history": 1}
    client.execute({"type": "ScreenRead", "payload": payload})
    assert command_text(sent_line(fake)) == SCREEN_READ_3_HISTORY
    with pytest.raises(RuntimeError) as raised:
        client.execute({"payload": payload, "type": "ScreenRead"})
    assert str(raised.value) == (
        "Invalid command format: invalid type: integer `1`, expected a boolean")
    assert len(fake.requests()) == 2


def nested_batch(levels):
    command = {"type": "List", "payload": {}}
    for _ in range(levels):
        command = {"type": "Batch", "payload": {"commands": [command]}}
    return command


def self_containing_batch():
    command = {"type": "Batch", "payload": {"commands": []}}
    command["payload"]["commands"].append(command)
    return command


def deep_list(levels):
    value = []
    for _ in range(levels):
        value = [value]
    return value


UNKNOWN_VARIANT = (
    "unknown variant `screenread`, expected one of `Hello`, `Spawn`, `ScreenWrite`, "
    "`ScreenRead`, `ScreenControl`, `ScreenClose`, `List`, `Wait`, `WaitUntil`, "
    "`WaitUntilStable`, `ScreenDiff`, `Batch`, `GetProcessState`, `MatchAll`, `Inspect`, "
    "`Takeover`, `Extract`")
OUT_OF_RANGE = "OverflowError: out of range integral type conversion attempted"

REFUSED = [
    ("None", None, "unexpected type: 'NoneType' object cannot be converted to 'Mapping'"),
    ("list as command", [], "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("no type", {}, "missing field `type`"),
    ("no payload", {"type": "ScreenRead"}, "missing field `payload`"),
    ("repeated type", PairsMap(["type", "payload", "type"], ["List", {}, "List"]),
     "duplicate field `type`"),
    ("unknown variant", {"type": "screenread", "payload": {}}, UNKNOWN_VARIANT),
    ("type an int", {"type": 1, "payload": {}}, "expected either a str or dict for enum"),
    ("type a mapping", {"type": FrozenMap(List=1), "payload": {}},
     "expected either a str or dict for enum"),
    ("type an empty dict", {"type": {}, "payload": {}},
     "expected tagged enum dict to have exactly 1 key"),
    ("type a two-key dict", {"type": {"List": 1, "Wait": 2}, "payload": {}},
     "expected tagged enum dict to have exactly 1 key"),
    ("command key not str", {1: "x", "type": "List", "payload": {}},
     "dict keys must have type str"),
    ("payload key not str", {"type": "ScreenRead", "payload": {"id": 3, 7: 1}},
     "dict keys must have type str"),
    ("payload a list", {"type": "ScreenRead", "payload": [3]},
     "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("missing title", {"type": "Spawn", "payload": {"cols": 80}}, "missing field `title`"),
    ("id 4294967296", {"type": "ScreenRead", "payload": {"id": 4294967296}}, OUT_OF_RANGE),
    ("cols 65536", {"type": "Spawn", "payload": {"title": "t", "cols": 65536}}, OUT_OF_RANGE),
    ("id a float", {"type": "ScreenRead", "payload": {"id": 1.5}},
     "TypeError: 'float' object cannot be interpreted as an integer"),
    ("id a str", {"type": "ScreenRead", "payload": {"id": "3"}},
     "TypeError: 'str' object cannot be interpreted as an integer"),
    ("id without __index__", {"type": "ScreenRead", "payload": {"id": Truth(None)}},
     "TypeError: 'Truth' object cannot be interpreted as an integer"),
    ("text an int", {"type": "ScreenWrite", "payload": {"id": 1, "text": 5}},
     "unexpected type: 'int' object cannot be converted to 'PyString'"),
    ("text bytes", {"type": "ScreenWrite", "payload": {"id": 1, "text": b"x"}},
     "unexpected type: 'bytes' object cannot be converted to 'PyString'"),
    ("env a list", {"type": "Spawn", "payload": {"title": "t", "env": [("A", "1")]}},
     "unexpected type: 'list' object cannot be converted to 'Mapping'"),
    ("env value an int", {"type": "Spawn", "payload": {"title": "t", "env": {"A": 1}}},
     "unexpected type: 'int' object cannot be converted to 'PyString'"),
    ("env key an int", {"type": "Spawn", "payload": {"title": "t", "env": {1: "A"}}},
     "dict keys must have type str"),
    ("commands an int", {"type": "Batch", "payload": {"commands": 5}},
     "unexpected type: 'int' object cannot be converted to 'Sequence'"),
    ("commands a dict", {"type": "Batch", "payload": {"commands": {"type": "List"}}},
     "unexpected type: 'dict' object cannot be converted to 'Sequence'"),
    ("commands holding None", {"type": "Batch", "payload": {"commands": [None]}},
     "unexpected type: 'NoneType' object cannot be converted to 'Mapping'"),
    ("nested command unknown",
     {"type": "Batch", "payload": {"commands": [{"type": "List", "payload": {}},
                                                {"type": "screenread", "payload": {}}]}},
     UNKNOWN_VARIANT),
    ("__bool__ raises", {"type": "List", "payload": {"all": Truth(ValueError("no truth"))}},
     "ValueError: no truth"),
    ("exception without text", {"type": "List", "payload": {"all": Truth(Unprintable())}},
     "Unprintable: <exception str() failed>"),
    ("keys() raises", RaisingKeys(type="List", payload={}), "KeyError: 'keys refused'"),
    ("keys and values disagree", PairsMap(["type", "payload"], ["List"]),
     "the keys and values of the mapping differ in number"),
    # Payload first: the tree is read with exact kinds, and only what a tree can hold is taken.
    ("payload first, id True", {"payload": {"id": True}, "type": "ScreenDiff"},
     "invalid type: boolean `true`, expected u32"),
    ("payload first, object", {"payload": {"id": object()}, "type": "ScreenDiff"},
     "unsupported type object"),
    ("payload first, __index__", {"payload": {"id": Index(3)}, "type": "ScreenDiff"},
     "unsupported type Index"),
    ("payload first, above u64", {"payload": {"id": 2**64}, "type": "ScreenDiff"},
     OUT_OF_RANGE),
    ("payload first, below i64", {"payload": {"id": -2**63 - 1}, "type": "ScreenDiff"},
     OUT_OF_RANGE),
    ("payload first, key not str", {"payload": {"id": 1, 2: 3}, "type": "ScreenDiff"},
     "dict keys must have type str"),
    # Nesting is bounded, so a command that holds itself fails instead of recursing forever.
    ("batch holding itself", self_containing_batch(), "nested more than 127 levels deep"),
]


@pytest.mark.parametrize("command,message", [case[1:] for case in REFUSED],
                         ids=[case[0] for case in REFUSED])
def test_command_refused_with(client, fake, command, message):
    with pytest.raises(RuntimeError) as raised:
        client.execute(command)
    assert str(raised.value) == "Invalid command format: " + message
    assert len(fake.requests()) == 1  # only the greeting went out


@pytest.mark.parametrize("command,prefix", [
    ({"type": "ScreenRead", "payload": {"id": -1}}, "OverflowError: "),
    ({"type": "Wait", "payload": {"timeout_ms": 2**64}}, "OverflowError: "),
    ({"type": "\ud800", "payload": {}}, "UnicodeEncodeError: "),
    ({"type": "List", "\ud800": 1, "payload": {}}, "UnicodeEncodeError: "),
])
def test_interpreter_errors_keep_their_type(client, command, prefix):
    with pytest.raises(RuntimeError) as raised:
        client.execute(command)
    message = str(raised.value)
    assert message.startswith("Invalid command format: " + prefix)
    assert message != "Invalid command format: " + OUT_OF_RANGE
    assert "<exception str() failed>" not in message


def test_nesting_is_bounded_at_127_levels(client, fake):
    # The command is level 1 and its payload level 2, so the outer list of deep_list(124) is level
    # 3 and its innermost list level 127: still read (and refused for its kind), one more is not.
    refused = []
    for levels in (124, 125):
        with pytest.raises(RuntimeError) as raised:
            client.execute({"payload": {"id": deep_list(levels)}, "type": "ScreenDiff"})
        refused.append(str(raised.value))
    assert refused == ["Invalid command format: invalid type: sequence, expected u32",
                       "Invalid command format: nested more than 127 levels deep"]
    # Each batch adds three levels (command, payload, commands): 41 of them around a List put
    # the List's payload at level 125, 42 at level 128.
    client.execute(nested_batch(41))
    assert fake.requests()[-1]["type"] == "Batch"
    with pytest.raises(RuntimeError, match="nested more than 127 levels deep"):
        client.execute(nested_batch(42))


def test_batch_items_use_the_same_conversion(client, fake):
    client.batch([FrozenMap(type="ScreenDiff", payload={"id": Index(4)}),
                  {"payload": {"id": 5}, "type": "ScreenDiff"}])
    assert command_text(sent_line(fake)) == (
        '{"type":"Batch","payload":{"commands":[{"type":"ScreenDiff","payload":{"id":4}},'
        '{"type":"ScreenDiff","payload":{"id":5}}]}}')
    with pytest.raises(RuntimeError) as raised:
        client.batch([{"type": "List", "payload": {}}, {"type": "ScreenRead", "payload": {"id": -1}}])
    assert str(raised.value).startswith("Invalid command in batch: OverflowError: ")


def test_failed_conversion_leaves_client_usable(client, fake):
    with pytest.raises(RuntimeError):
        client.execute({"type": "List", "payload": {"all": Truth(ValueError("no"))}})
    # A Python error left set by the conversion would surface here as a SystemError.
    assert client.execute({"type": "List", "payload": {}}) == {"status": "success",
                                                              "duration_ms": 0}
    assert [request["type"] for request in fake.requests()] == ["Hello", "List"]


ALL_MEMBERS = {
    # Given in reverse order: the dict follows the record's order, not the line's.
    "max_mem_mb": 2**64 - 1, "max_terminals": 4294967295, "pool_size": 2,
    "active_terminals": 1, "stall_index": 0.1, "handle_count": 12, "mem_usage_mb": 0,
    "extracted": [{"n": "1"}], "summary": "s", "matches": [{"certain": False, "matched": True,
                                                             "id": 3}],
    "exit_code": -1, "running": False, "version": "v", "sub_results": [{"status": "error"}],
    "error": "", "content": "d\u00e9j\u00e0\n", "id": 7, "ready_ms": 5, "spawn_ms": 4,
}


def test_result_holds_every_member_in_declaration_order(client, fake):
    fake.respond(duration_ms=3, **ALL_MEMBERS)
    result = client.execute({"type": "List", "payload": {}})
    assert list(result) == [
        "status", "duration_ms", "spawn_ms", "ready_ms", "id", "content", "error", "sub_results",
        "version", "running", "exit_code", "matches", "summary", "extracted", "mem_usage_mb",
        "handle_count", "stall_index", "active_terminals", "pool_size", "max_terminals",
        "max_mem_mb"]
    assert result == dict(ALL_MEMBERS, status="success", duration_ms=3,
                          stall_index=0.10000000149011612,
                          sub_results=[{"status": "error", "duration_ms": 0}])
    assert list(result["matches"][0]) == ["id", "matched", "certain"]
    assert type(result["running"]) is bool and type(result["stall_index"]) is float


@pytest.mark.parametrize("members,expected", [
    ({}, {"status": "success", "duration_ms": 0}),
    # Nulls are absent members, never None.
    ({"id": None, "content": None, "matches": None, "stall_index": None},
     {"status": "success", "duration_ms": 0}),
    ({"stall_index": 1e-45}, {"status": "success", "duration_ms": 0,
                              "stall_index": 1.401298464324817e-45}),
    ({"extracted": [], "sub_results": []},
     {"status": "success", "duration_ms": 0, "sub_results": [], "extracted": []}),
    ({"extracted": [{}, {"a": "", "b": "\u00e9"}]},
     {"status": "success", "duration_ms": 0, "extracted": [{}, {"a": "", "b": "\u00e9"}]}),
    ({"sub_results": [{"status": "success", "duration_ms": 1,
                       "sub_results": [{"status": "error", "error": "e", "req_id": 9}]},
                      {"status": "error", "exit_code": -2147483648}]},
     {"status": "success", "duration_ms": 0,
      "sub_results": [{"status": "success", "duration_ms": 1,
                       "sub_results": [{"status": "error", "duration_ms": 0, "error": "e"}]},
                      {"status": "error", "duration_ms": 0, "exit_code": -2147483648}]}),
])
def test_result_as_dict(client, fake, members, expected):
    fake.respond(**members)
    result = client.execute({"type": "List", "payload": {}})
    assert result == expected
    assert list(result) == list(expected)


def test_other_methods_return_the_same_dict(client, fake):
    fake.respond(version="9", active_terminals=2, stall_index=0.1)
    assert client.get_info() == {"status": "success", "duration_ms": 0, "version": "9",
                                 "stall_index": 0.10000000149011612, "active_terminals": 2}
    fake.respond(id=4, spawn_ms=1, content="ok")
    result = client.spawn("t", wait=True)
    assert result == {"status": "success", "duration_ms": 0, "spawn_ms": 1, "id": 4,
                      "content": "ok"}
    assert list(result) == ["status", "duration_ms", "spawn_ms", "id", "content"]


def timed_execute(client, command):
    start = time.perf_counter()
    result = client.execute(command)
    return result, time.perf_counter() - start


@pytest.mark.parametrize("member,entry,expected_entry", [
    ("extracted", {"name": "n", "value": "v"}, {"name": "n", "value": "v"}),
    ("sub_results", {"status": "success", "duration_ms": 1, "content": "c"},
     {"status": "success", "duration_ms": 1, "content": "c"}),
])
def test_large_replies_convert_quickly(client, fake, member, entry, expected_entry):
    count = 10_000
    fake.respond_raw('{"req_id":{req_id},"status":"success","%s":%s}\n'
                     % (member, json.dumps([entry] * count, separators=(",", ":"))))
    result, seconds = timed_execute(client, {"type": "List", "payload": {}})
    assert len(result[member]) == count
    assert result[member][0] == result[member][-1] == expected_entry
    # Linear work takes milliseconds; the bound only catches work that grows with the square.
    assert seconds < 2.0


def test_large_batch_converts_quickly(client, fake):
    count = 10_000
    commands = [{"type": "ScreenRead", "payload": {"id": i}} for i in range(count)]
    _, seconds = timed_execute(client, {"type": "Batch", "payload": {"commands": commands}})
    sent = json.loads(sent_line(fake))
    assert len(sent["payload"]["commands"]) == count
    assert sent["payload"]["commands"][-1]["payload"] == {"id": count - 1, "history": False}
    assert seconds < 2.0
