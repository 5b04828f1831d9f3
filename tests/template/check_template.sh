#!/usr/bin/env bash
# A new mod as its author makes it: template/ copied to a folder outside this tree, built
# against the runtime, then run in the stand-in game client. Fails on any step; prints how
# long the mod's own configure and build took.
#   check_template.sh SOURCE_DIR BUILD_DIR STANDIN_BIN_DIR installed|fetchcontent
# installed:    the runtime installed from this build (cmake --install) and find_package;
# fetchcontent: the template's find_package line replaced by FetchContent of this source
#               tree (which builds the runtime inside the mod's build, as add_subdirectory).
set -eu
source_dir=$1
build_dir=$2
bin_dir=$3
mode=$4
: "${TW_TEST_ENV:?names the folder of the test environment}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw_template.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

cp -r "$source_dir/template" "$work/my_mod"
case "$mode" in
  installed)
    cmake --install "$build_dir" --prefix "$work/prefix" >"$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
    configure=(-DCMAKE_TOOLCHAIN_FILE="$work/prefix/lib/cmake/TidewrightModRuntime/mingw-w64-x86_64.cmake"
               -DCMAKE_PREFIX_PATH="$work/prefix")
    ;;
  fetchcontent)
    grep -q '^find_package(TidewrightModRuntime' "$work/my_mod/CMakeLists.txt" || fail "no find_package line in the template"
    sed -i "s|^find_package(TidewrightModRuntime.*|include(FetchContent)\nFetchContent_Declare(tidewright_mod_runtime SOURCE_DIR \"$source_dir\")\nFetchContent_MakeAvailable(tidewright_mod_runtime)|" \
      "$work/my_mod/CMakeLists.txt"
    configure=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake")
    ;;
  *) fail "unknown mode $mode" ;;
esac

start=$(date +%s.%N)
cmake -S "$work/my_mod" -B "$work/my_mod/build" -G Ninja "${configure[@]}" >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/my_mod/build" -j 4 >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
end=$(date +%s.%N)
echo "the template's configure and build ($mode): $(echo "$end - $start" | bc) s"
if [ "$mode" = fetchcontent ]; then
  # Only what a mod needs: no tests, no GoogleTest, no stand-in game.
  if grep -qiE "gtest|tidewright_game|standin" "$work/my_mod/build/build.ninja"; then fail "the mod's build builds the runtime's tests or stand-in"; fi
fi
dll="$work/my_mod/build/my_mod.dll"
[ -f "$dll" ] || fail "no my_mod.dll"
if [ "$mode" = installed ]; then
  # Nothing of this tree is named in the mod's build.
  if grep -rq -- "$source_dir" "$work/my_mod/build/build.ninja"; then fail "the mod's build names $source_dir"; fi
fi

# The game runs long enough for a loaded machine (a module may need seconds to check the
# game there), with a temporary folder of its own, so that the log file is this run's alone:
# a Windows parent (cmd) passes TMP and TEMP on; Wine would replace them for a Linux parent.
mkdir -p "$work/temp"
win() { echo "Z:${1//\//\\}"; }
set +e
(cd "$bin_dir" && "$source_dir/cmake/wine-run.sh" cmd /c \
  "set TMP=$(win "$work/temp")&& set TEMP=$(win "$work/temp")&& tidewright64.exe --run-ms 6000 $(win "$dll")" \
  >"$work/run.out" 2>&1)
code=$?
set -e
tr -d '\r' <"$work/run.out" >"$work/run.txt"
cat "$work/run.txt"
[ "$code" -eq 0 ] || fail "the game ended with $code"
log="$work/temp/tidewright_mods.log"
[ -f "$log" ] || fail "no log file in the game's temporary folder"
echo "== the log file"
cat "$log"

expect_line() { grep -qxF -- "$2" "$1" || fail "no line '$2' in $1"; }
dll_path=$(win "$dll")
expect_line "$work/run.txt" "load: index=0 result=ok kind=mod name=\"my_mod\" path=\"$dll_path\""
expect_line "$work/run.txt" 'final: index=0 name="my_mod" state=0 sequence=1 message=running'
expect_line "$work/run.txt" 'shutdown: index=0 name="my_mod" result=0'
expect_line "$work/run.txt" 'unload: index=0 name="my_mod" result=ok'
body=$(cut -c10- "$log")
version=$(sed -n 's/^#define TW_RUNTIME_VERSION_STRING "\(.*\)"$/\1/p' "$source_dir/include/tw/version.hpp")
grep -qxF "[my_mod] loaded (game at 0x140000000, mapping 1.15.27 build 26998475)" <<<"$body" || fail "not loaded"
grep -qxF "[my_mod] hello from my_mod (runtime $version)" <<<"$body" || fail "no greeting"
frames=$(sed -n 's/^\[my_mod\] stopping after \([0-9]*\) frames$/\1/p' <<<"$body")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "the per-frame callback did not run"
grep -qxF "[my_mod] unloaded (0 hooks removed)" <<<"$body" || fail "not unloaded cleanly"
echo "ok: my_mod counted $frames frames"
