#!/usr/bin/env bash
# Builds everything and runs every test: the native build (sanitizers), the fuzzers (clang)
# and the Windows build under Wine. Fails when any test fails.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1

cmake -S . -B build-native -G Ninja >/dev/null && cmake --build build-native -j "$(nproc)" || exit 1
bash scripts/build.sh || exit 1

# The native tests and the fuzzers (about a minute, from their seed corpora) run beside the
# Windows tests, which mostly wait for Wine; their output follows the Windows tests'.
mkdir -p build-native
( status=0
  (cd build-native && ctest --output-on-failure -j 4) || status=1
  bash scripts/fuzz.sh 7 || status=1
  exit $status ) >build-native/beside.log 2>&1 &
beside=$!

status=0
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
wait $beside || status=1
echo "== native tests and fuzzers =="
cat build-native/beside.log
exit $status
