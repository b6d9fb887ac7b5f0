#!/usr/bin/env bash
# Installs what the programs need, builds them (build/programs) and shows
# vandrik working: against the module on PORT (default /dev/ttyUSB0) when
# one is attached, otherwise against vandrik-sim, the stand-in module on a
# pseudo-terminal. Only reading commands are run: no relay moves.
set -euo pipefail
cd "$(dirname "$0")/.."

# The programs alone: none of the test suite's packages, and no test built.
bash scripts/setup.sh programs
cmake --preset programs >/dev/null
cmake --build --preset programs
bin=build/programs/tools/vandrik/vandrik
sim=build/programs/tools/vandrik-sim/vandrik-sim

port=${1:-/dev/ttyUSB0}
if [[ ! -e $port ]]; then
  dir=$(mktemp -d)
  port=$dir/ttyV0
  trap 'kill "$simpid" 2>/dev/null; wait "$simpid" 2>/dev/null; rm -rf "$dir"' EXIT
  "$sim" -link "$port" -coils 0x05 &
  simpid=$!
  for _ in $(seq 50); do [[ -e $port ]] && break; sleep 0.1; done
  echo "no module attached: using the simulator at $port"
fi

show() { echo "\$ vandrik $*"; "$bin" "$@"; }
show version
show status -port "$port"
echo "the programs are in build/programs/tools/*/: README.md's tour puts them on PATH"
