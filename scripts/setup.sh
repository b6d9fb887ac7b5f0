#!/usr/bin/env bash
# Installs what building and testing vandrik needs, from Debian's packages.
# Idempotent: when every package is already there it installs nothing.
set -euo pipefail

packages=(
  cmake ninja-build g++-12 clang-14 libclang-rt-14-dev
  libfmt-dev libutf8proc-dev libgtest-dev googletest
  pkg-config util-linux procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
