#!/usr/bin/env bash
# The development loop of template/README.md: the stand-in game runs the template's mod with
# --reload-on-change while the author changes the source and rebuilds; the running game stops
# and unloads the old module and loads the new one, and the DLL stays free for the build.
#   check_reload.sh SOURCE_DIR RUNTIME_PREFIX STANDIN_BIN_DIR
set -eu
source_dir=$1
prefix=$2
bin_dir=$3
: "${TW_TEST_ENV:?names the folder of the test environment}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw_reload.XXXXXX")
game=""
cleanup() {
  [ -n "$game" ] && kill "$game" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*" >&2; [ -f "$work/run.txt" ] && cat "$work/run.txt" >&2; exit 1; }
source "$(dirname "$0")/game_run.sh"

cp -r "$source_dir/template" "$work/my_mod"
cmake -S "$work/my_mod" -B "$work/my_mod/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/TidewrightModRuntime/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/my_mod/build" >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
dll="$work/my_mod/build/my_mod.dll"
log="$work/temp/tidewright_mods.log"

# Long enough for a busy machine (a start beside a full parallel test run took over 12 s);
# the checks below wait by deadlines within it.
run_in_game "$work" "$bin_dir" "$source_dir" --run-ms 45000 --reload-on-change "$dll" &
game=$!
wait_for_line() { # text seconds
  local deadline=$((SECONDS + $2))
  until [ -f "$log" ] && cut -c10- "$log" | grep -qxF -- "$1"; do
    [ $SECONDS -lt $deadline ] || fail "no log line '$1' within $2 s"
    kill -0 "$game" 2>/dev/null || fail "the game ended before '$1'"
    sleep 0.1
  done
}
wait_for_line "[my_mod] hello from my_mod (runtime $(sed -n 's/^#define TW_RUNTIME_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/tw/version.hpp"))" 30

# The author's change and rebuild, with the game running.
sed -i 's/hello from my_mod/hello again from my_mod/' "$work/my_mod/my_mod.cpp"
cmake --build "$work/my_mod/build" >"$work/rebuild.log" 2>&1 || fail "rebuild with the game running: $(cat "$work/rebuild.log")"
wait_for_line "[my_mod] hello again from my_mod (runtime $(sed -n 's/^#define TW_RUNTIME_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/tw/version.hpp"))" 30

set +e
wait "$game"
code=$?
set -e
game=""
cat "$work/run.txt"
echo "== the log file"
cat "$log"
[ "$code" -eq 0 ] || fail "the game ended with $code"
dll_path=$(win "$dll")
grep -qxF "reload: index=0 name=\"my_mod\" path=\"$dll_path\"" "$work/run.txt" || fail "no reload line"
# The build writes the DLL twice (the linker's file, then the stripped one in one rename); a
# busy machine can part the two by more than the launcher's quiet time, and each is then
# reloaded. Every load must be stopped and unloaded again.
loads=$(grep -cxF "load: index=0 result=ok kind=mod name=\"my_mod\" path=\"$dll_path\"" "$work/run.txt")
[ "$loads" -ge 2 ] || fail "not loaded again"
[ "$(grep -cxF 'shutdown: index=0 name="my_mod" result=0' "$work/run.txt")" -eq "$loads" ] || fail "not shut down after each of the $loads loads"
[ "$(grep -cxF 'unload: index=0 name="my_mod" result=ok' "$work/run.txt")" -eq "$loads" ] || fail "not unloaded after each of the $loads loads"
# The old module stopped before the new one started, and the new one at the end.
sequence=$(cut -c10- "$log" | grep -E '^\[my_mod\] (hello|unloaded)' | tr '\n' '|')
grep -qE '^\[my_mod\] hello from my_mod \(runtime [^)]*\)\|(\[my_mod\] unloaded \(0 hooks removed\)\|\[my_mod\] hello again from my_mod \(runtime [^)]*\)\|)+\[my_mod\] unloaded \(0 hooks removed\)\|$' <<<"$sequence" ||
  fail "the log's order: $sequence (expected hello, unloaded, hello again, unloaded)"
# The copies the game ran are gone with it.
leftover=$(find "$work/my_mod/build" -maxdepth 1 -name 'my_mod.live-*')
[ -z "$leftover" ] || fail "copies left behind: $leftover"
echo "ok: the rebuilt mod was reloaded in the running game"
