#!/usr/bin/env bash
# Builds the module and runs it in the stand-in game client, then shows what it did: the
# launcher's report (status, shutdown result) and the module's lines in the shared log file.
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
bash scripts/install-deps.sh
if [ ! -f build/CMakeCache.txt ]; then
  cmake -S . -B build -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake >/dev/null
fi
# Only the module and the stand-in game: the tests are scripts/test.sh's business.
cmake --build build -j "$(nproc)" --target mrox_gly standin_exes >/dev/null
env_dir="$top/build/test-env"
cmake/test-env.sh start "$env_dir"
trap 'cmake/test-env.sh stop "$env_dir"' EXIT

# Wine gives a program started from Linux the prefix's own temporary folder.
temp_dir="$env_dir/wineprefix/drive_c/users/$(id -un)/Temp"
echo "== build/bin/tidewright64.exe --run-ms 1500 mrox_gly.dll"
(cd build/bin && "$top/cmake/wine-run.sh" tidewright64.exe --run-ms 1500 mrox_gly.dll)
echo
echo "== the log file: $temp_dir/tidewright_mods.log"
cat "$temp_dir/tidewright_mods.log"
