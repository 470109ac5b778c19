#!/usr/bin/env bash
# Imports the built abi3 module, and the kelto package over it, with every Python 3.9 or later that
# pyenv or the system offers.
set -euo pipefail
dir=$1
so=$(ls "$dir"/kelto_python*.so)
package="$(cd "$(dirname "$0")/.." && pwd)/kelto-python/python"
case "$so" in *.abi3.so) ;; *) echo "not an abi3 module: $so"; exit 1;; esac
pythons=()
if command -v pyenv >/dev/null; then
  for v in $(pyenv versions --bare); do
    p="$(pyenv root)/versions/$v/bin/python3"
    [ -x "$p" ] && pythons+=("$p")
  done
fi
for p in /usr/bin/python3; do [ -x "$p" ] && pythons+=("$p"); done
checked=0
for p in "${pythons[@]}"; do
  if "$p" -c 'import sys; sys.exit(0 if sys.version_info >= (3, 9) else 1)' 2>/dev/null; then
    PYTHONPATH="$dir" "$p" -c 'import kelto_python, sys; assert kelto_python.__all__ == ["KeltoClient"]; print("abi3 import ok:", sys.version.split()[0])'
    PYTHONPATH="$dir:$package" "$p" -c 'import kelto, kelto.aio, inspect; inspect.signature(kelto.spawn)'
    checked=$((checked + 1))
  fi
done
[ "$checked" -gt 0 ] || { echo "no Python 3.9+ found"; exit 1; }
