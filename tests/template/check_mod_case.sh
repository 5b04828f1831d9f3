#!/usr/bin/env bash
# One row of the table of mod sources (tests/template/CMakeLists.txt): a mod built outside this
# tree against the installed runtime, as its author builds it, and what the build or the game
# must say.
#   check_mod_case.sh SOURCE_DIR RUNTIME_PREFIX STANDIN_BIN_DIR NAME SOURCE [option...]
# Options:
#   --mod-arg WORD      one more argument of the row's tw_add_mod line (NO_WARNINGS)
#   --define NAME=VALUE a compile definition of the mod's sources
#   --build ok|fails    what the build must do (default ok)
#   --build-says TEXT   a text the build's output holds (once per option)
#   --build-silent TEXT a text the build's output must not hold
#   --no-game           do not run the mod
#   --run-ms N          how long the game runs the mod (default 4000)
#   --log LINE          a line the log file holds (without time and prefix); %FOLDER% stands for
#                       the Windows path of the mod's folder
#   --out LINE          a line of the launcher's report
#   --copy-to NAME      run the DLL from the folder NAME beside the build instead
#   --file NAME=TEXT    a file beside the DLL that is run
#   --game-crashes      the mod crashes the game on purpose: the game must end with an access
#                       violation and a crash report, whose At: line the README's command
#                       must map to the source line marked "// the crash"
set -eu
source_dir=$1
prefix=$2
bin_dir=$3
name=$4
source=$5
shift 5
: "${TW_TEST_ENV:?names the folder of the test environment}"
source "$(dirname "$0")/game_run.sh"

mod_args=() defines=() build_says=() build_silent=() logs=() outs=() files=()
build=ok run_game=1 run_ms=4000 copy_to="" crashes=0
while [ $# -gt 0 ]; do
  case "$1" in
    --mod-arg) mod_args+=("$2"); shift 2 ;;
    --define) defines+=("$2"); shift 2 ;;
    --build) build=$2; shift 2 ;;
    --build-says) build_says+=("$2"); shift 2 ;;
    --build-silent) build_silent+=("$2"); shift 2 ;;
    --no-game) run_game=0; shift ;;
    --run-ms) run_ms=$2; shift 2 ;;
    --log) logs+=("$2"); shift 2 ;;
    --out) outs+=("$2"); shift 2 ;;
    --copy-to) copy_to=$2; shift 2 ;;
    --file) files+=("$2"); shift 2 ;;
    --game-crashes) crashes=1; shift ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done

work=$(mktemp -d "${TMPDIR:-/tmp}/tw_case.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*" >&2; exit 1; }

mkdir -p "$work/$name"
cp "$source" "$work/$name/$name.cpp"
{
  echo "cmake_minimum_required(VERSION 3.20)"
  echo "project($name LANGUAGES CXX)"
  echo "find_package(TidewrightModRuntime 1 REQUIRED)"
  echo "tw_add_mod($name SOURCES $name.cpp ${mod_args[*]:-})"
  echo "target_compile_definitions($name PRIVATE \"TW_CASE_NAME=\\\"$name\\\"\" ${defines[*]:-})"
} >"$work/$name/CMakeLists.txt"

cmake -S "$work/$name" -B "$work/$name/build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$prefix/lib/cmake/TidewrightModRuntime/mingw-w64-x86_64.cmake" \
  -DCMAKE_PREFIX_PATH="$prefix" >"$work/configure.log" 2>&1 || fail "configure: $(cat "$work/configure.log")"
set +e
cmake --build "$work/$name/build" >"$work/build.log" 2>&1
built=$?
set -e
echo "== the build ($([ $built -eq 0 ] && echo ok || echo failed))"
cat "$work/build.log"
case "$build" in
  ok) [ $built -eq 0 ] || fail "the build failed" ;;
  fails) [ $built -ne 0 ] || fail "the build succeeded" ;;
  *) fail "--build takes ok or fails" ;;
esac
for text in "${build_says[@]+"${build_says[@]}"}"; do
  grep -qF -- "$text" "$work/build.log" || fail "the build does not say '$text'"
done
for text in "${build_silent[@]+"${build_silent[@]}"}"; do
  if grep -qF -- "$text" "$work/build.log"; then fail "the build says '$text'"; fi
done
if [ "$build" = fails ] || [ $run_game -eq 0 ]; then
  echo "ok: $name"
  exit 0
fi

dll="$work/$name/build/$name.dll"
[ -f "$dll" ] || fail "no $name.dll"
if [ -n "$copy_to" ]; then
  mkdir -p "$work/$copy_to"
  cp "$dll" "$dll.debug" "$work/$copy_to/"
  dll="$work/$copy_to/$name.dll"
fi
for file in "${files[@]+"${files[@]}"}"; do printf '%s\n' "${file#*=}" >"$(dirname "$dll")/${file%%=*}"; done

set +e
run_in_game "$work" "$bin_dir" "$source_dir" --run-ms "$run_ms" --ready-ms 20000 "$dll"
code=$?
set -e
echo "== the launcher (exit code $code)"
cat "$work/run.txt"
log="$work/temp/tidewright_mods.log"
[ -f "$log" ] || fail "no log file in the game's temporary folder"
echo "== the log file"
cat "$log"
body=$(cut -c10- "$log")

if [ $crashes -eq 1 ]; then
  [ "$code" -eq 5 ] || fail "the game ended with $code, not with an access violation"
  # The offset may be followed by the function it lies in.
  at=$(sed -n "s/^\[$name\]   At: \($name\.dll+0x[0-9A-Fa-f]*\)\( .*\)\?$/\1/p" <<<"$body" | head -n 1)
  [ -n "$at" ] || fail "no At: line of $name.dll in the crash report"
  # The README's command, with its example DLL and offset replaced by this row's.
  command=$(grep -m1 -F 'addr2line' "$source_dir/README.md" | sed 's/^ *//')
  grep -qF 'build/my_mod.dll' <<<"$command" && grep -qF '0x17309' <<<"$command" ||
    fail "the README's addr2line command names no build/my_mod.dll and 0x17309: $command"
  command=${command//build\/my_mod.dll/$dll}
  command=${command//0x17309/${at#*+}}
  echo "== $command"
  where=$(cd "$work" && bash -c "$command") || fail "the README's command failed"
  echo "$where"
  line=$(grep -n -F '// the crash' "$source" | cut -d: -f1)
  grep -qE "/$name\.cpp:$line( |$)" <<<"$where" || fail "$at is not $name.cpp:$line"
else
  [ "$code" -eq 0 ] || fail "the game ended with $code"
fi

folder=$(win "$(dirname "$dll")")
for line in "${logs[@]+"${logs[@]}"}"; do
  line=${line//%FOLDER%/$folder}
  grep -qxF -- "[$name] $line" <<<"$body" || fail "no log line '[$name] $line'"
done
for line in "${outs[@]+"${outs[@]}"}"; do
  grep -qxF -- "$line" "$work/run.txt" || fail "no launcher line '$line'"
done
echo "ok: $name"
