#!/usr/bin/env bash
# Runs queued on one line with -wait: WORKERS processes at once, each making
# RUNS `set ... -wait 30s -confirm` in turn, on one pty at 9600 baud with the
# simulator's wire time (a bus of two modules, 1 and 17). Every run must succeed and print its verified
# line. Then the same runs one after another, without -wait, for the time
# they take alone.
#
# "Own time" is measured two ways: the line's hold of every attempt, from
# its trace (the "open" line to the "close" line), summed over all runs;
# and the wall time of the same runs made one after another. The queued
# whole should take at most 1.2 times either. The CPU time (user + system)
# of all the queued runs is set beside that of the runs one after another:
# the difference is what waiting cost.
#
#   bash bench/queue.sh                   (WORKERS=8 RUNS=25)
#   BUILD_DIR=build/mine bash bench/queue.sh
set -euo pipefail
cd "$(dirname "$0")/.."
workers=${WORKERS:-8}
runs=${RUNS:-25}

source bench/common.sh

line=$dir/line
"$sim" -link "$line" -address 1,17 -coils 0x00 -wire-time >/dev/null &
pids+=($!)
for _ in $(seq 100); do [[ -e $line ]] && break; sleep 0.05; done
[[ -e $line ]] || { echo "simulator did not start" >&2; exit 1; }

now() { date +%s.%N; }

# One worker: its runs in turn, each traced to a file of its own, its CPU
# time (user, system, to the millisecond) appended to the worker's file by
# bash's `time`. Each
# worker has a relay of its own, on one of two modules on the bus: a run
# proves its write with a read in an attempt of its own, and another
# worker's write to the same relay in between would refute it.
worker() {  # worker number, then extra flags
  local w=$1; shift
  local relay=$(( (w - 1) % 4 + 1 )) address=$(( (w - 1) / 4 % 2 == 0 ? 1 : 17 )) i state
  for i in $(seq "$runs"); do
    if (( i % 2 )); then state=-on; else state=-on=false; fi
    { time "$bin" set -port "$line" -address "$address" -relay "$relay" "$state" -confirm "$@" \
        -trace >"$dir/out.$w.$i" 2>"$dir/trace.$w.$i" && echo ok >"$dir/rc.$w.$i" ||
        echo failed >"$dir/rc.$w.$i"; } 2>>"$dir/cpu.$w"
  done
}

TIMEFORMAT='%3U %3S'
# Seconds of user + system time in the files of `time` given.
cpu_of() {
  cat "$@" | awk '{ t += $1 + $2 } END { printf "%.3f", t }'
}

# The line's holds in the traces given: each "open ... baud" to its "close".
held_of() {
  cat "$@" | awk '/ ms open .* baud / { o = $2 } / ms close / { if (o != "") { t += $2 - o; o = "" } }
                  END { printf "%.3f", t / 1000 }'
}

waited_of() {
  cat "$@" | awk '/ ms wait .* for the line/ { t += $5 } END { printf "%.3f", t / 1000 }'
}

check() {  # phase name
  local failed verified
  failed=$(cat "$dir"/rc.* | grep -c failed || true)
  verified=$(cat "$dir"/out.* | grep -c ' verified$' || true)
  echo "$1: $(( workers * runs )) runs, $failed failed, $verified verified writes"
  for f in $(grep -l failed "$dir"/rc.* || true); do tail -3 "$dir/trace.${f#"$dir"/rc.}"; done
}

# Queued: all workers at once.
start=$(now)
workers_pids=()
for w in $(seq "$workers"); do worker "$w" -wait 30s & workers_pids+=($!); done
wait "${workers_pids[@]}"
queued=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
check queued
queued_cpu=$(cpu_of "$dir"/cpu.*)
queued_held=$(held_of "$dir"/trace.*)
queued_waited=$(waited_of "$dir"/trace.*)
busy=$(cat "$dir"/trace.* | grep -c 'Serial port busy' || true)
mkdir "$dir/queued" && mv "$dir"/rc.* "$dir"/out.* "$dir"/trace.* "$dir"/cpu.* "$dir/queued/"

# Alone: the same runs, one after another, no -wait.
start=$(now)
for w in $(seq "$workers"); do worker "$w"; done
alone=$(awk -v a="$start" -v b="$(now)" 'BEGIN { printf "%.3f", b - a }')
check alone
alone_cpu=$(cpu_of "$dir"/cpu.*)
alone_held=$(held_of "$dir"/trace.*)

ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", a / b }'; }
echo "queued whole: ${queued} s; the same runs one after another: ${alone} s (ratio $(ratio "$queued" "$alone"), target <= 1.2)"
echo "line held, summed over the queued runs' attempts: ${queued_held} s (whole / held: $(ratio "$queued" "$queued_held"), target <= 1.2); alone: ${alone_held} s"
echo "queued runs' waits, summed: ${queued_waited} s; first tries that found the line busy: ${busy}"
echo "CPU (user + system), all runs: queued ${queued_cpu} s, one after another ${alone_cpu} s"
