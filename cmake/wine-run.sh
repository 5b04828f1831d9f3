#!/usr/bin/env bash
# Runs one Windows program under Wine in the build tree's own prefix.
# TW_TEST_ENV (default: <cwd's build tree>/test-env) holds the prefix and the Xvfb display.
set -u
env_dir="${TW_TEST_ENV:-}"
if [ -z "$env_dir" ]; then
  d="$PWD"
  while [ "$d" != "/" ] && [ ! -f "$d/CMakeCache.txt" ]; do d=$(dirname "$d"); done
  env_dir="$d/test-env"
fi
export WINEPREFIX="$env_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ -z "${DISPLAY:-}" ] && [ -f "$env_dir/display" ]; then
  export DISPLAY=":$(cat "$env_dir/display")"
fi
# A GoogleTest case prints its first line before anything else it does. On a loaded machine Wine
# now and then fails to start a process at all: such a case ended at once, failed and printed
# nothing. That start is made again (twice at most); a case that printed anything is never rerun.
case " $* " in
  *" --gtest_filter="*) ;;
  *) exec /usr/lib/wine/wine64 "$@" ;;
esac
out=$(mktemp)
trap 'rm -f "$out"' EXIT
# A process whose thread died of an unhandled exception may exit 0 all the same (Wine's debugger
# ends it): a case passes only with GoogleTest's own verdict in its output.
for attempt in 1 2 3; do
  /usr/lib/wine/wine64 "$@" 2>&1 | tee "$out"
  status=${PIPESTATUS[0]}
  if [ "$status" -eq 0 ] && ! grep -q '^\[  PASSED  \]' "$out"; then
    echo "wine-run: the test process ended with 0 but without GoogleTest's verdict (it crashed?)" >&2
    exit 1
  fi
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ "$attempt" -eq 3 ]; then exit "$status"; fi
  echo "wine-run: the process did not start (exit $status, no output); starting it again" >&2
  sleep 1
done
