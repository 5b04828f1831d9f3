#!/usr/bin/env bash
# Builds everything and runs every test: the native build (sanitizers), the fuzzers (clang)
# and the Windows build under Wine. Fails when any test fails.
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh || exit 1

status=0
cmake -S . -B build-native -G Ninja >/dev/null && cmake --build build-native -j "$(nproc)" || exit 1
(cd build-native && ctest --output-on-failure -j "$(nproc)") || status=1
# The fuzzers, from their seed corpora, about a minute in all.
bash scripts/fuzz.sh 7 || status=1

bash scripts/build.sh || exit 1
(cd build && ctest --output-on-failure -j "$(nproc)") || status=1
exit $status
