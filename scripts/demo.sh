#!/usr/bin/env bash
# Builds the module and runs it in the stand-in game client, then shows what it did.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/build.sh
env_dir="$top/build/test-env"
cmake/test-env.sh start "$env_dir"
trap 'cmake/test-env.sh stop "$env_dir"' EXIT
cd build/bin
if [ -f tidewright64.exe ] && [ -f mrox_gly.dll ]; then
  "$top/cmake/wine-run.sh" tidewright64.exe --run-ms 1500 mrox_gly.dll
  tmp=$(WINEPREFIX="$env_dir/wineprefix" "$top/cmake/wine-run.sh" cmd /c echo %TEMP% 2>/dev/null | tr -d '\r')
  echo "--- log file ($tmp\\tidewright_mods.log) ---"
  log=$(WINEPREFIX="$env_dir/wineprefix" /usr/lib/wine/winepath -u "$tmp\\tidewright_mods.log" 2>/dev/null)
  cat "$log"
else
  echo "the stand-in game or the module is not built yet; built so far:"
  ls
fi
