#!/usr/bin/env bash
# The devbucket's memory over many large block uploads: after each upload, its resident set
# (VmRSS), its peak (VmHWM) and the allocator's own account (GET /_admin/memory: bytes the
# program holds, bytes kept free for later, bytes in mmap'd chunks). Run twice: with the
# allocator as the devbucket sets it up, and as glibc leaves it (PLUMEX_DEVBUCKET_MALLOC=system).
# A resident set that grows while "held" stays flat is the allocator keeping memory, not a leak.
# Usage: bench/devbucket-memory.sh [BUILD_DIR]   (default /work/build-bench; a Release build with
# plumex-devbucket and plumex-upload-bench). ROUNDS (12) uploads of SIZE_MIB (256) MiB each,
# BLOCKS (4) blocks in flight. Needs curl and jq.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

build=${1:-/work/build-bench}
rounds=${ROUNDS:-12}
size_mib=${SIZE_MIB:-256}
blocks=${BLOCKS:-4}
lone_bucket_tools "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-devbucket-memory.XXXXXX")
cleanup() {
  stop_bucket
  rm -rf "$work"
}
trap cleanup EXIT
memory() { curl -sS "http://127.0.0.1:$port/_admin/memory"; }

filler "$work/upload.bin" "$size_mib"
echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"
for allocator in devbucket system; do
  setting=
  [[ $allocator == system ]] && setting=system
  start_bucket "PLUMEX_DEVBUCKET_MALLOC=$setting"
  first=$(memory)
  printf '%-10s %5s %8s %8s %10s %10s %10s\n' "allocator" "round" "RSS MiB" "peak MiB" "held MiB" "free MiB" "mmap MiB"
  report() {
    jq -r --arg a "$allocator" --arg r "$1" \
      '[$a, $r, (.rssKiB / 1024 | floor), (.peakKiB / 1024 | floor), (.heapInUseKiB / 1024 | floor), (.heapFreeKiB / 1024 | floor), (.mmappedKiB / 1024 | floor)] | @tsv' |
      awk -F'\t' '{ printf "%-10s %5s %8s %8s %10s %10s %10s\n", $1, $2, $3, $4, $5, $6, $7 }'
  }
  report start <<<"$first"
  for round in $(seq "$rounds"); do
    "$driver" --host "127.0.0.1:$port" --access-key "$ak" --secret-key "$sk" --bucket "$bucket" \
      --file "$work/upload.bin" --key "m/$round.bin" --blocks "$blocks" | jq -e '.ok' >/dev/null
    last=$(memory)
    report "$round" <<<"$last"
  done
  jq -rn --arg a "$allocator" --argjson f "$first" --argjson l "$last" --arg n "$rounds" --arg s "$size_mib" \
    '"\($a): RSS \($f.rssKiB / 1024 | floor) -> \($l.rssKiB / 1024 | floor) MiB, peak \($l.peakKiB / 1024 | floor) MiB, held by the program \($f.heapInUseKiB / 1024 | floor) -> \($l.heapInUseKiB / 1024 | floor) MiB over \($n) uploads of \($s) MiB"'
  stop_bucket
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
