"""The connection as the module sees it: the greeting, request ids, matching replies to callers,
lines that are not replies, and a connection that goes away."""

import concurrent.futures

import pytest

import kelto_python

GREETING = b'{"req_id":1,"type":"Hello","payload":{"client_version":"kelto-client"}}\n'
REPLY = '{"req_id":{req_id},"status":"success","duration_ms":0,"content":"right"}'
WAIT_S = 10


def test_greeting_is_request_one_and_the_first_call_is_request_two(client, fake):
    assert client.read(3) == ""
    assert fake.received() == (
        GREETING + b'{"req_id":2,"type":"ScreenRead","payload":{"id":3,"history":false}}\n')


def test_request_ids_count_up_by_one(client, fake):
    for _ in range(3):
        client.screen_diff(1)
    assert [r["req_id"] for r in fake.requests()] == [1, 2, 3, 4]


@pytest.mark.parametrize("items", [
    pytest.param([REPLY + "\n"], id="plain"),
    pytest.param([REPLY + "\r\n"], id="crlf"),
    pytest.param(["  " + REPLY + " \t\r\n"], id="white-space-around"),
    pytest.param(['{"req_id":999,"status":"success","duration_ms":0,"content":"wrong"}\n',
                  REPLY + "\n"], id="unknown-id-first"),
    pytest.param(['{"status":"success","duration_ms":0,"content":"wrong"}\n', REPLY + "\n"],
                 id="reply-without-id-first"),
    pytest.param(['{"type":"Progress","payload":{"req_id":{req_id},"token":null,'
                  '"percentage":50,"msg":"half"}}\n', REPLY + "\n"], id="progress-event-first"),
    pytest.param(['["TerminalOutput",{"id":1,"content":"wrong"}]\n', REPLY + "\n"],
                 id="array-event-first"),
    # A line that decodes both as an event and as a reply is an event.
    pytest.param(['{"type":"TerminalOutput","payload":{"id":1,"content":"x"},"req_id":{req_id},'
                  '"status":"success","duration_ms":0,"content":"wrong"}\n', REPLY + "\n"],
                 id="event-and-reply-is-event"),
    pytest.param(["\n", "   \r\n", "\t\n", REPLY + "\n"], id="blank-lines-first"),
    pytest.param(["not json at all\n", "[1,2,3]\n", '{"status":"ok"}\n', REPLY + "\n"],
                 id="junk-lines-first"),
    pytest.param(['{"req_id":{req_id},"status":"succ', 'ess","duration_ms":0,', '"content":"right"}',
                  "\n"], id="split-writes"),
    pytest.param(['\n{"req_id":999,"status":"success","duration_ms":0}\n'
                  '{"type":"TerminalOutput","payload":{"id":1,"content":"x"}}\n' + REPLY + "\n"],
                 id="merged-write"),
])
def test_only_the_matching_reply_completes_the_call(client, fake, items):
    fake.respond_raw(*items)
    assert client.read(1) == "right"
    # The connection is still in step afterwards.
    fake.respond(content="next")
    assert client.read(1) == "next"


def test_replies_out_of_order_reach_their_callers(client, fake):
    callers = 8
    fake.hold(callers)
    for _ in range(callers):
        fake.respond_raw('{"req_id":{req_id},"status":"success","duration_ms":0,'
                         '"content":"for {req_id}"}\n')
    with concurrent.futures.ThreadPoolExecutor(callers) as pool:
        futures = {pool.submit(client.read, terminal): terminal for terminal in range(callers)}
        results = {futures[f]: f.result(timeout=WAIT_S) for f in futures}
    # Each caller got the reply that carries its own request's id.
    requests = fake.requests()[1:]
    assert len(requests) == callers
    for request in requests:
        assert results[request["payload"]["id"]] == "for %d" % request["req_id"]


def test_a_large_reply_arrives_whole(client, fake):
    content = "x" * (3 * 1024 * 1024) + "\u00e9\u4e2d"
    fake.respond(content=content)
    assert client.read(1) == content


def test_a_final_reply_without_line_feed_is_delivered_at_end_of_stream(client, fake):
    fake.respond_raw('{"req_id":{req_id},"status":"success","duration_ms":0,"content":"last"}')
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.read, 1)
        fake.wait_requests(2)
        fake.close_connection()
        assert future.result(timeout=WAIT_S) == "last"


@pytest.mark.parametrize("end", ["close_connection", "kill"])
def test_losing_the_orchestrator_mid_request_fails_the_call(client, fake, end):
    fake.hold(2)  # never filled: the request stays unanswered
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.read, 1)
        fake.wait_requests(2)
        getattr(fake, end)()
        with pytest.raises(RuntimeError) as caught:
            future.result(timeout=WAIT_S)
    assert str(caught.value) == "Read failed: channel closed"
    # Later calls fail the same way instead of waiting forever.
    with pytest.raises(RuntimeError, match="^Close failed: channel closed$"):
        client.close(1)


def test_closing_the_client_ends_the_connection(fake):
    connected = kelto_python.KeltoClient()
    assert connected.read(1) == ""
    del connected
    fake.wait_disconnects(1)


def test_greeting_answered_with_an_error_fails_the_constructor(fake):
    fake.greet_with(status="error", error="not now")
    with pytest.raises(RuntimeError) as caught:
        kelto_python.KeltoClient()
    assert str(caught.value) == "Failed to connect to orchestrator: not now"


def test_greeting_error_without_text(fake):
    fake.greet_with(status="error")
    with pytest.raises(RuntimeError) as caught:
        kelto_python.KeltoClient()
    assert str(caught.value) == "Failed to connect to orchestrator: "


def test_two_clients_have_their_own_connections_and_ids(fake):
    first = kelto_python.KeltoClient()
    second = kelto_python.KeltoClient()
    first.read(1)
    second.read(2)
    requests = fake.requests()
    # Each connection starts with its own greeting as request 1 and counts on from there.
    assert [(r["type"], r["req_id"]) for r in requests] == [
        ("Hello", 1), ("Hello", 1), ("ScreenRead", 2), ("ScreenRead", 2)]


@pytest.mark.parametrize("line, reason", [
    ('{"req_id":{req_id},"status":"ok"}\n', "unknown variant `ok`, expected `success` or `error`"),
    ('{"req_id":{req_id},"status":"success","content":"\\ud800"}\n',
     "The surrogate pair in string is invalid"),
    ('{"req_id":{req_id},"status":"success"} trailing\n', "unexpected text after the JSON value"),
])
def test_a_broken_reply_that_names_its_request_fails_that_call(client, fake, line, reason):
    fake.respond_raw(line)
    with concurrent.futures.ThreadPoolExecutor(1) as pool:
        future = pool.submit(client.read, 1)
        with pytest.raises(RuntimeError) as caught:
            future.result(timeout=WAIT_S)
    assert str(caught.value).startswith("Read failed: invalid reply from orchestrator: " + reason)
    # The connection goes on working.
    fake.respond(content="next")
    assert client.read(1) == "next"
