#!/usr/bin/env bash
# The benchmarks: what a technician waits for, side by side with the peers.
# Builds the release binaries and the floor programs, starts the simulator
# on ptys and on loopback TCP, and measures with hyperfine. Run by hand
# after scripts/setup.sh; outside the test suite. Results of a run:
# bench/RESULTS.md.
#
#   bash bench/bench.sh            (RUNS=200 by default)
#   BUILD_DIR=build/mine bash bench/bench.sh
#                                  (a build directory of the release
#                                  preset's settings instead of its own)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${RUNS:-200}

source bench/common.sh
floor=$dir/floor
floor_tcp=$dir/floor_tcp
${CC:-gcc} -O2 -o "$floor" bench/floor.c
${CC:-gcc} -O2 -o "$floor_tcp" bench/floor_tcp.c
alternate=$dir/alternate
${CC:-gcc} -O2 -o "$alternate" bench/alternate.c

start_sim() {  # link name, then simulator flags
  local link=$dir/$1; shift
  "$sim" -link "$link" "$@" &
  pids+=($!)
  for _ in $(seq 100); do [[ -e $link ]] && return; sleep 0.05; done
  echo "simulator did not start" >&2; exit 1
}
start_sim ok9600 -coils 0x05
start_sim ok115200 -coils 0x05 -baud 115200
start_sim wire9600 -coils 0x05 -wire-time
start_sim wire115200 -coils 0x05 -wire-time -baud 115200
start_sim silent -fault silent

# On loopback: the simulator prints "listening 127.0.0.1:PORT" once ready.
start_listener() {  # name, then simulator flags; the port goes to $dir/<name>.port
  local name=$1; shift
  "$sim" -listen 127.0.0.1:0 "$@" >"$dir/$name.out" &
  pids+=($!)
  for _ in $(seq 100); do
    if grep -q '^listening 127.0.0.1:[0-9]*$' "$dir/$name.out"; then
      sed -n 's/^listening 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$dir/$name.out" >"$dir/$name.port"
      return
    fi
    sleep 0.05
  done
  echo "simulator did not start listening" >&2; exit 1
}
start_listener mbap -framing mbap -coils 0x05
start_listener rtutcp -framing rtu -coils 0x05
mbap_port=$(cat "$dir/mbap.port")
rtutcp_port=$(cat "$dir/rtutcp.port")

# hyperfine's CSV: command,mean,stddev,median,user,system,min,max (seconds).
bench() {  # name, hyperfine options..., commands...
  local name=$1; shift
  hyperfine -N --style none --export-csv "$dir/$name.csv" "$@" >"$dir/$name.log" 2>&1 ||
    { cat "$dir/$name.log" >&2; exit 1; }
}
field() {  # name, row (1 = first command), column
  awk -F, -v row="$2" -v col="$3" 'NR == row + 1 { print $col }' "$dir/$1.csv"
}
ms() { awk -v s="$1" 'BEGIN { printf "%.2f ms", s * 1000 }'; }
verdict() {  # value, limit: "met" when value <= limit
  awk -v v="$1" -v l="$2" 'BEGIN { print (v <= l ? "met" : "MISSED") }'
}

mbpoll_read() { echo "mbpoll -m rtu -b $1 -P none -a 1 -t 0 -r 1 -c 4 -1 -q $dir/$2"; }

echo "machine: $(nproc) cores, $(uname -m), $(uname -r); $(date -u +%F)"
echo "load average (1, 5, 15 min) at the start: $(cut -d' ' -f1-3 /proc/loadavg)"
for baud in 9600 115200; do
  bench "mbpoll$baud" --warmup 10 --runs "$runs" \
    "$bin status -port $dir/ok$baud -baud $baud" "$(mbpoll_read "$baud" "ok$baud")"
  v=$(field "mbpoll$baud" 1 4); m=$(field "mbpoll$baud" 2 4)
  ratio=$(awk -v a="$v" -v b="$m" 'BEGIN { printf "%.3f", a / b }')
  echo "status vs mbpoll at $baud: $(ms "$v") vs $(ms "$m") median, ratio $ratio (target <= 0.10: $(verdict "$ratio" 0.10))"
done

