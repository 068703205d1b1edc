#!/usr/bin/env bash
# Upload benchmarks against the local bucket, with a release build (no sanitizers):
#   1. throughput: a 512 MiB file through our client vs curl's single form POST of the same bytes,
#      and vs curl sending the same block requests (4 at once, then make-file); median of RUNS runs
#      each; goal: ours / curl <= 1.1;
#   2. peak memory: RSS of the uploading process for a 1 GiB file (goal < 64 MiB), and the
#      bucket's (goal < 64 MiB);
#   3. latency hiding on a real link: the bucket shapes ONE 100 Mbit/s link shared by all
#      connections and pauses 50 ms, then 200 ms, before every answer; a 256 MiB file with our
#      default blocks in flight, median of SHAPED_RUNS runs, as a share of the link (goals: >= 95 %
#      at 50 ms, >= 90 % at 200 ms) and against one curl form POST on the same link.
# Usage: bench/upload-bench.sh [BUILD_DIR]   (default /work/build-bench; configure it with
# -DPLUMEX_BUILD_BENCH=ON). Needs curl, jq, openssl,
# /usr/bin/time. Prints one line per figure, and the machine's load before and after.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

build=${1:-/work/build-bench}
runs=${RUNS:-5}
shaped_runs=${SHAPED_RUNS:-3}
lone_bucket_tools "$build"
work=$(mktemp -d "${TMPDIR:-/tmp}/plumex-upload-bench.XXXXXX")
cleanup() {
  stop_bucket
  rm -rf "$work"
}
trap cleanup EXIT
shaping() { # latencyMs bandwidthKbps shared
  curl -sS -o /dev/null -X POST -d "{\"latencyMs\":$1,\"bandwidthKbps\":$2,\"shared\":${3:-false}}" \
    "http://127.0.0.1:$port/_admin/shaping"
}
peak_kib() { sed -n 's/^VmHWM:[[:space:]]*\([0-9]*\) kB/\1/p' "/proc/$1/status"; }

