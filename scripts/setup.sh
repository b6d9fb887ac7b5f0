#!/usr/bin/env bash
# Installs what vandrik needs from Debian's packages:
#
#   bash scripts/setup.sh programs   building the programs, their manual
#                                    pages (scripts/demo.sh) and the .deb
#   bash scripts/setup.sh            that, and the test suite, the package
#                                    checks, the arm64 build and bench/; and
#                                    the arm64 target's own files for the
#                                    system stage (scripts/system-test.sh):
#                                    Debian's arm64 kernel and busybox, taken
#                                    out of their packages into build/guest/,
#                                    never installed
#
# Idempotent: when everything is already there it installs and fetches
# nothing, needs no privileges and asks apt nothing (each apt-cache call
# costs seconds here).
set -euo pipefail
cd "$(dirname "$0")/.."

# The programs and their manual pages: a configure with BUILD_TESTING=OFF
# looks for nothing else. The .deb of that build (packaging/README.md)
# needs cpack's helpers besides: file, and dpkg-shlibdeps for Depends.
programs=(
  cmake ninja-build g++-12
  libfmt-dev libutf8proc-dev
  scdoc
  dpkg-dev file
)

# Besides, for the tests, the .deb's checks and the benchmarks.
tests=(
  pkg-config libgtest-dev
  nlohmann-json3-dev                  # a JSON parser of others, reading our JSON lines in tests and fuzz/
  clang-14 libclang-rt-14-dev         # the second compiler; the sanitizers' runtime
  time hyperfine                      # bench/: peak memory, timings
  lintian                             # the .deb's checks
  libmodbus-dev mbpoll socat          # Modbus code of others, for tests/interop/; socat plays a serial server
  nftables                            # a firewall that drops, in the network tests' own namespaces
  g++-aarch64-linux-gnu qemu-user     # the arm64 build, tested under emulation
  libfmt-dev:arm64 libutf8proc-dev:arm64 libgtest-dev:arm64
  qemu-system-arm cpio                # the system stage: an arm64 machine, its initramfs
)

case ${1:-all} in
  programs) packages=("${programs[@]}") ;;
  all) packages=("${programs[@]}" "${tests[@]}") ;;
  *)
    echo "usage: bash scripts/setup.sh [programs]" >&2
    exit 2
    ;;
esac

as_root=()
if [[ $(id -u) -ne 0 ]] && command -v sudo >/dev/null; then as_root=(sudo); fi

install_missing() {
  # One query for all (each dpkg-query costs a tenth of a second): when
  # every package reports installed, nothing is missing.
  local states
  states=$(dpkg-query -W -f='${db:Status-Abbrev}\n' "${packages[@]}" 2>/dev/null || true)
  if [[ $(grep -c '^ii ' <<<"$states") -eq ${#packages[@]} ]]; then return 0; fi
  local missing=() p
  for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
      missing+=("$p")
    fi
  done
  ((${#missing[@]})) || return 0
  if [[ $(id -u) -ne 0 && ${#as_root[@]} -eq 0 ]]; then
    echo "setup: missing packages: ${missing[*]}; run as root, or install sudo" >&2
    exit 1
  fi
  # The :arm64 libraries come from Debian's own archive once dpkg knows the
  # architecture (multiarch); the update below then lists them.
  if [[ " ${missing[*]}" == *:arm64* ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
    "${as_root[@]}" dpkg --add-architecture arm64
  fi
  "${as_root[@]}" apt-get update
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
    apt-get install -y --no-install-recommends "${missing[@]}"
}

# The modules a .ko needs, from its own .modinfo section (the kernel package
# ships no modules.dep): the names on its "depends=" line.
module_depends() {
  tr '\0' '\n' <"$1" | sed -n 's/^depends=//p' | head -n 1 | tr ',' '\n' | sed '/^$/d'
}

# The guest's files in build/guest/: vmlinuz, busybox, and the modules the
# FTDI adapter needs with the order to load them in (modules.order). The
# kernel is whichever one linux-image-arm64 depends on today: Debian drops
# superseded kernel ABIs from its archive, so no name is written down here.
# Only the few files the guest uses are kept, not the 350 MB package.
fetch_guest() {
  local guest=build/guest
  [[ -s $guest/complete ]] && return 0
  mkdir -p build
  work=$(mktemp -d build/guest-fetch.XXXXXX)
  trap 'rm -rf "$work"' EXIT

  local kernel
  kernel=$(apt-cache depends linux-image-arm64:arm64 |
    sed -n 's/^ *Depends: \(linux-image-[^ ]*\):arm64$/\1/p' | head -n 1)
  if [[ -z $kernel ]]; then
    echo "setup: cannot tell which kernel linux-image-arm64:arm64 depends on" >&2
    exit 1
  fi
  echo "setup: fetching $kernel:arm64 and busybox-static:arm64 into $guest/"
  # A list older than the archive may name a kernel already dropped from
  # it: refresh the lists once and resolve again.
  if ! (cd "$work" && apt-get download -qq "$kernel:arm64" busybox-static:arm64 2>/dev/null); then
    "${as_root[@]}" apt-get update -qq
    kernel=$(apt-cache depends linux-image-arm64:arm64 |
      sed -n 's/^ *Depends: \(linux-image-[^ ]*\):arm64$/\1/p' | head -n 1)
    (cd "$work" && apt-get download -qq "$kernel:arm64" busybox-static:arm64)
  fi
  dpkg-deb -x "$work"/linux-image-*.deb "$work/kernel"
  dpkg-deb -x "$work"/busybox-static_*.deb "$work/busybox"

  rm -rf "$guest"
  mkdir -p "$guest/modules"
  cp "$work"/kernel/boot/vmlinuz-* "$guest/vmlinuz"
  cp "$work/busybox/bin/busybox" "$guest/busybox"

  # Depth first through the depends= lines: each module after the ones it
  # needs. The host controller and the FTDI driver are what we ask for.
  local tree
  tree=$(echo "$work"/kernel/lib/modules/*/kernel)
  local -A path=() seen=()
  local ko
  while IFS= read -r ko; do
    path[$(basename "$ko" .ko | tr - _)]=$ko
  done < <(find "$tree" -name '*.ko')
  local order=()
  visit() {
    local name=${1//-/_} dep
    [[ -n ${seen[$name]:-} ]] && return 0
    seen[$name]=1
    if [[ -z ${path[$name]:-} ]]; then
      echo "setup: module $name not found in $kernel" >&2
      exit 1
    fi
    for dep in $(module_depends "${path[$name]}"); do visit "$dep"; done
    order+=("$name")
  }
  visit xhci_pci
  visit ftdi_sio
  local name
  for name in "${order[@]}"; do
    cp "${path[$name]}" "$guest/modules/$name.ko"
    echo "$name.ko" >>"$guest/modules.order"
  done
  echo "$kernel" >"$guest/complete"
}

work=
install_missing
# The guest's files are the test suite's; the programs alone need none.
if [[ ${1:-all} == all ]]; then fetch_guest; fi
