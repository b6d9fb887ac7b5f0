#!/usr/bin/env bash
# What a whole `scan` of 1-247 costs on a silent bus: the simulator serving
# a bus of three modules that never answer, on a pty at 9600 baud, with
# -timeout 20ms and with the default derived from the rate; and over
# loopback TCP with -timeout 20ms. Set against the rule: 247 x (request wire
# time + timeout) x 1.05. Run by hand after scripts/setup.sh; results in
# bench/RESULTS.md.
#
#   bash bench/scan.sh             (RUNS=5 by default)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-5}
source bench/common.sh

"$sim" -link "$dir/bus" -address 3,17,200 -fault silent &
pids+=($!)
for _ in $(seq 100); do [[ -e $dir/bus ]] && break; sleep 0.05; done
"$sim" -listen 127.0.0.1:0 -framing mbap -address 3,17,200 -fault silent >"$dir/net.out" &
pids+=($!)
for _ in $(seq 100); do grep -q '^listening' "$dir/net.out" && break; sleep 0.05; done
port=$(sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/net.out")

# A scan that finds nothing fails (status 1): hyperfine is told to take it.
hyperfine -N -i --runs "$runs" --export-json "$dir/scan.json" \
  -n "pty 9600 -timeout 20ms" "$bin scan -port $dir/bus -timeout 20ms" \
  -n "pty 9600 default timeout" "$bin scan -port $dir/bus" \
  -n "tcp:// -timeout 20ms" "$bin scan -port tcp://127.0.0.1:$port -timeout 20ms"

# The rule at 9600 baud: the request's 8 bytes of 10 bits, plus 20 ms.
python3 - "$dir/scan.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
wire = 8 * 10 / 9600
bound = 247 * (wire + 0.020) * 1.05
for x in r:
    print(f'{x["command"]}: median {x["median"]:.3f} s, max {x["max"]:.3f} s')
print(f"rule for -timeout 20ms at 9600: {bound:.3f} s; ratio of the pty median to "
      f"247 x (wire + timeout): {r[0]['median'] / (bound / 1.05):.3f}")
PY
