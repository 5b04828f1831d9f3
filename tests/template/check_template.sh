#!/usr/bin/env bash
# A new mod as its author makes it: template/ copied to a folder outside this tree, built
# against the runtime, then run in the stand-in game client. Fails on any step; prints how
# long the mod's own configure and build took.
#   check_template.sh SOURCE_DIR RUNTIME_PREFIX STANDIN_BIN_DIR installed|fetchcontent|subdirectory|clang
# installed:    the runtime installed from this build (cmake --install to RUNTIME_PREFIX) and
#               find_package;
# fetchcontent: the template's find_package line replaced by FetchContent of this source
#               tree (which builds the runtime inside the mod's build, as add_subdirectory);
# subdirectory: add_subdirectory of this source tree in a Debug build, configured only: the
#               runtime's own objects must still be optimised;
# clang:        as fetchcontent, with clang and lld (cmake/clang-mingw-w64-x86_64.cmake).
set -eu
source_dir=$1
prefix=$2
bin_dir=$3
mode=$4
: "${TW_TEST_ENV:?names the folder of the test environment}"

work=$(mktemp -d "${TMPDIR:-/tmp}/tw_template.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }
source "$(dirname "$0")/game_run.sh"

cp -r "$source_dir/template" "$work/my_mod"
case "$mode" in
  installed)
    configure=(-DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/TidewrightModRuntime/mingw-w64-x86_64.cmake"
               -DCMAKE_PREFIX_PATH="$prefix")
    ;;
  fetchcontent|clang)
    grep -q '^find_package(TidewrightModRuntime' "$work/my_mod/CMakeLists.txt" || fail "no find_package line in the template"
    sed -i "s|^find_package(TidewrightModRuntime.*|include(FetchContent)\nFetchContent_Declare(tidewright_mod_runtime SOURCE_DIR \"$source_dir\")\nFetchContent_MakeAvailable(tidewright_mod_runtime)|" \
      "$work/my_mod/CMakeLists.txt"
    toolchain=mingw-w64-x86_64.cmake
    [ "$mode" = clang ] && toolchain=clang-mingw-w64-x86_64.cmake
    configure=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/$toolchain")
    ;;
  subdirectory)
    # A Debug build of the mod with the runtime's source tree as a subfolder of its build.
    sed -i "s|^find_package(TidewrightModRuntime.*|add_subdirectory(\"$source_dir\" tw)|" "$work/my_mod/CMakeLists.txt"
    configure=(-DCMAKE_TOOLCHAIN_FILE="$source_dir/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Debug)
    ;;
  *) fail "unknown mode $mode" ;;
esac

# As a subproject the runtime's own objects are optimised and without assertions, whatever the
# mod's build type; the mod's own source keeps the build type's flags.
check_runtime_flags() {
  local commands="$work/commands.txt" runtime_objects
  ninja -C "$work/my_mod/build" -t commands my_mod >"$commands"
  runtime_objects=$(grep -c -- "-c $source_dir/runtime/" "$commands" || true)
  [ "$runtime_objects" -gt 10 ] || fail "only $runtime_objects runtime sources in the mod's build"
  if grep -- "-c $source_dir/runtime/" "$commands" | grep -v -- " -O2 " | grep -q .; then
    fail "runtime sources compiled without -O2: $(grep -- "-c $source_dir/runtime/" "$commands" | grep -v -- " -O2 " | head -n 1)"
  fi
  if grep -- "-c $source_dir/runtime/" "$commands" | grep -v -- "-DNDEBUG" | grep -q .; then
    fail "runtime sources compiled with assertions"
  fi
  if [ "$mode" = subdirectory ]; then
    if grep -- "my_mod.cpp" "$commands" | grep -qE -- " -O2 | -DNDEBUG"; then fail "the mod's own Debug source was optimised"; fi
  fi
}
if [ "$mode" = subdirectory ]; then
  cmake -S "$work/my_mod" -B "$work/my_mod/build" -G Ninja "${configure[@]}" >"$work/configure.log" 2>&1 ||
    fail "configure: $(cat "$work/configure.log")"
  check_runtime_flags
  echo "ok: the runtime as a subfolder of a Debug build is optimised"
  exit 0
fi

start=$(date +%s.%N)
cmake -S "$work/my_mod" -B "$work/my_mod/build" -G Ninja "${configure[@]}" >"$work/configure.log" 2>&1 ||
  fail "configure: $(cat "$work/configure.log")"
cmake --build "$work/my_mod/build" -j 4 >"$work/build.log" 2>&1 || fail "build: $(cat "$work/build.log")"
end=$(date +%s.%N)
echo "the template's configure and build ($mode): $(echo "$end - $start" | bc) s"
if [ "$mode" = clang ]; then
  # Every object of the mod, the runtime's included, compiled by clang.
  ninja -C "$work/my_mod/build" -t commands my_mod | grep -E -- " -c [^ ]+\.cpp" >"$work/compiles.txt"
  if grep -v -- "clang++" "$work/compiles.txt" | grep -q .; then fail "not compiled by clang: $(grep -v clang++ "$work/compiles.txt" | head -n 1)"; fi
fi
if [ "$mode" = fetchcontent ] || [ "$mode" = clang ]; then
  check_runtime_flags
  # Only what a mod needs: no tests, no GoogleTest, no stand-in game.
  if grep -qiE "gtest|tidewright_game|standin" "$work/my_mod/build/build.ninja"; then fail "the mod's build builds the runtime's tests or stand-in"; fi
fi
dll="$work/my_mod/build/my_mod.dll"
[ -f "$dll" ] || fail "no my_mod.dll"
# The player's DLL without debug information, which is in the file it names beside it.
[ -s "$dll.debug" ] || fail "no my_mod.dll.debug"
x86_64-w64-mingw32-objdump -h "$dll" >"$work/sections.txt"
grep -qF .gnu_debuglink "$work/sections.txt" || fail "my_mod.dll has no debug link"
if grep -qF .debug_ "$work/sections.txt"; then fail "my_mod.dll carries debug sections"; fi
x86_64-w64-mingw32-objdump -h "$dll.debug" | grep -qF .debug_line || fail "my_mod.dll.debug has no line table"
if [ "$mode" = installed ]; then
  # Nothing of this tree is named in the mod's build.
  if sed "s|$prefix||g" "$work/my_mod/build/build.ninja" | grep -q -- "$source_dir"; then
    fail "the mod's build names $source_dir"
  fi
fi

# The game runs long enough for a loaded machine (a module may need seconds to check the
# game there). The mod reads its settings file beside the DLL: a value of the test's own.
printf 'interval_ms=250\n' >"$work/my_mod/build/my_mod.ini"
set +e
run_in_game "$work" "$bin_dir" "$source_dir" --run-ms 6000 "$dll"
code=$?
set -e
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
grep -qxF "[my_mod] working every 250 ms" <<<"$body" || fail "the settings beside the DLL were not read"
frames=$(sed -n 's/^\[my_mod\] stopping after \([0-9]*\) frames$/\1/p' <<<"$body")
[ -n "$frames" ] && [ "$frames" -gt 0 ] || fail "the per-frame callback did not run"
# The frame tick's hook on the per-frame function.
grep -qxF "[my_mod] unloaded (0 hooks removed)" <<<"$body" || fail "not unloaded cleanly"
echo "ok: my_mod counted $frames frames"
