"""What every method shares: binding the arguments, converting them before anything is sent,
releasing the interpreter lock while the request is in flight, and turning failures into
exceptions."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import kelto_python

NOT_SENT = [{"req_id": 1, "type": "Hello", "payload": {"client_version": "kelto-client"}}]


@pytest.mark.parametrize("call, message", [
    (lambda c: c.close(3, 4), "KeltoClient.close() takes 1 positional arguments but 2 were given"),
    (lambda c: c.close(), "KeltoClient.close() missing 1 required positional argument: 'id'"),
    (lambda c: c.write(),
     "KeltoClient.write() missing 2 required positional arguments: 'id' and 'text'"),
    (lambda c: c.wait_until(),
     "KeltoClient.wait_until() missing 3 required positional arguments: "
     "'id', 'pattern', and 'timeout_ms'"),
    (lambda c: c.wait_until_stable(1, timeout_ms=5),
     "KeltoClient.wait_until_stable() missing 1 required positional argument: 'stable_ms'"),
    (lambda c: c.read(1, True, 3),
     "KeltoClient.read() takes from 1 to 2 positional arguments but 3 were given"),
    (lambda c: c.get_info(True, False),
     "KeltoClient.get_info() takes from 0 to 1 positional arguments but 2 were given"),
    (lambda c: c.spawn(*["t"] * 13),
     "KeltoClient.spawn() takes from 1 to 12 positional arguments but 13 were given"),
    (lambda c: c.screen_diff(1, x=2),
     "KeltoClient.screen_diff() got an unexpected keyword argument 'x'"),
    (lambda c: c.read(1, id=2), "KeltoClient.read() got multiple values for argument 'id'"),
    (lambda c: c.batch([], None, stop_on_error=True),
     "KeltoClient.batch() got multiple values for argument 'stop_on_error'"),
    # Surplus positionals are reported before keywords, unknown keywords before missing ones.
    (lambda c: c.close(1, 2, x=3),
     "KeltoClient.close() takes 1 positional arguments but 2 were given"),
    (lambda c: c.close(x=3), "KeltoClient.close() got an unexpected keyword argument 'x'"),
    (lambda c: c.execute(), "KeltoClient.execute() missing 1 required positional argument: "
                            "'command'"),
])
def test_binding_errors(client, fake, call, message):
    with pytest.raises(TypeError) as caught:
        call(client)
    assert str(caught.value) == message
    assert fake.requests() == NOT_SENT


def test_positional_and_keyword_arguments_are_the_same_call(client, fake):
    client.close(3)
    client.close(id=3)
    client.wait_until(1, "p", 5)
    client.wait_until(timeout_ms=5, pattern="p", id=1)
    sent = [(r["type"], r["payload"]) for r in fake.requests()[1:]]
    assert sent[0] == sent[1] == ("ScreenClose", {"id": 3, "target": "single"})
    assert sent[2] == sent[3] == ("WaitUntil", {"id": 1, "pattern": "p", "timeout_ms": 5})


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


def numpy_like_bool(**members):
    """A type that the boolean conversion takes for numpy's bool."""
    return type("bool_", (), dict(members, __module__="numpy"))()


INTEGER_OVERFLOW = "out of range integral type conversion attempted"


