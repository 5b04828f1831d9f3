#!/usr/bin/env bash
# Many mod modules starting in one stand-in client (bench_many_mods_probe.dll): first with the
# stand-in's own executable, then with a copy grown to 64 MiB (its digest matches nothing, so
# every module refuses the game: the first status is then the refusal).
#   bench/game/run_bench_many_mods.sh <windows build dir>
set -eu
build=$(cd "${1:?usage: run_bench_many_mods.sh <windows build dir>}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
source "$here/bench_game_copy.sh"
work="$build/bench-many-mods"
copy_to_work "$build" "$work" tidewright64.exe tidewright_game.dll digest_share_mod.dll bench_many_mods_probe.dll
run() { (cd "$work" && TW_TEST_ENV="${TW_TEST_ENV:-$build/test-env}" "$source_dir/cmake/wine-run.sh" \
           tidewright64.exe --run-ms 0 bench_many_mods_probe.dll | grep -E '^(bench_many_mods|  )'); }
echo "-- the stand-in's executable"
run
grow_to "$work/tidewright64.exe" $((64 * 1024 * 1024))
echo "-- a copy grown to 64 MiB (every module refuses it)"
run
