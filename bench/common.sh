# Sourced by the bench scripts, from the top of the checkout: the release
# programs built (or those of BUILD_DIR, configured there first), named
# $bin and $sim, and a scratch folder $dir. At exit every process in
# `pids` is ended and the folder removed.
if [[ -n ${BUILD_DIR:-} ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_COMPILER=g++-12 >/dev/null
  cmake --build "$BUILD_DIR" --target vandrik vandrik-sim >/dev/null
  build=$(cd "$BUILD_DIR" && pwd)
else
  cmake --preset release >/dev/null
  cmake --build --preset release --target vandrik vandrik-sim >/dev/null
  build=$PWD/build/release
fi
bin=$build/tools/vandrik/vandrik
sim=$build/tools/vandrik-sim/vandrik-sim
dir=$(mktemp -d)
pids=()
cleanup() { kill "${pids[@]}" 2>/dev/null || true; wait 2>/dev/null || true; rm -rf "$dir"; }
trap cleanup EXIT
