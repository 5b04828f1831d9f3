#!/usr/bin/env bash
# The module's whole refusal path on a 64 MiB executable against `openssl dgst -sha256` of the
# same file: a copy of the stand-in client grown to 64 MiB (so its digest matches nothing),
# mrox_gly.dll loaded into it again and again by bench_refusal_probe.dll, timed from load to
# the refusal status; openssl timed as a whole process, start-up included.
#   bench/game/run_bench_refusal.sh <windows build dir> [repeats for openssl]
set -eu
build=$(cd "${1:?usage: run_bench_refusal.sh <windows build dir> [repeats]}" && pwd)
repeats=${2:-9}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/bench_game_copy.sh"
work="$build/bench-refusal"
copy_to_work "$build" "$work" tidewright64.exe tidewright_game.dll mrox_gly.dll bench_refusal_probe.dll
size=$((64 * 1024 * 1024))
exe="$work/tidewright64.exe"
grow_to "$exe" "$size"
cat "$exe" >/dev/null # in the page cache for both

now_ns() { date +%s%N; }
openssl_ms=$(for _ in $(seq "$repeats"); do
  t0=$(now_ns); openssl dgst -sha256 "$exe" >/dev/null; t1=$(now_ns)
  echo "scale=2; ($t1 - $t0) / 1000000" | bc
done | sort -n | head -1)

line=$(cd "$work" && TW_TEST_ENV="${TW_TEST_ENV:-$build/test-env}" "$source_dir/cmake/wine-run.sh" \
         tidewright64.exe --run-ms 0 bench_refusal_probe.dll | grep '^bench_refusal:')
echo "$line"
ours_ms=$(echo "$line" | sed -n 's/.*load_to_refusal best_ms=\([0-9.]*\).*/\1/p')
echo "openssl dgst -sha256 of the same $((size / 1048576)) MiB file: best ${openssl_ms} ms wall"
echo "module refusal path: best ${ours_ms} ms; ratio module/openssl $(echo "scale=2; $ours_ms / $openssl_ms" | bc) (aim <= 1.00)"
