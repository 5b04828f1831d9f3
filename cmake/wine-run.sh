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
exec /usr/lib/wine/wine64 "$@"
