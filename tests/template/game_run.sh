# Sourced by the out-of-tree checks: runs the stand-in game client with a temporary folder of
# its own, so that the log file is this run's alone (a Windows parent, cmd, passes TMP and
# TEMP on; Wine would replace them for a Linux parent).
#   run_in_game WORK STANDIN_BIN_DIR SOURCE_DIR LAUNCHER_WORD...
# Words starting with / are Linux paths (without spaces) and reach the game as Windows paths.
# Leaves the launcher's report in WORK/run.txt and the log file at
# WORK/temp/tidewright_mods.log; returns the game's exit code.
win() { echo "Z:${1//\//\\}"; }

run_in_game() {
  local work=$1 bin_dir=$2 source_dir=$3
  shift 3
  local words="" word
  for word in "$@"; do
    case "$word" in
      /*) words+=" $(win "$word")" ;;
      *) words+=" $word" ;;
    esac
  done
  mkdir -p "$work/temp"
  local code=0
  (cd "$bin_dir" && "$source_dir/cmake/wine-run.sh" cmd /c \
    "set TMP=$(win "$work/temp")&& set TEMP=$(win "$work/temp")&& tidewright64.exe$words" \
    >"$work/run.out" 2>&1) || code=$?
  tr -d '\r' <"$work/run.out" >"$work/run.txt"
  return $code
}
