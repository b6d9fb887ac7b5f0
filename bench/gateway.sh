#!/usr/bin/env bash
# What vandrik-gateway carries: libmodbus clients on loopback reading 4 coils
# of unit 1 through it (bench/gateway_client.c, each client a process of its
# own, every transaction timed), 1 client and 8 at once, the gateway in front
# of `vandrik-sim -baud 115200 -wire-time` on a pty, at the default gap
# (1.75 ms at 115200) and at -gap 1ms. Set beside the line's own limit for
# the same frames and gap, computed and measured: bench/gateway_floor.c
# makes the same exchange straight on the pty, back to back, with the same
# gap, no gateway in between. Each configuration RUNS times, each run the
# floor, then 1 client, then 8, so that a change of the machine's load falls
# on all three alike. Run by hand after the release build (or
# scripts/setup.sh); outside the test suite. Results: bench/RESULTS.md.
#
#   bash bench/gateway.sh                   (RUNS=3, DURATION=5 seconds a point)
#   RUNS=5 DURATION=10 bash bench/gateway.sh
#   BUILD_DIR=build/mine bash bench/gateway.sh
#   GATEWAY=/path/to/vandrik-gateway bash bench/gateway.sh
#                                           (another gateway binary, say a
#                                           trial build, on the same rig)
#
# Needs gcc and libmodbus-dev (both in scripts/setup.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-3}
duration=${DURATION:-5}
baud=115200

source bench/common.sh
cmake --build "$build" --target vandrik-gateway >/dev/null
gateway=${GATEWAY:-$build/tools/vandrik-gateway/vandrik-gateway}
modbus_flags=$(pkg-config --cflags --libs libmodbus 2>/dev/null || echo "-I/usr/include/modbus -lmodbus")
client=$dir/gateway_client
floor=$dir/gateway_floor
# shellcheck disable=SC2086 # the flags are words
${CC:-gcc} -O2 -o "$client" bench/gateway_client.c $modbus_flags
${CC:-gcc} -O2 -o "$floor" bench/gateway_floor.c

line=$dir/line
"$sim" -link "$line" -baud "$baud" -wire-time -coils 0x05 >/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -e $line ]] && break; sleep 0.05; done
[[ -e $line ]] || { echo "simulator did not start" >&2; exit 1; }

# The word after KEY in a result line.
get() { awk -v k="$2" '{ for (i = 1; i < NF; ++i) if ($i == k) { print $(i + 1); exit } }' "$1"; }

gw_pid=
stop_gateway() {
  [[ -n $gw_pid ]] || return 0
  kill -TERM "$gw_pid" 2>/dev/null || true
  # It stops within 2 s; past 5 s it is killed.
  for _ in $(seq 50); do kill -0 "$gw_pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$gw_pid" 2>/dev/null || true
  wait "$gw_pid" 2>/dev/null || true
  local kept=() p
  for p in "${pids[@]}"; do [[ $p == "$gw_pid" ]] || kept+=("$p"); done
  pids=("${kept[@]}")
  gw_pid=
}

