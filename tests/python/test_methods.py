"""The eleven methods: the exact line each one writes and the value each one returns."""

import sys
import threading

import pytest

import kelto_python


def last_line(fake):
    """The last request line the client wrote, without its req_id and line feed."""
    line = fake.received().split(b"\n")[-2].decode()
    assert line.startswith('{"req_id":')
    return "{" + line[line.index(",") + 1:]


@pytest.mark.parametrize("call, line", [
    (lambda c: c.spawn("shell"), '{"type":"Spawn","payload":{"title":"shell"}}'),
    (lambda c: c.spawn("shell", "cmd.exe", cols=120),
     '{"type":"Spawn","payload":{"title":"shell","command":"cmd.exe","cols":120}}'),
    (lambda c: c.spawn("t", None, None, None, None, None, None, None, None, None, None, None),
     '{"type":"Spawn","payload":{"title":"t"}}'),
    (lambda c: c.spawn("t", "c", 18446744073709551615, 4294967295, False, 0, 65535, {"A": "1"},
                       False, True, "(?P<n>x)"),
     '{"type":"Spawn","payload":{"title":"t","command":"c","timeout_ms":18446744073709551615,'
     '"max_lines":4294967295,"visible":false,"cols":0,"rows":65535,"env":{"A":"1"},'
     '"wait":false,"semantic":true,"extract_pattern":"(?P<n>x)"}}'),
    (lambda c: c.spawn("t", env={}), '{"type":"Spawn","payload":{"title":"t","env":{}}}'),
    (lambda c: c.spawn("t", callback=lambda result: None),
     '{"type":"Spawn","payload":{"title":"t"}}'),
    (lambda c: c.get_info(), '{"type":"Inspect","payload":{"assurance":false}}'),
    (lambda c: c.get_info(assurance=True), '{"type":"Inspect","payload":{"assurance":true}}'),
    (lambda c: c.write(3, "dir\r"), '{"type":"ScreenWrite","payload":{"id":3,"text":"dir\\r"}}'),
    (lambda c: c.write(3, ""), '{"type":"ScreenWrite","payload":{"id":3,"text":""}}'),
    (lambda c: c.write(3, "\x1b[A\x01\t/\u00e9\"\\"),
     '{"type":"ScreenWrite","payload":{"id":3,"text":"\\u001b[A\\u0001\\t/\u00e9\\"\\\\"}}'),
    (lambda c: c.read(3), '{"type":"ScreenRead","payload":{"id":3,"history":false}}'),
    (lambda c: c.read(3, True), '{"type":"ScreenRead","payload":{"id":3,"history":true}}'),
    (lambda c: c.wait_until(1, "", 0),
     '{"type":"WaitUntil","payload":{"id":1,"pattern":"","timeout_ms":0}}'),
    (lambda c: c.wait_until_stable(1, 500, 100),
     '{"type":"WaitUntilStable","payload":{"id":1,"stable_ms":500,"timeout_ms":100}}'),
    (lambda c: c.screen_diff(4294967295), '{"type":"ScreenDiff","payload":{"id":4294967295}}'),
    (lambda c: c.extract(1, r"(?P<n>\d+)"),
     '{"type":"Extract","payload":{"id":1,"pattern":"(?P<n>\\\\d+)","history":true}}'),
    (lambda c: c.extract(1, "p", False),
     '{"type":"Extract","payload":{"id":1,"pattern":"p","history":false}}'),
    (lambda c: c.close(3), '{"type":"ScreenClose","payload":{"id":3,"target":"single"}}'),
    (lambda c: c.execute({"type": "List", "payload": {}}), '{"type":"List","payload":{"all":false}}'),
    (lambda c: c.batch([{"type": "ScreenWrite", "payload": {"id": 3, "text": "dir\r"}},
                        {"type": "ScreenRead", "payload": {"id": 3}}], stop_on_error=True),
     '{"type":"Batch","payload":{"commands":[{"type":"ScreenWrite","payload":{"id":3,'
     '"text":"dir\\r"}},{"type":"ScreenRead","payload":{"id":3,"history":false}}],'
     '"stop_on_error":true}}'),
    (lambda c: c.batch([]), '{"type":"Batch","payload":{"commands":[]}}'),
    (lambda c: c.batch([], None, None, None), '{"type":"Batch","payload":{"commands":[]}}'),
    # The keywords come as stop_on_error, parallel, visible; the record's order differs.
    (lambda c: c.batch([], True, False, True),
     '{"type":"Batch","payload":{"commands":[],"stop_on_error":true,"visible":true,'
     '"parallel":false}}'),
])
def test_the_line_each_method_writes(client, fake, call, line):
    call(client)
    assert last_line(fake) == line


