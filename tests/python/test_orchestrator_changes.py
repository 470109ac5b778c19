"""The orchestrator's watch of several terminals (ScreenControl id 0, action changes:...)."""

import threading
import time

import pytest

from orchestrator_fixtures import kc, orchestrator  # noqa: F401


def changes(kc, action):
    return kc.execute({"type": "ScreenControl", "payload": {"id": 0, "action": "changes:" + action}})


def states(kc, action):
    content = changes(kc, action)["content"]
    return dict(item.split("=") for item in content.split(",") if item)


def idle_terminal(kc):
    terminal = kc.spawn("cat", command="stty -echo; exec cat")
    kc.wait_until_stable(terminal, 100, 10_000)
    return terminal


def later(seconds, action):
    thread = threading.Timer(seconds, action)
    thread.start()
    return thread


def test_a_watch_reports_the_terminals_whose_state_moved(kc):
    quiet, busy = idle_terminal(kc), idle_terminal(kc)
    known = states(kc, f"{quiet}=-,{busy}=-;0")
    assert set(known) == {str(quiet), str(busy)}
    # Nothing moved: the watch waits its time out and reports nothing.
    started = time.monotonic()
    assert states(kc, f"{quiet}={known[str(quiet)]},{busy}={known[str(busy)]};300") == {}
    assert time.monotonic() - started >= 0.29
    # Output on one of them ends the watch at once, naming only that one.
    timer = later(0.2, lambda: kc.write(busy, "x\n"))
    started = time.monotonic()
    moved = states(kc, f"{quiet}={known[str(quiet)]},{busy}={known[str(busy)]};10000")
    timer.join()
    assert list(moved) == [str(busy)] and int(moved[str(busy)]) > int(known[str(busy)])
    assert time.monotonic() - started < 5
    # The end of the program moves its state too, and a closed terminal is gone.
    kc.execute({"type": "ScreenControl", "payload": {"id": quiet, "action": "kill"}})
    ended = states(kc, f"{quiet}={known[str(quiet)]};10000")
    assert int(ended[str(quiet)]) > int(known[str(quiet)])
    kc.close(quiet)
    assert states(kc, f"{quiet}={ended[str(quiet)]},4000000000=-;0") == {
        str(quiet): "gone", "4000000000": "gone"}


def test_a_wake_ends_the_watch_with_its_key_also_when_it_comes_first(kc):
    terminal = idle_terminal(kc)
    state = states(kc, f"{terminal}=-;0")[str(terminal)]
    watch = f"{terminal}={state};10000;k1"
    timer = later(0.2, lambda: changes(kc, "wake;k1"))
    started = time.monotonic()
    assert states(kc, watch) == {}
    timer.join()
    assert time.monotonic() - started < 5
    # A wake for another key does not end it; one that arrived before the watch does.
    changes(kc, "wake;other")
    changes(kc, "wake;k1")
    started = time.monotonic()
    assert states(kc, watch) == {}
    assert time.monotonic() - started < 1
    started = time.monotonic()
    assert states(kc, f"{terminal}={state};300;k1") == {}
    assert time.monotonic() - started >= 0.29


@pytest.mark.parametrize("action", ["", "1=2", "1=2;", "1=2;x", "x=1;0", "1=a;0", "1;0"])
def test_a_malformed_watch_is_refused(kc, action):
    with pytest.raises(RuntimeError, match="invalid changes"):
        changes(kc, action)
