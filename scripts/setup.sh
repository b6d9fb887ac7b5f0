#!/usr/bin/env bash
# Installs what building, testing and benchmarking vandrik needs, from
# Debian's packages. Idempotent: when every package is already there it
# installs nothing and needs no privileges.
set -euo pipefail

packages=(
  cmake ninja-build pkg-config
  g++-12 clang-14 libclang-rt-14-dev  # compilers; the sanitizers' runtime
  libfmt-dev libutf8proc-dev libgtest-dev
  time hyperfine                      # bench/: peak memory, timings
  scdoc dpkg-dev file lintian         # manual pages; the .deb and its checks
  libmodbus-dev mbpoll                # Modbus code of others, for tests/interop/
  g++-aarch64-linux-gnu qemu-user     # the arm64 build, tested under emulation
  libfmt-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
((${#missing[@]})) || exit 0

as_root=()
if [[ $(id -u) -ne 0 ]]; then
  if ! command -v sudo >/dev/null; then
    echo "setup: missing packages: ${missing[*]}; run as root, or install sudo" >&2
    exit 1
  fi
  as_root=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# The :arm64 libraries come from Debian's own archive once dpkg knows the
# architecture (multiarch); the update below then lists them.
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