bench floor --warmup 20 --runs "$runs" "$bin status -port $dir/ok9600" "$floor $dir/ok9600 9600"
v=$(field floor 1 4); f=$(field floor 2 4)
ratio=$(awk -v a="$v" -v b="$f" 'BEGIN { printf "%.3f", a / b }')
echo "status vs the floor: $(ms "$v") vs $(ms "$f") median, ratio $ratio (target <= 1.10: $(verdict "$ratio" 1.10))"
# The same pair run in turn, one run of each a round (five times the
# runs), so that a change of load falls on both alike.
"$alternate" "$((runs * 5))" "$floor" "$dir/ok9600" 9600 -- "$bin" status -port "$dir/ok9600" >"$dir/alternate.out"
f=$(awk 'NR == 1 { print $3 / 1000 }' "$dir/alternate.out"); v=$(awk 'NR == 2 { print $3 / 1000 }' "$dir/alternate.out")
ratio=$(awk -v a="$v" -v b="$f" 'BEGIN { printf "%.3f", a / b }')
echo "status vs the floor, run in turn: $(ms "$v") vs $(ms "$f") median, ratio $ratio (target <= 1.10: $(verdict "$ratio" 1.10))"
# Most of what is left over the floor is start-up: what the loader maps,
# relocates and binds, and the pages a run touches (GNU time's minor page
# faults of one run each, the fork's own included).
faults() { /usr/bin/time -f %R "$@" 2>&1 >/dev/null | tail -1; }
echo "binary: $(stat -c %s "$bin") bytes; page faults of one status run $(faults "$bin" status -port "$dir/ok9600"), of the floor's $(faults "$floor" "$dir/ok9600" 9600)"
# Over loopback TCP: status, mbpoll and the floor, one Modbus TCP exchange
# each, against the same simulator; then status over rtu+tcp:// for scale.
bench tcp --warmup 20 --runs "$runs" "$bin status -port tcp://127.0.0.1:$mbap_port" \
  "mbpoll -m tcp -p $mbap_port -a 1 -t 0 -r 1 -c 4 -1 -q 127.0.0.1" \
  "$floor_tcp 127.0.0.1 $mbap_port"
v=$(field tcp 1 4); m=$(field tcp 2 4); f=$(field tcp 3 4)
ratio=$(awk -v a="$v" -v b="$f" 'BEGIN { printf "%.3f", a / b }')
echo "status over tcp:// vs the TCP floor: $(ms "$v") vs $(ms "$f") median, ratio $ratio (target <= 1.20: $(verdict "$ratio" 1.20))"
ratio=$(awk -v a="$v" -v b="$m" 'BEGIN { printf "%.3f", a / b }')
echo "status over tcp:// vs mbpoll -m tcp: $(ms "$v") vs $(ms "$m") median, ratio $ratio (target < 1: $(awk -v r="$ratio" 'BEGIN { print (r < 1 ? "met" : "MISSED") }'))"
bench rtutcp --warmup 20 --runs "$runs" "$bin status -port rtu+tcp://127.0.0.1:$rtutcp_port"
echo "status over rtu+tcp:// (no target): $(ms "$(field rtutcp 1 4)") median"

bench version --warmup 20 --runs "$runs" "$bin version"
echo "version (start-up alone): $(ms "$(field version 1 4)") median"

for baud in 9600 115200; do
  bench "wire$baud" --warmup 5 --runs "$((runs / 2))" "$bin status -port $dir/wire$baud -baud $baud"
  v=$(field "wire$baud" 1 4)
  # 8 + 6 bytes of 10 bits, and the 3.5-character silence after each frame.
  wire=$(awk -v b="$baud" 'BEGIN { print (14 + 7) * 10 / b }')
  echo "status with wire time at $baud: $(ms "$v") median; wire time $(ms "$wire"), target <= $(ms "$(awk -v w="$wire" 'BEGIN { print w + 0.003 }')"): $(verdict "$v" "$(awk -v w="$wire" 'BEGIN { print w + 0.003 }')")"
done

bench silent --runs 3 -i "$bin status -port $dir/silent -timeout 1s"
cpu=$(awk -v u="$(field silent 1 5)" -v s="$(field silent 1 6)" 'BEGIN { print u + s }')
echo "CPU of status across a silent module (two 1 s timeouts): $(ms "$cpu") (target < 10 ms: $(verdict "$cpu" 0.010))"

bench cycles --runs 1 "$bin sequence -port $dir/ok9600 -cycles 10 -step-delay 200ms -confirm"
cpu=$(awk -v u="$(field cycles 1 5)" -v s="$(field cycles 1 6)" 'BEGIN { print u + s }')
echo "CPU of sequence -cycles 10 -step-delay 200ms: $(ms "$cpu") over $(ms "$(field cycles 1 4)") (target < 50 ms: $(verdict "$cpu" 0.050))"

bench probe --runs 3 -i "$bin probe -port $dir/silent -timeout 100ms"
p=$(field probe 1 4)
# Per rate: three response timeouts and two 25 ms pauses.
floorProbe=$(awk 'BEGIN { print 6 * (3 * 0.100 + 2 * 0.025) }')
ratio=$(awk -v a="$p" -v b="$floorProbe" 'BEGIN { printf "%.3f", a / b }')
echo "probe -timeout 100ms across a silent line: $(ms "$p") vs minimum $(ms "$floorProbe"), ratio $ratio (target <= 1.05: $(verdict "$ratio" 1.05))"

peak=$(/usr/bin/time -f %M "$bin" status -port "$dir/ok9600" 2>&1 >/dev/null)
echo "peak resident memory of a status run: $peak KiB (target < 4096 KiB: $(verdict "$peak" 4095))"
echo "load average (1, 5, 15 min) at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
