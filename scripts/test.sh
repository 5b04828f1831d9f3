#!/usr/bin/env bash
# Builds everything and runs every test: the native build (sanitizers), the fuzzers (clang)
# and the Windows build under Wine. Fails when any test fails.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1

# The two builds side by side: each has a long compile of its own at the end (GoogleTest).
mkdir -p build-native
( cmake -S . -B build-native -G Ninja >/dev/null && cmake --build build-native -j "$(nproc)" ) \
  >build-native/build.log 2>&1 &
native_build=$!
bash scripts/build.sh || { wait $native_build; exit 1; }
if ! wait $native_build; then
  echo "the native build failed:"; tail -50 build-native/build.log; exit 1
fi

# The native tests and the fuzzers (about a minute, from their seed corpora) run beside the
# Windows tests, which mostly wait for Wine; their output follows the Windows tests'.
( status=0
  (cd build-native && ctest --output-on-failure -j 4) || status=1
  bash scripts/fuzz.sh 7 || status=1
  exit $status ) >build-native/beside.log 2>&1 &
beside=$!

status=0
# Half again as many Windows tests as cores: most of a game run is waiting (its frames, its
# unloads), so the cores stay busy; tried beside 15 busy processes without a failure.
(cd build && ctest --output-on-failure -j "$(( $(nproc) * 3 / 2 ))") || status=1
wait $beside || status=1
echo "== native tests and fuzzers =="
cat build-native/beside.log
exit $status
