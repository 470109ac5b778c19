"""The module and its class: what an import yields, the class's shape, and the constructor."""

import ast
import importlib
import inspect
import os
import pathlib
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

import kelto_python
from kelto_python import KeltoClient

STUBS = (pathlib.Path(__file__).resolve().parents[2]
         / "kelto-python" / "stubs" / "kelto_python-stubs" / "__init__.pyi")


def stub_methods():
    """KeltoClient's public methods as the type stubs declare them, in order: name ->
    (parameters as a text signature shows them, without self; doc string)."""
    tree = ast.parse(STUBS.read_text(encoding="utf-8"))
    [cls] = [node for node in tree.body
             if isinstance(node, ast.ClassDef) and node.name == "KeltoClient"]
    methods = {}
    for function in cls.body:
        if not isinstance(function, ast.FunctionDef) or function.name.startswith("_"):
            continue
        arguments = function.args.args[1:]
        defaults = [None] * (len(arguments) - len(function.args.defaults)) + function.args.defaults
        parameters = [argument.arg + ("" if default is None else "=" + ast.unparse(default))
                      for argument, default in zip(arguments, defaults)]
        methods[function.name] = ("(" + ", ".join(parameters) + ")",
                                  ast.get_docstring(function, clean=False))
    return methods


METHODS = stub_methods()


def test_the_module_exports_only_the_class():
    assert kelto_python.__all__ == ["KeltoClient"]
    assert [name for name in dir(kelto_python) if not name.startswith("_")] == ["KeltoClient"]
    assert kelto_python.KeltoClient is KeltoClient
    assert kelto_python.__doc__ == ""


def test_importing_again_gives_the_same_module_and_class():
    assert importlib.import_module("kelto_python") is kelto_python
    del sys.modules["kelto_python"]
    try:
        again = importlib.import_module("kelto_python")
    finally:
        sys.modules["kelto_python"] = kelto_python
    assert again is kelto_python
    assert again.KeltoClient is KeltoClient


def test_class_shape():
    assert KeltoClient.__name__ == "KeltoClient"
    assert KeltoClient.__bases__ == (object,)
    assert KeltoClient.__doc__ == ""
    assert str(inspect.signature(KeltoClient)) == "()"
    assert [name for name in vars(KeltoClient) if not name.startswith("_")] == list(METHODS)


def test_the_class_cannot_be_subclassed():
    with pytest.raises(TypeError, match="is not an acceptable base type"):
        type("Derived", (KeltoClient,), {})


def test_the_stubs_declare_every_method_with_a_doc_string():
    assert len(METHODS) == 11
    assert all(doc for _, doc in METHODS.values())


@pytest.mark.parametrize("name", list(METHODS))
def test_method_signature_and_doc_match_the_stubs(name):
    parameters, sentence = METHODS[name]
    method = getattr(KeltoClient, name)
    assert method.__text_signature__ == "($self, " + parameters[1:]
    assert str(inspect.signature(method)) == "(self, /, " + parameters[1:]
    assert method.__doc__ == sentence


def test_instances_have_no_dict_and_no_weak_references(client):
    with pytest.raises(AttributeError):
        client.anything = 1
    assert not hasattr(client, "__dict__")
    with pytest.raises(TypeError):
        weakref.ref(client)


@pytest.mark.parametrize("args, kwargs, message", [
    ((1,), {}, "KeltoClient.__new__() takes 0 positional arguments but 1 was given"),
    ((1, 2), {}, "KeltoClient.__new__() takes 0 positional arguments but 2 were given"),
    ((), {"timeout": 1}, "KeltoClient.__new__() got an unexpected keyword argument 'timeout'"),
])
def test_constructor_takes_no_arguments_and_does_not_connect(runtime_dir, args, kwargs, message):
    # No orchestrator listens here: a connect attempt would take about ten seconds.
    started = time.monotonic()
    with pytest.raises(TypeError) as caught:
        KeltoClient(*args, **kwargs)
    assert str(caught.value) == message
    assert time.monotonic() - started < 2


@pytest.mark.slow
def test_no_orchestrator_fails_after_about_ten_seconds_holding_the_lock(
        runtime_dir, tmp_path, monkeypatch):
    # An empty working directory, and the one program to start one that does not exist, so that
    # no orchestrator comes up, whatever is installed.
    monkeypatch.chdir(tmp_path)
    monkeypatch.setenv("KELTO_ORCHESTRATOR", str(tmp_path / "no-orchestrator"))
    stop = threading.Event()
    longest_pause = [0.0]

    def tick():
        last = time.monotonic()
        while not stop.is_set():
            now = time.monotonic()
            longest_pause[0] = max(longest_pause[0], now - last)
            last = now

    ticker = threading.Thread(target=tick)
    ticker.start()
    started = time.monotonic()
    try:
        with pytest.raises(RuntimeError) as caught:
            KeltoClient()
    finally:
        elapsed = time.monotonic() - started
        stop.set()
        ticker.join()
    assert str(caught.value) == (
        "Failed to connect to orchestrator: Failed to connect to kelto.exe orchestrator")
    assert 9 <= elapsed < 20
    # The constructor keeps the interpreter lock: the other thread stood still meanwhile.
    assert longest_pause[0] >= 8


def test_a_second_interpreter_cannot_import_the_module():
    script = textwrap.dedent("""
        import kelto_python
        try:
            import _xxsubinterpreters as interpreters
        except ImportError:
            raise SystemExit(77)
        interp = interpreters.create()
        try:
            interpreters.run_string(interp, "import kelto_python")
        except Exception as error:
            print(type(error).__name__, error)
        else:
            print("imported")
    """)
    child = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                           timeout=60, env=_child_env())
    if child.returncode == 77:
        pytest.skip("this interpreter cannot create sub-interpreters")
    assert child.returncode == 0, child.stderr
    assert "ImportError" in child.stdout


def _child_env():
    module_dir = str(pathlib.Path(kelto_python.__file__).parent)
    return dict(os.environ, PYTHONPATH=os.pathsep.join([module_dir] + sys.path))
