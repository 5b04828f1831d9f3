#!/usr/bin/env bash
# Runs every benchmark of an already built Windows build tree and prints their figures.
#   bench/run_all.sh [build dir, default build]
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$top/build}" && pwd)
env_dir="$build/test-env"
"$top/cmake/test-env.sh" start "$env_dir"
trap '"$top/cmake/test-env.sh" stop "$env_dir"' EXIT
run() { (cd "$build/bin" && TW_TEST_ENV="$env_dir" "$top/cmake/wine-run.sh" "$@"); }

echo "== one log line against the bare platform calls"
run bench_log_line.exe
echo "== SHA-256 of a 64 MiB file against openssl"
TW_TEST_ENV="$env_dir" "$top/bench/game/run_bench_sha256.sh" "$build"
echo "== the module's refusal path on a 64 MiB executable against openssl"
TW_TEST_ENV="$env_dir" "$top/bench/game/run_bench_refusal.sh" "$build"
echo "== 1, 5, 10 and 20 modules starting in one game: one shared hash against the loads alone"
TW_TEST_ENV="$env_dir" "$top/bench/game/run_bench_many_mods.sh" "$build"
echo "== verify_game of the stand-in client against hashing its executable"
run tidewright64.exe --run-ms 0 bench_verify_probe.dll | grep '^bench_verify:'
echo "== a call through a hooked function"
run bench_hook_call.exe
echo "== a call through a function hook: unhooked, a minimal detour, the function hook; 1 and 8 threads"
run bench_function_hook.exe
echo "== placing a hook: reading and planning the target, the scan of the code behind it"
run bench_hook_place.exe
echo "== 50 hooks placed one by one against one group (one stop of the threads)"
run bench_hook_group.exe
echo "== hooks placed and removed without end while the game runs its frames: frames, freezes, stub memory"
run bench_hook_churn.exe
echo "== stopping the other threads for a patch: contexts read on the helper, suspend only"
run bench_thread_freeze.exe
echo "== one dispatch_tick with 8 due entries"
run bench_dispatch_tick.exe
echo "== the module: load to running, clean shutdown"
run tidewright64.exe --run-ms 0 bench_module_probe.dll | grep '^bench_module:'
echo "== 200 cycles of load, shutdown and unload: what each leaves behind"
run tidewright64.exe --run-ms 0 bench_reload_probe.dll | grep '^bench_reload:'
echo "== throw and catch in a mod, with and without the crash report"
run bench_caught_throws.exe | grep '^bench_caught_throws:'
echo "== a thread_local access and a throw-and-catch: the C++ run-time's storage against the module's own"
run bench_thread_local.exe | grep '^bench_thread_local:'
echo "== from a fault to the end of the game, with and without the crash report"
run bench_crash_exit.exe | grep '^bench_crash_exit:'
echo "== the mapping's signatures: one pass over each executable against one search per signature"
python3 "$top/bench/mapping_search/bench_mapping_search.py"
