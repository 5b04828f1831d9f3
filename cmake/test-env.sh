#!/usr/bin/env bash
# start|stop the test environment of one build tree: an Xvfb display and a persistent
# wineserver for the tree's own WINEPREFIX. Stops only what it started itself.
set -u
env_dir="$2"
export WINEPREFIX="$env_dir/wineprefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
mkdir -p "$env_dir"
case "$1" in
  start)
    if [ ! -f "$env_dir/display" ] || ! kill -0 "$(cat "$env_dir/xvfb.pid" 2>/dev/null)" 2>/dev/null; then
      rm -f "$env_dir/display"
      exec 3>"$env_dir/display.tmp"
      setsid Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp </dev/null >"$env_dir/xvfb.log" 2>&1 &
      echo $! >"$env_dir/xvfb.pid"
      exec 3>&-
      for _ in $(seq 1 100); do [ -s "$env_dir/display.tmp" ] && break; sleep 0.05; done
      tr -d '\n' <"$env_dir/display.tmp" >"$env_dir/display"
    fi
    export DISPLAY=":$(cat "$env_dir/display")"
    # Every server and display started here is detached from the caller's output, or
    # CTest would wait for them to close it.
    /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1
    # Start the prefix's system processes (services.exe and friends) here, with their output
    # going to a log: started by a test instead, they would hold that test's output pipe open
    # for as long as the wineserver lives. The first start of a new prefix also creates it.
    /usr/lib/wine/wine64 wineboot </dev/null >"$env_dir/wineboot.log" 2>&1
    # A game that crashes must end as on Windows without a debugger: Wine's own would start and
    # wait for good under Xvfb, holding every test that runs a crash.
    /usr/lib/wine/wine64 reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f \
      </dev/null >>"$env_dir/wineboot.log" 2>&1
    ;;
  stop)
    /usr/lib/wine/wineserver -k 2>/dev/null
    /usr/lib/wine/wineserver -w 2>/dev/null
    if [ -f "$env_dir/xvfb.pid" ]; then
      kill "$(cat "$env_dir/xvfb.pid")" 2>/dev/null
      rm -f "$env_dir/xvfb.pid" "$env_dir/display" "$env_dir/display.tmp"
    fi
    ;;
  *) echo "usage: test-env.sh start|stop DIR" >&2; exit 2 ;;
esac
exit 0