ours() { # file key [blocks] -> seconds
  "$driver" --host "127.0.0.1:$port" --access-key "$ak" --secret-key "$sk" --bucket "$bucket" \
    --file "$1" --key "$2" --blocks "${3:-4}" | tee -a "$work/driver.log" | jq -er 'select(.ok) | .seconds'
}
with_curl() { # file key -> seconds
  local out
  out=$(curl -sS -o "$work/curl.body" -w '%{http_code} %{time_total}' -H 'Expect:' \
    -F "token=$(token)" -F "key=$2" -F "file=@$1;type=application/octet-stream" "http://127.0.0.1:$port/")
  [[ "${out%% *}" == 200 ]] || { echo "curl: $out $(cat "$work/curl.body")" >&2; exit 1; }
  echo "${out#* }"
}
curl_blocks() { # key -> seconds; the file is already split into $work/part.*
  local tok args=() start end ctxs
  tok=$(token)
  for part in "${parts[@]}"; do
    ((${#args[@]})) && args+=(--next)
    args+=(-o "$part.json" -H 'Expect:' -H "Authorization: UpToken $tok"
      -H 'Content-Type: application/octet-stream' -T "$part" -X POST
      "http://127.0.0.1:$port/mkblk/$(stat -c %s "$part")")
  done
  start=$(date +%s.%N)
  curl -sS --no-progress-meter --fail --parallel --parallel-max 4 "${args[@]}"
  ctxs=$(for part in "${parts[@]}"; do jq -r .ctx "$part.json"; done | paste -sd,)
  curl -sS --fail -o /dev/null -H "Authorization: UpToken $tok" -H 'Content-Type: text/plain' \
    --data-binary "$ctxs" "http://127.0.0.1:$port/mkfile/$size/key/$(printf '%s' "$1" | b64url)"
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN { print e - s }'
}

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)"

# 1. Throughput.
size=$((512 << 20))
head -c "$size" /dev/urandom >"$work/512.bin"
split -b 4194304 -d -a 4 "$work/512.bin" "$work/part."
parts=("$work"/part.*)
start_bucket
: >"$work/ours.txt"; : >"$work/curl.txt"; : >"$work/curlblocks.txt"
for i in $(seq "$runs"); do
  ours "$work/512.bin" "t/ours-$i" >>"$work/ours.txt"
  with_curl "$work/512.bin" "t/curl-$i" >>"$work/curl.txt"
  curl_blocks "t/curlblocks-$i" >>"$work/curlblocks.txt"
done
stop_bucket
ours_s=$(median <"$work/ours.txt"); curl_s=$(median <"$work/curl.txt"); blocks_s=$(median <"$work/curlblocks.txt")
awk -v o="$ours_s" -v c="$curl_s" -v b="$blocks_s" 'BEGIN {
  printf "throughput 512 MiB (median of %d): ours %.2f s (%.0f MB/s); curl form %.2f s (%.0f MB/s), ratio %.2f (goal <= 1.1); curl blocks %.2f s (%.0f MB/s), ratio %.2f\n", '"$runs"', o, 536.870912 / o, c, 536.870912 / c, o / c, b, 536.870912 / b, o / b }'
echo "  runs (s): ours $(paste -sd' ' "$work/ours.txt"); curl form $(paste -sd' ' "$work/curl.txt"); curl blocks $(paste -sd' ' "$work/curlblocks.txt")"
rm -f "$work/512.bin" "$work"/part.*

# 2. Peak memory.
head -c $((1 << 30)) /dev/urandom >"$work/1g.bin"
start_bucket
/usr/bin/time -v "$driver" --host "127.0.0.1:$port" --access-key "$ak" --secret-key "$sk" \
  --bucket "$bucket" --file "$work/1g.bin" --key m/1g.bin >"$work/mem.json" 2>"$work/time.txt"
client_kib=$(sed -n 's/.*Maximum resident set size (kbytes): *//p' "$work/time.txt")
bucket_kib=$(peak_kib "$bucket_pid")
stop_bucket
echo "peak RSS, 1 GiB upload: client $((client_kib / 1024)) MiB (goal < 64), devbucket $((bucket_kib / 1024)) MiB (goal < 64); $(jq -r '"\(.seconds | . * 100 | round / 100) s, ok=\(.ok)"' "$work/mem.json")"
rm -f "$work/1g.bin"

# 3. Latency hiding on one shared 100 Mbit/s link.
head -c $((256 << 20)) /dev/urandom >"$work/256.bin"
start_bucket
for setting in "50 95" "200 90"; do
  read -r latency goal <<<"$setting"
  shaping "$latency" 100000 true
  : >"$work/shaped-ours.txt"; : >"$work/shaped-curl.txt"
  for i in $(seq "$shaped_runs"); do
    ours "$work/256.bin" "l/ours-$latency-$i" >>"$work/shaped-ours.txt"
    with_curl "$work/256.bin" "l/curl-$latency-$i" >>"$work/shaped-curl.txt"
  done
  o=$(median <"$work/shaped-ours.txt"); c=$(median <"$work/shaped-curl.txt")
  awk -v o="$o" -v c="$c" -v l="$latency" -v g="$goal" -v n="$shaped_runs" 'BEGIN {
    link = 268.435456 * 8 / 100
    printf "shared 100 Mbit/s link, %d ms per request, 256 MiB (median of %d): ours %.2f s = %.1f %% of the link (goal >= %d %%); curl form %.2f s = %.1f %%, ours / curl %.2f\n", l, n, o, 100 * link / o, g, c, 100 * link / c, o / c }'
  echo "  runs (s): ours $(paste -sd' ' "$work/shaped-ours.txt"); curl form $(paste -sd' ' "$work/shaped-curl.txt")"
done
stop_bucket
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
