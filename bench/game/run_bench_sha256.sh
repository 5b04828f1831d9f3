#!/usr/bin/env bash
# Hashes one 64 MiB file with `openssl dgst -sha256` (natively) and with bench_sha256.exe
# (under Wine) and prints both figures and their ratio.
#   bench/game/run_bench_sha256.sh <windows build dir> [repeats]
set -eu
build=$(cd "${1:?usage: run_bench_sha256.sh <windows build dir> [repeats]}" && pwd)
repeats=${2:-7}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
exe="$build/bin/bench_sha256.exe"
[ -x "$exe" ] || { echo "missing $exe (build target bench_sha256)" >&2; exit 2; }

work="$build/bench-sha256"
file="$work/data_64mib.bin"
size=$((64 * 1024 * 1024))
mkdir -p "$work"
if [ "$(stat -c %s "$file" 2>/dev/null || echo 0)" != "$size" ]; then
  python3 -c "import random,sys; sys.stdout.buffer.write(random.Random(64).randbytes($size))" >"$file"
fi
cat "$file" >/dev/null # in the page cache for both

now_ns() { date +%s%N; }
best_ms() { sort -n | head -1; }

openssl_digest=$(openssl dgst -sha256 -r "$file" | cut -d' ' -f1)
openssl_ms=$(for _ in $(seq "$repeats"); do
  t0=$(now_ns); openssl dgst -sha256 "$file" >/dev/null; t1=$(now_ns)
  echo "scale=2; ($t1 - $t0) / 1000000" | bc
done | best_ms)
startup_ms=$(for _ in $(seq "$repeats"); do
  t0=$(now_ns); openssl dgst -sha256 /dev/null >/dev/null; t1=$(now_ns)
  echo "scale=2; ($t1 - $t0) / 1000000" | bc
done | best_ms)

win_file="Z:$(echo "$file" | tr / '\\')"
out=$(TW_TEST_ENV="${TW_TEST_ENV:-$build/test-env}" "$source_dir/cmake/wine-run.sh" "$exe" "$win_file" "$repeats")
echo "$out"
ours_digest=$(echo "$out" | sed -n 's/.*digest=\([0-9a-f]*\).*/\1/p')
ours_ms=$(echo "$out" | sed -n 's/^sha256_file best_ms=\([0-9.]*\).*/\1/p')
if [ "$ours_digest" != "$openssl_digest" ]; then
  echo "DIGESTS DIFFER: ours $ours_digest, openssl $openssl_digest" >&2
  exit 1
fi

mb() { echo "scale=0; $size / 1000 / $1" | bc; }
hash_ms=$(echo "scale=2; $openssl_ms - $startup_ms" | bc)
echo "openssl dgst -sha256: best ${openssl_ms} ms wall ($(mb "$openssl_ms") MB/s), of which start-up ${startup_ms} ms; hashing alone ${hash_ms} ms ($(mb "$hash_ms") MB/s)"
echo "sha256_file (in-process, under Wine): best ${ours_ms} ms ($(mb "$ours_ms") MB/s)"
echo "throughput ratio ours/openssl: $(echo "scale=2; $openssl_ms / $ours_ms" | bc)x wall, $(echo "scale=2; $hash_ms / $ours_ms" | bc)x without openssl's start-up"
