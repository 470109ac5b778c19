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

# The stable ABI and the static link: PyInit_kelto_python is the one export, and the DLLs it needs
# are python3.dll (no versioned interpreter DLL) and system DLLs (no MinGW runtime DLL).
check_module() {
  local dump exports dll
  dump=$(x86_64-w64-mingw32-objdump -p "$1")
  exports=$(sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump" |
    sed -n 's/^\s*\[ *[0-9]*\] //p')
  if [ "$exports" != PyInit_kelto_python ]; then
    echo "kelto_python.pyd exports: $exports" >&2
    return 1
  fi
  grep -qi '^\s*DLL Name: python3\.dll$' <<<"$dump" || {
    echo "kelto_python.pyd does not import python3.dll" >&2
    return 1
  }
  for dll in $(sed -n 's/^\s*DLL Name: //p' <<<"$dump"); do
    case "${dll,,}" in
      python3.dll | kernel32.dll | msvcrt.dll | ws2_32.dll | mswsock.dll | advapi32.dll) ;;
      *) echo "kelto_python.pyd needs $dll" >&2; return 1 ;;
    esac
  done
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

  check_module "$env/site-packages/kelto_python.pyd"

  run_python "$env/python.exe" -c '
import os, sys, kelto_python, kelto, kelto.aio
assert kelto_python.__all__ == ["KeltoClient"], kelto_python.__all__
assert os.path.isfile(os.path.join(os.path.dirname(kelto.__file__), "py.typed"))
where = os.path.dirname(kelto_python.__file__)
assert os.path.basename(where) == "site-packages", kelto_python.__file__
print("wheel import ok: Windows CPython", sys.version.split()[0])
'
  run_python "$env/python.exe" -m pytest -q -p no:cacheprovider "${tests[@]}"
done
