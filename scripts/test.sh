#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite three
# times: g++-12, clang-14 with AddressSanitizer and UndefinedBehaviorSanitizer,
# and the arm64 build under qemu-user (against the release build's
# simulator, so release comes first). Warnings are errors in every build, so
# both compilers check all the code; the optimised clang-14 build (preset
# clang) is left to the developer, which keeps the run within 20 minutes on
# 2 cores. Then the arm64 program on the arm64 target itself: Debian's
# kernel booted under qemu-system, driving simulators through its real
# serial drivers (scripts/system-test.sh). Then the fuzz targets, for a
# bounded time (scripts/fuzz.sh), which skips its own setup run here:
# VANDRIK_SETUP_DONE tells it this script has made it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
export VANDRIK_SETUP_DONE=1

for preset in release sanitize arm64; do
  echo "== $preset (at ${SECONDS}s)"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  # Most tests wait on a line or a pause rather than compute: three at a time.
  ctest --preset "$preset" -j3
  # The .deb of each architecture is made from its release build and
  # checked as shipped.
  if [[ $preset == release || $preset == arm64 ]]; then bash scripts/package-test.sh "build/$preset"; fi
done

echo "== system (at ${SECONDS}s)"
bash scripts/system-test.sh

echo "== fuzz (at ${SECONDS}s)"
bash scripts/fuzz.sh
echo "== done in ${SECONDS}s"
