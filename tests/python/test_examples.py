"""The examples run against a real orchestrator and leave no terminal behind."""

import subprocess
import sys

import pytest

from orchestrator_fixtures import ROOT
from package_fixtures import client, orchestrator, script_env  # noqa: F401

sys.path.insert(0, str(ROOT / "examples"))


@pytest.mark.parametrize("example", ["quickstart.py", "repl.py", "batch.py"])
def test_example_runs(client, example):  # noqa: F811
    before = {terminal.id for terminal in client.list()}
    done = subprocess.run([sys.executable, str(ROOT / "examples" / example)], cwd=ROOT,
                          env=script_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert {terminal.id for terminal in client.list()} == before


def test_repl_evaluate_is_not_fooled_by_an_empty_line(client):  # noqa: F811
    import repl as example

    with client.spawn(f"{sys.executable} -q -i") as repl:
        repl.expect(example.PROMPT)
        assert example.evaluate(repl, "import time") == ""
        assert example.evaluate(repl, "") == ""
        assert example.evaluate(repl, "6*7") == "42"
        assert example.evaluate(repl, "print('a'); print('b')") == "a\nb"


def test_batch_example_leaves_other_clients_terminals_open(client):  # noqa: F811
    other = client.spawn("sleep 60", own=False)
    done = subprocess.run([sys.executable, str(ROOT / "examples" / "batch.py")], cwd=ROOT,
                          env=script_env(), capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert other.state().running
    other.close()