@pytest.mark.parametrize("call, error, message", [
    # Unsigned integers.
    (lambda c: c.close(-1), OverflowError, None),
    (lambda c: c.close(4294967296), OverflowError, INTEGER_OVERFLOW),
    (lambda c: c.close(2 ** 64), OverflowError, None),
    (lambda c: c.close("3"), TypeError,
     "argument 'id': 'str' object cannot be interpreted as an integer"),
    (lambda c: c.close(1.0), TypeError,
     "argument 'id': 'float' object cannot be interpreted as an integer"),
    (lambda c: c.close(None), TypeError,
     "argument 'id': 'NoneType' object cannot be interpreted as an integer"),
    (lambda c: c.close(Index(-5)), OverflowError, None),
    (lambda c: c.screen_diff(Index(2 ** 32)), OverflowError, INTEGER_OVERFLOW),
    (lambda c: c.wait_until_stable(1, -1, 0), OverflowError, None),
    (lambda c: c.wait_until(1, "p", 2 ** 64), OverflowError, None),
    (lambda c: c.spawn("t", max_lines=2 ** 32), OverflowError, INTEGER_OVERFLOW),
    (lambda c: c.spawn("t", timeout_ms=-1), OverflowError, None),
    # 16-bit integers go through a 32-bit C long first.
    (lambda c: c.spawn("t", cols=70000), OverflowError, INTEGER_OVERFLOW),
    (lambda c: c.spawn("t", rows=-1), OverflowError, INTEGER_OVERFLOW),
    (lambda c: c.spawn("t", cols=2 ** 31), OverflowError,
     "Python int too large to convert to C long"),
    (lambda c: c.spawn("t", rows=-2 ** 31 - 1), OverflowError,
     "Python int too large to convert to C long"),
    (lambda c: c.spawn("t", cols="80"), TypeError,
     "argument 'cols': 'str' object cannot be interpreted as an integer"),
    # Booleans: exactly True or False.
    (lambda c: c.read(3, history=None), TypeError,
     "argument 'history': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda c: c.read(3, 1), TypeError,
     "argument 'history': 'int' object cannot be converted to 'PyBool'"),
    (lambda c: c.get_info(None), TypeError,
     "argument 'assurance': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda c: c.extract(1, "p", history=None), TypeError,
     "argument 'history': 'NoneType' object cannot be converted to 'PyBool'"),
    (lambda c: c.spawn("t", visible=0), TypeError,
     "argument 'visible': 'int' object cannot be converted to 'PyBool'"),
    (lambda c: c.batch([], stop_on_error=1), TypeError,
     "argument 'stop_on_error': 'int' object cannot be converted to 'PyBool'"),
    (lambda c: c.spawn("t", wait=numpy_like_bool()), TypeError,
     "argument 'wait': object of type 'bool_' does not define a '__bool__' conversion"),
    (lambda c: c.spawn("t", wait=numpy_like_bool(__bool__=lambda self: 1)), TypeError,
     "argument 'wait': __bool__ should return bool, returned int"),
    # Text.
    (lambda c: c.write(1, b"dir"), TypeError,
     "argument 'text': 'bytes' object cannot be converted to 'PyString'"),
    (lambda c: c.wait_until(1, None, 0), TypeError,
     "argument 'pattern': 'NoneType' object cannot be converted to 'PyString'"),
    (lambda c: c.spawn(5), TypeError,
     "argument 'title': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.write(1, "\ud800"), UnicodeEncodeError, None),
    # Maps of text to text.
    (lambda c: c.spawn("t", env=[("A", "1")]), TypeError,
     "argument 'env': 'list' object cannot be converted to 'PyDict'"),
    (lambda c: c.spawn("t", env={"A": 1}), TypeError,
     "argument 'env': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.spawn("t", env={1: "A"}), TypeError,
     "argument 'env': 'int' object cannot be converted to 'PyString'"),
    # Lists: any sequence but a str.
    (lambda c: c.batch("abc"), TypeError, "argument 'commands': a str cannot be taken as a list"),
    (lambda c: c.batch(x for x in []), TypeError,
     "argument 'commands': 'generator' object cannot be converted to 'Sequence'"),
    (lambda c: c.batch({"type": "List", "payload": {}}), TypeError,
     "argument 'commands': 'dict' object cannot be converted to 'Sequence'"),
    # The first argument that fails decides, in parameter order.
    (lambda c: c.spawn(5, cols=70000), TypeError,
     "argument 'title': 'int' object cannot be converted to 'PyString'"),
    (lambda c: c.spawn("t", cols=70000, command=5), TypeError,
     "argument 'command': 'int' object cannot be converted to 'PyString'"),
])
def test_argument_conversion_errors_send_nothing(client, fake, call, error, message):
    with pytest.raises(error) as caught:
        call(client)
    assert type(caught.value) is error
    if message is not None:
        assert str(caught.value) == message
    assert fake.requests() == NOT_SENT


@pytest.mark.parametrize("call, payload", [
    (lambda c: c.close(Index(7)), {"id": 7, "target": "single"}),
    (lambda c: c.close(True), {"id": 1, "target": "single"}),
    (lambda c: c.close(4294967295), {"id": 4294967295, "target": "single"}),
    (lambda c: c.wait_until_stable(0, 2 ** 64 - 1, Index(0)),
     {"id": 0, "stable_ms": 2 ** 64 - 1, "timeout_ms": 0}),
    (lambda c: c.spawn("t", cols=0, rows=65535), {"title": "t", "cols": 0, "rows": 65535}),
    (lambda c: c.spawn("t", visible=numpy_like_bool(__bool__=lambda self: True)),
     {"title": "t", "visible": True}),
    (lambda c: c.write(1, type("Text", (str,), {})("sub")), {"id": 1, "text": "sub"}),
    (lambda c: c.spawn("t", env=type("Env", (dict,), {})(A="1")),
     {"title": "t", "env": {"A": "1"}}),
])
def test_accepted_conversions(client, fake, call, payload):
    call(client)
    assert fake.requests()[-1]["payload"] == payload


def test_real_numpy_bools_are_accepted(client, fake):
    numpy = pytest.importorskip("numpy")
    client.read(1, numpy.bool_(True))
    assert fake.requests()[-1]["payload"] == {"id": 1, "history": True}


FAILURE_PREFIXES = [
    (lambda c: c.spawn("t"), "Spawn failed: "),
    (lambda c: c.get_info(), "Get info failed: "),
    (lambda c: c.write(1, "x"), "Write failed: "),
    (lambda c: c.read(1), "Read failed: "),
    (lambda c: c.wait_until(1, "p", 0), "WaitUntil failed: "),
    (lambda c: c.wait_until_stable(1, 1, 1), "WaitUntilStable failed: "),
    (lambda c: c.screen_diff(1), "ScreenDiff failed: "),
    (lambda c: c.extract(1, "p"), "Extract failed: "),
    (lambda c: c.close(1), "Close failed: "),
    (lambda c: c.execute({"type": "List", "payload": {}}), "Execution failed: "),
    (lambda c: c.batch([]), "Batch failed: "),
]


@pytest.mark.parametrize("call, prefix", FAILURE_PREFIXES)
@pytest.mark.parametrize("error_text", ["no such terminal", None])
def test_error_reply_raises_prefix_and_text(client, fake, call, prefix, error_text):
    members = {"status": "error", "content": "ignored", "id": 4, "sub_results": []}
    if error_text is not None:
        members["error"] = error_text
    fake.respond(**members)
    with pytest.raises(RuntimeError) as caught:
        call(client)
    assert str(caught.value) == prefix + (error_text or "")
    # The client stays usable after a failed call.
    fake.respond(content="fine")
    assert client.read(1) == "fine"


def test_the_interpreter_lock_is_released_while_a_request_waits(fake):
    # Runs in a child process so that a lock that stays held fails the test by a time-out
    # instead of freezing the whole test run.
    script = textwrap.dedent("""
        import sys, threading, kelto_python
        client = kelto_python.KeltoClient()
        results = {}
        first = threading.Thread(target=lambda: results.update(first=client.read(1)))
        first.start()
        sys.stdin.readline()  # the test says: the first request is held by the orchestrator
        results["second"] = client.read(2)  # only runs if the first call released the lock
        first.join()
        print(results["first"], results["second"])
    """)
    fake.hold(2)
    fake.respond(content="one")
    fake.respond(content="two")
    module_dir = str(pathlib.Path(kelto_python.__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
    try:
        fake.wait_requests(2)  # the greeting and the first read, which the fake holds
        out, err = child.communicate("go\n", timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert out.split() == ["one", "two"]
    assert [r["payload"]["id"] for r in fake.requests()[1:]] == [1, 2]


def test_a_reply_that_comes_while_the_interpreter_exits_ends_the_waiting_thread_quietly(fake):
    # The reply to a daemon thread's call comes while the interpreter finalizes (freeing a large
    # list keeps it busy): taking the lock back then ends the thread, which must not abort the
    # process on its way out.
    script = textwrap.dedent("""
        import sys, threading, kelto_python
        client = kelto_python.KeltoClient()
        threading.Thread(target=lambda: client.read(1), daemon=True).start()
        garbage = [[i] for i in range(2_000_000)]
        print("exiting", flush=True)
    """)
    fake.hold(2)
    module_dir = str(pathlib.Path(kelto_python.__file__).parent)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir] + sys.path))
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True, env=env)
    try:
        fake.wait_requests(2)  # the greeting and the daemon's read, which the fake holds
        assert child.stdout.readline() == "exiting\n"
        kelto_python.KeltoClient().read(2)  # fills the hold: both replies go out
        out, err = child.communicate(timeout=20)
    finally:
        child.kill()
        child.wait()
    assert child.returncode == 0, err
    assert "terminate" not in err