start_gateway() {  # log file, then gateway flags
  local log=$1; shift
  "$gateway" -port "$line" -baud "$baud" -listen 127.0.0.1:0 "$@" 2>"$log" &
  gw_pid=$!
  pids+=("$gw_pid")
  for _ in $(seq 100); do
    port=$(sed -n 's/^vandrik-gateway: listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$log")
    [[ -n $port ]] && return
    kill -0 "$gw_pid" 2>/dev/null || break
    sleep 0.05
  done
  cat "$log" >&2; echo "gateway did not start listening" >&2; exit 1
}

echo "machine: $(nproc) cores, $(uname -m), Linux $(uname -r); $(date -u +%F)"
echo "load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
echo "each point: $duration s; $runs runs of each configuration"

for gap in 1.75ms 1ms; do
  gap_us=$(awk -v g="${gap%ms}" 'BEGIN { print g * 1000 }')
  for run in $(seq "$runs"); do
    "$floor" "$line" "$baud" "$gap_us" "$duration" >"$dir/floor.$gap.$run"
    start_gateway "$dir/gateway.$gap.$run.log" -gap "$gap"
    for n in 1 8; do
      "$client" "$port" "$n" "$duration" 0x05 >"$dir/client$n.$gap.$run"
    done
    stop_gateway
    f=$(get "$dir/floor.$gap.$run" tps)
    c1=$(get "$dir/client1.$gap.$run" tps); c8=$(get "$dir/client8.$gap.$run" tps)
    echo "gap $gap run $run: floor $f/s (exchange $(get "$dir/floor.$gap.$run" exchange_median_us) us, errors $(get "$dir/floor.$gap.$run" errors));" \
      "1 client $c1/s (rtt $(get "$dir/client1.$gap.$run" rtt_median_us) us, errors $(get "$dir/client1.$gap.$run" errors));" \
      "8 clients $c8/s (rtt $(get "$dir/client8.$gap.$run" rtt_median_us) us, errors $(get "$dir/client8.$gap.$run" errors));" \
      "ratios $(awk -v a="$c1" -v b="$c8" -v f="$f" 'BEGIN { printf "%.3f / %.3f", a / f, b / f }')"
  done
done

# The summary of each gap: the spread over the runs (min..max, median), the
# ratios taken run by run against the floor of the same run.
python3 - "$dir" "$runs" "$baud" <<'PY'
import os, statistics as st, sys
d, runs, baud = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
def fields(path):
    w = open(path).read().split()
    return {w[i]: w[i + 1] for i in range(len(w) - 1)}
def spread(xs, fmt="{:.1f}"):
    return f"{fmt.format(st.median(xs))} ({fmt.format(min(xs))}..{fmt.format(max(xs))})"
char = 10 / baud  # the simulator's 10-bit characters
for gap_text, gap in (("1.75ms", 1.75e-3), ("1ms", 1e-3)):
    fl = [fields(os.path.join(d, f"floor.{gap_text}.{r}")) for r in range(1, runs + 1)]
    cl = {n: [fields(os.path.join(d, f"client{n}.{gap_text}.{r}")) for r in range(1, runs + 1)]
          for n in (1, 8)}
    both = (8 + 6) * char + gap  # request and reply on the wire, then the gap
    paced = 6 * char + gap       # as the simulator paces: its reply only, no turnaround
    ftps = [float(x["tps"]) for x in fl]
    fex = [float(x["exchange_median_us"]) for x in fl]  # the floor's exchange, request written to reply read
    print(f"gap {gap_text}: computed limit {1 / both:.1f}/s (8 + 6 bytes of 10 bits + gap, "
          f"{both * 1e3:.3f} ms); as the simulator paces (the 6 reply bytes + gap) "
          f"{1 / paced:.1f}/s ({paced * 1e3:.3f} ms)")
    print(f"  measured floor: {spread(ftps)}/s; its exchange {spread(fex, '{:.0f}')} us, "
          f"period {spread([float(x['period_median_us']) for x in fl], '{:.0f}')} us; "
          f"errors {sum(int(x['errors']) for x in fl)}")
    for n in (1, 8):
        tps = [float(x["tps"]) for x in cl[n]]
        rtt = [float(x["rtt_median_us"]) for x in cl[n]]
        ratio = [t / f for t, f in zip(tps, ftps)]
        added = [1e6 / t - 1e6 / f for t, f in zip(tps, ftps)]
        errors = sum(int(x["errors"]) for x in cl[n])
        share = [x["per_client"] for x in cl[n]]
        print(f"  {n} client{'s' if n > 1 else ''}: {spread(tps)}/s, ratio to the floor "
              f"{spread(ratio, '{:.3f}')}, to the computed limit {st.median(tps) * both:.3f}; "
              f"errors {errors}")
        print(f"    round trip median {spread(rtt, '{:.0f}')} us; less the line's time for the "
              f"frames, computed {st.median(rtt) - (8 + 6) * char * 1e6:.0f} us, measured "
              f"(the floor's exchange) {st.median(rtt) - st.median(fex):.0f} us; each transaction's "
              f"period over the floor's {spread(added, '{:.0f}')} us; per client {' '.join(share)}")
        if n == 1:
            # One client waits out the gap on each request; what is left is the gateway's.
            print(f"    round trip less the floor's exchange and the gap: "
                  f"{st.median(rtt) - st.median(fex) - gap * 1e6:.0f} us")
        if gap_text == "1.75ms":
            r = st.median(ratio)
            print(f"    goal, >= 0.9 of the measured limit: {'met' if r >= 0.9 else 'MISSED'} "
                  f"({r:.3f}, the median of the runs' ratios)")
PY
echo "load average (1, 5, 15 min) at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
