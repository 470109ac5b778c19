"""Every Python snippet in README.md and docs/*.md, and every example in the `kelto` package's
docstrings, runs as written against a real orchestrator."""

import inspect
import re
import subprocess
import sys
import textwrap

import pytest

import kelto
import kelto.aio

from orchestrator_fixtures import ROOT
from package_fixtures import client, orchestrator, script_env  # noqa: F401

DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)
# In a docstring: "Example:", an empty line, then the indented code up to the first line that is
# indented less.
EXAMPLE = re.compile(r"^Example:\n\n((?:(?: {4}.*)?\n)+)", re.MULTILINE)


def snippets():
    for document in DOCUMENTS:
        for number, found in enumerate(SNIPPET.finditer(document.read_text()), 1):
            yield pytest.param(found.group(1), id=f"{document.name}-{number}")


def documented():
    """The package's public functions, classes and methods, by name."""
    for module in (kelto, kelto.aio):
        for name in module.__all__:
            item = getattr(module, name)
            yield f"{module.__name__}.{name}", item
            if inspect.isclass(item):
                for member, value in vars(item).items():
                    if not member.startswith("_") and (callable(value)
                                                       or isinstance(value, property)):
                        yield f"{module.__name__}.{name}.{member}", value


def examples():
    for name, item in documented():
        for number, found in enumerate(EXAMPLE.finditer((inspect.getdoc(item) or "") + "\n"), 1):
            code = "import kelto\n" + textwrap.dedent(found.group(1))
            yield pytest.param(code, id=f"{name}-{number}")


def run_source(client, source):  # noqa: F811
    before = {terminal.id for terminal in client.list()}
    done = subprocess.run([sys.executable, "-c", source], cwd=ROOT, env=script_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # A snippet leaves no terminal behind.
    assert {terminal.id for terminal in client.list()} == before
    return done.stdout


@pytest.mark.parametrize("source", list(snippets()))
def test_snippet_runs(client, source):  # noqa: F811
    run_source(client, source)


@pytest.mark.parametrize("source", list(examples()))
def test_docstring_example_runs(client, source):  # noqa: F811
    run_source(client, source)


def test_the_examples_cover_what_agents_reach_for_first():
    names = {param.id.rsplit("-", 1)[0] for param in examples()}
    for method in ("sendline", "eof", "terminate", "kill", "expect", "log_to", "wait_prompt"):
        assert f"kelto.Terminal.{method}" in names
    assert {"kelto.Completed.lines", "kelto.Client.spawn"} <= names


def test_the_build_recipe_sees_every_step_each_time(client):  # noqa: F811
    document = (ROOT / "docs" / "python.md").read_text()
    recipe = document[document.index("### A long-running build watched with expect"):]
    source = SNIPPET.search(recipe).group(1)
    for _ in range(10):
        assert run_source(client, source) == "step 1\nstep 2\nstep 3\nbuild OK\n"
