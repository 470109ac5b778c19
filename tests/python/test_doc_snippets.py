"""Every Python snippet in README.md and docs/*.md runs as written against a real orchestrator."""

import re
import subprocess
import sys

import pytest

from orchestrator_fixtures import ROOT
from package_fixtures import client, orchestrator, script_env  # noqa: F401

DOCUMENTS = [ROOT / "README.md", *sorted((ROOT / "docs").glob("*.md"))]
SNIPPET = re.compile(r"^```python\n(.*?)^```$", re.MULTILINE | re.DOTALL)


def snippets():
    for document in DOCUMENTS:
        for number, found in enumerate(SNIPPET.finditer(document.read_text()), 1):
            yield pytest.param(found.group(1), id=f"{document.name}-{number}")


@pytest.mark.parametrize("source", list(snippets()))
def test_snippet_runs(client, source):  # noqa: F811
    before = {terminal.id for terminal in client.list()}
    done = subprocess.run([sys.executable, "-c", source], cwd=ROOT, env=script_env(),
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    # A snippet leaves no terminal behind.
    assert {terminal.id for terminal in client.list()} == before
