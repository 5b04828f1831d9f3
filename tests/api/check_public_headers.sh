#!/usr/bin/env bash
# The public headers as a mod's compiler sees them:
#  - every header compiles as standard C++20 with the host's clang for the MinGW target
#    (MinGW's own headers, -Wpedantic), and with the MinGW g++ the runtime is built with;
#  - TW_MOD_MODULE refuses, at compile time, a name that is empty, too long for the status
#    record or not a text, and takes one of 127 bytes;
#  - the README's example mod compiles with include/ alone.
#   check_public_headers.sh INCLUDE_DIR GENERATED_INCLUDE_DIR README
set -u
include_dir=$1
generated_dir=$2
readme=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/tw_headers.XXXXXX")
trap 'rm -rf "$work"' EXIT
failed=0
fail() { echo "FAILED: $*"; failed=1; }

gcc_version=$(x86_64-w64-mingw32-g++-posix -dumpversion)
gcc_dir=/usr/lib/gcc/x86_64-w64-mingw32/$gcc_version
[ -d "$gcc_dir/include/c++" ] || gcc_dir=/usr/lib/gcc/x86_64-w64-mingw32/${gcc_version%%.*}-posix
clang_flags=(--target=x86_64-w64-windows-gnu -std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror
             -isystem "$gcc_dir/include/c++" -isystem "$gcc_dir/include/c++/x86_64-w64-mingw32"
             -isystem /usr/share/mingw-w64/include)
gcc_flags=(-std=c++20 -fsyntax-only -Wall -Wextra -Wpedantic -Werror)

compile() { # compiler source -> 0 when it compiles
  local source=$1; shift
  "$@" -I "$include_dir" -I "$generated_dir" "$source" >"$work/out.txt" 2>&1
}

# Each header alone (it includes what it needs), then all of them together in one mod.
headers=()
for h in "$include_dir"/tw/*.hpp "$include_dir"/tw/*.h "$generated_dir"/tw/*.hpp; do headers+=("tw/$(basename "$h")"); done
[ ${#headers[@]} -ge 8 ] || fail "only ${#headers[@]} headers found"
for h in "${headers[@]}"; do
  printf '#include "%s"\n' "$h" >"$work/one.cpp"
  compile "$work/one.cpp" clang++ "${clang_flags[@]}" || fail "clang: $h: $(cat "$work/out.txt")"
done
{
  for h in "${headers[@]}"; do printf '#include "%s"\n' "$h"; done
  printf 'TW_MOD_MODULE("%s")\nTW_MOD_ANY_GAME()\nvoid tw_mod_start() {}\nvoid tw_mod_stop() {}\n' "$(printf 'n%.0s' $(seq 1 127))"
} >"$work/all.cpp"
compile "$work/all.cpp" clang++ "${clang_flags[@]}" || fail "clang: all headers and a 127-byte name: $(cat "$work/out.txt")"
compile "$work/all.cpp" x86_64-w64-mingw32-g++-posix "${gcc_flags[@]}" || fail "g++: all headers: $(cat "$work/out.txt")"

# Names TW_MOD_MODULE must refuse, each with its message.
check_refused() { # name_literal expected_message
  printf '#include "tw/mod.hpp"\nTW_MOD_MODULE(%s)\nvoid tw_mod_start() {}\nvoid tw_mod_stop() {}\n' "$1" >"$work/bad.cpp"
  for compiler in clang x86_64-w64-mingw32-g++-posix; do
    if [ "$compiler" = clang ]; then
      compile "$work/bad.cpp" clang++ "${clang_flags[@]}"
    else
      compile "$work/bad.cpp" "$compiler" "${gcc_flags[@]}"
    fi
    local result=$?
    if [ $result -eq 0 ]; then fail "$compiler took TW_MOD_MODULE($1)"; continue; fi
    grep -qF -- "$2" "$work/out.txt" || fail "$compiler: TW_MOD_MODULE($1) without '$2': $(cat "$work/out.txt")"
  done
}
check_refused '""' "the module name must not be empty"
check_refused "\"$(printf 'n%.0s' $(seq 1 128))\"" "the module name must be at most 127 bytes"
check_refused '"a\0b"' "the module name must be a text literal without NUL bytes"

# The README's first C++ block, with nothing but include/.
awk '/^```cpp$/ {inside = 1; next} /^```$/ && inside {exit} inside {print}' "$readme" >"$work/readme.cpp"
grep -q "TW_MOD_MODULE" "$work/readme.cpp" || fail "no example mod in $readme"
clang++ "${clang_flags[@]}" -I "$include_dir" "$work/readme.cpp" >"$work/out.txt" 2>&1 ||
  fail "clang: the README's example: $(cat "$work/out.txt")"
x86_64-w64-mingw32-g++-posix "${gcc_flags[@]}" -I "$include_dir" "$work/readme.cpp" >"$work/out.txt" 2>&1 ||
  fail "g++: the README's example: $(cat "$work/out.txt")"

[ $failed -eq 0 ] && echo "ok: ${#headers[@]} public headers"
exit $failed
