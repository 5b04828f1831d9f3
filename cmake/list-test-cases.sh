#!/usr/bin/env bash
# list-test-cases.sh ENV_DIR EMULATOR OUT_DIR EXE...
# Writes OUT_DIR/<exe name>.cases: the GoogleTest cases of each test executable, one full name a
# line, so that CTest can run every case as a test of its own. Windows executables are listed
# under Wine in the build tree's prefix (EMULATOR non-empty); the prefix's server and display are
# started for it and stopped again unless they were already running.
set -u
env_dir="$1"; emulator="$2"; out_dir="$3"; shift 3
mkdir -p "$out_dir"
started=0
if [ -n "$emulator" ]; then
  if ! kill -0 "$(cat "$env_dir/xvfb.pid" 2>/dev/null)" 2>/dev/null; then started=1; fi
  bash "$(dirname "$0")/test-env.sh" start "$env_dir" || exit 1
  export TW_TEST_ENV="$env_dir"
fi

list_one() {
  exe="$1"
  name=$(basename "$exe"); name="${name%.exe}"
  # A suite line ends with '.', a case line starts with two spaces; either may carry a
  # "# GetParam() = ..." comment. Disabled cases are not run.
  # Tried twice: on a loaded machine a Wine start may fail once.
  local errors="$out_dir/$name.list-errors"
  if ! output=$(timeout 120 $emulator "$exe" --gtest_list_tests </dev/null 2>"$errors") &&
     ! output=$(timeout 120 $emulator "$exe" --gtest_list_tests </dev/null 2>"$errors"); then
    rm -f "$out_dir/$name.cases"
    echo "could not list the cases of $exe (it runs as one test): $(grep -v ':fixme:' "$errors" | tail -n 3)" >&2
    return 0
  fi
  rm -f "$errors"
  printf '%s\n' "$output" | tr -d '\r' | awk '
    /^[^ ]/ { suite = $1; next }
    /^  [^ ]/ { if (suite !~ /^DISABLED_/ && $1 !~ /^DISABLED_/) print suite $1 }' \
    >"$out_dir/$name.cases.tmp"
  mv "$out_dir/$name.cases.tmp" "$out_dir/$name.cases"
}
export -f list_one
export emulator out_dir
printf '%s\n' "$@" | xargs -P 8 -I{} bash -c 'list_one "$1"' _ {}

if [ -n "$emulator" ] && [ "$started" = 1 ]; then
  bash "$(dirname "$0")/test-env.sh" stop "$env_dir"
fi
exit 0
