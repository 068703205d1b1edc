#!/usr/bin/env bash
# The event loop's longest stall while the publishing engine publishes a SIZE_MIB .apk (default
# 1024) on the local stack, with a release build (no sanitizers): plumex-stall-bench runs the
# engine as the app does (settings fetch, the package taken at once, the page set built on a worker
# thread, the upload) while a 5 ms timer on the main thread notes its ticks. The package lies on
# the same file system as the page-set folder, so the page set takes it by a hard link
# (DEST=FOLDER builds the page sets elsewhere, e.g. DEST=/dev/shm to see a byte copy).
# Each run first measures the idle event loop for a second (the reference: the timer's own
# jitter on this machine), then while plumex-upload-bench, the storage client alone in another
# process, sends the same package to the same bucket (the busy reference: how long a loop with
# nothing to do waits for a CPU while the upload and the bucket on this machine take both cores),
# then publishes. Median of RUNS runs (default 5) of each figure;
# goal: the longest stall of the whole run (settings fetch to published) <= 16 ms, one frame
# of a 60 Hz window, told next to the idle reference. The phases (page set built, upload) are
# told as well, and for each the most CPU time the main thread spent between two ticks: its own
# work, apart from the time it waited for a busy machine's CPU.
# Usage: bench/stall-bench.sh [BUILD_DIR]   (default build/bench; configured and built when it
# has no plumex-stall-bench yet). Needs zip, openssl, jq. Prints one line per figure.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build/bench}
runs=${RUNS:-5}
size_mib=${SIZE_MIB:-1024}
# shellcheck source=bench/bench-common.sh
source "$root/bench/bench-common.sh"

for tool in zip jq openssl; do
  command -v "$tool" >/dev/null || { echo "stall-bench: $tool is missing" >&2; exit 2; }
done
driver=$build/bench/plumex-stall-bench
uploader=$build/bench/plumex-upload-bench
if [[ ! -x "$driver" || ! -x "$uploader" || ! -x "$build/src/cli/plumex-cli" ||
  ! -x "$build/tests/samples/plumex-samples" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPLUMEX_BUILD_APP=OFF \
    -DPLUMEX_BUILD_BENCH=ON >/dev/null
  cmake --build "$build" --target plumex-stall-bench plumex-upload-bench plumex-cli \
    plumex-server plumex-devbucket plumex-samples
fi

tmp=${TMPDIR:-/tmp}
# The member's file and the package, and what the bucket keeps of every run (two uploads).
need_mib=$((size_mib * (3 + 2 * runs) + 512))
if ! has_free_mib "$tmp" "$need_mib"; then
  echo "stall-bench: skipped, needs about $need_mib MiB free under $tmp" >&2
  exit 0
fi
work=$(mktemp -d "$tmp/plumex-stall-bench.XXXXXX")
dest=${DEST:-$work/pages}
dest=$dest/plumex-stall-bench.$$
cleanup() {
  stack_stop
  rm -rf "$work" "$dest"
}
trap cleanup EXIT
stack_start "$work" "$build" 19410 19420 19430
mkdir -p "$dest"

# An .apk-shaped zip (published unchanged) with one large stored asset.
"$build/tests/samples/plumex-samples" --apk big.apk "$work/packages" >/dev/null
apk=$work/packages/big.apk
mkdir -p "$work/tree/assets"
filler "$work/tree/assets/big.bin" "$size_mib"
(cd "$work/tree" && zip -q -0 "$apk" assets/big.bin)
rm -rf "$work/tree"
cat "$apk" >/dev/null
if [[ $(stat -c %d "$apk") == $(stat -c %d "$dest") ]]; then
  placement="same file system as the page sets: hard link"
else
  placement="another file system than the page sets ($dest): reflink or byte copy"
fi

: >"$work/runs.jsonl"
for i in $(seq "$runs"); do
  busy="'$uploader' --host 127.0.0.1:$port --access-key '$ak' --secret-key '$sk' --bucket $bucket"
  busy+=" --file '$apk' --key bench/busy-$i.apk >/dev/null"
  "$driver" --settings "$PLUMEX_SETTINGS" --package "$apk" --destination "$dest" \
    --busy-command "$busy" >>"$work/runs.jsonl" 2>>"$work/driver.err" ||
    { echo "run $i failed:" >&2; tail -n 1 "$work/runs.jsonl" >&2; cat "$work/driver.err" >&2; exit 1; }
done

# PHASE FIELD [DECIMALS] -> "median   (runs: a b c)", each rounded to DECIMALS (default 1).
figure() {
  local values
  values=$(jq -r ".$1.$2" "$work/runs.jsonl")
  printf "%.${3:-1}f   (runs: %s)" "$(median <<<"$values")" \
    "$(awk -v d="${3:-1}" '{ printf "%.*f ", d, $1 }' <<<"$values")"
}
echo "package: $(awk -v b="$(stat -c %s "$apk")" 'BEGIN { printf "%.1f", b / 1048576 }') MiB .apk on the $placement; $runs runs, medians; stalls in ms"
echo "idle event loop (reference), longest gap: $(figure idle maxMs)   p99: $(figure idle p99Ms)"
echo "idle event loop while the storage client alone uploads the package (busy reference), longest gap: $(figure busy maxMs)   p99: $(figure busy p99Ms)   seconds: $(figure busy seconds 2)"
echo "whole run, longest stall: $(figure run maxMs)"
echo "whole run, most main-thread CPU between two ticks: $(figure run maxCpuMs)"
echo "whole run, p99 gap:       $(figure run p99Ms)"
echo "whole run, seconds:       $(figure run seconds 2)"
echo "page-set phase, longest stall: $(figure pageSet maxMs)"
echo "page-set phase, p99 gap:       $(figure pageSet p99Ms)"
echo "page-set phase, seconds:       $(figure pageSet seconds 3)"
echo "upload phase, longest stall:   $(figure upload maxMs)"
echo "upload phase, most main-thread CPU between two ticks: $(figure upload maxCpuMs)"
echo "upload phase, p99 gap:         $(figure upload p99Ms)"
echo "where each run's longest stall ended, ms after startClick (page set from / upload from): $(jq -r '"\(.run.maxAtMs | round) (\(.pageSet.fromMs | round) / \(.upload.fromMs | round))"' "$work/runs.jsonl" | paste -sd' ')"
echo "package's link count while its page set uploads (2: hard link, 1: copy): $(jq -r .packageLinks "$work/runs.jsonl" | paste -sd' ')"
run_max=$(jq -r .run.maxMs "$work/runs.jsonl" | median)
idle_max=$(jq -r .idle.maxMs "$work/runs.jsonl" | median)
busy_max=$(jq -r .busy.maxMs "$work/runs.jsonl" | median)
awk -v r="$run_max" -v i="$idle_max" -v b="$busy_max" 'BEGIN {
  printf "whole run longest stall: %.1f ms (goal <= 16 ms); idle reference %.1f ms (%.2f x it), busy reference %.1f ms (%.2f x it)\n", r, i, r / i, b, r / b }'
