#!/usr/bin/env bash
# Installs what is missing, then builds and runs the whole test suite four
# times: g++-12, clang-14, clang-14 with AddressSanitizer and
# UndefinedBehaviorSanitizer, and the arm64 build under qemu-user (against
# the release build's simulator, so release comes first). Warnings are
# errors in every build. Then the fuzz targets, for a bounded time
# (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

for preset in release clang sanitize arm64; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset" -j2
  # The .deb of each architecture is made from its release build and
  # checked as shipped.
  if [[ $preset == release || $preset == arm64 ]]; then bash scripts/package-test.sh "build/$preset"; fi
done

bash scripts/fuzz.sh
