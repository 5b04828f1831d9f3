#!/usr/bin/env bash
# Builds the fuzzers with clang (native, ASan + UBSan, libFuzzer) in build-fuzz/ and runs each
# from its committed seed corpus for a bounded time. Fails when a fuzzer finds a crash; the
# input is then in build-fuzz/artifacts/ (add it to tests/fuzz/corpus/<name>/ once fixed).
#   bash scripts/fuzz.sh [seconds per fuzzer, default 7]
set -u
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
seconds=${1:-7}
if [ ! -f build-fuzz/CMakeCache.txt ]; then
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null || exit 1
fi
cmake --build build-fuzz --target tw_fuzzers -j "$(nproc)" || exit 1

status=0
mkdir -p build-fuzz/artifacts
for seeds in tests/fuzz/corpus/*/; do
  name=$(basename "$seeds")
  work=build-fuzz/corpus/$name
  mkdir -p "$work"
  # New inputs go to the scratch folder first named; the seeds are only read.
  if ! build-fuzz/bin/${name}_fuzzer -max_total_time="$seconds" -timeout=20 -rss_limit_mb=3072 \
       -print_final_stats=0 -artifact_prefix=build-fuzz/artifacts/${name}- "$work" "$seeds" \
       >build-fuzz/${name}.log 2>&1; then
    echo "fuzzer $name failed:"; tail -40 build-fuzz/${name}.log
    status=1
  else
    echo "fuzzer $name: $(ls "$seeds" | wc -l) seeds, $(ls "$work" | wc -l) inputs kept, no crash"
  fi
done
exit $status
