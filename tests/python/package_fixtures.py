"""Fixtures for the `kelto` package's tests: a real orchestrator and a package client on it."""

import os
import pathlib
import shlex
import sys
import textwrap

import pytest

import kelto
import kelto._client
from orchestrator_fixtures import ROOT, orchestrator  # noqa: F401

PACKAGE_PATH = [str(ROOT / "kelto-python" / "python")] + [
    entry for entry in os.environ.get("PYTHONPATH", "").split(os.pathsep) if entry]


@pytest.fixture
def client(orchestrator):  # noqa: F811
    """A package client on the test's orchestrator; the default client is reset around it."""
    kelto._client._default = None
    with kelto.Client() as connected:
        yield connected
    kelto._client._default = None


def shell(client, command="sh -i", **options):
    """A shell with the prompt "ok> ", ready for input."""
    terminal = client.spawn(command, env={"PS1": "ok> ", "ENV": "", **options.pop("env", {})},
                            **options)
    terminal.expect(r"ok> ?$")
    return terminal


def script_env():
    """The environment for a Python subprocess that imports kelto and talks to the test's
    orchestrator."""
    return dict(os.environ, PYTHONPATH=os.pathsep.join(PACKAGE_PATH))


def python_script(source):
    return [sys.executable, "-c", textwrap.dedent(source)]


__all__ = ["client", "orchestrator", "shell", "script_env", "python_script",
           "pathlib", "shlex"]
