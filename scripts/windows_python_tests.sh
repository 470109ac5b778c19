#!/usr/bin/env bash
# The Windows wheel under Wine, on the embeddable Windows CPython 3.9 and 3.13: installs it with
# pytest into a fresh copy of each interpreter, checks the module's exports and imports, imports
# it, and runs the Python tests that need only the scriptable fake orchestrator (which serves the
# named pipe there). Called by scripts/windows_tests.sh, which sets up the Wine prefix.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
python=$root/.venv/bin/python
work=$root/build/windows/python-tests
cache=$root/build/windows-python
tests=(tests/python/test_module.py tests/python/test_channel.py tests/python/test_methods.py
       tests/python/test_conversions.py)

wheel=$(scripts/windows_wheel.sh "$work/wheel" | tail -n 1)

# The one export, and python3.dll alone of the interpreter's DLLs: the stable ABI.
objdump_exports() {
  x86_64-w64-mingw32-objdump -p "$1" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' |
    sed -n 's/^\s*\[ *[0-9]*\] //p'
}

# Windows CPython under Wine cannot set up its standard streams on a file or a closed descriptor,
# only on a pipe: its input is the null device and its output goes through cat.
run_python() {
  wine "$@" </dev/null 2>&1 | cat
}

# pip chooses dependencies by the markers of the interpreter it runs on, so those that Windows
# and 3.9 add are named too.
pytest=(pytest pytest-timeout colorama exceptiongroup tomli)

for minor in 3.9 3.13; do
  tag=cp${minor/./}
  target=(--platform win_amd64 --implementation cp --python-version "$minor" --only-binary=:all:)
  env=$work/$tag
  rm -rf "$env"
  cp -r "$("$python" scripts/windows_python.py "$cache" "$minor")" "$env"
  # pytest and its dependencies are pure Python: wheels for this interpreter, kept in the cache.
  "$python" -m pip download -q "${target[@]}" -d "$cache/wheels-$tag" "${pytest[@]}"
  "$python" -m pip install -q "${target[@]}" --no-index --find-links "$cache/wheels-$tag" \
    --target "$env/site-packages" "${pytest[@]}" "$wheel"
  # The interpreter's path is exactly what its ._pth file lists (PYTHONPATH is ignored).
  printf 'python%s.zip\n.\nsite-packages\n' "${minor/./}" >"$env/python${minor/./}._pth"

  pyd=$env/site-packages/kelto_python.pyd
  exports=$(objdump_exports "$pyd")
  if [ "$exports" != PyInit_kelto_python ]; then
    echo "kelto_python.pyd exports: $exports" >&2
    exit 1
  fi
  dlls=$(x86_64-w64-mingw32-objdump -p "$pyd" | sed -n 's/^\s*DLL Name: //p' | tr '\n' ' ')
  case " ${dlls,,}" in
    *" python3.dll "*) ;;
    *) echo "kelto_python.pyd does not import python3.dll: $dlls" >&2; exit 1 ;;
  esac
  if [[ " ${dlls,,}" =~ \ python3[0-9]+\.dll ]]; then
    echo "kelto_python.pyd imports a versioned interpreter DLL: $dlls" >&2
    exit 1
  fi

  run_python "$env/python.exe" -c '
import os, sys, kelto_python
assert kelto_python.__all__ == ["KeltoClient"], kelto_python.__all__
where = os.path.dirname(kelto_python.__file__)
assert os.path.basename(where) == "site-packages", kelto_python.__file__
print("wheel import ok: Windows CPython", sys.version.split()[0])
'
  run_python "$env/python.exe" -m pytest -q -p no:cacheprovider "${tests[@]}"
done