@pytest.mark.parametrize("call, members, expected", [
    (lambda c: c.spawn("t"), {"id": 7, "spawn_ms": 3}, 7),
    (lambda c: c.spawn("t"), {}, 0),
    (lambda c: c.spawn("t", wait=False), {"id": 7}, 7),
    (lambda c: c.spawn("t", wait=None), {"id": 7}, 7),
    (lambda c: c.spawn("t", wait=True), {"id": 7, "ready_ms": 5},
     {"status": "success", "duration_ms": 0, "ready_ms": 5, "id": 7}),
    (lambda c: c.write(1, "x"), {"content": "ignored"}, None),
    (lambda c: c.close(1), {"content": "ignored"}, None),
    (lambda c: c.read(1), {"content": "C:\\>", "id": 9}, "C:\\>"),
    (lambda c: c.read(1), {}, ""),
    (lambda c: c.wait_until(1, "p", 0), {"content": "found"}, "found"),
    (lambda c: c.wait_until(1, "p", 0), {}, ""),
    (lambda c: c.wait_until_stable(1, 1, 1), {"content": "calm"}, "calm"),
    (lambda c: c.wait_until_stable(1, 1, 1), {"content": ""}, ""),
    (lambda c: c.screen_diff(1), {"content": "+a"}, "+a"),
    (lambda c: c.screen_diff(1), {}, ""),
    (lambda c: c.get_info(), {}, {"status": "success", "duration_ms": 0}),
    (lambda c: c.get_info(), {"version": "1.2", "active_terminals": 2, "max_mem_mb": 512},
     {"status": "success", "duration_ms": 0, "version": "1.2", "active_terminals": 2,
      "max_mem_mb": 512}),
    (lambda c: c.extract(1, "p"), {}, []),
    (lambda c: c.extract(1, "p"), {"extracted": []}, []),
    (lambda c: c.extract(1, "p"), {"extracted": [{"a": "1", "b": "2"}, {"a": "3"}],
                                   "content": "ignored"},
     [{"a": "1", "b": "2"}, {"a": "3"}]),
    (lambda c: c.execute({"type": "List", "payload": {}}), {"summary": "2 terminals"},
     {"status": "success", "duration_ms": 0, "summary": "2 terminals"}),
    # A successful batch is returned whole, failed sub-results included.
    (lambda c: c.batch([{"type": "ScreenRead", "payload": {"id": 1}}] * 2),
     {"sub_results": [{"status": "success", "duration_ms": 1, "content": "a"},
                      {"status": "error", "duration_ms": 2, "error": "gone"}]},
     {"status": "success", "duration_ms": 0,
      "sub_results": [{"status": "success", "duration_ms": 1, "content": "a"},
                      {"status": "error", "duration_ms": 2, "error": "gone"}]}),
])
def test_the_value_each_method_returns(client, fake, call, members, expected):
    fake.respond(**members)
    result = call(client)
    assert result == expected
    assert type(result) is type(expected)


def test_get_info_asks_afresh_each_time(client, fake):
    fake.respond(version="1")
    fake.respond(version="2")
    assert client.get_info()["version"] == "1"
    assert client.get_info()["version"] == "2"
    assert [r["type"] for r in fake.requests()] == ["Hello", "Inspect", "Inspect"]


# ---- spawn's callback -----------------------------------------------------------------------

@pytest.mark.parametrize("returned, text", [
    (None, "null"),
    ("x", '"x"'),
    ({"a": [1, 2.5, True]}, '{"a": [1, 2.5, true]}'),
    ("\u00e9", '"\\u00e9"'),
])
def test_callback_result_comes_back_as_json_text(client, fake, returned, text):
    fake.respond(id=4, ready_ms=2)
    calls = []

    def callback(result):
        calls.append((result, threading.get_ident()))
        return returned

    assert client.spawn("t", callback=callback) == text
    assert calls == [({"status": "success", "duration_ms": 0, "ready_ms": 2, "id": 4},
                      threading.get_ident())]


