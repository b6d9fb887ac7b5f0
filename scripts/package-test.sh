#!/usr/bin/env bash
# Builds the .deb from a configured and built tree (default build/release)
# and checks it as a technician would get it: lintian finds no error and
# no lack of hardening, it holds exactly the programs, pages, completions,
# the gateway's systemd unit and settings file (a conffile), and the
# documents, its Depends and Architecture fit the binaries, the unit passes
# `systemd-analyze verify` without a complaint, and the programs unpacked
# from it run: `vandrik version`, a status against the packaged simulator,
# and the same through the packaged gateway. Also checks that `cmake
# --install` into a prefix installs the same files.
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
gatewaypid=
cleanup() {
  local pid
  for pid in $gatewaypid $simpid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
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
expected="etc/default/vandrik-gateway
lib/systemd/system/vandrik-gateway@.service
usr/bin/vandrik
usr/bin/vandrik-gateway
usr/bin/vandrik-sim
usr/share/bash-completion/completions/vandrik
usr/share/bash-completion/completions/vandrik-gateway
usr/share/bash-completion/completions/vandrik-sim
usr/share/doc/vandrik/changelog.gz
usr/share/doc/vandrik/copyright
usr/share/man/man1/vandrik-sim.1.gz
usr/share/man/man1/vandrik.1.gz
usr/share/man/man8/vandrik-gateway.8.gz"
check "the package holds its files and nothing else" same "$(files "$root")" "$expected"
# An upgrade must keep what the administrator set.
check "the gateway's settings are a conffile" \
  same "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" "/etc/default/vandrik-gateway"
check "the packaged settings file is the source's" \
  cmp -s "$root/etc/default/vandrik-gateway" packaging/debian/vandrik-gateway.default
check "the packaged unit is the source's" \
  cmp -s "$root/lib/systemd/system/vandrik-gateway@.service" packaging/systemd/vandrik-gateway@.service

# systemd-analyze verify on an instance of the packaged unit, in a root of
# the package and this machine's own units (the targets it names); the man
# page it checks for is the packaged one. A warning (an unknown key, a
# setting in the wrong section) leaves its status 0, so any output at all
# fails.
unitroot=$scratch/unitroot
cp -a "$root" "$unitroot"
cp -rn /usr/lib/systemd/system/. "$unitroot/lib/systemd/system/"
verify_unit() {
  local out status=0
  out=$(MANPATH=$unitroot/usr/share/man systemd-analyze verify --root="$unitroot" "$1" 2>&1) || status=$?
  [[ $status == 0 && -z $out ]] || { printf '  status %s: %s\n' "$status" "$out" >&2; return 1; }
}
check "systemd-analyze verify vandrik-gateway@ttyUSB0.service" \
  verify_unit vandrik-gateway@ttyUSB0.service
# A name under /dev/serial/by-id, its path under /dev escaped as the
# manual page says, is an instance too.
byid=$(systemd-escape --template vandrik-gateway@.service serial/by-id/usb-FTDI_FT232R-if00-port0)
check "systemd-analyze verify $byid" verify_unit "$byid"
# Enabled, an instance starts at boot and whenever its device appears.
systemctl --root="$unitroot" enable vandrik-gateway@ttyUSB0.service >/dev/null 2>&1 || true
check "enabling an instance links it to boot and to its device" \
  same "$(cd "$unitroot/etc/systemd/system" && find . -name 'vandrik-gateway@*' | LC_ALL=C sort)" \
  "./dev-ttyUSB0.device.wants/vandrik-gateway@ttyUSB0.service
./multi-user.target.wants/vandrik-gateway@ttyUSB0.service"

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

# The packaged gateway on the packaged simulator's line, and the same
# status through it.
gatewaylog=$scratch/gateway.log
"${run[@]}" "$bin/vandrik-gateway" -port "$link" -listen 127.0.0.1:0 2>"$gatewaylog" &
gatewaypid=$!
listening=
for _ in $(seq 300); do
  listening=$(sed -n 's/^vandrik-gateway: listening on //p' "$gatewaylog")
  [[ -n $listening ]] && break
  sleep 0.1
done
check "the packaged gateway listens" eval '[[ -n $listening ]]'
check "status through the packaged gateway" \
  same "$(timeout 30 "${run[@]}" "$bin/vandrik" status -port "tcp://$listening" -timeout 2s)" \
  "relay_1=ON relay_2=OFF relay_3=ON relay_4=OFF"
kill -TERM "$gatewaypid"
gatewaystatus=0
wait "$gatewaypid" || gatewaystatus=$?
gatewaypid=
check "the packaged gateway stops on SIGTERM with status 0" same "$gatewaystatus" 0
check "the packaged gateway's -help is the build's" \
  same "$("${run[@]}" "$bin/vandrik-gateway" -help)" \
  "$("${run[@]}" "$build/tools/vandrik-gateway/vandrik-gateway" -help)"

for program in vandrik vandrik-sim vandrik-gateway; do
  check "the packaged completion of $program registers itself" \
    same "$(bash --norc --noprofile -c 'source "$0" && complete -p "$1"' \
      "$root/usr/share/bash-completion/completions/$program" "$program")" \
    "complete -F _${program//-/_} $program"
done

prefix=$scratch/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
# The package's /usr is the prefix; its /etc and /lib, there only for the
# prefix /usr, are beneath any other prefix.
check "cmake --install puts the package's files under a prefix" \
  same "$(files "$prefix")" "$(files "$root" | sed 's|^usr/||' | LC_ALL=C sort)"

echo "package-test: $passed passed, $failed failed"
((failed == 0))
