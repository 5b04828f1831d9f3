# Sourced by the game benchmarks' scripts: a work folder with copies of build files, and the
# stand-in client there grown to a size.
#   copy_to_work <build dir> <work dir> <file of build/bin>...
#   grow_to <file> <bytes>     appends fixed pseudo-random bytes up to that size
copy_to_work() {
  local build=$1 work=$2
  shift 2
  mkdir -p "$work"
  for f in "$@"; do
    [ -f "$build/bin/$f" ] || { echo "missing $build/bin/$f" >&2; exit 2; }
    cp "$build/bin/$f" "$work/"
  done
}
grow_to() {
  local have
  have=$(stat -c %s "$1")
  python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(64).randbytes($2 - $have))" >>"$1"
}