def test_callback_wins_over_wait(client, fake):
    assert client.spawn("t", wait=True, callback=lambda result: result["status"]) == '"success"'


def test_non_callable_callback_fails_after_the_session_exists(client, fake):
    fake.respond(id=4)
    with pytest.raises(TypeError) as caught:
        client.spawn("t", callback=5)
    assert str(caught.value) == "Provided callback is not callable"
    # The session was created and nothing closed it.
    assert [r["type"] for r in fake.requests()] == ["Hello", "Spawn"]


def test_failed_spawn_reports_the_failure_not_the_callback(client, fake):
    fake.respond(status="error", error="no room")
    with pytest.raises(RuntimeError) as caught:
        client.spawn("t", callback=5)
    assert str(caught.value) == "Spawn failed: no room"


def test_callback_that_raises(client, fake):
    def callback(result):
        raise ValueError("inside")

    with pytest.raises(RuntimeError) as caught:
        client.spawn("t", callback=callback)
    assert str(caught.value) == "Python callback execution failed"


def test_callback_value_json_cannot_represent(client, fake):
    with pytest.raises(TypeError, match="not JSON serializable"):
        client.spawn("t", callback=lambda result: object())


@pytest.mark.parametrize("status", ["success", "error"])
def test_spawn_keeps_no_reference_to_the_callback(client, fake, status):
    def callback(result):
        return None

    before = sys.getrefcount(callback)
    fake.respond(status=status)
    try:
        client.spawn("t", callback=callback)
    except RuntimeError:
        pass
    assert sys.getrefcount(callback) == before


# ---- execute and batch ----------------------------------------------------------------------

COMMANDS = [{"type": "ScreenWrite", "payload": {"id": 3, "text": "ls\n"}},
            {"type": "ScreenRead", "payload": {"id": 3, "history": True}}]


class CommandSequence:
    """A sequence that is neither a list nor a tuple."""

    def __init__(self, items):
        self.items = items

    def __len__(self):
        return len(self.items)

    def __getitem__(self, index):
        return self.items[index]


@pytest.mark.parametrize("commands", [
    list(COMMANDS), tuple(COMMANDS), CommandSequence(COMMANDS)], ids=["list", "tuple", "sequence"])
def test_batch_takes_any_sequence(client, fake, commands):
    client.batch(commands, parallel=True)
    assert last_line(fake) == (
        '{"type":"Batch","payload":{"commands":[{"type":"ScreenWrite","payload":{"id":3,'
        '"text":"ls\\n"}},{"type":"ScreenRead","payload":{"id":3,"history":true}}],'
        '"parallel":true}}')


def test_execute_of_a_batch_sends_what_batch_sends(client, fake):
    client.batch(COMMANDS, stop_on_error=False, visible=True)
    client.execute({"type": "Batch", "payload": {"commands": COMMANDS, "stop_on_error": False,
                                                "visible": True}})
    lines = fake.received().split(b"\n")
    assert lines[1].replace(b'"req_id":2', b"") == lines[2].replace(b'"req_id":3', b"")


def test_batch_with_an_invalid_item_sends_nothing(client, fake):
    with pytest.raises(RuntimeError) as caught:
        client.batch([COMMANDS[0], {"type": "Nope", "payload": {}}])
    assert str(caught.value).startswith("Invalid command in batch: unknown variant `Nope`")
    assert [r["type"] for r in fake.requests()] == ["Hello"]


@pytest.mark.parametrize("command, message", [
    (None, "unexpected type: 'NoneType' object cannot be converted to 'Mapping'"),
    ({"payload": {}}, "missing field `type`"),
])
def test_execute_with_an_invalid_command_sends_nothing(client, fake, command, message):
    with pytest.raises(RuntimeError) as caught:
        client.execute(command)
    assert str(caught.value) == "Invalid command format: " + message
    assert [r["type"] for r in fake.requests()] == ["Hello"]


def test_batch_items_are_released(client, fake):
    item = {"type": "ScreenRead", "payload": {"id": 1}}
    bad = {"type": "Nope", "payload": {}}
    before = sys.getrefcount(item), sys.getrefcount(bad)
    client.batch([item, item])
    with pytest.raises(RuntimeError):
        client.batch([item, bad, item])
    assert (sys.getrefcount(item), sys.getrefcount(bad)) == before
