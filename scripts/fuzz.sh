#!/usr/bin/env bash
# Installs what is missing (scripts/setup.sh; skipped when VANDRIK_SETUP_DONE
# is 1, as scripts/test.sh sets it after its own setup run), then builds the
# fuzz targets (preset fuzz: clang-14, libFuzzer, ASan, UBSan)
# and runs each for FUZZ_SECONDS (default 20), as many at a time as there
# are processors, on a copy of its seed corpus
# in a temporary directory, so that a run never writes into the repository.
# Any finding (a crash, a sanitizer report, a property that fails) fails the
# script; the input that caused it is copied to build/fuzz/findings/.
#
# A crash input found here, or later, goes into fuzz/corpus/<target>/ as a
# regression case once the fault is fixed: every ordinary build replays the
# corpus as a test (ctest -R fuzz_corpus), and the next fuzz run starts from it.
set -euo pipefail
cd "$(dirname "$0")/.."

[[ ${VANDRIK_SETUP_DONE:-} == 1 ]] || bash scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
# The targets as fuzz/CMakeLists.txt lists them.
mapfile -t targets <build/fuzz/fuzz/targets.txt
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets in build/fuzz/fuzz/targets.txt" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
findings=build/fuzz/findings
# fuzz TARGET: one target for its time; its log in $work/TARGET/log.
fuzz() {
  local target=$1 dict=()
  mkdir -p "$work/$target/corpus" "$work/$target/artifacts"
  cp fuzz/corpus/"$target"/* "$work/$target/corpus/"
  [[ -f fuzz/$target.dict ]] && dict=(-dict="fuzz/$target.dict")
  build/fuzz/fuzz/fuzz_"$target" "${dict[@]}" -max_total_time="$seconds" \
    -use_value_profile=1 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/$target/artifacts/" "$work/$target/corpus" 2>"$work/$target/log"
}
# As many targets at a time as there are processors, each for its full
# time: a target is one process on one processor.
width=$(nproc)
failed=()
for ((first = 0; first < ${#targets[@]}; first += width)); do
  batch=("${targets[@]:first:width}")
  pids=()
  for target in "${batch[@]}"; do
    echo "== fuzz $target for ${seconds}s"
    fuzz "$target" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    target=${batch[i]}
    if ! wait "${pids[i]}"; then
      tail -n 60 "$work/$target/log"
      mkdir -p "$findings/$target"
      cp "$work/$target/artifacts"/* "$findings/$target/" 2>/dev/null || true
      failed+=("$target")
      continue
    fi
    echo "$target:"
    grep -E '^stat::(number_of_executed_units|new_units_added):' "$work/$target/log" || true
  done
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}; inputs in $findings/" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets, no findings"
