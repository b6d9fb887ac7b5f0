#!/usr/bin/env bash
# Measures what a technician waits for: the wall time of `vandrik status`
# against the simulator (open, configure, one transaction, close), the time
# a silent module costs (two response timeouts plus the clear retry), and
# the peak memory of one run. Not part of the test suite.
#
#   bash bench/status.sh [runs]        (after scripts/test.sh or demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-50}
bin=build/release/tools/vandrik/vandrik
sim=build/release/tools/vandrik-sim/vandrik-sim
[[ -x $bin && -x $sim ]] || { echo "build the release preset first" >&2; exit 1; }

dir=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT

start_sim() {  # link, then simulator flags
  local link=$1; shift
  "$sim" -link "$link" "$@" &
  pids+=($!)
  for _ in $(seq 100); do [[ -e $link ]] && return; sleep 0.05; done
  echo "simulator did not start" >&2; exit 1
}

# Prints min, median and max of the wall times (ms) of `runs` runs.
measure() {
  local label=$1 n=$2; shift 2
  local times=()
  for _ in $(seq "$n"); do
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || true
    t1=$(date +%s%N)
    times+=($(( (t1 - t0) / 1000 )))
  done
  printf '%s\n' "${times[@]}" | sort -n | awk -v label="$label" '
    { v[NR] = $1 }
    END { printf "%-40s min %7.2f ms  median %7.2f ms  max %7.2f ms  (%d runs)\n",
          label, v[1] / 1000, v[int((NR + 1) / 2)] / 1000, v[NR] / 1000, NR }'
}

start_sim "$dir/ok" -coils 0x05
start_sim "$dir/wire" -coils 0x05 -wire-time
start_sim "$dir/fast" -coils 0x05 -wire-time -baud 115200
start_sim "$dir/silent" -fault silent

measure "status, answering module" "$runs" "$bin" status -port "$dir/ok"
measure "status, 9600 baud wire time" "$runs" "$bin" status -port "$dir/wire"
measure "status, 115200 baud wire time" "$runs" "$bin" status -port "$dir/fast" -baud 115200
measure "status, silent module, -timeout 1s" 3 "$bin" status -port "$dir/silent"
/usr/bin/time -f "peak resident memory of one status run: %M KiB" "$bin" status -port "$dir/ok" >/dev/null
