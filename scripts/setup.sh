#!/usr/bin/env bash
# Installs what building and testing need: Debian packages, then a virtual environment of the
# project with the Python packages. Safe to run again; it installs only what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

debian_packages=(g++ pkg-config libasio-dev rapidjson-dev libgtest-dev
                 libvterm-dev libre2-dev)
# zsh for the tests of the shells the package sets up to write prompt marks.
debian_packages+=(zsh)
# clang and libFuzzer for the fuzz targets (scripts/fuzz.sh).
debian_packages+=(clang-14 libfuzzer-14-dev)
# clang-format for `make format` (.clang-format).
debian_packages+=(clang-format-14)
if [ "${KELTO_WINDOWS_TESTS:-1}" = 1 ]; then
  debian_packages+=(g++-mingw-w64-x86-64 wine googletest)
fi
missing=()
for p in "${debian_packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" = 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=${PYTHON:-python3}
if [ ! -x .venv/bin/python ]; then
  "$python" -m venv .venv
fi
.venv/bin/python -m pip install -q --upgrade pip >/dev/null
.venv/bin/python -m pip install -q -r requirements-dev.txt
