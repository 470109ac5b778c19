"""The package's type hints hold: mypy --strict over it, with the module's stubs."""

import importlib.util
import shutil
import subprocess
import sys

import pytest

from orchestrator_fixtures import ROOT


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None, reason="mypy is not installed")
def test_the_package_type_checks_strictly(tmp_path):
    # The stubs are shipped as kelto_python-stubs; mypy finds a module's stubs on its path only
    # under the module's own name.
    shutil.copy(ROOT / "kelto-python" / "stubs" / "kelto_python-stubs" / "__init__.pyi",
                tmp_path / "kelto_python.pyi")
    done = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "-p", "kelto"],
        env={"MYPYPATH": f"{tmp_path}:{ROOT / 'kelto-python' / 'python'}",
             "PATH": "/usr/bin:/bin"},
        cwd=tmp_path, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stdout + done.stderr
