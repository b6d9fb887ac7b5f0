#!/usr/bin/env bash
# Builds the .deb from a configured and built tree (default build/release)
# and checks it as a technician would get it: lintian finds no error and
# no lack of hardening, it holds exactly the programs, pages, completion
# and documents, its Depends and Architecture fit the binaries, and the
# programs unpacked from it run: `vandrik version`, and a status against
# the packaged simulator. Also checks that `cmake --install` into a prefix
# installs the same files.
#
# An arm64 package (build/arm64) is run under qemu-user, against the
# release build's simulator: qemu cannot read a line's speed, which the
# simulator needs.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
packages=$build/packages

scratch=$(mktemp -d)
simpid=
cleanup() {
  if [[ -n $simpid ]]; then
    kill "$simpid" 2>/dev/null || true
    wait "$simpid" 2>/dev/null || true
  fi
  rm -rf "$scratch"
}
trap cleanup EXIT

passed=0
failed=0
# check WHAT COMMAND...: one check, reported on its own line.
check() {
  local what=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
    echo "package-test: ok: $what"
  else
    failed=$((failed + 1))
    echo "package-test: FAILED: $what" >&2
  fi
}
same() { [[ $1 == "$2" ]] || { printf '  got:  %s\n  want: %s\n' "$1" "$2" >&2; return 1; }; }

# Files of a tree, relative to it, one a line, sorted.
files() { (cd "$1" && find . ! -type d | sed 's|^\./||' | LC_ALL=C sort); }

rm -rf "$packages"
(cd "$build" && cpack --config CPackConfig.cmake >/dev/null)
debs=("$packages"/vandrik_*.deb)
check "cpack made one package" same "${#debs[@]}" 1
deb=${debs[0]}
echo "package-test: $deb"

# Its informational tags are shown too: the hardening ones are among them.
lintian_log=$scratch/lintian
check "lintian reports no error" \
  eval 'lintian --fail-on error --display-info --tag-display-limit 0 "$deb" | tee "$lintian_log"'
check "lintian finds the programs hardened" eval '! grep -F " hardening-" "$lintian_log"'

root=$scratch/root
dpkg -x "$deb" "$root"
expected="usr/bin/vandrik
usr/bin/vandrik-sim
usr/share/bash-completion/completions/vandrik
usr/share/bash-completion/completions/vandrik-sim
usr/share/doc/vandrik/changelog.gz
usr/share/doc/vandrik/copyright
usr/share/man/man1/vandrik-sim.1.gz
usr/share/man/man1/vandrik.1.gz"
check "the package holds its files and nothing else" same "$(files "$root")" "$expected"

depends=$(dpkg-deb --field "$deb" Depends)
echo "package-test: Depends: $depends"
if file -b "$root/usr/bin/vandrik" | grep -q 'static'; then
  check "a static build depends on nothing" same "$depends" ""
else
  check "Depends names the C library" eval '[[ $depends == *libc6* ]]'
fi

# The Debian name of the processor the packaged binary is built for.
machine=$(file -b "$root/usr/bin/vandrik")
case $machine in
  *x86-64*) built_for=amd64 ;;
  *aarch64*) built_for=arm64 ;;
  *) built_for="unknown: $machine" ;;
esac
check "Architecture is that of the binaries" same "$(dpkg-deb --field "$deb" Architecture)" "$built_for"

bin=$root/usr/bin
run=()
sim=$bin/vandrik-sim
if [[ $built_for != "$(dpkg --print-architecture)" ]]; then
  run=(qemu-aarch64)
  sim=build/release/tools/vandrik-sim/vandrik-sim
fi
check "vandrik version from the package" \
  same "$("${run[@]}" "$bin/vandrik" version)" "$("${run[@]}" "$build/tools/vandrik/vandrik" version)"

link=$scratch/ttyV0
"$sim" -link "$link" -coils 0x05 &
simpid=$!
for _ in $(seq 100); do [[ -e $link ]] && break; sleep 0.1; done
check "status against the packaged simulator" \
  same "$(timeout 30 "${run[@]}" "$bin/vandrik" status -port "$link" -timeout 2s)" \
  "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF"

for program in vandrik vandrik-sim; do
  check "the packaged completion of $program registers itself" \
    same "$(bash --norc --noprofile -c 'source "$0" && complete -p "$1"' \
      "$root/usr/share/bash-completion/completions/$program" "$program")" \
    "complete -F _${program//-/_} $program"
done

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
check "cmake --install puts the package's files under a prefix" \
  same "$(files "$prefix")" "$(files "$root/usr")"

echo "package-test: $passed passed, $failed failed"
((failed == 0))
