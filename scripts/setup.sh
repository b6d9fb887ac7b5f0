#!/usr/bin/env bash
# Installs what vandrik needs from Debian's packages:
#
#   bash scripts/setup.sh programs   building the two programs and their
#                                    manual pages (scripts/demo.sh)
#   bash scripts/setup.sh            that, and the test suite, the package
#                                    checks, the arm64 build and bench/
#
# Idempotent: when every package is already there it installs nothing and
# needs no privileges.
set -euo pipefail

# The programs and their manual pages: a configure with BUILD_TESTING=OFF
# looks for nothing else.
programs=(
  cmake ninja-build g++-12
  libfmt-dev libutf8proc-dev
  scdoc
)

# Besides, for the tests, the .deb and the benchmarks.
tests=(
  pkg-config libgtest-dev
  clang-14 libclang-rt-14-dev         # the second compiler; the sanitizers' runtime
  time hyperfine                      # bench/: peak memory, timings
  dpkg-dev file lintian               # the .deb and its checks
  libmodbus-dev mbpoll                # Modbus code of others, for tests/interop/
  g++-aarch64-linux-gnu qemu-user     # the arm64 build, tested under emulation
  libfmt-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64
)

case ${1:-all} in
  programs) packages=("${programs[@]}") ;;
  all) packages=("${programs[@]}" "${tests[@]}") ;;
  *)
    echo "usage: bash scripts/setup.sh [programs]" >&2
    exit 2
    ;;
esac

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
if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
  "${as_root[@]}" dpkg --add-architecture arm64
fi
"${as_root[@]}" apt-get update
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
