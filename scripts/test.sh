#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: g++-12, clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the arm64 build under qemu-user (against the release build's
# simulator, so release comes first). Warnings are errors in every build, so
# both compilers check all the code; the optimised clang-14 build (preset
# clang) is left to the developer, which keeps the run within 15 minutes on
# 2 cores. Then the arm64 program on the arm64 target itself: Debian's
# kernel booted under qemu-system, driving simulators through its real
# serial drivers (scripts/system-test.sh). Then the fuzz targets, for a
# bounded time (scripts/fuzz.sh), which skips its own setup run here:
# VANDRIK_SETUP_DONE tells it this script has made it.
#
# The release build comes first, on every processor. The other three
# builds (sanitize, arm64, the fuzz targets) then run one after another in
# the background at the lowest priority while the tests run: most tests
# wait on a line or a pause, and the builds take only the processor time
# the tests leave. Each build's output goes to build/PRESET.log, shown if
# it fails.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export VANDRIK_SETUP_DONE=1

stage() { echo "== $1 (at ${SECONDS}s)"; }

stage "release"
cmake --preset release >/dev/null
cmake --build --preset release

# One line "PRESET ok" or "PRESET failed" on descriptor 3 as each build
# ends. In a session of its own, so that an early exit ends the builds too.
behind() {
  local preset
  for preset in sanitize arm64 fuzz; do
    if nice -n 19 cmake --preset "$preset" >"build/$preset.log" 2>&1 &&
      nice -n 19 cmake --build --preset "$preset" >>"build/$preset.log" 2>&1; then
      echo "$preset ok"
    else
      echo "$preset failed"
      exit 1
    fi
  done
}
exec 3< <(exec setsid bash -c "$(declare -f behind); behind")
behindpid=$!
# The session, or, when the exit comes before setsid has run, the one
# process that would have made it.
trap 'kill -- -"$behindpid" 2>/dev/null || kill "$behindpid" 2>/dev/null || true' EXIT
built() {  # PRESET: waits for its background build
  local name state
  if ! read -r name state <&3; then
    echo "test: the background builds ended before $1 was built" >&2
    exit 1
  fi
  if [[ $name != "$1" || $state != ok ]]; then
    cat "build/$name.log" >&2
    echo "test: the $name build failed (build/$name.log)" >&2
    exit 1
  fi
  echo "== $1 built (at ${SECONDS}s)"
}

# Most tests wait on a line or a pause rather than compute: three at a time.
# The .deb of each architecture is made from its release build and checked
# as shipped.
# (3<&-: the commands do not inherit the builds' descriptor.)
ctest --preset release -j3 3<&-
bash scripts/package-test.sh build/release 3<&-

built sanitize
stage "sanitize"
ctest --preset sanitize -j3 3<&-

built arm64
stage "arm64"
ctest --preset arm64 -j3 3<&-
bash scripts/package-test.sh build/arm64 3<&-

stage "system"
bash scripts/system-test.sh 3<&-

built fuzz
stage "fuzz"
bash scripts/fuzz.sh 3<&-
echo "== done in ${SECONDS}s"
