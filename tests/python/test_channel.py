"""What the module adds to the connection: the command a method sends, its replies turned into
Python values, the method's prefix on a failure, and one connection per client object that ends
with it. How replies are matched to callers, and which lines are not replies, is tested once in
C++ (kelto/src/client/channel_test.cc), on every platform."""

import concurrent.futures

import pytest

import kelto_python

GREETING = b'{"req_id":1,"type":"Hello","payload":{"client_version":"kelto-client"}}\n'
WAIT_S = 10


def test_greeting_is_request_one_and_the_first_call_is_request_two(client, fake):
    assert client.read(3) == ""
    assert fake.received() == (
        GREETING + b'{"req_id":2,"type":"ScreenRead","payload":{"id":3,"history":false}}\n')


def test_a_large_reply_arrives_whole(client, fake):
    content = "x" * (3 * 1024 * 1024) + "\u00e9\u4e2d"
    fake.respond(content=content)
    assert client.read(1) == content


def test_threads_get_large_replies_that_arrive_back_to_back(client, fake):
    # Held, then answered together: the replies arrive in one stream and their contents are
    # left in the reader's storage, while each caller turns its own into a str.
    contents = [chr(ord("a") + i) * (1 << 20) + "\u00e9" + str(i) for i in range(6)]
    for content in contents:
        fake.respond(content=content)
    fake.hold(len(contents))
    with concurrent.futures.ThreadPoolExecutor(len(contents)) as pool:
        got = list(pool.map(lambda _: client.read(1), range(len(contents))))
    intact = sorted(got) == sorted(contents)
    assert intact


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
